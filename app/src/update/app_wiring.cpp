#include "update/app_wiring.hpp"

#include "account/credential_store.hpp"
#include "core/logger.hpp"
#include "platform/linux/paths.hpp"
#include "platform/linux/self_updater_linux.hpp"
#include "provision/archive.hpp"
#include "provision/version_compare.hpp"
#include "tunnel/tunnel_state.hpp"
#include "update/background.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

fs::path running_executable() { return platform::gtk::executable_path().value_or(fs::path("/proc/self/exe")); }

// What reading the stored tokens needs; the store is the registered one.
account::CredentialContext stored_credentials(shell::App& app) {
  account::CredentialContext credentials;
  credentials.store = app.state.try_get<platform::CredentialStore>().get();
  credentials.identifier = app.context ? app.context->identifier : std::string(shell::kIdentifier);
  credentials.app_data_dir = app.shell.app_data_dir();
  return credentials;
}

std::optional<std::string> stored_access_token(const account::CredentialContext& credentials,
                                               const std::string& provider) {
  if (!credentials.store) return std::nullopt;
  auto tokens = account::load_stored_tokens(credentials, provider);
  if (!tokens || !*tokens) return std::nullopt;
  return (*tokens)->access_token;
}

}  // namespace

platform::SelfUpdaterDefaults updater_defaults(const shell::App& app) {
  platform::SelfUpdaterDefaults defaults;
  if (!app.context) return defaults;
  const auto& plugin = app.context->plugins;
  if (!plugin.is_object() || !plugin.contains("updater")) return defaults;
  const auto& updater = plugin["updater"];
  if (auto it = updater.find("endpoints"); it != updater.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) defaults.endpoints.push_back(e.get<std::string>());
  if (auto it = updater.find("pubkey"); it != updater.end() && it->is_string()) defaults.pubkey = it->get<std::string>();
  return defaults;
}

UpdateContext update_context(shell::App& app) {
  UpdateContext ctx;
  auto& st = app.state;
  ctx.state = st.try_get<UpdateState>();
  ctx.game = st.try_get<launch::GameState>();
  ctx.sign_in = st.try_get<account::SignInState>();
  ctx.locks = st.try_get<provision::SetupLocks>();
  ctx.session = st.try_get<account::SessionState>();
  ctx.config = st.try_get<shell::AppConfig>();
  ctx.stored_access_token = [credentials = stored_credentials(app)](const std::string& provider) {
    return stored_access_token(credentials, provider);
  };

  const fs::path exe = running_executable();
  platform::linux_updater::Settings settings;
  settings.current_version = app.context ? app.context->version : std::string(provision::kLauncherVersion);
  settings.install_dir = exe.parent_path();
  settings.executable_name = exe.filename().string();
  settings.download_page = kDownloadPage;
  settings.unpack = [](const fs::path& archive, const fs::path& dest) {
    return provision::extract_java_archive(archive, dest, "tar.gz");
  };
  ctx.new_updater = [defaults = updater_defaults(app), settings] {
    return platform::linux_updater::make_builder(defaults, settings);
  };
  if (auto tunnel = st.try_get<tunnel::TunnelState>())
    ctx.stop_tunnel = [tunnel] { tunnel::tunnel_stop(*tunnel, "updating"); };
  ctx.relaunch = [exe] {
    return platform::linux_updater::exec_program(exe, platform::linux_updater::current_process_args());
  };
  return ctx;
}

void start_background_update_check(shell::App& app, const shell::AppConfig& config) {
  const fs::path exe = running_executable();
  auto tidied = platform::linux_updater::tidy_installation(exe.parent_path(), exe.filename().string());
  if (tidied.restored)
    core::log_warn(kUpdaterLog, "an interrupted update left no program folder; put back {}", tidied.restored->string());
  if (tidied.removed > 0) core::log_info(kUpdaterLog, "removed {} leftovers of earlier updates", tidied.removed);
  shell::App* handle = &app;  // the application lives as long as the process
  start_background_update_check([handle] { return update_context(*handle); }, config);
}

}  // namespace update
