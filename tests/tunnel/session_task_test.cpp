#include "tunnel/session_task.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/launcher_version.hpp"
#include "core/process.hpp"
#include "harness.hpp"
#include "misbehaving_peer.hpp"
#include "time_scale.hpp"
#include "tunnel/core_process.hpp"
#include "tunnel/diagnostics.hpp"
#include "tunnel/status_probe.hpp"

namespace {

using namespace std::chrono_literals;
using tunnel::TunnelStatus;
using S = TunnelStatus;
using tunnel_test::is;

const S::Ready* ready_of(const std::optional<TunnelStatus>& s) { return s ? s->get_if<S::Ready>() : nullptr; }

class SessionTask : public ::testing::Test {
 protected:
  void start(bool force = false) { tunnel::ensure_tunnel(rig.state, rig.context(), force); }
  std::optional<TunnelStatus> wait_ready() { return rig.statuses.wait_for(is<S::Ready>); }
  int core_pid() const { return rig.sidecars.starts().back()["pid"].get<int>(); }

  tunnel_test::TunnelRig rig;
};

TEST_F(SessionTask, DirectPathIsReportedAndReady) {
  start();
  auto ready = wait_ready();
  ASSERT_NE(ready_of(ready), nullptr) << testing::PrintToString(rig.statuses.texts());
  const auto& r = *ready_of(ready);
  EXPECT_EQ(r.via, "direct");
  EXPECT_EQ(r.latency_ms, 12u);  // from the peer row
  EXPECT_EQ(r.nat_type, "FullCone");
  EXPECT_EQ(r.local_voice_port, rig.voice_port);
  EXPECT_FALSE(r.voice_unavailable);
  EXPECT_EQ(rig.statuses.texts().front(), "Connecting");

  // The forwarded port really reaches the game server.
  EXPECT_TRUE(tunnel::probe_game_server(r.local_game_port, rig.env->settings).has_value());

  auto sessions = rig.requests(fakeworld::kTunnelBootstrapPath);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].header("Authorization"), "Bearer player-token");
  EXPECT_TRUE(sessions[0].body.empty());

  ASSERT_TRUE(tunnel_test::eventually([&] { return !rig.requests(fakeworld::kTunnelPathReportPath).empty(); }));
  auto report = nlohmann::ordered_json::parse(rig.requests(fakeworld::kTunnelPathReportPath)[0].body);
  EXPECT_EQ(fakeworld::path_report_fault(report.dump()), std::nullopt);
  EXPECT_EQ(report["path"], "direct");
  EXPECT_EQ(report["latencyMs"], 12);
  EXPECT_EQ(report["pinnedRelay"], false);
  EXPECT_EQ(report["installId"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(report["launcherVersion"], core::kLauncherVersion);  // the build's, unless the caller says
  EXPECT_EQ(report["natType"], "FullCone");
  EXPECT_TRUE(report["profile"].get<std::string>().starts_with("tunnel profile resolved: default (no profile offered"));
  EXPECT_TRUE(tunnel_test::logged("tunnel: path report sent"));

  // One --version check and one node; the secret never in a log line.
  EXPECT_EQ(rig.sidecars.starts().size(), 1u);
  for (const auto& line : tunnel_test::log_lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(SessionTask, RelayOnlyNodeIsPinnedAfterTheWindow) {
  // A window long enough for the first peer list to come in, however slowly
  // the stand-ins start (the notice needs one poll inside it).
  rig.env->settings.config_second = test_time::scaled(120ms);
  // The row's latency is far above any probe, however loaded the machine.
  rig.control({{"gameNode", "relay"}, {"latMs", 5000}});
  start();
  auto ready = wait_ready();
  ASSERT_NE(ready_of(ready), nullptr) << testing::PrintToString(rig.statuses.texts());
  EXPECT_EQ(ready_of(ready)->via, "relay");
  ASSERT_TRUE(ready_of(ready)->latency_ms.has_value());  // the probe's round trip, not the row's 5000
  EXPECT_LT(*ready_of(ready)->latency_ms, 5000u);

  auto starts = rig.sidecars.starts();
  ASSERT_EQ(starts.size(), 2u);
  auto has = [](const nlohmann::json& start, const char* arg) {
    return std::find(start["args"].begin(), start["args"].end(), arg) != start["args"].end();
  };
  EXPECT_FALSE(has(starts[0], "--disable-udp-hole-punching"));
  EXPECT_TRUE(has(starts[1], "--disable-udp-hole-punching"));
  // The pinned node keeps the ports and forwards: one option more, nothing else changed.
  auto pinned_args = starts[1]["args"].get<std::vector<std::string>>();
  std::erase(pinned_args, "--disable-udp-hole-punching");
  EXPECT_EQ(nlohmann::json(pinned_args), starts[0]["args"]);
  EXPECT_EQ(tunnel_test::count_logged("tunnel: game node visible via the Quarvelin relay; trying for a direct path for "
                                      "up to 10s first (NAT type: FullCone)"),
            1u);
  EXPECT_TRUE(tunnel_test::logged("tunnel: no direct path within 10s (NAT type: FullCone); pinning this session"));
  EXPECT_TRUE(tunnel_test::logged("tunnel: path chosen: fallback via Quarvelin relay ("));

  ASSERT_TRUE(tunnel_test::eventually([&] { return !rig.requests(fakeworld::kTunnelPathReportPath).empty(); }));
  auto report = nlohmann::json::parse(rig.requests(fakeworld::kTunnelPathReportPath)[0].body);
  EXPECT_EQ(report["path"], "relay");
  EXPECT_EQ(report["pinnedRelay"], true);
  EXPECT_NE(report["profile"].get<std::string>().find("pinned-relay"), std::string::npos);
}

TEST_F(SessionTask, RefusedTokenEndsTheTask) {
  tunnel::ensure_tunnel(rig.state, rig.context("expired"), false);
  auto error = rig.statuses.wait_for(is<S::Error>);
  ASSERT_TRUE(error.has_value());
  const std::string message = error->get_if<S::Error>()->message;
  EXPECT_TRUE(message.starts_with("server rejected tunnel session request: ")) << message;
  EXPECT_NE(message.find("401"), std::string::npos);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.requests(fakeworld::kTunnelBootstrapPath).size(), 1u);  // no retry
  EXPECT_TRUE(rig.sidecars.starts().empty());
}

TEST_F(SessionTask, TheAnswersStatusDecidesWhatIsFinal) {
  struct Case {
    const char* path;
    int status;
    bool final;
  };
  // Digits like 401 and 403 in the address mean nothing; the status does.
  const Case cases[] = {
      {"/v1/tunnel/403/session", 500, false},
      {"/v1/tunnel/4010/session", 503, false},
      {"/v1/tunnel/session", 403, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    rig.config->backend.tunnel.bootstrap_path = c.path;
    rig.world.use({{"routes", {{{"path", c.path}, {"sequence", {{{"status", c.status}}}}}}}});
    start(true);
    auto ended = rig.statuses.wait_for([](const TunnelStatus& s) { return is<S::Error>(s) || is<S::Reconnecting>(s); });
    ASSERT_TRUE(ended.has_value()) << testing::PrintToString(rig.statuses.texts());
    const std::string message = ended->is<S::Error>() ? ended->get_if<S::Error>()->message
                                                      : ended->get_if<S::Reconnecting>()->message.value_or("");
    EXPECT_TRUE(message.starts_with("server rejected tunnel session request: ")) << message;
    EXPECT_NE(message.find(std::to_string(c.status)), std::string::npos) << message;
    ASSERT_EQ(ended->is<S::Error>(), c.final);
    if (c.final) {
      EXPECT_TRUE(ended->get_if<S::Error>()->sign_in_again);
    } else {
      EXPECT_EQ(ended->get_if<S::Reconnecting>()->attempt, 1u);
    }
    tunnel::tunnel_stop(*rig.state, "signout");
  }
}

TEST_F(SessionTask, FailingBackendIsRetriedWithBackOff) {
  rig.world.use({{"routes",
                  {{{"path", fakeworld::kTunnelBootstrapPath},
                    {"sequence", {{{"status", 503}, {"repeat", 2}}, {{"json", {{"networkName", "only"}}}}}}}}}});
  start();
  auto reconnecting = rig.statuses.wait_for([](const TunnelStatus& s) {
    auto r = s.get_if<S::Reconnecting>();
    return r && r->attempt == 3;
  });
  ASSERT_TRUE(reconnecting.has_value()) << testing::PrintToString(rig.statuses.texts());
  // The last error: the broken session of the third answer.
  EXPECT_TRUE(reconnecting->get_if<S::Reconnecting>()->message->starts_with(
      "failed to parse tunnel session response: missing field `networkSecret`"));
  const auto texts = rig.statuses.texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_TRUE(texts[1].starts_with("Reconnecting { attempt: 1, message: Some(\"server rejected tunnel session "
                                   "request: HTTP status server error (503"))
      << texts[1];
  EXPECT_TRUE(tunnel_test::logged("tunnel bootstrap failed (attempt 0): server rejected"));
  EXPECT_TRUE(tunnel_test::logged("tunnel bootstrap failed (attempt 1): server rejected"));

  // The backend heals: the next retry brings the tunnel up, attempt back to 0.
  rig.world.use({{"routes", nlohmann::json::array()}});
  ASSERT_NE(ready_of(wait_ready()), nullptr);
}

TEST_F(SessionTask, SessionTextWithANulStartsNoCore) {
  // Handed to the core, the secret would end at the NUL (and on Windows the
  // rest would be a variable of its own in the core's environment).
  nlohmann::json cut = rig.session();
  cut["networkSecret"] = std::string("s3cr3t\0ET_CONFIG_SERVER=evil", 28);
  rig.world.use({{"routes", {{{"path", fakeworld::kTunnelBootstrapPath}, {"sequence", {{{"json", cut}}}}}}}});
  start();
  auto reconnecting = rig.statuses.wait_for(is<S::Reconnecting>);
  ASSERT_TRUE(reconnecting.has_value()) << testing::PrintToString(rig.statuses.texts());
  EXPECT_EQ(reconnecting->get_if<S::Reconnecting>()->message,
            "tunnel session field 'networkSecret' contains a NUL character");
  EXPECT_TRUE(rig.sidecars.starts().empty());

  rig.world.use({{"routes", nlohmann::json::array()}});
  ASSERT_NE(ready_of(wait_ready()), nullptr) << testing::PrintToString(rig.statuses.texts());
  ASSERT_EQ(rig.sidecars.starts().size(), 1u);
  EXPECT_EQ(rig.sidecars.starts()[0]["secretEnv"], rig.session()["networkSecret"]);
}

TEST_F(SessionTask, HungSessionRequestTimesOutAndIsRetried) {
  rig.env->settings.session_request_timeout = 300ms;
  nlohmann::json hung = {{"json", rig.session()}, {"delayMs", 2000}};
  rig.world.use({{"routes", {{{"path", fakeworld::kTunnelBootstrapPath}, {"sequence", {hung}}}}}});
  start();
  auto reconnecting = rig.statuses.wait_for(is<S::Reconnecting>, 1500ms);
  ASSERT_TRUE(reconnecting.has_value()) << testing::PrintToString(rig.statuses.texts());
  const auto& r = *reconnecting->get_if<S::Reconnecting>();
  EXPECT_EQ(r.attempt, 1u);
  EXPECT_TRUE(r.message.value_or("").starts_with("failed to reach " + rig.world.base_url())) << *r.message;

  rig.world.use({{"routes", nlohmann::json::array()}});
  ASSERT_NE(ready_of(wait_ready()), nullptr) << testing::PrintToString(rig.statuses.texts());
}

TEST_F(SessionTask, AnEndlessSessionAnswerIsCutAtItsCap) {
  rig.env->settings.max_session_answer_bytes = 64 * 1024;
  rig.config->backend.tunnel.bootstrap_path = "/flood/session";
  auto flood = misbehaving_peer::serve_flood(rig.world, "/flood/session", {.total = 256ull << 20, .method = "POST"});
  start();
  auto reconnecting = rig.statuses.wait_for(is<S::Reconnecting>, 5s);
  ASSERT_TRUE(reconnecting.has_value()) << testing::PrintToString(rig.statuses.texts());
  EXPECT_GE(flood->requests.load(), 1);
  // Read no further than the cap (and what the sockets hold), not to the end.
  EXPECT_LT(flood->sent.load(), 32ull << 20);
  EXPECT_TRUE(rig.sidecars.starts().empty());
}

TEST_F(SessionTask, StopDuringTheSessionRequestStartsNoCore) {
  nlohmann::json late = {{"json", rig.session()}, {"delayMs", 1500}};
  rig.world.use({{"routes", {{{"path", fakeworld::kTunnelBootstrapPath}, {"sequence", {late}}}}}});
  start();
  ASSERT_TRUE(tunnel_test::eventually([&] { return !rig.requests(fakeworld::kTunnelBootstrapPath).empty(); }));
  tunnel::tunnel_stop(*rig.state, "signout");
  // The request is given up at once, and the task with it.
  EXPECT_TRUE(tunnel_test::eventually([&] { return rig.state.use_count() == 1; }, 700ms));
  std::this_thread::sleep_for(1500ms);  // past the late answer
  EXPECT_TRUE(rig.sidecars.starts().empty());
  EXPECT_EQ(tunnel::tunnel_status_snapshot(*rig.state), TunnelStatus(S::Stopped{"signout"}));
}

TEST_F(SessionTask, LostPathNotFoundAgainIsRetriedNotGivenUp) {
  start();
  ASSERT_NE(ready_of(wait_ready()), nullptr);
  rig.control({{"gameNode", "none"}});  // the monitor loses the node and rebuilds
  auto not_restored = rig.statuses.wait_for([](const TunnelStatus& s) {
    auto r = s.get_if<S::Reconnecting>();
    return r && r->message && r->message->starts_with("connection not restored");
  });
  ASSERT_TRUE(not_restored.has_value()) << testing::PrintToString(rig.statuses.texts());
  // The monitor's rebuild counted 1, this one 2.
  EXPECT_EQ(*not_restored, TunnelStatus(S::Reconnecting{2, "connection not restored within 25s (NAT type: FullCone): "
                                                           "game node not seen (neither direct nor via the Quarvelin "
                                                           "relay)"}));
  for (const auto& s : rig.statuses.all()) EXPECT_FALSE(is<S::NoDirect>(s));

  rig.control();
  ASSERT_NE(ready_of(rig.statuses.wait_for([&](const TunnelStatus& s) {
              return s.is<S::Ready>() && rig.sidecars.starts().size() >= 3;
            })),
            nullptr)
      << testing::PrintToString(rig.statuses.texts());
}

TEST_F(SessionTask, HungPeerListIsCutOff) {
  rig.env->settings.cli_timeout = 200ms;
  rig.control({{"cli", "hang"}});
  start();
  auto no_direct = rig.statuses.wait_for(is<S::NoDirect>, 10s);
  ASSERT_TRUE(no_direct.has_value()) << testing::PrintToString(rig.statuses.texts());
  EXPECT_TRUE(tunnel_test::logged(
      "easytier-cli peer list poll failed (will retry): failed to run easytier-cli peer list: timed out"));
}

TEST_F(SessionTask, ExitedCoreIsRebuiltOnTheSamePort) {
  start();
  auto first = wait_ready();
  ASSERT_NE(ready_of(first), nullptr);
  const std::uint16_t port = ready_of(first)->local_game_port;
  core::kill_pid(core_pid());

  auto reconnecting = rig.statuses.wait_for(is<S::Reconnecting>);
  ASSERT_TRUE(reconnecting.has_value());
  EXPECT_EQ(*reconnecting, TunnelStatus(S::Reconnecting{1, "easytier-core exited unexpectedly"}));
  auto again = rig.statuses.wait_for([&](const TunnelStatus& s) { return s.is<S::Ready>() && rig.sidecars.starts().size() == 2; });
  ASSERT_NE(ready_of(again), nullptr) << testing::PrintToString(rig.statuses.texts());
  EXPECT_EQ(ready_of(again)->local_game_port, port);  // a running game keeps its target
  EXPECT_EQ(rig.requests(fakeworld::kTunnelBootstrapPath).size(), 2u);
}

// The node's program goes missing mid-game (a virus scanner takes it), the
// rebuild fails for good, and the tunnel is started again once it is back (the
// in-game retry, the window regaining focus): the game still joins the port
// it was launched with. Without a game the new start takes a fresh port.
TEST_F(SessionTask, TunnelStartedAgainDuringAGameKeepsTheGamesPort) {
  start();
  auto first = wait_ready();
  ASSERT_NE(ready_of(first), nullptr);
  const std::uint16_t port = ready_of(first)->local_game_port;
  rig.state->game_running.store(true);

  // The rebuild is held in its retries until the node is gone (Windows keeps
  // a running program's file), then fails for good without the program.
  const std::string core_file = std::string(tunnel::kCoreSidecar) + tunnel::kSidecarSuffix;
  rig.backend.set_session(nlohmann::json::object());
  core::kill_pid(core_pid());
  ASSERT_TRUE(rig.statuses.wait_for([](const TunnelStatus& s) {
    const auto* r = s.get_if<S::Reconnecting>();
    return r && r->message && r->message->starts_with("failed to parse tunnel session response");
  }));
  rig.sidecars.remove(tunnel::kCoreSidecar);
  rig.backend.set_session(rig.session());
  ASSERT_TRUE(rig.statuses.wait_for(is<S::Error>).has_value()) << testing::PrintToString(rig.statuses.texts());
#ifdef _WIN32
  std::filesystem::copy_file(std::filesystem::path(EASYTIER_STANDIN_DIR) / core_file, rig.sidecars.path() / core_file);
#else
  std::filesystem::create_symlink(std::filesystem::path(EASYTIER_STANDIN_DIR) / core_file,
                                  rig.sidecars.path() / core_file);
#endif

  const auto started = rig.sidecars.starts().size();
  start(true);
  auto again = rig.statuses.wait_for(
      [&](const TunnelStatus& s) { return s.is<S::Ready>() && rig.sidecars.starts().size() == started + 1; });
  ASSERT_NE(ready_of(again), nullptr) << testing::PrintToString(rig.statuses.texts());
  EXPECT_EQ(ready_of(again)->local_game_port, port);

  rig.state->game_running.store(false);
  tunnel::tunnel_stop(*rig.state, "signout");
  start();
  auto fresh = rig.statuses.wait_for(
      [&](const TunnelStatus& s) { return s.is<S::Ready>() && rig.sidecars.starts().size() == started + 2; });
  ASSERT_NE(ready_of(fresh), nullptr) << testing::PrintToString(rig.statuses.texts());
  EXPECT_NE(ready_of(fresh)->local_game_port, port);
}

TEST_F(SessionTask, StopAndShutdownKillTheCore) {
  start();
  ASSERT_NE(ready_of(wait_ready()), nullptr);
  const int pid = core_pid();
  tunnel::tunnel_shutdown(*rig.state);
  EXPECT_TRUE(tunnel_test::eventually([&] { return !tunnel_test::process_alive(pid); }));
  EXPECT_TRUE(is<S::Ready>(tunnel::tunnel_status_snapshot(*rig.state)));  // left as it was

  // The superseded task ends without publishing anything more.
  const auto count = rig.statuses.all().size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.statuses.all().size(), count) << testing::PrintToString(rig.statuses.texts());

  start(true);  // Ready: only a verification request, no new task
  EXPECT_TRUE(rig.state->verify_requested.load());
  tunnel::tunnel_stop(*rig.state, "updating");
  EXPECT_EQ(tunnel::tunnel_status_snapshot(*rig.state), TunnelStatus(S::Stopped{"updating"}));
  start();
  ASSERT_NE(ready_of(rig.statuses.wait_for([&](const TunnelStatus& s) {
              return s.is<S::Ready>() && rig.sidecars.starts().size() == 2;
            })),
            nullptr);
  const int second = core_pid();
  tunnel::tunnel_stop(*rig.state, "signout");
  EXPECT_TRUE(tunnel_test::eventually([&] { return !tunnel_test::process_alive(second); }));
}

TEST_F(SessionTask, StartRules) {
  // Two quick starts on a stopped tunnel: one task.
  rig.control({{"gameNode", "none"}});
  const auto gen = rig.state->generation.load();
  start();
  start();
  EXPECT_EQ(rig.state->generation.load(), gen + 1);
  EXPECT_EQ(rig.statuses.texts(), std::vector<std::string>{"Connecting"});

  // Never seen: NoDirect, with the chooser's last reason.
  auto no_direct = rig.statuses.wait_for(is<S::NoDirect>);
  ASSERT_TRUE(no_direct.has_value()) << testing::PrintToString(rig.statuses.texts());
  EXPECT_EQ(no_direct->get_if<S::NoDirect>()->message,
            "The game server could not be reached within 25s, neither directly nor via the Quarvelin relay (NAT type: "
            "FullCone): game node not seen (neither direct nor via the Quarvelin relay). Check your internet "
            "connection, then press Retry.");
  EXPECT_EQ(no_direct->get_if<S::NoDirect>()->nat_type, "FullCone");
  const auto pid = core_pid();
  EXPECT_TRUE(tunnel_test::eventually([&] { return !tunnel_test::process_alive(pid); }));

  // Without force a failed tunnel stays as it is; with force it starts again.
  const auto after = rig.state->generation.load();
  start(false);
  EXPECT_EQ(rig.state->generation.load(), after);
  EXPECT_TRUE(is<S::NoDirect>(tunnel::tunnel_status_snapshot(*rig.state)));
  rig.control();
  start(true);
  EXPECT_EQ(rig.state->generation.load(), after + 1);
  ASSERT_NE(ready_of(wait_ready()), nullptr);
}

TEST_F(SessionTask, BrokenSidecarIsFinal) {
  struct Case {
    std::function<void()> arrange;
    std::string error_start;
  };
  const Case cases[] = {
      // Without the client no poll can work: final at once, not a NoDirect
      // that sends the player to check the network (kept missing below: the
      // node is checked first).
      {[&] { rig.sidecars.remove("easytier-cli"); }, "failed to resolve bundled easytier-cli sidecar: "},
      {[&] { rig.control({{"version", {{"exitCode", 4}, {"stderr", "  bad build  "}}}}); },
       "easytier-core --version failed (exit code Some(4)); stderr: bad build"},
      {[&] { rig.control({{"version", {{"hangMs", 5000}}}}); },
       "easytier-core --version failed (exit code None); stderr: timed out"},
      {[&] {
         // There, but not a program that can run.
         rig.sidecars.remove("easytier-core");
         std::ofstream(rig.sidecars.path() / (std::string("easytier-core") + tunnel::kSidecarSuffix)) << "not a program\n";
       },
       "easytier-core could not be started (spawn error: "},
      {[&] { rig.sidecars.remove("easytier-core"); }, "failed to resolve bundled easytier-core sidecar: "},
  };
  rig.env->settings.version_check_timeout = test_time::scaled(1s);  // the hung one waits 5 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_start);
    c.arrange();
    start(true);
    auto ended = rig.statuses.wait_for([](const TunnelStatus& s) { return is<S::Error>(s) || is<S::NoDirect>(s); });
    ASSERT_TRUE(ended.has_value() && ended->is<S::Error>()) << testing::PrintToString(rig.statuses.texts());
    EXPECT_TRUE(ended->get_if<S::Error>()->message.starts_with(c.error_start)) << ended->get_if<S::Error>()->message;
    tunnel::tunnel_stop(*rig.state, "signout");
  }
  EXPECT_TRUE(rig.requests(fakeworld::kTunnelBootstrapPath).empty());
  EXPECT_TRUE(rig.sidecars.starts().empty());
}

TEST_F(SessionTask, IdleTunnelStopsUnlessAGameRuns) {
  rig.config->backend.tunnel.idle_timeout_minutes = 1;  // 60 configured seconds: 2.4 s here
  rig.state->game_running = true;
  start();
  ASSERT_NE(ready_of(wait_ready()), nullptr);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(is<S::Ready>(tunnel::tunnel_status_snapshot(*rig.state)));

  rig.state->game_running = false;
  tunnel::touch_tunnel_activity(*rig.state);  // the game exit watcher does this
  auto stopped = rig.statuses.wait_for(is<S::Stopped>, 10s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, TunnelStatus(S::Stopped{"idle"}));
  const int pid = core_pid();
  EXPECT_TRUE(tunnel_test::eventually([&] { return !tunnel_test::process_alive(pid); }));
}

TEST_F(SessionTask, DiagnosticsText) {
  EXPECT_EQ(tunnel::tunnel_diagnostics_text(*rig.state),
            "tunnel: state=Stopped { reason: \"signout\" }, idle=0s, game_running=false, reconnect_attempts=0, "
            "nat=unknown\nhistory (seconds ago):\n");
  const auto began = std::chrono::steady_clock::now();
  start();
  ASSERT_NE(ready_of(wait_ready()), nullptr);
  const std::string text = tunnel::tunnel_diagnostics_text(*rig.state);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_TRUE(text.starts_with("tunnel: state=Ready { nat_type: \"FullCone\", ")) << text;
  // Ages are whole seconds, at most as old as the wait (a slow start may cross a second).
  std::smatch ages;
  ASSERT_TRUE(std::regex_search(text, ages,
                                std::regex(", nat=FullCone\nhistory \\(seconds ago\\):\n  -(\\d+)s Connecting\n  -(\\d+)s Ready \\{ ")))
      << text;
  EXPECT_LE(std::stoll(ages[2]), std::stoll(ages[1]));
  EXPECT_LE(std::stoll(ages[1]), waited.count());
  EXPECT_FALSE(text.ends_with("\n"));

  // Sidecar texts may carry stray bytes; the page gets valid UTF-8.
  tunnel::push_tunnel_history(*rig.state, "easytier-core said \xff");
  EXPECT_TRUE(tunnel::tunnel_diagnostics_text(*rig.state).ends_with("easytier-core said \xEF\xBF\xBD"));
}

// The demo: the stand-ins as the build places them, no control file, no game
// server; the node answers the status ping itself and the tunnel comes up.
TEST(DemoWorld, BuiltStandInsBringTheTunnelUp) {
  tunnel_test::TunnelRig rig;
  // Absolute under Wine too, where the build's path has no drive.
  rig.env->sidecar_dir = std::filesystem::absolute(EASYTIER_STANDIN_DIR);
  tunnel::ensure_tunnel(rig.state, rig.context(), false);
  auto ready = rig.statuses.wait_for(is<S::Ready>);
  ASSERT_NE(ready_of(ready), nullptr) << testing::PrintToString(rig.statuses.texts());
  EXPECT_EQ(rig.game.connections(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(EASYTIER_STANDIN_DIR) / "core-starts.log"));
}

}  // namespace
