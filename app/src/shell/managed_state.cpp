/*
 * Wires setup's steps to their owning modules: the configuration is read into LauncherSettings,
 * the update check is started from it, and each shared object is registered in App::state by type.
 * Quit and the tray then reach the tunnel and game state through try_get, treating an unregistered
 * type as nothing to stop and no game running.
 */
#include "shell/managed_state.hpp"

#include "account/session_state.hpp"
#include "account/sign_in_state.hpp"
#include "core/http.hpp"
#include "launch/game_state.hpp"
#include "platform/credential_store.hpp"
#include "platform/events.hpp"
#include "provision/setup_locks.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/host.hpp"
#include "tunnel/tunnel_state.hpp"
#include "update/app_wiring.hpp"
#include "update/update_state.hpp"

namespace shell {

std::expected<LauncherSettings, std::string> read_launcher_settings(const std::optional<std::filesystem::path>& resource_dir) {
  auto config = load_app_config(resource_dir);
  if (!config) return std::unexpected(config.error());
  LauncherSettings settings;
  // The flags are copied out before the configuration is moved into the shared object below.
  settings.autostart_on_login = config->update.autostart_on_login;
  settings.update_enabled = config->update.enabled;
  settings.config = std::make_shared<const AppConfig>(std::move(*config));
  return settings;
}

std::expected<LauncherSettings, std::string> load_launcher_settings(App& app) {
  return read_launcher_settings(app.shell.resource_dir());
}

void start_background_update_check(App& app, const LauncherSettings& settings) {
  // The check itself decides from the configuration whether it runs.
  if (settings.config) update::start_background_update_check(app, *settings.config);
}

std::expected<void, std::string> register_managed_state(App& app, const LauncherSettings& settings) {
  // Events of the other modules reach the page through the window's bridge.
  platform::set_event_sink(
      [](std::string name, nlohmann::ordered_json payload) { emit_event(name, std::move(payload)); });

  auto& st = app.state;
  // Results are combined with &= so every registration is still attempted after one is refused.
  bool ok = true;
  // Values are held as shared_ptr<void>, which cannot hold a pointer to const, so the const is
  // cast away.
  if (settings.config) ok &= st.manage(std::const_pointer_cast<AppConfig>(settings.config));
  ok &= st.manage(std::make_shared<core::HttpClient>());
  ok &= st.manage(tunnel::new_tunnel_state());
  ok &= st.manage(std::make_shared<provision::SetupLocks>());
  ok &= st.manage(std::make_shared<launch::GameState>());
  ok &= st.manage(std::make_shared<launch::InGame>());
  ok &= st.manage(std::make_shared<update::UpdateState>());
  ok &= st.manage(std::make_shared<account::SignInState>());
  ok &= st.manage(std::make_shared<account::SessionState>());
  // Where sign-in keeps its tokens between runs.
  ok &= st.manage<platform::CredentialStore>(host::make_credential_store());
  // Only the combined flag is kept, so one message covers any refused type.
  if (!ok) return std::unexpected("managed state registered twice");
  return {};
}

void shutdown_tunnel(App& app) {
  // Does nothing when no tunnel state was registered.
  if (auto state = app.state.try_get<tunnel::TunnelState>()) tunnel::tunnel_shutdown(*state);
}

bool game_running(App& app) {
  auto game = app.state.try_get<launch::GameState>();
  // False both when the game state was never registered and when it is not set.
  return game && game->is_set();
}

}  // namespace shell
