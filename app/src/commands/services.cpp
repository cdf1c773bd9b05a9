/*
 * Binds each Services hook to the real tunnel, provisioning, update, launch and desktop modules,
 * and builds the PlaySession that a started game's watchers keep. Registered state is read from
 * app.state as shared pointers and checked by address against the references the command was
 * given. A mismatch panics, so tasks that outlive a command hold the registered objects and not
 * copies. Tunnel hooks combine the process-wide TunnelEnv, built once, with a TunnelContext
 * holding the client, a shared config and the token. The play hook fills PlaySteps with lambdas
 * that call back through self, so tests can replace game preparation, system facts, tunnel restart
 * and the post-game install.
 */
#include "commands/services.hpp"

#include <mutex>

#include "account/account_profile.hpp"
#include "account/session_state.hpp"
#include "account/skin_export.hpp"
#ifdef _WIN32
#include "platform/windows/desktop.hpp"
#include "platform/windows/paths.hpp"
#else
#include "platform/linux/desktop.hpp"
#endif
#include "commands/dispatcher.hpp"
#include "core/logger.hpp"
#include "core/panic.hpp"
#include "launch/game_files.hpp"
#include "launch/game_state.hpp"
#include "launch/play.hpp"
#include "provision/graphics_state.hpp"
#include "provision/memory_settings.hpp"
#include "platform/url_opener.hpp"
#include "provision/mods_sync.hpp"
#include "provision/runtime_installer.hpp"
#include "shell/app_context.hpp"
#include "shell/install_id.hpp"
#include "shell/scrubber.hpp"
#include "shell/tray_window.hpp"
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
  // call_once means the first caller's App fixes the sidecar folder and data folder for the whole
  // process. A later call with another App gets the same env.
  static std::once_flag once;
  static std::shared_ptr<const tunnel::TunnelEnv> env;
  std::call_once(once, [&app] {
    auto e = std::make_shared<tunnel::TunnelEnv>();
    e->sidecar_dir = tunnel::default_sidecar_dir(app.shell.resource_dir());
    auto data_dir = app.shell.app_data_dir();
    // The id is not read here: the captured data folder is passed to load_install_id each time a
    // task calls this function.
    e->install_id = [data_dir] { return shell::load_install_id(data_dir); };
    e->launcher_version = shell::build_version();
    env = std::move(e);
  });
  return env;
}

// Prefers the AppConfig registered in app.state and shares it. Only when none is registered does
// it copy the given config into a new shared object, so the context never depends on the caller's
// reference.
tunnel::TunnelContext tunnel_context(shell::App& app, core::HttpClient& client, const shell::AppConfig& config,
                                     const std::string& token) {
  auto shared_config = app.state.try_get<shell::AppConfig>();
  return tunnel::TunnelContext{tunnel_env(app), client,
                               shared_config ? std::shared_ptr<const shell::AppConfig>(shared_config)
                                             : std::make_shared<const shell::AppConfig>(config),
                               token};
}

std::shared_ptr<tunnel::TunnelState> shared_tunnel(shell::App& app, tunnel::TunnelState& state) {
  // try_get yields null when no TunnelState is registered. The address comparison rejects a copy
  // or a second instance, and both cases panic.
  auto shared = app.state.try_get<tunnel::TunnelState>();
  // Commands are always handed the registered state; a tunnel task must hold
  // a reference to it because it outlives the command.
  if (!shared || shared.get() != &state) core::panic("tunnel state is not the registered one");
  return shared;
}

void start_tunnel(shell::App& app, tunnel::TunnelState& state, core::HttpClient& client,
                  const shell::AppConfig& config, const std::string& token, bool force) {
  // force is passed through unchanged; the session's restart_tunnel passes true.
  tunnel::ensure_tunnel(shared_tunnel(app, state), tunnel_context(app, client, config, token), force);
}

JsonResult<> wait_for_play(shell::App& app, tunnel::TunnelState& state, core::HttpClient& client,
                           const shell::AppConfig& config, const std::string& token) {
  // The error text goes up unchanged, and a finished wait is turned into the PlaySessionResult
  // JSON.
  auto outcome = tunnel::wait_for_play_tunnel(shared_tunnel(app, state), tunnel_context(app, client, config, token));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return tunnel::play_session_result_json(*outcome);
}

JsonResult<> sync_modpack(shell::App& app, core::HttpClient& client, const shell::AppConfig& config,
                          const std::string& token) {
  // The data folder result is handed over as app_data_dir_of returns it, error included, and the
  // ModSyncResult is serialised in the page's key order.
  auto result = provision::sync_modpack(client, config, token, app_data_dir_of(app));
  if (!result) return std::unexpected(std::move(result.error()));
  return provision::mod_sync_result_to_json(*result);
}

