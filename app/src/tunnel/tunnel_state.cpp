/*
 * Keeps the tunnel's shared state: the published status with its bounded history, the generation
 * counter that retires old session tasks, the easytier-core child and the idle clock. The
 * functions here that publish take op_lock, so status changes, generation bumps and teardowns
 * happen one at a time. Diagnostics, the core child and last activity each have a mutex of their
 * own. The *_if_current functions compare the generation under op_lock and act only while it still
 * matches, which keeps a task from a replaced generation from publishing or tearing down.
 */
#include "tunnel/tunnel_state.hpp"

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/logger.hpp"
#include "core/utf8.hpp"
#include "platform/events.hpp"
#include "tunnel/overload.hpp"

namespace tunnel {

namespace {

constexpr std::string_view kLogTarget = "app_lib::tunnel";

using core::some_or_none;
using core::utf8::debug_quoted;

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // Turns an absent optional into JSON null, so the key is still present in the payload.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Drops the oldest entries first until at most kTunnelHistoryCapacity remain.
void trim_history(TunnelDiagnostics& d) {
  while (d.history.size() > kTunnelHistoryCapacity) d.history.pop_front();
}

}  // namespace

nlohmann::ordered_json tunnel_status_to_json(const TunnelStatus& status) {
  using J = nlohmann::ordered_json;
  using S = TunnelStatus;
  J out = J::object();
  // Every branch writes "state" first, and ordered_json keeps insertion order, so that key leads
  // the object.
  std::visit(Overload{
                 [&](const S::Stopped& s) {
                   out["state"] = "stopped";
                   out["reason"] = s.reason;
                 },
                 [&](const S::Connecting&) { out["state"] = "connecting"; },
                 [&](const S::Reconnecting& s) {
                   out["state"] = "reconnecting";
                   out["attempt"] = s.attempt;
                   out["message"] = or_null(s.message);
                 },
                 [&](const S::Ready& s) {
                   out["state"] = "ready";
                   out["natType"] = s.nat_type;
                   out["timeToP2pMs"] = s.time_to_p2p_ms;
                   out["via"] = s.via;
                   out["latencyMs"] = or_null(s.latency_ms);
                   out["localGamePort"] = s.local_game_port;
                   out["localVoicePort"] = or_null(s.local_voice_port);
                   out["voiceUnavailable"] = s.voice_unavailable;
                 },
                 [&](const S::NoDirect& s) {
                   out["state"] = "noDirect";
                   out["natType"] = s.nat_type;
                   out["message"] = s.message;
                 },
                 [&](const S::Error& s) {
                   out["state"] = "error";
                   out["message"] = s.message;
                 },
             },
             status.value);
  return out;
}

std::string tunnel_status_debug_text(const TunnelStatus& status) {
  using S = TunnelStatus;
  return std::visit(
      Overload{
          [](const S::Stopped& s) { return fmt::format("Stopped {{ reason: {} }}", debug_quoted(s.reason)); },
          [](const S::Connecting&) { return std::string("Connecting"); },
          [](const S::Reconnecting& s) {
            return fmt::format("Reconnecting {{ attempt: {}, message: {} }}", s.attempt, some_or_none(s.message));
          },
          [](const S::Ready& s) {
            return fmt::format(
                "Ready {{ nat_type: {}, time_to_p2p_ms: {}, via: {}, latency_ms: {}, local_game_port: {}, "
                "local_voice_port: {}, voice_unavailable: {} }}",
                debug_quoted(s.nat_type), s.time_to_p2p_ms, debug_quoted(s.via), some_or_none(s.latency_ms), s.local_game_port,
                some_or_none(s.local_voice_port), s.voice_unavailable);
          },
          [](const S::NoDirect& s) {
            return fmt::format("NoDirect {{ nat_type: {}, message: {} }}", debug_quoted(s.nat_type), debug_quoted(s.message));
          },
          [](const S::Error& s) { return fmt::format("Error {{ message: {} }}", debug_quoted(s.message)); },
      },
      status.value);
}

// last_activity starts at construction, so the idle limit counts from creation until the first
// touch.
TunnelState::TunnelState(core::Clock& clock) : clock(clock), last_activity(clock.now_steady()) {}

std::shared_ptr<TunnelState> new_tunnel_state(core::Clock& clock) { return std::make_shared<TunnelState>(clock); }

bool set_tunnel_status(TunnelState& state, TunnelStatus status) {
  // Publishers hold op_lock, so nothing can change the value between this
  // comparison and the store below.
  if (state.status.get() == status) return false;

  // A repeated status returns false above, with no history entry, no event and no increase of
  // reconnect_attempts. Otherwise the text is formatted before diagnostics_mu is taken, which
  // keeps the lock short.
  std::string text = tunnel_status_debug_text(status);
  {
    std::lock_guard lock(state.diagnostics_mu);
    // Counts every Reconnecting that differs from the current status, including one that differs
    // only in its message.
    if (status.is<TunnelStatus::Reconnecting>()) ++state.diagnostics.reconnect_attempts;
    state.diagnostics.history.push_back({state.clock.now_system(), std::move(text)});
    trim_history(state.diagnostics);
  }

  nlohmann::ordered_json payload = tunnel_status_to_json(status);
  state.status.set(std::move(status));
  // The watch and the history already hold the new status, so a lost event
  // only delays the page until its next poll.
  (void)platform::emit_event("tunnel-status", std::move(payload));
  return true;
}

TunnelStatus tunnel_status_snapshot(const TunnelState& state) { return state.status.get(); }

void push_tunnel_history(TunnelState& state, std::string text) {
  std::lock_guard lock(state.diagnostics_mu);
  state.diagnostics.history.push_back({state.clock.now_system(), std::move(text)});
  trim_history(state.diagnostics);
}

void record_nat_type(TunnelState& state, std::string_view nat_type) {
  // Empty and "unknown" readings are ignored, so the last known type survives them.
  if (nat_type.empty() || nat_type == "unknown") return;
  std::lock_guard lock(state.diagnostics_mu);
  state.diagnostics.nat_type = std::string(nat_type);
}

std::string tunnel_nat_type(const TunnelState& state) {
  std::lock_guard lock(state.diagnostics_mu);
  return state.diagnostics.nat_type.empty() ? std::string("unknown") : state.diagnostics.nat_type;
}

void teardown_easytier_core(TunnelState& state) {
  std::lock_guard lock(state.core_child_mu);
  // The child is moved out under core_child_mu, so a second teardown finds nothing and returns at
  // once. push_tunnel_history runs while core_child_mu is held, which sets the lock order as
  // core_child_mu, then diagnostics_mu.
  std::unique_ptr<CoreChild> child = std::move(state.core_child);
  if (!child) return;
  const bool game_running = state.game_running.load();
  core::log_warn(kLogTarget, "tearing down easytier-core (game_running={})", game_running);
  push_tunnel_history(state, fmt::format("teardown easytier-core game_running={}", game_running));
  // A failed kill is only logged. The child is already detached from the state and is destroyed at
  // the end of scope.
  if (auto killed = child->kill(); !killed) {
    core::log_warn(kLogTarget, "failed to kill easytier-core: {}", killed.error());
  }
}

void tunnel_stop(TunnelState& state, std::string reason) {
  std::lock_guard lock(state.op_lock);
  // The generation is raised before teardown. adopt_core_child checks it under core_child_mu, so a
  // child adopted before this teardown is killed by it, and one offered afterwards is killed on
  // refusal.
  state.generation.fetch_add(1);
  teardown_easytier_core(state);
  set_tunnel_status(state, TunnelStatus::Stopped{std::move(reason)});
}

// Same as tunnel_stop, but publishes no status, so the watch keeps its last value.
void tunnel_shutdown(TunnelState& state) {
  std::lock_guard lock(state.op_lock);
  state.generation.fetch_add(1);
  teardown_easytier_core(state);
}

bool teardown_core_if_current(TunnelState& state, std::uint64_t generation) {
  std::lock_guard lock(state.op_lock);
  if (generation != state.generation.load()) return false;
  teardown_easytier_core(state);
  return true;
}

// When the generation has moved on, the offered child is killed and false is returned. Otherwise
// it replaces the previous child, which is killed, so the state owns at most one core.
bool adopt_core_child(TunnelState& state, std::uint64_t generation, std::unique_ptr<CoreChild> child) {
  std::lock_guard lock(state.core_child_mu);
  if (generation != state.generation.load()) {
    // Started for a session that was stopped or replaced meanwhile.
    if (child) (void)child->kill();
    return false;
  }
  std::unique_ptr<CoreChild> previous = std::exchange(state.core_child, std::move(child));
  if (previous) (void)previous->kill();
  return true;
}

bool set_status_if_current(TunnelState& state, std::uint64_t generation, TunnelStatus status) {
  std::lock_guard lock(state.op_lock);
  if (generation != state.generation.load()) return false;
  set_tunnel_status(state, std::move(status));
  return true;
}

// Teardown and the status change happen under a single hold of op_lock, so no other publisher can
// slip a status in between.
bool stop_with_status_if_current(TunnelState& state, std::uint64_t generation, TunnelStatus status) {
  std::lock_guard lock(state.op_lock);
  if (generation != state.generation.load()) return false;
  teardown_easytier_core(state);
  set_tunnel_status(state, std::move(status));
  return true;
}

void touch_tunnel_activity(TunnelState& state) {
  const core::SteadyTime now = state.clock.now_steady();
  std::lock_guard lock(state.last_activity_mu);
  state.last_activity = now;
}

bool tunnel_idle_expired(const TunnelState& state, core::Duration limit) {
  // A zero or negative limit disables the check, and a running game never counts as idle. With a
  // 10-minute limit and last activity exactly 10 minutes ago, the result is true, because the test
  // is >=.
  if (limit <= core::Duration::zero() || state.game_running.load()) return false;
  const core::SteadyTime now = state.clock.now_steady();
  std::lock_guard lock(state.last_activity_mu);
  return now - state.last_activity >= limit;
}

}  // namespace tunnel
