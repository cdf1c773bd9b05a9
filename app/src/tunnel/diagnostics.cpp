#include "tunnel/diagnostics.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tunnel {

std::string tunnel_diagnostics_text(TunnelState& state) {
  long long idle_seconds = 0;
  {
    const core::SteadyTime now = state.clock.now_steady();
    std::lock_guard lock(state.last_activity_mu);
    if (now > state.last_activity)
      idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - state.last_activity).count();
  }

  std::lock_guard lock(state.diagnostics_mu);
  const core::SystemTime now = state.clock.now_system();
  std::string lines;
  for (const auto& entry : state.diagnostics.history) {
    // Whole seconds of 100 ns file-time units, never negative.
    const long long ago =
        entry.at > now ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.at).count() / 100 / 10'000'000;
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("  -{}s {}", ago, entry.text);
  }
  const std::string status = tunnel_status_debug_text(tunnel_status_snapshot(state));
  const std::string nat = state.diagnostics.nat_type.empty() ? std::string("unknown") : state.diagnostics.nat_type;
  return fmt::format("tunnel: state={}, idle={}s, game_running={}, reconnect_attempts={}, nat={}\nhistory (seconds ago):\n{}",
                     status, idle_seconds, state.game_running.load(), state.diagnostics.reconnect_attempts, nat, lines);
}

}  // namespace tunnel
