// The backend's tunnel session and the small rules one session task lives by:
// field checks, the authentication test, the back-off table, the sliced wait
// and the quick-rebuild rule.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "tunnel/tunnel_env.hpp"
#include "tunnel/tunnel_state.hpp"

namespace tunnel {

struct TunnelSession {
  std::string network_name;
  std::string network_secret;  // per session; never logged
  std::vector<std::string> signaling_peers;
  std::string game_node_virtual_ip;
  std::uint16_t game_port = 0;
  std::optional<std::uint16_t> voice_port;
  std::optional<std::string> tunnel_profile;
  std::vector<std::string> tunnel_profile_installs;
};

// Reads the bootstrap answer; errors are the JSON reader's texts.
std::expected<TunnelSession, std::string> parse_tunnel_session(std::string_view body);

// "tunnel session field '<name>' is empty" / "starts with '-'" / "contains a newline" /
// "contains a NUL character".
std::optional<std::string> check_session_field(std::string_view value, std::string_view name);

// Every check the core's command line relies on, in order; the first failure.
std::optional<std::string> validate_tunnel_session(const TunnelSession& session);

// Why a session request failed. The decision reads `status`; the text is for
// people and may hold any digits (an address with port 4010, say).
struct SessionRequestError {
  std::string text;
  std::optional<int> status = std::nullopt;  // of the answer, when one came
  bool cancelled = false;     // the generation moved on while it ran
};

// A 401 or 403 answer: the player must sign in again.
bool is_auth_failure(const SessionRequestError& error);

// The pause before retry `attempt` (1 for the first retry).
core::Duration back_off_for(const TunnelSettings& settings, std::uint32_t attempt);

// Sleeps `duration` in slices; false as soon as the generation moved on or
// the idle limit passed, true when the time ran out with the generation current.
bool wait_while_current(const TunnelState& state, const TunnelSettings& settings, std::uint64_t generation,
                        core::Duration idle_limit, core::Duration duration);

// A rebuild's attempt: 1 after a stable Ready, else one more than the last
// quick rebuild. Updates `quick_rebuilds`.
std::uint32_t next_rebuild_attempt(core::Duration ready_for, const TunnelSettings& settings,
                                   std::uint32_t& quick_rebuilds);

}  // namespace tunnel
