// The task that brings the tunnel up and keeps it up: one per generation of
// the tunnel state. It asks the backend for a session, starts easytier-core,
// finds a path, reports it, publishes Ready and then watches the tunnel,
// rebuilding with back-off when it breaks. It ends by itself once its
// generation is no longer the current one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/task.hpp"
#include "tunnel/session_record.hpp"
#include "tunnel/tunnel_env.hpp"
#include "tunnel/tunnel_state.hpp"

namespace tunnel {

// What one session task keeps across its rebuilds.
struct SessionTaskState {
  std::uint64_t generation = 0;
  TunnelContext ctx;
  core::Duration direct_deadline{};
  std::uint64_t direct_deadline_seconds = 0;
  core::Duration idle_limit{};
  std::uint32_t attempt = 0;
  std::optional<std::string> last_error;
  std::optional<std::uint16_t> previous_game_port;
  std::uint32_t quick_rebuilds = 0;
  bool was_ready = false;
  bool pinned = false;
  core::SteadyTime ready_since{};
};

SessionTaskState new_session_task_state(std::uint64_t generation, TunnelContext ctx);

// Starts the tunnel unless it is running or ready (a ready one is asked for a
// verification); NoDirect and Error start again only when forced. Quick:
// the work runs on a task of its own.
void ensure_tunnel(const std::shared_ptr<TunnelState>& state, const TunnelContext& ctx, bool force);

// Raises the generation, tears the core down, publishes Connecting and starts
// a new task, whatever the status was. With `only_if_generation`, nothing
// happens once the generation is another: the tunnel was stopped or started
// again meanwhile, and that stands.
void restart_tunnel(const std::shared_ptr<TunnelState>& state, const TunnelContext& ctx,
                    std::optional<std::uint64_t> only_if_generation = std::nullopt);

// The task body.
void run_tunnel_session(std::shared_ptr<TunnelState> state, std::uint64_t generation, TunnelContext ctx);

}  // namespace tunnel
