#include "commands/services.hpp"

#include <mutex>

#include "account/skin_export.hpp"
#include "commands/desktop_linux.hpp"
#include "commands/dispatcher.hpp"
#include "core/logger.hpp"
#include "core/panic.hpp"
#include "launch/game_state.hpp"
#include "platform/linux/url_opener.hpp"
#include "provision/mods_sync.hpp"
#include "provision/runtime_installer.hpp"
#include "shell/app_context.hpp"
#include "shell/install_id.hpp"
#include "tunnel/play_wait.hpp"
#include "tunnel/session_task.hpp"
#include "update/app_wiring.hpp"
#include "update/apply.hpp"
#include "update/install.hpp"
#include "update/reinstall.hpp"
#include "update/update_state.hpp"

namespace commands {

namespace {

// What every tunnel task of this process shares: the sidecars beside the
// executable, the install id and the version.
std::shared_ptr<const tunnel::TunnelEnv> tunnel_env(shell::App& app) {
  static std::once_flag once;
  static std::shared_ptr<const tunnel::TunnelEnv> env;
  std::call_once(once, [&app] {
    auto e = std::make_shared<tunnel::TunnelEnv>();
    e->sidecar_dir = tunnel::default_sidecar_dir(app.shell.resource_dir());
    auto data_dir = app.shell.app_data_dir();
    e->install_id = [data_dir] { return shell::load_install_id(data_dir); };
    e->launcher_version = shell::build_version();
    env = std::move(e);
  });
  return env;
}

tunnel::TunnelContext tunnel_context(shell::App& app, core::HttpClient& client, const shell::AppConfig& config,
                                     const std::string& token) {
  auto shared_config = app.state.try_get<shell::AppConfig>();
  return tunnel::TunnelContext{tunnel_env(app), client,
                               shared_config ? std::shared_ptr<const shell::AppConfig>(shared_config)
                                             : std::make_shared<const shell::AppConfig>(config),
                               token};
}

std::shared_ptr<tunnel::TunnelState> shared_tunnel(shell::App& app, tunnel::TunnelState& state) {
  auto shared = app.state.try_get<tunnel::TunnelState>();
  // Commands are always handed the registered state; a tunnel task must hold
  // a reference to it because it outlives the command.
  if (!shared || shared.get() != &state) core::panic("tunnel state is not the registered one");
  return shared;
}

void start_tunnel(shell::App& app, tunnel::TunnelState& state, core::HttpClient& client,
                  const shell::AppConfig& config, const std::string& token, bool force) {
  tunnel::ensure_tunnel(shared_tunnel(app, state), tunnel_context(app, client, config, token), force);
}

JsonResult<> wait_for_play(shell::App& app, tunnel::TunnelState& state, core::HttpClient& client,
                           const shell::AppConfig& config, const std::string& token) {
  auto outcome = tunnel::wait_for_play_tunnel(shared_tunnel(app, state), tunnel_context(app, client, config, token));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return tunnel::play_session_result_json(*outcome);
}

JsonResult<> sync_modpack(shell::App& app, core::HttpClient& client, const shell::AppConfig& config,
                          const std::string& token) {
  auto result = provision::sync_modpack(client, config, token, app_data_dir_of(app));
  if (!result) return std::unexpected(std::move(result.error()));
  return provision::mod_sync_result_to_json(*result);
}

std::expected<void, std::string> install_update(shell::App& app) {
  return update::install_downloaded_update(update::update_context(app));
}

JsonResult<> apply_update(shell::App& app, const shell::AppConfig& config) {
  if (auto done = update::apply_update(update::update_context(app), config); !done)
    return std::unexpected(std::move(done.error()));
  return Json(nullptr);
}

Json startup_update_check(shell::App& app, const shell::AppConfig& config) {
  auto summary = update::startup_update_check(update::update_context(app), config);
  return summary ? core::json::encode(*summary) : Json(nullptr);
}

JsonResult<> reinstall_stable(shell::App& app, const shell::AppConfig& config) {
  if (auto done = update::reinstall_stable(update::update_context(app), config); !done)
    return std::unexpected(std::move(done.error()));
  return Json(nullptr);
}

JsonResult<> prepare_runtime(shell::App& app, core::HttpClient& client, const shell::AppConfig& config,
                             const std::string& token) {
  provision::RuntimeContext ctx;
  ctx.app_data_dir = [&app] { return app_data_dir_of(app); };
  auto status = provision::prepare_runtime(ctx, client, config, token);
  if (!status) return std::unexpected(std::move(status.error()));
  return provision::runtime_status_to_json(*status);
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_data_dir_of(shell::App& app) {
  if (auto dir = app.shell.app_data_dir()) return *dir;
  return std::unexpected("the application data folder is unknown");
}

Services default_services() {
  Services s;
  s.ensure_tunnel = start_tunnel;
  s.wait_for_play_tunnel = wait_for_play;
  s.prepare_runtime = prepare_runtime;
  s.sync_modpack = sync_modpack;
  s.system_facts = [] { return std::shared_ptr<platform::SystemFacts>(platform::make_system_facts()); };
  s.report_sources = shell::default_report_sources;
  s.install_downloaded_update = install_update;
  s.apply_update = apply_update;
  s.startup_update_check = startup_update_check;
  s.reinstall_stable = reinstall_stable;
  s.opener = std::make_shared<platform::xdg::XdgUrlOpener>();
  s.focus_window_of = desktop::focus_window_of;
  s.downloads_dir = [] { return account::downloads_dir(account::user_dirs_env_from_process()); };
  return s;
}

}  // namespace commands
