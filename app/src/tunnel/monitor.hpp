// Watches a Ready tunnel every monitor interval: a wake-up from sleep, a core
// that ended, a game node gone from the peer list, a game server that stops
// answering. Shows passing trouble as Reconnecting, publishes Ready again
// when the path or its latency moved, and asks for a rebuild when it must.
// While the game runs it neither probes nor rebuilds for a lost path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/session_task.hpp"

namespace tunnel {

struct MonitorInput {
  std::shared_ptr<std::atomic<bool>> core_exited;
  std::string game_node_ip;
  std::uint16_t rpc_port = 0;
  std::uint16_t local_game_port = 0;
  std::optional<std::uint16_t> local_voice_port;
  bool voice_unavailable = false;
  std::uint64_t time_to_path_ms = 0;
  bool direct = false;
  std::optional<std::uint32_t> latency_ms;
};

enum class MonitorEnd { Rebuild, End };

// `nat_type` is this core start's NAT type text, updated from the peer list.
MonitorEnd monitor_tunnel(TunnelState& state, SessionTaskState& task, const MonitorInput& in, std::string& nat_type);

// Whether a latency moved enough to publish Ready again.
bool latency_changed(std::optional<std::uint32_t> published, std::optional<std::uint32_t> current);

}  // namespace tunnel
