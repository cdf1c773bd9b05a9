#include "tunnel/session_task.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "tunnel/core_process.hpp"
#include "tunnel/monitor.hpp"
#include "tunnel/path_chooser.hpp"
#include "tunnel/path_report.hpp"

namespace tunnel {

namespace {

constexpr std::string_view kLogTarget = "app_lib::tunnel";

core::Duration config_seconds(const TunnelSettings& s, std::uint64_t n) {
  // Saturate rather than overflow for absurd configured values.
  const auto max_units = static_cast<std::uint64_t>(core::Duration::max().count() / std::max<core::Duration::rep>(s.config_second.count(), 1));
  return s.config_second * static_cast<core::Duration::rep>(std::min(n, max_units));
}

// Checks that the bundled node runs at all; the error text when it does not.
std::optional<std::string> check_core_sidecar(const TunnelEnv& env) {
  auto program = resolve_sidecar(env, kCoreSidecar);
  if (!program) return "failed to resolve bundled easytier-core sidecar: " + program.error();
  core::ProcessSpec spec;
  spec.program = program->string();
  spec.args = {"--version"};
  auto run = core::run_to_completion(std::move(spec), env.settings.version_check_timeout);
  if (!run) {
    if (run.error().kind == core::RunError::Kind::Start)
      return fmt::format("easytier-core could not be started (spawn error: {})", run.error().message);
    std::string text = "easytier-core --version failed (exit code None); stderr: timed out";
    core::log_error(kLogTarget, "{}", text);
    return text;
  }
  if (!run->status.success()) {
    std::string text = fmt::format("easytier-core --version failed (exit code {}); stderr: {}",
                                   run->status.code ? fmt::format("Some({})", *run->status.code) : "None",
                                   core::utf8::trim(run->stderr_text));
    core::log_error(kLogTarget, "{}", text);
    return text;
  }
  return std::nullopt;
}

std::expected<TunnelSession, std::string> request_session(const TunnelContext& ctx) {
  const std::string url = backend_url(*ctx.config, ctx.config->backend.tunnel.bootstrap_path);
  core::HttpRequest req;
  req.method = core::HttpMethod::Post;
  req.url = url;
  req.headers.add("Authorization", "Bearer " + ctx.token);
  auto res = ctx.client.send(req);
  if (!res) return std::unexpected(fmt::format("failed to reach {}: {}", url, res.error().text()));
  if (auto refused = core::status_error(res->status, res->url.empty() ? url : res->url); refused || !res->is_success()) {
    std::string text = refused ? refused->text() : fmt::format("HTTP status {}", res->status);
    return std::unexpected("server rejected tunnel session request: " + text);
  }
  auto session = parse_tunnel_session(res->body);
  if (!session) return std::unexpected("failed to parse tunnel session response: " + session.error());
  if (auto bad = validate_tunnel_session(*session)) return std::unexpected(*bad);
  return session;
}

}  // namespace

SessionTaskState new_session_task_state(std::uint64_t generation, TunnelContext ctx) {
  SessionTaskState t;
  t.generation = generation;
  const TunnelSettings& s = ctx.env->settings;
  const shell::TunnelConfig& cfg = ctx.config->backend.tunnel;
  t.direct_deadline_seconds = std::max(cfg.p2p_timeout_seconds, s.min_direct_deadline_seconds);
  t.direct_deadline = config_seconds(s, t.direct_deadline_seconds);
  t.idle_limit = cfg.idle_timeout_minutes == 0 ? core::Duration::zero()
                                               : config_seconds(s, std::min<std::uint64_t>(cfg.idle_timeout_minutes, UINT64_MAX / 60) * 60);
  t.ctx = std::move(ctx);
  return t;
}

void start_session_task(const std::shared_ptr<TunnelState>& state, std::uint64_t generation, const TunnelContext& ctx) {
  core::spawn_task("tunnel-session", [state, generation, ctx] { run_tunnel_session(state, generation, ctx); }).detach();
}

void ensure_tunnel(const std::shared_ptr<TunnelState>& state, const TunnelContext& ctx, bool force) {
  touch_tunnel_activity(*state);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->op_lock);
    const TunnelStatus now = tunnel_status_snapshot(*state);
    if (now.is<TunnelStatus::Ready>()) {
      state->verify_requested.store(true);
      return;
    }
    const bool start = now.is<TunnelStatus::Stopped>() ||
                       (force && (now.is<TunnelStatus::NoDirect>() || now.is<TunnelStatus::Error>()));
    if (!start) return;
    generation = state->generation.fetch_add(1) + 1;
    set_tunnel_status(*state, TunnelStatus::Connecting{});
  }
  start_session_task(state, generation, ctx);
}

void restart_tunnel(const std::shared_ptr<TunnelState>& state, const TunnelContext& ctx) {
  touch_tunnel_activity(*state);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->op_lock);
    generation = state->generation.fetch_add(1) + 1;
    teardown_easytier_core(*state);
    set_tunnel_status(*state, TunnelStatus::Connecting{});
  }
  start_session_task(state, generation, ctx);
}

