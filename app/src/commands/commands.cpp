/*
 * Declares every launcher command in one table: its run mode, its arguments, the shared state it
 * takes, its error kind and its body. Bodies that need the injected Services are wrapped so they
 * keep a shared copy of them. The table feeds one process-wide Dispatcher, which the shell's
 * invoke handler uses for every request, and only once an application exists.
 */
#include "commands/commands.hpp"

#include "account/session_state.hpp"
#include "account/sign_in_state.hpp"
#include "commands/bodies.hpp"
#include "core/http.hpp"
#include "launch/game_state.hpp"
#include "provision/setup_locks.hpp"
#include "shell/config.hpp"
#include "tunnel/tunnel_state.hpp"

namespace commands {

namespace {

using enum RunMode;
using T = ArgType;

// Each helper pairs a state type with the parameter name that a body passes to Call::state. The
// lookup matches on both name and type, so the name here must equal the one the body uses.
SharedSpec config() { return shared<shell::AppConfig>("config"); }
SharedSpec client() { return shared<core::HttpClient>("client"); }
// A name is taken because different commands ask for the same TunnelState under different names:
// play_game reads "tunnel" and start_play_session reads "state".
SharedSpec tunnel_state(std::string_view name) { return shared<tunnel::TunnelState>(name); }
SharedSpec game() { return shared<launch::GameState>("game"); }
SharedSpec locks() { return shared<provision::SetupLocks>("locks"); }
SharedSpec session_state() { return shared<account::SessionState>("sessionState"); }
SharedSpec sign_in_state() { return shared<account::SignInState>("signInState"); }

}  // namespace

std::vector<Command> build_commands(Services services) {
  // Moving Services into a shared_ptr lets every wrapped body hold it, so it lives as long as any
  // Body copied out of the table.
  auto svc = std::make_shared<const Services>(std::move(services));
  using namespace bodies;
  // Adapts a two-argument body to the one-argument Body the dispatcher calls; `svc` is captured by
  // value in each closure.
  auto with = [svc](Outcome (*body)(Call&, const Services&)) -> Body {
    return [svc, body](Call& call) { return body(call, *svc); };
  };
  // Reused by many commands below; copying the spec gives each of them the same key and type.
  const ArgSpec token{"token", T::String};
  const ArgSpec lang{"lang", T::String};

  std::vector<Command> c;
  // Commands keep the order in which they are added, and that order is the command table's order.
  auto add = [&](std::string_view name, RunMode run, std::vector<ArgSpec> args, std::vector<SharedSpec> state,
                 ErrorKind error, Body body) {
    c.push_back(Command{name, run, std::move(args), std::move(state), error, std::move(body)});
  };
  using E = ErrorKind;

  add("get_config", Inline, {}, {config()}, E::Text, get_config);
  add("build_info", Inline, {}, {}, E::None, build_info);
  add("get_update_channel", Inline, {}, {}, E::Text, get_update_channel);
  // Argument specs decode in the listed order, so the first bad or missing key is the one
  // reported.
  add("begin_sign_in", Task, {{"providerId", T::String}}, {config(), client(), sign_in_state(), session_state()},
      E::Text, with(begin_sign_in));
  add("refresh_session", Task, {{"providerId", T::String}, {"staleToken", T::OptionalString}},
      {config(), client(), session_state()}, E::Text, refresh_session);
  add("restore_session", Task, {}, {config(), client(), session_state()}, E::Text, restore_session);
  add("sign_out", Inline, {{"providerId", T::String}}, {tunnel_state("tunnel"), session_state()}, E::Text, sign_out);
  add("check_username", Task, {token, {"name", T::String}, lang}, {client(), config()}, E::ApiError, check_username);
  add("claim_username", Task, {token, {"name", T::String}, lang}, {client(), config()}, E::ApiError, claim_username);
  add("accept_legal", Task, {token, {"tosVersion", T::String}}, {client(), config()}, E::ApiError, accept_legal);
  add("get_account_profile", Task, {token}, {client(), config()}, E::ApiError, get_account_profile);
  add("open_username_page", Task, {token}, {client(), config()}, E::ApiError, with(open_username_page));
  add("open_market_page", Task, {token}, {client(), config()}, E::ApiError, with(open_market_page));
  add("get_account_status", Task, {token}, {client(), config()}, E::Text, get_account_status);
  add("get_skin", Task, {token}, {client(), config()}, E::Text, get_skin);
  add("upload_skin", Task, {token, {"imageBase64", T::String}, {"variant", T::String}}, {client(), config()}, E::Text,
      upload_skin);
  add("get_entitlements", Task, {token, lang}, {client(), config()}, E::ApiError, get_entitlements);
  add("put_loadout", Task, {token, lang, {"loadout", T::Loadout}}, {client(), config()}, E::ApiError,
      put_loadout);
  // Both provisioning bodies lock a member of SetupLocks, so "locks" must be declared or
  // Call::state panics.
  add("ensure_runtime", Task, {token}, {client(), config(), locks()}, E::Text, with(ensure_runtime));
  add("sync_mods", Task, {token}, {client(), config(), locks()}, E::Text, with(sync_mods));
  // A Task with no shared state; only the wrapped Services are used.
  add("get_graphics", Task, {}, {}, E::Text, with(get_graphics));
  add("set_graphics", Task, {{"choice", T::GraphicsChoice}}, {}, E::Text, with(set_graphics));
  add("get_game_settings", Inline, {}, {}, E::None, with(get_game_settings));
  add("set_game_settings", Inline, {{"ramMb", T::Unsigned}}, {}, E::Text, with(set_game_settings));
  add("get_jvm_args", Inline, {}, {}, E::None, with(get_jvm_args));
  // Declares five pieces of shared state. A piece that was never registered fails the call before
  // any argument is read.
  add("play_game", Task, {token}, {client(), config(), tunnel_state("tunnel"), game(), locks()}, E::Text, with(play_game));
  add("start_play_session", Task, {token}, {tunnel_state("state"), client(), config()}, E::Text,
      with(start_play_session));
  add("game_busy", Inline, {}, {game()}, E::None, game_busy);
  add("focus_game", Inline, {}, {}, E::None, with(focus_game));
  // Inline with ErrorKind::None: the body runs on the calling thread and is declared never to fail
  // once decoded.
  add("tunnel_start", Inline, {token, {"force", T::Boolean}}, {tunnel_state("state"), client(), config()}, E::None,
      with(tunnel_start));
  add("tunnel_status", Inline, {}, {tunnel_state("state")}, E::Text, tunnel_status);
  add("tunnel_verify", Inline, {}, {tunnel_state("state")}, E::None, tunnel_verify);
  add("tunnel_cancel_play", Inline, {}, {tunnel_state("state")}, E::None, tunnel_cancel_play);
  add("tunnel_game_running", Inline, {{"running", T::Boolean}}, {tunnel_state("state")}, E::None,
      tunnel_game_running);
  add("tunnel_diagnostics", Inline, {}, {tunnel_state("state")}, E::None, tunnel_diagnostics);
  add("startup_update_check", Task, {}, {config()}, E::Text, with(startup_update_check));
  add("apply_update", Task, {}, {config()}, E::Text, with(apply_update));
  add("pending_update", Inline, {}, {}, E::None, pending_update);
  add("manual_update", Inline, {}, {}, E::None, manual_update);
  add("open_download_page", Inline, {}, {}, E::Text, with(open_download_page));
  add("update_safe", Inline, {}, {}, E::None, update_safe);
  add("install_update_now", Inline, {}, {}, E::Text, with(install_update_now));
  // ApiError commands reject with the account API's error object instead of a string.
  add("get_channel", Task, {token}, {client(), config()}, E::ApiError, get_channel);
  add("set_channel", Task, {token, {"channel", T::String}}, {client(), config()}, E::ApiError, set_channel);
  add("reinstall_stable", Task, {}, {config()}, E::Text, with(reinstall_stable));
  add("get_launcher_prefs", Inline, {}, {}, E::None, get_launcher_prefs);
  add("set_launcher_prefs", Inline, {{"prefs", T::Prefs}}, {}, E::Text, set_launcher_prefs);
  add("set_tray_tooltip", Inline, {{"text", T::String}}, {}, E::None, set_tray_tooltip);
  add("export_skin_png", Inline, {{"imageBase64", T::String}}, {}, E::Text, with(export_skin_png));
  add("take_pending_crash", Inline, {}, {}, E::None, take_pending_crash);
  add("quit_app", Inline, {}, {}, E::None, quit_app);
  add("preview_error_report", Task, {{"errorText", T::String}}, {}, E::Text, with(preview_error_report));
  add("send_error_report", Task, {{"errorText", T::String}}, {config(), client()}, E::Text,
      with(send_error_report));
  return c;
}

// A function-local static is built once on first use, and that initialisation is thread-safe. The
// Dispatcher constructor panics there on a duplicate name or a missing body.
const Dispatcher& launcher_dispatcher() {
  static const Dispatcher dispatcher(build_commands());
  return dispatcher;
}

bool dispatch_invoke(platform::InvokeRequest request) {
  // Before the application exists, the request is left untouched and false is returned, as for an
  // unknown name.
  shell::App* app = shell::current_app();
  if (!app) return false;
  return launcher_dispatcher().dispatch(*app, std::move(request));
}

}  // namespace commands
