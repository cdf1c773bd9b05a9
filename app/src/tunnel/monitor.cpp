/*
 * Watches a ready tunnel until it must end or be rebuilt. Each pass waits one monitor interval,
 * checks for a wall-clock jump that suggests sleep, checks the core's exited flag, polls the peer
 * list for the game node, probes the game server end to end from time to time, and republishes
 * Ready when the path or latency has changed enough. A rebuild tears down the core if this
 * generation is still current, keeps the error, and picks the next attempt from how long the
 * tunnel was ready. While a game runs, probes are skipped, and a lost path publishes Reconnecting
 * instead of rebuilding.
 */
#include "tunnel/monitor.hpp"

#include <algorithm>
#include <limits>

#include "core/logger.hpp"
#include "tunnel/peer_list.hpp"
#include "tunnel/status_probe.hpp"

namespace tunnel {

namespace {

constexpr std::string_view kLogTarget = "app_lib::tunnel";
// Fifteen polls in a row without the game node count as a lost path.
constexpr std::uint32_t kLostPollLimit = 15;
constexpr std::uint32_t kProbeFailureLimit = 3;  // the fourth failure in a row rebuilds
// Probes run on every seventh poll that sees the game node, i.e. ticks 7, 14, 21 and so on.
constexpr std::uint32_t kProbeEveryTicks = 7;

const char* via_text(bool direct) { return direct ? "direct" : "relay"; }

}  // namespace

// Example: published 40 ms and current 55 ms differ by 15, so nothing changes; 40 and 61 differ by
// 21, so it counts as changed. Latency appearing or vanishing always counts as changed.
bool latency_changed(std::optional<std::uint32_t> published, std::optional<std::uint32_t> current) {
  if (published.has_value() != current.has_value()) return true;
  if (!published) return false;
  const std::uint32_t diff = *published > *current ? *published - *current : *current - *published;
  return diff >= 20;
}

MonitorEnd monitor_tunnel(TunnelState& state, SessionTaskState& task, const MonitorInput& in, std::string& nat_type) {
  const TunnelEnv& env = *task.ctx.env;
  const TunnelSettings& settings = env.settings;
  bool published_direct = in.direct;
  std::optional<std::uint32_t> published_latency = in.latency_ms;
  // On a relay path the starting latency came from the input; a direct path takes its latency from
  // the peer list instead.
  std::optional<std::uint32_t> relay_latency = in.direct ? std::nullopt : in.latency_ms;
  std::uint32_t failed_polls = 0;
  std::uint32_t probe_failures = 0;
  std::uint64_t ticks = 0;
  core::SystemTime last_wall = state.clock.now_system();

  auto rebuild = [&](std::string error) {
    teardown_core_if_current(state, task.generation);
    task.last_error = std::move(error);
    // Passes how long the tunnel has been ready, so that next_rebuild_attempt can tell a quick
    // rebuild from a late one.
    task.attempt = next_rebuild_attempt(state.clock.now_steady() - task.ready_since, settings, task.quick_rebuilds);
    return MonitorEnd::Rebuild;
  };

  for (;;) {
    if (!wait_while_current(state, settings, task.generation, task.idle_limit, settings.monitor_interval))
      return MonitorEnd::End;

    const core::SystemTime now_wall = state.clock.now_system();
    // If the clock was set back, the gap counts as zero rather than negative.
    const core::Duration gap = now_wall > last_wall ? core::Duration(now_wall - last_wall) : core::Duration::zero();
    last_wall = now_wall;
    if (gap > settings.sleep_gap) {
      if (!state.game_running.load()) {
        core::log_warn(kLogTarget, "tunnel monitor stalled for {}s (sleep/resume?); rebuilding the tunnel",
                       std::chrono::duration_cast<std::chrono::seconds>(gap).count());
        teardown_core_if_current(state, task.generation);
        // Unlike rebuild, this resets the attempt to 0, keeps the last error, and publishes
        // Connecting directly.
        task.attempt = 0;
        set_status_if_current(state, task.generation, TunnelStatus::Connecting{});
        return MonitorEnd::Rebuild;
      }
      // With a game running there is no rebuild; the flag makes the next poll that sees the game
      // node treat a probe as due.
      state.verify_requested.store(true);
    }

    if (in.core_exited->load()) return rebuild("easytier-core exited unexpectedly");

    auto snap = easytier_peer_list(env, in.rpc_port, in.game_node_ip);
    if (!snap) core::log_warn(kLogTarget, "tunnel monitor probe failed: {}", snap.error());
    // A failed poll and a poll that lacks the game node both count toward the loss limit.
    if (!snap || !snap->game_node) {
      if (++failed_polls >= kLostPollLimit) {
        // The counter is not reset here, so while a game runs every further failed poll
        // republishes Reconnecting.
        if (state.game_running.load()) {
          set_status_if_current(state, task.generation,
                                TunnelStatus::Reconnecting{1, std::string("path to the game node lost")});
        } else {
          core::log_warn(kLogTarget, "path to the game node lost (neither direct nor relay); restarting the tunnel");
          return rebuild("path to the game node lost");
        }
      }
      continue;
    }

    const bool direct = snap->game_node->direct;
    if (snap->own_nat_type) {
      record_nat_type(state, *snap->own_nat_type);
      nat_type = *snap->own_nat_type;
    }
    // A poll that sees the game node clears the loss count and advances the probe schedule.
    failed_polls = 0;
    ++ticks;

    const bool verify = state.verify_requested.exchange(false);
    // After a failed probe, probing repeats on every pass until one succeeds or the limit is
    // passed.
    const bool due = verify || probe_failures != 0 || ticks % kProbeEveryTicks == 0;
    if (due && !state.game_running.load()) {
      auto rtt = probe_game_server(in.local_game_port, settings);
      if (rtt) {
        if (!direct) {
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count();
          // Milliseconds are clamped into the uint32 range.
          relay_latency =
              static_cast<std::uint32_t>(std::clamp<long long>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
        }
        probe_failures = 0;
      } else {
        ++probe_failures;
        core::log_warn(kLogTarget, "tunnel end-to-end check failed ({}/{}): {}", probe_failures,
                       kProbeFailureLimit + 1, rtt.error());
        set_status_if_current(state, task.generation,
                              TunnelStatus::Reconnecting{1, std::string("verifying the connection")});
        // The first three failures in a row only publish Reconnecting and skip the status update;
        // the fourth rebuilds.
        if (probe_failures > kProbeFailureLimit) return rebuild("end-to-end check failed: " + rtt.error());
        continue;
      }
    }

    if (direct != published_direct) {
      core::log_info(kLogTarget, "tunnel: path changed {} -> {} (NAT type: {})", via_text(published_direct),
                     via_text(direct), nat_type);
      published_direct = direct;
    }
    // A direct path uses the peer list's latency; a relay path uses the round trip from the last
    // successful probe.
    const std::optional<std::uint32_t> current_latency = direct ? snap->game_node->latency_ms : relay_latency;
    const bool moved = latency_changed(published_latency, current_latency);

    const TunnelStatus snapshot = tunnel_status_snapshot(state);
    const auto* ready = snapshot.get_if<TunnelStatus::Ready>();
    // Republishes when no Ready status is shown, the path differs, or the latency moved 20 ms or
    // more. published_latency is updated only here, so small drifts add up against the last
    // published value.
    if (ready == nullptr || ready->via != via_text(direct) || moved) {
      published_latency = current_latency;
      set_status_if_current(state, task.generation,
                            TunnelStatus::Ready{nat_type, in.time_to_path_ms, via_text(direct), current_latency,
                                                in.local_game_port, in.local_voice_port, in.voice_unavailable});
    }
  }
}

}  // namespace tunnel
