/*
 * Builds the update context from the application's registered state. Each shared value is looked
 * up with try_get and stays null when it is not registered. Tokens are read through a closure over
 * the stored credential context. The updater factory gets the plugin config's "updater" endpoints
 * and pubkey, and the context version or kLauncherVersion when there is no context. A
 * tunnel-stopping hook is set only when a TunnelState exists. The background check's provider
 * rebuilds the context on every call, so each pass sees values registered after setup.
 */
#include "update/app_wiring.hpp"

#include "account/credential_store.hpp"
#include "core/logger.hpp"
#include "provision/version_compare.hpp"
#include "tunnel/tunnel_state.hpp"
#include "update/background.hpp"
#include "update/program_files.hpp"

namespace update {

namespace fs = std::filesystem;

namespace {

// What reading the stored tokens needs; the store is the registered one.
account::CredentialContext stored_credentials(shell::App& app) {
  return account::credential_context(app.state.try_get<platform::CredentialStore>().get(), shell::app_identifier(app),
                                     app.shell.app_data_dir());
}

std::optional<std::string> stored_access_token(const account::CredentialContext& credentials,
                                               const std::string& provider) {
  // With no registered store there is nothing to read, so storage is never touched.
  if (!credentials.store) return std::nullopt;
  auto tokens = account::load_stored_tokens(credentials, provider);
  // A failed load and a load that found no tokens both give no token.
  if (!tokens || !*tokens) return std::nullopt;
  return (*tokens)->access_token;
}

}  // namespace

platform::SelfUpdaterDefaults updater_defaults(const shell::App& app) {
  platform::SelfUpdaterDefaults defaults;
  if (!app.context) return defaults;
  const auto& plugin = app.context->plugins;
  // A missing context, a non-object plugins value or no "updater" key all give the empty defaults.
  if (!plugin.is_object() || !plugin.contains("updater")) return defaults;
  const auto& updater = plugin["updater"];
  // Non-string endpoint entries are skipped and a non-string pubkey is ignored, with no error.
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
  // The credential context is captured by value when the context is built, so the closure does not
  // keep the app itself.
  ctx.stored_access_token = [credentials = stored_credentials(app)](const std::string& provider) {
    return stored_access_token(credentials, provider);
  };

  const fs::path exe = running_executable();
  ctx.new_updater = updater_factory(
      updater_defaults(app), app.context ? app.context->version : std::string(provision::kLauncherVersion), exe);
  // stop_tunnel stays empty without a registered tunnel state; "updating" is the reason
  // tunnel_stop publishes with Stopped.
  if (auto tunnel = st.try_get<tunnel::TunnelState>())
    ctx.stop_tunnel = [tunnel] { tunnel::tunnel_stop(*tunnel, "updating"); };
  ctx.relaunch = relauncher(exe);
  return ctx;
}

void log_tidy_notes(const std::vector<TidyNote>& notes) {
  for (const auto& n : notes) {
    if (n.warning) core::log_warn(kUpdaterLog, "{}", n.text);
    else core::log_info(kUpdaterLog, "{}", n.text);
  }
}

void start_background_update_check(shell::App& app, const shell::AppConfig& config) {
  shell::App* handle = &app;  // the application lives as long as the process
  // The provider is called from the detached loop task on every tick, each time building a fresh
  // context through the captured pointer.
  start_background_update_check([handle] { return update_context(*handle); }, config);
}

}  // namespace update
