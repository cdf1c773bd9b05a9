#include "tunnel/diagnostics.hpp"

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.hpp"

namespace tunnel {

namespace {

// Windows file-time units: the history's ages are whole seconds of these.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
std::int64_t ticks(core::SystemTime t) { return std::chrono::duration_cast<Ticks>(t.time_since_epoch()).count(); }

}  // namespace

std::string tunnel_diagnostics_text(const TunnelState& state) {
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
  const auto status = tunnel_status_snapshot(state);
  const std::string& nat = state.diagnostics.nat_type;
  std::string text = fmt::format(
      "tunnel: state={}, idle={}s, game_running={}, reconnect_attempts={}, nat={}\nhistory (seconds ago):\n{}",
      tunnel_status_debug_text(status), idle, state.game_running.load(), state.diagnostics.reconnect_attempts,
      nat.empty() ? "unknown" : nat, fmt::join(lines, "\n"));
  // Texts from the sidecar may hold stray bytes; the page needs valid UTF-8.
  return core::utf8::decode_lossy(text);
}

}  // namespace tunnel
