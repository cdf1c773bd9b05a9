// The end-to-end proof of the tunnel: the first two steps of the Minecraft
// server list ping through the forwarded port on 127.0.0.1. A reply that
// starts like a status response means the game server answers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/clock.hpp"
#include "tunnel/tunnel_env.hpp"

namespace tunnel {

// The 19 bytes sent: handshake (protocol 767, "127.0.0.1", port, next state
// status) and the status request.
std::string status_ping_request(std::uint16_t port);

// Blocking; the round-trip time (connection included) or an error text
// ("connect: ...", "write: ...", "read: ...", "connection closed with no
// status reply", "unexpected N-byte reply").
std::expected<core::Duration, std::string> status_ping_blocking(std::uint16_t port, const TunnelSettings& settings);

// The same on a task of its own, so a caller's thread only waits.
std::expected<core::Duration, std::string> probe_game_server(std::uint16_t port, const TunnelSettings& settings);

}  // namespace tunnel
