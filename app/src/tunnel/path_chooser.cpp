/*
 * Loops until a path to the game node is proven or a reason to stop appears. Each pass checks the
 * deadline, then the generation and idle limit, then the core-exited flag, polls the peer list
 * once and sleeps the poll interval. A relayed path is taken only once pinned; before that, no
 * direct path past the direct-first window returns PinRelay. A path counts only when this node has
 * a virtual IPv4 and the game server answers a status ping through the local game port. Until then
 * `reason` keeps the latest explanation, which becomes the TimedOut text.
 */
#include "tunnel/path_chooser.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "tunnel/peer_list.hpp"
#include "tunnel/status_probe.hpp"

namespace tunnel {

namespace {

constexpr std::string_view kLogTarget = "app_lib::tunnel";

// Converts to whole milliseconds clamped into the uint32 range, so a negative duration gives 0 and
// a huge one gives the maximum instead of wrapping.
std::uint32_t clamp_ms(core::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint32_t>(std::clamp<long long>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

PathChoice choose_tunnel_path(const TunnelEnv& env, TunnelState& state, const PathChooserInput& in,
                              std::string& nat_type) {
  // The deadline and the direct-first window are both measured from this one reading, taken on
  // entry to this call.
  const core::SteadyTime start = state.clock.now_steady();
  const core::Duration window = config_seconds(env.settings, in.window_seconds);
  auto elapsed = [&] { return state.clock.now_steady() - start; };
  // Each later pass overwrites this with the most recent reason a path was not accepted, so a
  // timeout reports the last state seen.
  std::string reason = "game node not seen (neither direct nor via the Quarvelin relay)";
  // These notices are logged once per call, not on every poll.
  bool relay_notice = false;
  bool ipv4_notice = false;

  for (;;) {
    // The deadline comes first, so a pass that begins past it returns TimedOut even if this poll
    // would have found a path.
    if (elapsed() >= in.deadline) return {PathChoice::TimedOut{reason}};
    // A newer generation and an expired idle limit both come back as Superseded; the caller tells
    // them apart by checking the generation again.
    if (state.generation.load() != in.generation || tunnel_idle_expired(state, in.idle_limit))
      return {PathChoice::Superseded{}};
    if (in.core_exited->load()) return {PathChoice::CoreExited{}};

    auto snap = easytier_peer_list(env, in.rpc_port, in.game_node_ip);
    if (!snap) {
      core::log_warn(kLogTarget, "easytier-cli peer list poll failed (will retry): {}", snap.error());
      // A failed poll still counts toward the window: past it, when not yet pinned, the session is
      // pinned to the relay without any row having been read.
      if (!in.pinned && elapsed() >= window) return {PathChoice::PinRelay{}};
    } else {
      // Whenever the peer list reports a NAT type, it is stored in the shared state and copied to
      // the caller's string, so later log lines and the outcome use the newest value.
      if (snap->own_nat_type) {
        record_nat_type(state, *snap->own_nat_type);
        nat_type = *snap->own_nat_type;
      }
      // No game node row counts as not direct.
      const bool direct = snap->game_node && snap->game_node->direct;
      // This test runs before checking whether the game node was seen at all, so an unseen node
      // past the window pins too; once pinned it never fires again.
      if (!in.pinned && !direct && elapsed() >= window) {
        core::log_info(kLogTarget,
                       "tunnel: no direct path within {}s (NAT type: {}); pinning this session to the Quarvelin relay "
                       "and stopping udp hole punching",
                       in.window_seconds, nat_type);
        return {PathChoice::PinRelay{}};
      }
      if (!snap->game_node) {
        // not seen: poll again
      } else if (!direct && !in.pinned) {
        if (!relay_notice) {
          relay_notice = true;
          core::log_info(kLogTarget,
                         "tunnel: game node visible via the Quarvelin relay; trying for a direct path for up to {}s "
                         "first (NAT type: {})",
                         in.window_seconds, nat_type);
        }
        reason = "game node only reachable via the Quarvelin relay, waiting for a direct path";
      } else {
        // Reached for a direct path, or for any path once pinned.
        const std::string via = direct ? "direct" : "relay";
        // Without a virtual IPv4 the probe is not tried; the pass just records why and polls
        // again.
        if (!snap->own_ipv4) {
          reason = fmt::format("{} link to the game node is up but this node has no virtual IPv4 (DHCP not assigned)",
                               via);
        } else {
          if (!ipv4_notice) {
            ipv4_notice = true;
            core::log_info(kLogTarget, "tunnel: assigned virtual IPv4 {}", *snap->own_ipv4);
          }
          // The ping goes to the forwarded local port, so an answer proves the whole path and not
          // just a peer row.
          auto rtt = probe_game_server(in.local_game_port, env.settings);
          if (!rtt) {
            reason = fmt::format(
                "{} link to the game node is up (virtual IPv4 {}) but the game server did not answer a status ping "
                "through the tunnel: {}",
                via, *snap->own_ipv4, rtt.error());
            core::log_warn(kLogTarget, "tunnel: end-to-end probe ({}) failed: {}", via, rtt.error());
          } else {
            // The probe's round trip is the latency for a relayed path; a direct path prefers the
            // peer list's latency and falls back to the round trip when there is none.
            const std::uint32_t r = clamp_ms(*rtt);
            const std::uint64_t after =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count());
            std::uint32_t latency = r;
            if (direct) {
              latency = snap->game_node->latency_ms.value_or(r);
              core::log_info(kLogTarget,
                             "tunnel: path chosen: direct P2P (latency {} ms, NAT type: {}, after {} ms; end-to-end "
                             "probe OK via 127.0.0.1:{}, virtual IPv4 {})",
                             latency, nat_type, after, in.local_game_port, *snap->own_ipv4);
            } else {
              core::log_info(kLogTarget,
                             "tunnel: path chosen: fallback via Quarvelin relay ({}), measured latency {} ms (NAT "
                             "type: {}, no direct path after {} ms; end-to-end probe OK via 127.0.0.1:{}, virtual "
                             "IPv4 {})",
                             kRelayHost, latency, nat_type, after, in.local_game_port, *snap->own_ipv4);
            }
            // The only exit that needs a successful probe; every other outcome returns from the
            // checks at the top of a pass.
            return {PathChoice::Chosen{direct, latency, after}};
          }
        }
      }
    }
    // The deadline is rechecked only at the next pass head, so a pass can end up to one poll
    // interval plus one poll and probe past it.
    state.clock.sleep_for(env.settings.choose_poll_interval);
  }
}

}  // namespace tunnel
