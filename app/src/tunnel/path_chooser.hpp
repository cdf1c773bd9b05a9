// One pass of finding a path to the game node: poll the peer list every
// interval, prefer a direct path during the direct-first window, then ask to
// pin the session to the relay; accept a path only once the game server has
// answered a status ping through the forwarded port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/clock.hpp"
#include "tunnel/tunnel_env.hpp"
#include "tunnel/tunnel_state.hpp"

namespace tunnel {

// The relay's host as the relay "path chosen" line names it.
inline constexpr const char* kRelayHost = "relay.quarvelin.net";

struct PathChoice {
  struct Chosen {
    bool direct = false;
    std::uint32_t latency_ms = 0;
    std::uint64_t time_to_path_ms = 0;
  };
  struct TimedOut {
    std::string reason;
  };
  struct CoreExited {};
  struct Superseded {};
  struct PinRelay {};
  std::variant<Chosen, TimedOut, CoreExited, Superseded, PinRelay> value;
};

struct PathChooserInput {
  core::Duration idle_limit{};
  core::Duration deadline{};
  std::uint64_t window_seconds = 0;  // the direct-first window; 0 when pinned
  std::string game_node_ip;
  std::shared_ptr<std::atomic<bool>> core_exited;
  std::uint64_t generation = 0;
  std::uint16_t rpc_port = 0;
  std::uint16_t local_game_port = 0;
  bool pinned = false;
};

// `nat_type` is read and replaced with what the peer list reports.
PathChoice choose_tunnel_path(const TunnelEnv& env, TunnelState& state, const PathChooserInput& in,
                              std::string& nat_type);

}  // namespace tunnel
