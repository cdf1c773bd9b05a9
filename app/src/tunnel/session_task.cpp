#include "tunnel/session_task.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"
#include "tunnel/core_process.hpp"
#include "tunnel/monitor.hpp"
#include "tunnel/overload.hpp"
#include "tunnel/path_chooser.hpp"
#include "tunnel/path_report.hpp"

namespace tunnel {

namespace {

constexpr std::string_view kLogTarget = "app_lib::tunnel";

std::string resolve_failure(std::string_view name, const std::string& why) {
  return fmt::format("failed to resolve bundled {} sidecar: {}", name, why);
}

// Checks that the bundled node runs at all and that its client is there;
// the error text when not.
std::optional<std::string> check_sidecars(const TunnelEnv& env) {
  auto program = resolve_sidecar(env, kCoreSidecar);
  if (!program) return resolve_failure(kCoreSidecar, program.error());
  core::ProcessSpec spec;
  spec.program = core::path_utf8(*program);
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
                                   core::some_or_none(run->status.code), core::utf8::trim(run->stderr_text));
    core::log_error(kLogTarget, "{}", text);
    return text;
  }
  // Without the client no path can ever be seen: every poll would fail and
  // the player would be sent to check a network that is fine (an antivirus
  // that quarantined it, say). Looked up only: a run would cost every start
  // a process.
  if (auto cli = resolve_sidecar(env, kCliSidecar); !cli) return resolve_failure(kCliSidecar, cli.error());
  return std::nullopt;
}

// Raises a flag once the generation moves on, looking every wait slice for as
// long as it lives; the session request watches the flag.
class SupersededFlag {
 public:
  SupersededFlag(const TunnelState& state, std::uint64_t generation, core::Duration slice)
      : watcher_([this, &state, generation, slice] {
          while (state.generation.load() == generation)
            if (!state.clock.sleep_for(slice, done_)) return;
          raised_.store(true);
        }) {}
  ~SupersededFlag() {
    done_.cancel();
    watcher_.join();
  }
  SupersededFlag(const SupersededFlag&) = delete;
  SupersededFlag& operator=(const SupersededFlag&) = delete;

  const std::atomic<bool>* flag() const { return &raised_; }

 private:
  std::atomic<bool> raised_{false};
  core::CancelFlag done_;
  std::thread watcher_;
};

std::expected<TunnelSession, SessionRequestError> request_session(const TunnelContext& ctx,
                                                                  const std::atomic<bool>* cancel) {
  const std::string url = backend_url(*ctx.config, ctx.config->backend.tunnel.bootstrap_path);
  core::HttpRequest req;
  req.method = core::HttpMethod::Post;
  req.url = url;
  req.headers.add("Authorization", "Bearer " + ctx.token);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.env->settings.session_request_timeout);
  req.max_body_bytes = ctx.env->settings.max_session_answer_bytes;
  req.cancel = cancel;
  auto res = ctx.client.send(req);
  if (!res) {
    return std::unexpected(SessionRequestError{fmt::format("failed to reach {}: {}", url, res.error().text()),
                                               std::nullopt, res.error().cancelled});
  }
  if (!res->is_success()) {
    auto refused = core::status_error(res->status, res->url.empty() ? url : res->url);
    std::string text = refused ? refused->text() : fmt::format("HTTP status {}", res->status);
    return std::unexpected(SessionRequestError{"server rejected tunnel session request: " + text, res->status});
  }
  auto session = parse_tunnel_session(res->body);
  if (!session)
    return std::unexpected(SessionRequestError{"failed to parse tunnel session response: " + session.error()});
  if (auto bad = validate_tunnel_session(*session)) return std::unexpected(SessionRequestError{*bad});
  return std::move(*session);
}

// Where the session loop goes after a step.
enum class Next {
  Go,    // on to the next step
  Loop,  // back to the loop head (a retry, or the end once superseded)
  End,   // the task is over; anything to publish was published
};

// One core start: the session it serves and what the path choice and the
// monitor need of it.
struct CoreStart {
  TunnelSession session;
  CorePorts ports;
  std::string nat_type = "unknown";
  std::shared_ptr<std::atomic<bool>> exited;
  std::string profile;
};

class SessionRun {
 public:
  SessionRun(std::shared_ptr<TunnelState> state, SessionTaskState task)
      : state_ptr_(std::move(state)), state_(*state_ptr_), task_(std::move(task)), env_(*task_.ctx.env) {}

