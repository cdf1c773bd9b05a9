// The tunnel step of Play: make sure the tunnel runs, wait for it to become
// ready, prove it once more with a status ping, and answer the path (with the
// local port the game joins) or a message that says why there is none.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "tunnel/tunnel_env.hpp"
#include "tunnel/tunnel_state.hpp"

namespace tunnel {

struct PlayTunnelOutcome {
  struct Ready {
    std::string nat_type;
    std::uint64_t time_to_p2p_ms = 0;
    std::string via;
    std::optional<std::uint32_t> latency_ms;
    std::uint16_t local_game_port = 0;
    std::optional<std::uint16_t> local_voice_port;
    bool voice_unavailable = false;
    std::string message;
  };
  struct NotConnected {
    std::string message;
    std::string nat_type;
  };
  std::variant<Ready, NotConnected> value;
};

// "Direct connection - 23 ms", "Connected via Quarvelin relay - ? ms".
std::string play_ready_message(const std::string& via, std::optional<std::uint32_t> latency_ms);

// Errors: an authentication failure's text (the player must sign in again)
// and "tunnel state is gone".
std::expected<PlayTunnelOutcome, std::string> wait_for_play_tunnel(const std::shared_ptr<TunnelState>& state,
                                                                   const TunnelContext& ctx);

// The start_play_session answer: p2pEstablished, via, latencyMs, natType,
// timeToP2pMs, localGamePort, localVoicePort, message.
nlohmann::ordered_json play_session_result_json(const PlayTunnelOutcome& outcome);

}  // namespace tunnel