std::expected<void, std::string> install_update(shell::App& app) {
  // A fresh update_context is built from app on every call.
  return update::install_downloaded_update(update::update_context(app));
}

JsonResult<> apply_update(shell::App& app, const shell::AppConfig& config) {
  if (auto done = update::apply_update(update::update_context(app), config); !done)
    return std::unexpected(std::move(done.error()));
  return Json(nullptr);
}

Json startup_update_check(shell::App& app, const shell::AppConfig& config) {
  auto summary = update::startup_update_check(update::update_context(app), config);
  // A missing summary becomes JSON null, not an error, because this hook has no failure path.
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
  // The data folder is resolved lazily through app_data_dir_of. An unknown folder therefore shows
  // up as that function's error text inside provisioning.
  ctx.app_data_dir = [&app] { return app_data_dir_of(app); };
  auto status = provision::prepare_runtime(ctx, client, config, token);
  if (!status) return std::unexpected(std::move(status.error()));
  return provision::runtime_status_to_json(*status);
}

std::expected<launch::PreparedGame, std::string> prepare_game_files(const std::filesystem::path& dir,
                                                                   const provision::RuntimeStatus& status,
                                                                   core::HttpClient& client,
                                                                   const shell::AppConfig& config) {
  launch::GameFileSettings settings;
  settings.sources = launch::game_sources_for(config);
  settings.progress = launch::runtime_progress_events();
  // The game files are prepared for the minecraft_version of the RuntimeStatus from the same Play,
  // so the files and the runtime match.
  return launch::prepare_game(launch::prepare_context_for(dir, status.minecraft_version), client, status, settings);
}

// Generic form of shared_tunnel's check. For example, what = "game state" gives the panic "game
// state is not the registered one".
template <class T>
std::shared_ptr<T> registered(shell::App& app, T& given, const char* what) {
  auto shared = app.state.try_get<T>();
  if (!shared || shared.get() != &given) core::panic(std::string(what) + " is not the registered one");
  return shared;
}

// The Play command over the real modules.
JsonResult<> play(shell::App& app, core::HttpClient& client, const shell::AppConfig& config,
                  tunnel::TunnelState& tunnel_state, launch::GameState& game, provision::SetupLocks& locks,
                  const std::string& token, const Services& self) {
  // Taken once, before the steps are built; the wait step captures this shared pointer.
  auto tunnel = shared_tunnel(app, tunnel_state);

  launch::PlaySteps steps;
  // A failed fetch keeps only the error's message. A profile without a username gives nullopt, not
  // an error. A known name is remembered so later reports scrub it.
  steps.fetch_username = [&](const std::string& t) -> std::expected<std::optional<std::string>, std::string> {
    auto profile = account::fetch_account_profile(client, config, t);
    if (!profile) return std::unexpected(profile.error().message);
    if (profile->username) shell::remember_player_name(*profile->username);
    return profile->username;
  };
  // Same provisioning as the prepare_runtime hook, but it uses the step's token t and returns the
  // RuntimeStatus itself instead of JSON, for play_game's later steps.
  steps.prepare_runtime = [&](const std::string& t) {
    provision::RuntimeContext ctx;
    ctx.app_data_dir = [&app] { return app_data_dir_of(app); };
    return provision::prepare_runtime(ctx, client, config, t);
  };
  steps.app_data_dir = [&app] { return app_data_dir_of(app); };
  steps.prepare_game = [&](const std::filesystem::path& dir, const provision::RuntimeStatus& status)
      -> std::expected<launch::PreparedGame, std::string> {
    if (!self.prepare_game) return std::unexpected(std::string(kUnavailable));
    return self.prepare_game(dir, status, client, config);
  };
  steps.wait_for_play_tunnel = [&](const std::string& t) {
    return tunnel::wait_for_play_tunnel(tunnel, tunnel_context(app, client, config, t));
  };
  // Facts are fetched anew by each step. facts.get() hands over a raw pointer that stays valid
  // only while facts lives in this lambda.
  steps.apply_graphics = [&app, &self] {
    auto facts = self.system_facts();
    provision::apply_graphics_before_launch(provision::MachineEnv{.app_data_dir = app_data_dir_of(app), .facts = facts.get()});
  };
  steps.jvm_memory_args = [&app, &self] {
    auto facts = self.system_facts();
    // The memory settings come from the data folder and the machine facts, and are turned into JVM
    // arguments.
    return provision::jvm_memory_args(
        provision::memory_settings(provision::MachineEnv{.app_data_dir = app_data_dir_of(app), .facts = facts.get()}));
  };

  // The session is built with the Play token and self, and play_game receives the setup locks and
  // the same token.
  auto result = launch::play_game(steps, play_session(app, game, tunnel_state, config, token, self), locks, token);
  if (!result) return std::unexpected(std::move(result.error()));
  return launch::play_game_result_json(*result);
}

}  // namespace

