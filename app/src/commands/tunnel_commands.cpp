// The tunnel flags, status and diagnostics, and whether a game is busy.
#include "commands/bodies.hpp"
#include "launch/game_state.hpp"
#include "tunnel/diagnostics.hpp"

namespace commands::bodies {

namespace {

tunnel::TunnelState& tunnel_of(Call& call) { return call.state<tunnel::TunnelState>("state"); }

}  // namespace

// True while a game is recorded in the GameState.
Outcome game_busy(Call& call) { return Json(call.state<launch::GameState>("game").is_set()); }

Outcome tunnel_start(Call& call, const Services& svc) {
  // Returns as soon as the hook has decided; it does not wait for the tunnel to come up.
  svc.ensure_tunnel(call.app(), tunnel_of(call), call.state<core::HttpClient>("client"),
                    call.state<shell::AppConfig>("config"), call.arg<std::string>("token"), call.arg<bool>("force"));
  return Json(nullptr);
}

Outcome tunnel_status(Call& call) { return tunnel::tunnel_status_to_json(tunnel::tunnel_status_snapshot(tunnel_of(call))); }

Outcome tunnel_verify(Call& call) {
  // Only sets the flag; the earlier value is thrown away, so repeated requests merge into one.
  tunnel_of(call).verify_requested.exchange(true);
  return Json(nullptr);
}

Outcome tunnel_cancel_play(Call& call) {
  tunnel_of(call).cancel_play.exchange(true);
  return Json(nullptr);
}

Outcome tunnel_game_running(Call& call) {
  auto& state = tunnel_of(call);
  const bool running = call.arg<bool>("running");
  state.game_running.exchange(running);
  // The idle time-out counts from the game's end.
  if (!running) tunnel::touch_tunnel_activity(state);
  return Json(nullptr);
}

Outcome tunnel_diagnostics(Call& call) { return Json(tunnel::tunnel_diagnostics_text(tunnel_of(call))); }

}  // namespace commands::bodies
