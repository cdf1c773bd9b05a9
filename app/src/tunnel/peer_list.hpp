// The peer list of easytier-cli: which path this node has to the game node
// (direct or through the relay), its latency, and this node's own NAT type
// and virtual address.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tunnel/tunnel_env.hpp"

namespace tunnel {

struct CliPeerRow {
  std::string cost;  // "Local" for this node, "p2p" for a direct peer, else relayed
  std::string ipv4;
  std::string nat_type;
  std::optional<nlohmann::json> lat_ms;  // a number or a text such as "12.5ms"
};

struct GameNodeSeen {
  bool direct = false;
  std::optional<std::uint32_t> latency_ms;  // only for a direct row
};

struct PeerListSnapshot {
  std::optional<std::string> own_nat_type;
  std::optional<std::string> own_ipv4;
  std::optional<GameNodeSeen> game_node;
};

// A latency in whole ms from a number or a "12.5ms" text; none for anything else.
std::optional<std::uint32_t> deserialize_lat_ms(const std::optional<nlohmann::json>& value);

// Reads the cli's JSON array and picks out this node and the game node.
std::expected<PeerListSnapshot, std::string> parse_peer_list(std::string_view json, std::string_view game_node_ip);

// Runs easytier-cli against the node's RPC port once.
std::expected<PeerListSnapshot, std::string> easytier_peer_list(const TunnelEnv& env, std::uint16_t rpc_port,
                                                                std::string_view game_node_ip);

}  // namespace tunnel
