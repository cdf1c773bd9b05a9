/*
 * Decodes and checks the backend's tunnel session and holds the small rules a session task uses
 * between attempts: which errors mean signing in again, how long to pause before a retry, how to
 * sleep while still noticing a newer generation or the idle limit, and how a rebuild's attempt
 * number is picked.
 */
#include "tunnel/session_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json.hpp"

// Session JSON mapping: the first five keys must be present, voicePort and tunnelProfile may be
// absent, and a missing tunnelProfileInstalls becomes an empty list.
template <>
struct core::json::Record<tunnel::TunnelSession> {
  using S = tunnel::TunnelSession;
  static constexpr std::string_view name = "struct TunnelSession";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(
      core::json::required("networkName", &S::network_name),
      core::json::required("networkSecret", &S::network_secret),
      core::json::required("signalingPeers", &S::signaling_peers),
      core::json::required("gameNodeVirtualIp", &S::game_node_virtual_ip),
      core::json::required("gamePort", &S::game_port),
      core::json::optional("voicePort", &S::voice_port),
      core::json::optional("tunnelProfile", &S::tunnel_profile),
      core::json::with_default("tunnelProfileInstalls", &S::tunnel_profile_installs));
};

namespace tunnel {

std::expected<TunnelSession, std::string> parse_tunnel_session(std::string_view body) {
  return core::json::decode<TunnelSession>(body);
}

std::optional<std::string> check_session_field(std::string_view value, std::string_view name) {
  if (value.empty()) return fmt::format("tunnel session field '{}' is empty", name);
  // A leading '-' is refused because the value would read as an option where it goes on the core's
  // command line.
  if (value.front() == '-') return fmt::format("tunnel session field '{}' starts with '-'", name);
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return fmt::format("tunnel session field '{}' contains a newline", name);
  // A NUL would end the text early where the core is handed it: the secret
  // in the environment would be cut short on Linux, and on Windows the rest
  // would become a variable of its own in the core's environment block.
  if (value.find('\0') != std::string_view::npos)
    return fmt::format("tunnel session field '{}' contains a NUL character", name);
  return std::nullopt;
}

std::optional<std::string> validate_tunnel_session(const TunnelSession& session) {
  if (auto e = check_session_field(session.network_name, "networkName")) return e;
  if (auto e = check_session_field(session.network_secret, "networkSecret")) return e;
  if (auto e = check_session_field(session.game_node_virtual_ip, "gameNodeVirtualIp")) return e;
  // An empty peer list is refused; each peer then goes through the same field checks.
  if (session.signaling_peers.empty()) return std::string("tunnel session response has no signalingPeers");
  for (const auto& peer : session.signaling_peers)
    if (auto e = check_session_field(peer, "signalingPeers[]")) return e;
  return std::nullopt;
}

// Decided from the status alone, so an error with no answer at all is never an authentication
// failure.
bool is_auth_failure(const SessionRequestError& error) { return error.status == 401 || error.status == 403; }

core::Duration back_off_for(const TunnelSettings& settings, std::uint32_t attempt) {
  // Attempts 0 and 1 both use the first entry, and any attempt past the table's end reuses its
  // last: with four entries attempt 7 uses index 3. Assumes a non-empty table.
  const std::size_t index = attempt == 0 ? 0 : std::min<std::size_t>(attempt - 1, settings.back_off.size() - 1);
  return settings.back_off[index];
}

bool wait_while_current(const TunnelState& state, const TunnelSettings& settings, std::uint64_t generation,
                        core::Duration idle_limit, core::Duration duration) {
  // Each sleep is at most one wait slice, so a generation change or idle expiry is noticed within
  // one slice.
  const core::SteadyTime end = state.clock.now_steady() + duration;
  for (;;) {
    const core::SteadyTime now = state.clock.now_steady();
    if (now >= end) break;
    if (state.generation.load() != generation) return false;
    if (tunnel_idle_expired(state, idle_limit)) return false;
    state.clock.sleep_for(std::min<core::Duration>(end - now, settings.wait_slice));
  }
  // Checked once more at the end, so a generation that moved during the last sleep still gives
  // false.
  return state.generation.load() == generation;
}

std::uint32_t next_rebuild_attempt(core::Duration ready_for, const TunnelSettings& settings,
                                   std::uint32_t& quick_rebuilds) {
  // A Ready that lasted the stable time restarts the count at 1; a shorter one adds one, so with
  // quick_rebuilds at 2 the next attempt is 3, which also becomes the new count.
  const std::uint32_t attempt = ready_for >= settings.stable_ready ? 1 : quick_rebuilds + 1;
  quick_rebuilds = attempt;
  return attempt;
}

}  // namespace tunnel
