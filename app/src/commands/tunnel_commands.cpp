// The tunnel flags, status and diagnostics, and whether a game is busy.
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/bodies.hpp"
#include "core/utf8.hpp"
#include "launch/game_state.hpp"

namespace commands::bodies {

namespace {

tunnel::TunnelState& tunnel_of(Call& call) { return call.state<tunnel::TunnelState>("state"); }

// Windows file-time units: the history's ages are whole seconds of these.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
std::int64_t ticks(core::SystemTime t) { return std::chrono::duration_cast<Ticks>(t.time_since_epoch()).count(); }

}  // namespace

Outcome game_busy(Call& call) { return Json(call.state<launch::GameState>("game").is_set()); }

Outcome tunnel_start(Call& call, const Services& svc) {
  svc.ensure_tunnel(call.app(), tunnel_of(call), call.state<core::HttpClient>("client"),
                    call.state<shell::AppConfig>("config"), call.arg<std::string>("token"), call.arg<bool>("force"));
  return Json(nullptr);
}

Outcome tunnel_status(Call& call) { return tunnel::tunnel_status_to_json(tunnel::tunnel_status_snapshot(tunnel_of(call))); }

Outcome tunnel_verify(Call& call) {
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

std::string tunnel_diagnostics_text(const tunnel::TunnelState& state) {
  std::int64_t idle = 0;
  {
    std::lock_guard lock(state.last_activity_mu);
    const auto elapsed = state.clock.now_steady() - state.last_activity;
    if (elapsed > core::Duration::zero()) idle = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  }

  std::lock_guard lock(state.diagnostics_mu);
  const std::int64_t now = ticks(state.clock.now_system());
  std::vector<std::string> lines;
  for (const auto& entry : state.diagnostics.history) {
    const std::int64_t at = ticks(entry.at);
    // An entry stamped in the future (the clock was set back) is 0 s old.
    const std::int64_t ago = at > now ? 0 : (now - at) / 10'000'000;
    lines.push_back(fmt::format("  -{}s {}", ago, entry.text));
  }
  const auto status = tunnel::tunnel_status_snapshot(state);
  const std::string& nat = state.diagnostics.nat_type;
  std::string text = fmt::format(
      "tunnel: state={}, idle={}s, game_running={}, reconnect_attempts={}, nat={}\nhistory (seconds ago):\n{}",
      tunnel::tunnel_status_debug_text(status), idle, state.game_running.load(), state.diagnostics.reconnect_attempts,
      nat.empty() ? "unknown" : nat, fmt::join(lines, "\n"));
  // Texts from the sidecar may hold stray bytes; the page needs valid UTF-8.
  return core::utf8::decode_lossy(text);
}

Outcome tunnel_diagnostics(Call& call) { return Json(tunnel_diagnostics_text(tunnel_of(call))); }

}  // namespace commands::bodies
