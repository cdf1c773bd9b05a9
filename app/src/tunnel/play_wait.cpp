/*
 * Starts or reuses the tunnel, then watches its published status until it gives Play an answer or
 * the configured wait runs out. Stopped, NoDirect and other errors become a NotConnected message,
 * while an authentication error is returned as an error. The first Ready seen is checked once with
 * a status ping through its local game port; a failed check restarts that generation and the wait
 * goes on, and any later Ready is accepted unprobed. Between looks it blocks on a status change
 * for at most one slice, so a change wakes it early.
 */
#include "tunnel/play_wait.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "tunnel/session_task.hpp"
#include "tunnel/status_probe.hpp"

namespace tunnel {

namespace {

constexpr std::string_view kLogTarget = "app_lib::tunnel";

// Turns an empty optional into JSON null instead of dropping the key.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Any via other than "relay" reads as a direct connection; a missing latency shows as "?".
std::string play_ready_message(const std::string& via, std::optional<std::uint32_t> latency_ms) {
  const std::string ms = latency_ms ? std::to_string(*latency_ms) : "?";
  return via == "relay" ? fmt::format("Connected via Quarvelin relay - {} ms", ms)
                        : fmt::format("Direct connection - {} ms", ms);
}

std::expected<PlayTunnelOutcome, std::string> wait_for_play_tunnel(const std::shared_ptr<TunnelState>& state_ptr,
                                                                   const TunnelContext& ctx) {
  TunnelState& state = *state_ptr;
  const TunnelSettings& settings = ctx.env->settings;
  const std::uint64_t wait_seconds = ctx.config->backend.tunnel.play_wait_seconds;

  // Forced, so a tunnel left at NoDirect or Error starts again; a Ready one is only asked to
  // verify.
  ensure_tunnel(state_ptr, ctx, true);
  // The configured seconds are capped at one billion before being scaled by the config second.
  const core::SteadyTime deadline =
      state.clock.now_steady() +
      settings.config_second * static_cast<core::Duration::rep>(std::min<std::uint64_t>(wait_seconds, 1'000'000'000));
  bool probed = false;

  auto not_connected = [](std::string message, std::string nat) {
    return PlayTunnelOutcome{PlayTunnelOutcome::NotConnected{std::move(message), std::move(nat)}};
  };

  for (;;) {
    // Cancellation is checked first on every pass, ahead of any status.
    if (state.cancel_play.load()) return not_connected("Connecting was cancelled.", tunnel_nat_type(state));

    // Status and version are read together, so the wait below and the generation check can tell
    // whether anything changed since this look.
    const core::Versioned<TunnelStatus> seen = state.status.snapshot();
    const TunnelStatus& status = seen.value;

    if (const auto* s = status.get_if<TunnelStatus::Stopped>())
      return not_connected(fmt::format("The connection was stopped ({}). Press Retry.", s->reason),
                           tunnel_nat_type(state));
    if (const auto* s = status.get_if<TunnelStatus::NoDirect>()) return not_connected(s->message, s->nat_type);
    if (const auto* s = status.get_if<TunnelStatus::Error>()) {
      // An authentication failure is not a NotConnected answer: it goes back as an error so the
      // player is sent to sign in again.
      if (s->sign_in_again) return std::unexpected(s->message);
      core::log_warn(kLogTarget, "Play: tunnel error: {}", s->message);
      const std::string nat = tunnel_nat_type(state);
      return not_connected(fmt::format("The connection to the game server could not be started (NAT type: {}). "
                                       "Press Retry, or send an error report.",
                                       nat),
                           nat);
    }
    if (const auto* s = status.get_if<TunnelStatus::Ready>()) {
      // A Ready is accepted without a probe only after one probe has been made in this call.
      bool accept = probed;
      if (!probed) {
        // The generation this Ready belongs to, read together with it: a
        // stop (a sign-out, say) or a start from elsewhere while the check
        // runs must not be undone by the restart below.
        std::uint64_t generation = 0;
        {
          std::lock_guard lock(state.op_lock);
          if (state.status.version() != seen.version) continue;  // changed meanwhile: look again
          generation = state.generation.load();
        }
        probed = true;
        // The ping runs after the lock is released, so a slow probe does not hold up other starts
        // and stops.
        auto rtt = probe_game_server(s->local_game_port, settings);
        if (rtt) {
          accept = true;
        } else {
          core::log_warn(kLogTarget, "Play: the tunnel looked ready but failed the end-to-end check ({}); restarting it",
                         rtt.error());
          // Restarts only if the generation read with this Ready is still current; one started or
          // stopped meanwhile is left alone.
          restart_tunnel(state_ptr, ctx, generation);
          continue;
        }
      }
      if (accept) {
        std::string message = play_ready_message(s->via, s->latency_ms);
        core::log_info(kLogTarget, "Play: launching over the {} path ({}, NAT type: {})", s->via, message, s->nat_type);
        return PlayTunnelOutcome{PlayTunnelOutcome::Ready{s->nat_type, s->time_to_p2p_ms, s->via, s->latency_ms,
                                                          s->local_game_port, s->local_voice_port,
                                                          s->voice_unavailable, std::move(message)}};
      }
    }

    // Connecting or Reconnecting.
    const core::SteadyTime now = state.clock.now_steady();
    // The deadline is checked only while Connecting or Reconnecting; a terminal status is answered
    // even past it.
    if (now >= deadline) {
      const std::string nat = tunnel_nat_type(state);
      return not_connected(fmt::format("No connection to the game server after {} s (NAT type: {}). Check your "
                                       "network, then press Retry.",
                                       wait_seconds, nat),
                           nat);
    }
    // Waits at most one slice and never past the deadline; the wait's result is ignored because
    // the loop head reads the status again.
    const core::Duration slice = std::min<core::Duration>(deadline - now, settings.play_wait_slice);
    (void)state.status.wait_changed(seen.version, slice);
    // A closed status store ends the wait with an error instead of looping.
    if (state.status.closed()) return std::unexpected(std::string("tunnel state is gone"));
  }
}

nlohmann::ordered_json play_session_result_json(const PlayTunnelOutcome& outcome) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Ready fills every field; NotConnected writes the same keys with nulls, so the answer always
  // has the same shape.
  if (const auto* r = std::get_if<PlayTunnelOutcome::Ready>(&outcome.value)) {
    j["p2pEstablished"] = true;
    j["via"] = r->via;
    j["latencyMs"] = or_null(r->latency_ms);
    j["natType"] = r->nat_type;
    j["timeToP2pMs"] = r->time_to_p2p_ms;
    j["localGamePort"] = r->local_game_port;
    j["localVoicePort"] = or_null(r->local_voice_port);
    j["message"] = r->message;
  } else {
    // The variant has only two alternatives, so anything not Ready is NotConnected.
    const auto& n = std::get<PlayTunnelOutcome::NotConnected>(outcome.value);
    j["p2pEstablished"] = false;
    j["via"] = nullptr;
    j["latencyMs"] = nullptr;
    j["natType"] = n.nat_type;
    j["timeToP2pMs"] = nullptr;
    j["localGamePort"] = nullptr;
    j["localVoicePort"] = nullptr;
    j["message"] = n.message;
  }
  return j;
}

}  // namespace tunnel