launch::PlaySession play_session(shell::App& app, launch::GameState& game, tunnel::TunnelState& tunnel_state,
                                 const shell::AppConfig& config, const std::string& token, const Services& self) {
  // Panics if the tunnel state, the InGame state or (below) the game state is not the registered
  // one.
  auto tunnel = shared_tunnel(app, tunnel_state);
  auto in_game = app.state.try_get<launch::InGame>();
  if (!in_game) core::panic("the running game's state is not registered");
  // May be null; restart_tunnel then does nothing.
  auto shared_client = app.state.try_get<core::HttpClient>();
  // A copy, so the restart closure keeps a config after the command's reference is gone.
  auto shared_config = std::make_shared<const shell::AppConfig>(config);

  launch::PlaySession session;
  session.game = registered(app, game, "game state");
  session.in_game = in_game;
  session.tunnel = tunnel;
  // Desktop holds the addresses of app.shell and app.tray_available, so it relies on app living as
  // long as the session.
  session.desktop = platform::Desktop{&app.shell, &app.tray_available};
  session.game_window_visible = self.window_visible_of;
  session.scrub = [](std::string_view text) { return shell::scrub_text(text); };
  // The mod asks long after Play, when Play's token may have expired: the
  // start sends the session's token as it is now, which the page keeps
  // fresh. Signed out since, nothing starts: the sign-out stopped the tunnel
  // and the dropped player's token must not bring it back.
  session.restart_tunnel = [&app, tunnel, shared_client, shared_config, token, ensure = self.ensure_tunnel] {
    // With no registered client or no ensure hook, a restart request is ignored.
    if (!shared_client || !ensure) return;
    std::string current = token;
    // With no SessionState registered, the Play token is used as it is. With one registered but no
    // tokens, the request stops here.
    if (auto sessions = app.state.try_get<account::SessionState>()) {
      auto tokens = sessions->current_session_tokens();
      if (!tokens) {
        core::log_info("app_lib::launch", "kiosk retry: nobody is signed in; the tunnel is not started");
        return;
      }
      current = std::move(tokens->access_token);
    }
    // force = true makes the start ignore ensure_tunnel's usual decision to skip.
    ensure(app, *tunnel, *shared_client, *shared_config, current, true);
  };
  session.pending_update_version = [&app]() -> std::optional<std::string> {
    // Read anew on each call; answers nullopt when no UpdateState is registered.
    auto updates = app.state.try_get<update::UpdateState>();
    return updates ? update::pending_update_version(*updates) : std::nullopt;
  };
  // A few seconds after the game, so a player who clicks Play again at once
  // is not met by a relaunch.
  session.start_post_game_update = [&app, install = self.install_downloaded_update] {
    // An empty install hook means no post-game update.
    if (!install) return;
    // The task is detached and runs on its own with the real clock, calling install(app) when it
    // runs.
    update::post_game_update_task([&app, install] { return install(app); }, core::real_clock()).detach();
  };

  return session;
}

std::expected<std::filesystem::path, std::string> app_data_dir_of(shell::App& app) {
  // An unknown folder becomes an error text and not an empty path.
  if (auto dir = app.shell.app_data_dir()) return *dir;
  return std::unexpected("the application data folder is unknown");
}

Services default_services() {
  Services s;
  s.ensure_tunnel = start_tunnel;
  s.wait_for_play_tunnel = wait_for_play;
  s.prepare_runtime = prepare_runtime;
  s.sync_modpack = sync_modpack;
  // Wraps what make_system_facts returns in a shared pointer, so a step can hold the facts while
  // using them.
  s.system_facts = [] { return std::shared_ptr<platform::SystemFacts>(platform::make_system_facts()); };
  s.report_sources = shell::default_report_sources;
  s.install_downloaded_update = install_update;
  s.apply_update = apply_update;
  s.startup_update_check = startup_update_check;
  s.reinstall_stable = reinstall_stable;
  s.opener = platform::make_url_opener();
  // Brings a process's window to the front and says whether one was found.
  s.focus_window_of = platform::desktop::focus_window_of;
  s.window_visible_of = platform::desktop::has_visible_window;
  s.play_game = play;
  s.prepare_game = prepare_game_files;
#ifdef _WIN32
  // Windows knows where the user keeps Downloads; HOME and XDG files mean nothing there.
  s.downloads_dir = []() -> std::expected<std::filesystem::path, std::string> {
    if (auto dir = platform::win::downloads_dir()) return *dir;
    return std::unexpected(std::string("cannot find the Downloads folder"));
  };
#else
  // Off Windows, the folder is found by the account module from the process's user-dirs
  // environment.
  s.downloads_dir = [] { return account::downloads_dir(platform::user_dirs_env_from_process()); };
#endif
  return s;
}

}  // namespace commands