  void run() {
    // A tunnel started again mid-game (the in-game retry, a forced start
    // after a failure) must forward the port the running game was given.
    if (state_.game_running.load()) {
      if (const std::uint16_t port = state_.last_game_port.load(); port != 0) task_.previous_game_port = port;
    }
    for (;;) {
      if (!current()) return;
      if (tunnel_idle_expired(state_, task_.idle_limit)) return end_with(TunnelStatus::Stopped{"idle"});
      Next next = pause_or_check_sidecar();
      if (next == Next::Go) next = bring_up();
      if (next == Next::End) return;
    }
  }

 private:
  bool current() const { return state_.generation.load() == task_.generation; }
  void end_with(TunnelStatus status) { stop_with_status_if_current(state_, task_.generation, std::move(status)); }

  // A retry waits out its back-off; a fresh start checks the sidecar instead.
  Next pause_or_check_sidecar() {
    if (task_.attempt >= 1) {
      set_status_if_current(state_, task_.generation, TunnelStatus::Reconnecting{task_.attempt, task_.last_error});
      const bool waited = wait_while_current(state_, env_.settings, task_.generation, task_.idle_limit,
                                             back_off_for(env_.settings, task_.attempt));
      return waited ? Next::Go : Next::Loop;
    }
    if (auto broken = check_sidecars(env_)) {
      end_with(TunnelStatus::Error{*broken});
      return Next::End;
    }
    return Next::Go;
  }

  // Session, ports, core, path; then Ready and the monitor until a rebuild.
  Next bring_up() {
    auto session = fetch_session();
    if (!session) return session.error();
    CoreStart start{std::move(*session), {}, "unknown", {}, {}};
    auto ports = start_core_with_ports(task_.previous_game_port, start.session);
    if (!ports) {
      end_with(TunnelStatus::Error{ports.error()});
      return Next::End;
    }
    start.ports = *ports;
    state_.last_game_port.store(ports->local_game_port);
    if (Next next = spawn_core(start); next != Next::Go) return next;
    auto chosen = choose_path(start);
    if (!chosen) return chosen.error();
    return serve(start, *chosen);
  }

  std::expected<TunnelSession, Next> fetch_session() {
    auto session = [&] {
      SupersededFlag superseded(state_, task_.generation, env_.settings.wait_slice);
      return request_session(task_.ctx, superseded.flag());
    }();
    if (session) return std::move(*session);
    const SessionRequestError& error = session.error();
    // Cancelled or answered late: the loop head ends the task silently.
    if (!current()) return std::unexpected(Next::Loop);
    if (is_auth_failure(error)) {
      end_with(TunnelStatus::Error{error.text, true});
      return std::unexpected(Next::End);
    }
    core::log_warn(kLogTarget, "tunnel bootstrap failed (attempt {}): {}", task_.attempt, error.text);
    task_.last_error = error.text;
    ++task_.attempt;
    return std::unexpected(Next::Loop);
  }

  Next spawn_core(CoreStart& start) {
    // A tunnel stopped or restarted meanwhile gets no node at all.
    if (!current()) return Next::End;
    auto core = spawn_easytier_core(env_, state_ptr_, start.session, start.ports, task_.pinned);
    if (!core) {
      end_with(TunnelStatus::Error{core.error()});
      return Next::End;
    }
    start.exited = core->exited;
    start.profile = std::move(core->profile_description);
    return adopt_core_child(state_, task_.generation, std::move(core->child)) ? Next::Go : Next::End;
  }

