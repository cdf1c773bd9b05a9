#include "commands/services.hpp"

#include "account/skin_export.hpp"
#include "commands/desktop_linux.hpp"
#include "commands/dispatcher.hpp"
#include "core/logger.hpp"
#include "launch/game_state.hpp"
#include "platform/linux/url_opener.hpp"
#include "provision/runtime_installer.hpp"
#include "update/update_state.hpp"

namespace commands {

namespace {

std::unexpected<std::string> unavailable() { return std::unexpected(std::string(kUnavailable)); }

// Until the tunnel session task exists, a start request says so through the
// tunnel's own status, which is where the page looks for the outcome.
void tunnel_unavailable(shell::App&, tunnel::TunnelState& state, core::HttpClient&, const shell::AppConfig&,
                        const std::string&, bool) {
  tunnel::touch_tunnel_activity(state);
  std::lock_guard lock(state.op_lock);
  tunnel::set_tunnel_status(state, tunnel::TunnelStatus::Error{std::string(kUnavailable)});
}

// The checks that need only shared state run here, so "busy" and "no update
// downloaded" are already right; the install itself comes with the updater.
std::expected<void, std::string> install_unavailable(shell::App& app) {
  auto game = app.state.try_get<launch::GameState>();
  auto sign_in = app.state.try_get<account::SignInState>();
  auto locks = app.state.try_get<provision::SetupLocks>();
  auto updates = app.state.try_get<update::UpdateState>();
  if (!game || !sign_in || !locks || !updates) return std::unexpected("busy");
  if (!update::is_idle_for_update(*game, *sign_in, *locks) || !updates->begin_applying())
    return std::unexpected("busy");
  const bool waiting = updates->pending_version().has_value();
  updates->end_applying();
  if (!waiting) return std::unexpected("no update downloaded");
  return std::unexpected("update install failed: " + std::string(kUnavailable));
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
  s.ensure_tunnel = tunnel_unavailable;
  s.wait_for_play_tunnel = [](auto&, auto&, auto&, auto&, auto&) -> JsonResult<> { return unavailable(); };
  s.prepare_runtime = prepare_runtime;
  s.sync_modpack = [](auto&, auto&, auto&, auto&) -> JsonResult<> { return unavailable(); };
  s.system_facts = [] { return std::shared_ptr<platform::SystemFacts>(platform::make_system_facts()); };
  s.report_sources = shell::default_report_sources;
  s.install_downloaded_update = install_unavailable;
  s.opener = std::make_shared<platform::xdg::XdgUrlOpener>();
  s.focus_window_of = desktop::focus_window_of;
  s.downloads_dir = [] { return account::downloads_dir(account::user_dirs_env_from_process()); };
  return s;
}

}  // namespace commands