void run_tunnel_session(std::shared_ptr<TunnelState> state_ptr, std::uint64_t generation, TunnelContext ctx) {
  TunnelState& state = *state_ptr;
  SessionTaskState task = new_session_task_state(generation, std::move(ctx));
  const TunnelEnv& env = *task.ctx.env;
  const TunnelSettings& settings = env.settings;
  auto end_with = [&](TunnelStatus status) { stop_with_status_if_current(state, generation, std::move(status)); };

  for (;;) {
    if (state.generation.load() != generation) return;
    if (tunnel_idle_expired(state, task.idle_limit)) return end_with(TunnelStatus::Stopped{"idle"});

    if (task.attempt >= 1) {
      set_status_if_current(state, generation, TunnelStatus::Reconnecting{task.attempt, task.last_error});
      if (!wait_while_current(state, settings, generation, task.idle_limit, back_off_for(settings, task.attempt)))
        continue;
    } else if (auto broken = check_core_sidecar(env)) {
      return end_with(TunnelStatus::Error{*broken});
    }

    auto session = request_session(task.ctx);
    if (!session) {
      if (is_auth_failure(session.error())) return end_with(TunnelStatus::Error{session.error()});
      core::log_warn(kLogTarget, "tunnel bootstrap failed (attempt {}): {}", task.attempt, session.error());
      task.last_error = session.error();
      ++task.attempt;
      continue;
    }

    auto ports = start_core_with_ports(task.previous_game_port, *session);
    if (!ports) return end_with(TunnelStatus::Error{ports.error()});

    std::string nat_type = "unknown";
    std::shared_ptr<std::atomic<bool>> core_exited;
    std::string profile;
    auto start_core = [&]() -> bool {
      auto core = spawn_easytier_core(env, state_ptr, *session, *ports, task.pinned);
      if (!core) {
        end_with(TunnelStatus::Error{core.error()});
        return false;
      }
      core_exited = core->exited;
      profile = std::move(core->profile_description);
      return adopt_core_child(state, generation, std::move(core->child));
    };
    if (!start_core()) return;

    PathChooserInput in;
    in.idle_limit = task.idle_limit;
    in.deadline = task.direct_deadline;
    in.game_node_ip = session->game_node_virtual_ip;
    in.generation = generation;
    in.rpc_port = ports->rpc_port;
    in.local_game_port = ports->local_game_port;
    in.window_seconds = settings.direct_window_seconds;

    PathChoice choice{PathChoice::Superseded{}};
    for (;;) {
      in.pinned = task.pinned;
      in.window = task.pinned ? core::Duration::zero() : config_seconds(settings, settings.direct_window_seconds);
      in.core_exited = core_exited;
      choice = choose_tunnel_path(env, state, in, nat_type);
      if (!std::holds_alternative<PathChoice::PinRelay>(choice.value)) break;
      task.pinned = true;
      if (!teardown_core_if_current(state, generation)) return;
      if (!start_core()) return;
    }

    if (std::holds_alternative<PathChoice::CoreExited>(choice.value)) {
      teardown_core_if_current(state, generation);
      task.last_error = "easytier-core exited unexpectedly";
      ++task.attempt;
      continue;
    }
    if (const auto* timed_out = std::get_if<PathChoice::TimedOut>(&choice.value)) {
      if (!task.was_ready) {
        return end_with(TunnelStatus::NoDirect{
            nat_type, fmt::format("The game server could not be reached within {}s, neither directly nor via the "
                                  "Quarvelin relay (NAT type: {}): {}. Check your internet connection, then press Retry.",
                                  task.direct_deadline_seconds, nat_type, timed_out->reason)});
      }
      teardown_core_if_current(state, generation);
      task.last_error = fmt::format("connection not restored within {}s (NAT type: {}): {}",
                                    task.direct_deadline_seconds, nat_type, timed_out->reason);
      task.attempt = ++task.quick_rebuilds;
      continue;
    }
    if (std::holds_alternative<PathChoice::Superseded>(choice.value)) {
      if (state.generation.load() == generation) end_with(TunnelStatus::Stopped{"idle"});
      return;
    }

    const auto chosen = std::get<PathChoice::Chosen>(choice.value);
    task.attempt = 0;
    task.last_error.reset();
    task.was_ready = true;

    const char* via = chosen.direct ? "direct" : "relay";
    report_tunnel_path(task.ctx, TunnelPathReport{env.install_id(), chosen.latency_ms, env.launcher_version, nat_type,
                                                  via, task.pinned, profile, chosen.time_to_path_ms});

    task.ready_since = state.clock.now_steady();
    if (!set_status_if_current(state, generation,
                               TunnelStatus::Ready{nat_type, chosen.time_to_path_ms, via, chosen.latency_ms,
                                                   ports->local_game_port, ports->local_voice_port,
                                                   ports->voice_unavailable}))
      return;

    MonitorInput mon{core_exited,
                     session->game_node_virtual_ip,
                     ports->rpc_port,
                     ports->local_game_port,
                     ports->local_voice_port,
                     ports->voice_unavailable,
                     chosen.time_to_path_ms,
                     chosen.direct,
                     chosen.latency_ms};
    monitor_tunnel(state, task, mon, nat_type);
    // Both a rebuild and an end go back to the loop head, which ends the task
    // when the generation moved on or the idle limit passed.
  }
}

}  // namespace tunnel