  std::expected<PathChoice::Chosen, Next> choose_path(CoreStart& start) {
    PathChooserInput in;
    in.idle_limit = task_.idle_limit;
    in.deadline = task_.direct_deadline;
    in.window_seconds = task_.pinned ? 0 : env_.settings.direct_window_seconds;
    in.game_node_ip = start.session.game_node_virtual_ip;
    in.core_exited = start.exited;
    in.generation = task_.generation;
    in.rpc_port = start.ports.rpc_port;
    in.local_game_port = start.ports.local_game_port;
    in.pinned = task_.pinned;
    PathChoice choice = choose_tunnel_path(env_, state_, in, start.nat_type);

    using Answer = std::expected<PathChoice::Chosen, Next>;
    return std::visit(
        Overload{
            [](const PathChoice::Chosen& chosen) -> Answer { return chosen; },
            // Same session, ports and forwards; the chooser never pins twice.
            [&](const PathChoice::PinRelay&) -> Answer {
              task_.pinned = true;
              if (!teardown_core_if_current(state_, task_.generation)) return std::unexpected(Next::End);
              if (Next next = spawn_core(start); next != Next::Go) return std::unexpected(next);
              return choose_path(start);
            },
            [&](const PathChoice::CoreExited&) -> Answer {
              teardown_core_if_current(state_, task_.generation);
              task_.last_error = "easytier-core exited unexpectedly";
              ++task_.attempt;
              return std::unexpected(Next::Loop);
            },
            [&](const PathChoice::TimedOut& timed_out) -> Answer { return timed_out_answer(start, timed_out); },
            [&](const PathChoice::Superseded&) -> Answer {
              // Still current: the idle limit was reached.
              if (current()) end_with(TunnelStatus::Stopped{"idle"});
              return std::unexpected(Next::End);
            },
        },
        choice.value);
  }

  // Never Ready in this task: no direct path to offer, the task ends. Ready
  // before: the path was lost and is tried again.
  std::unexpected<Next> timed_out_answer(const CoreStart& start, const PathChoice::TimedOut& timed_out) {
    if (!task_.was_ready) {
      end_with(TunnelStatus::NoDirect{
          start.nat_type,
          fmt::format("The game server could not be reached within {}s, neither directly nor via the Quarvelin relay "
                      "(NAT type: {}): {}. Check your internet connection, then press Retry.",
                      task_.direct_deadline_seconds, start.nat_type, timed_out.reason)});
      return std::unexpected(Next::End);
    }
    teardown_core_if_current(state_, task_.generation);
    task_.last_error = fmt::format("connection not restored within {}s (NAT type: {}): {}",
                                   task_.direct_deadline_seconds, start.nat_type, timed_out.reason);
    task_.attempt = ++task_.quick_rebuilds;
    return std::unexpected(Next::Loop);
  }

  Next serve(CoreStart& start, const PathChoice::Chosen& chosen) {
    task_.attempt = 0;
    task_.last_error.reset();
    task_.was_ready = true;

    const char* via = chosen.direct ? "direct" : "relay";
    report_tunnel_path(task_.ctx, TunnelPathReport{env_.install_id(), chosen.latency_ms, env_.launcher_version,
                                                   start.nat_type, via, task_.pinned, start.profile,
                                                   chosen.time_to_path_ms});

    task_.ready_since = state_.clock.now_steady();
    const CorePorts& ports = start.ports;
    if (!set_status_if_current(state_, task_.generation,
                               TunnelStatus::Ready{start.nat_type, chosen.time_to_path_ms, via, chosen.latency_ms,
                                                   ports.local_game_port, ports.local_voice_port,
                                                   ports.voice_unavailable}))
      return Next::End;

    const MonitorInput mon{start.exited,          start.session.game_node_virtual_ip,
                           ports.rpc_port,        ports.local_game_port,
                           ports.local_voice_port, ports.voice_unavailable,
                           chosen.time_to_path_ms, chosen.direct,
                           chosen.latency_ms};
    monitor_tunnel(state_, task_, mon, start.nat_type);
    // A rebuild and an end alike go back to the loop head, which ends the
    // task once the generation moved on or the idle limit passed.
    return Next::Loop;
  }

  std::shared_ptr<TunnelState> state_ptr_;
  TunnelState& state_;
  SessionTaskState task_;
  const TunnelEnv& env_;
};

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

void restart_tunnel(const std::shared_ptr<TunnelState>& state, const TunnelContext& ctx,
                    std::optional<std::uint64_t> only_if_generation) {
  touch_tunnel_activity(*state);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->op_lock);
    if (only_if_generation && state->generation.load() != *only_if_generation) return;
    generation = state->generation.fetch_add(1) + 1;
    teardown_easytier_core(*state);
    set_tunnel_status(*state, TunnelStatus::Connecting{});
  }
  start_session_task(state, generation, ctx);
}

void run_tunnel_session(std::shared_ptr<TunnelState> state, std::uint64_t generation, TunnelContext ctx) {
  SessionRun(std::move(state), new_session_task_state(generation, std::move(ctx))).run();
}

}  // namespace tunnel
