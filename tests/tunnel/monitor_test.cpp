/*
 * Tests the monitor that watches a tunnel once it is Ready. It covers how latency changes are
 * judged, how failed end-to-end checks become Reconnecting and then a rebuild, how a lost path is
 * handled with and without a running game, how a sleep-sized clock jump is treated, and which path
 * and latency changes are published. The Monitor fixture starts one tunnel per test and keeps its
 * first Ready. Tests compare later statuses against it and count core starts to tell a rebuild
 * from a recovery.
 */
#include "tunnel/monitor.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using tunnel::TunnelStatus;
using S = TunnelStatus;
using tunnel_test::is;
using Mode = tunnel_test::StatusServer::Mode;

// The cases pin a 20 ms threshold in either direction: 80 to 95 (15 ms) and 80 to 61 (19 ms) are
// no change, while 80 to 100 and 100 to 80 (20 ms) are. Gaining or losing a value counts as a
// change; two absent values do not.
TEST(LatencyChange, TwentyMillisecondsOrPresence) {
  struct Case {
    std::optional<std::uint32_t> published, current;
    bool changed;
  };
  const Case cases[] = {{80, 95, false}, {80, 100, true}, {100, 80, true}, {80, 61, false},
                        {12, std::nullopt, true}, {std::nullopt, 5, true}, {std::nullopt, std::nullopt, false}};
  // value_or(0) only shapes the failure message, so an absent side prints as 0.
  for (const auto& c : cases)
    EXPECT_EQ(tunnel::latency_changed(c.published, c.current), c.changed)
        << c.published.value_or(0) << " -> " << c.current.value_or(0);
}

class Monitor : public ::testing::Test {
 protected:
  // Starts the session task without force. If Ready never comes, SetUp fails with the status
  // history; otherwise it keeps that Ready for later equality checks.
  void SetUp() override {
    tunnel::ensure_tunnel(rig.state, rig.context(), false);
    auto ready = rig.statuses.wait_for(is<S::Ready>);
    ASSERT_TRUE(ready.has_value()) << testing::PrintToString(rig.statuses.texts());
    first_ready = *ready->get_if<S::Ready>();
  }
  // Compares whole statuses, so both the attempt number and the message must match.
  std::optional<TunnelStatus> wait_for_status(const TunnelStatus& wanted) {
    return rig.statuses.wait_for([&](const TunnelStatus& s) { return s == wanted; });
  }

  tunnel_test::TunnelRig rig;
  S::Ready first_ready;
};

TEST_F(Monitor, FailedChecksShowReconnectingThenRebuild) {
  // CloseAtOnce makes the game server drop each probe connection, so every end-to-end check fails.
  rig.game.set_mode(Mode::CloseAtOnce);
  // Setting verify_requested prompts the monitor to run a check.
  rig.state->verify_requested = true;
  // A single failed check already shows Reconnecting with attempt 1, while the core is kept.
  ASSERT_TRUE(wait_for_status(S::Reconnecting{1, "verifying the connection"}));
  // Failures are logged as a count out of four; seeing 2/4 shows they accumulate across checks
  // before the server is healed.
  ASSERT_TRUE(tunnel_test::eventually([] { return tunnel_test::logged("tunnel end-to-end check failed (2/4): "); }));
  rig.game.set_mode(Mode::Status);
  // A good check: Ready again, same core.
  ASSERT_TRUE(rig.statuses.wait_for([&](const TunnelStatus& s) { return s == TunnelStatus(first_ready); }));
  // No fourth failure was logged, so the good check ended the run before the rebuild threshold.
  EXPECT_FALSE(tunnel_test::logged("(4/4)"));
  // Still one core start: Ready came back without a rebuild.
  EXPECT_EQ(rig.sidecars.starts().size(), 1u);

  // Four in a row: the tunnel is rebuilt (soon after Ready: attempt 1, then 2).
  rig.game.set_mode(Mode::CloseAtOnce);
  rig.state->verify_requested = true;
  // A rebuild's message starts with "end-to-end check failed: ", unlike the single-check message
  // above.
  auto rebuilding = rig.statuses.wait_for([](const TunnelStatus& s) {
    auto r = s.get_if<S::Reconnecting>();
    return r && r->message && r->message->starts_with("end-to-end check failed: ");
  });
  ASSERT_TRUE(rebuilding.has_value()) << testing::PrintToString(rig.statuses.texts());
  // The rebuild keeps its own count, beginning at attempt 1 here.
  EXPECT_EQ(rebuilding->get_if<S::Reconnecting>()->attempt, 1u);
  EXPECT_TRUE(tunnel_test::logged("tunnel end-to-end check failed (4/4): "));
  rig.game.set_mode(Mode::Status);
  // Ready together with a second core start shows the tunnel was rebuilt rather than recovered.
  ASSERT_TRUE(rig.statuses.wait_for([&](const TunnelStatus& s) {
    return s.is<S::Ready>() && rig.sidecars.starts().size() == 2;
  }));
}

TEST_F(Monitor, LostPathWhilePlayingIsOnlyShown) {
  // With a game running, a lost path is only shown as Reconnecting and the core is left alone.
  rig.state->game_running = true;
  // The cli is told to fail, so every peer-list probe exits with status 1.
  rig.control({{"cli", "fail"}});
  ASSERT_TRUE(wait_for_status(S::Reconnecting{1, "path to the game node lost"}));
  // At least 15 failed probes are logged by the time Reconnecting shows, so the status rests on
  // repeated failures.
  EXPECT_GE(tunnel_test::count_logged("tunnel monitor probe failed: easytier-cli peer list exited with Some(1)"), 15u);
  rig.control();
  ASSERT_TRUE(rig.statuses.wait_for(is<S::Ready>));
  // Ready returned once probes succeeded again, still on the first core.
  EXPECT_EQ(rig.sidecars.starts().size(), 1u);  // never rebuilt

  // Without a game, a game node reported as absent leads to a restart, seen below as a second core
  // start.
  rig.state->game_running = false;
  rig.control({{"gameNode", "none"}});
  ASSERT_TRUE(wait_for_status(S::Reconnecting{1, "path to the game node lost"}));
  EXPECT_TRUE(tunnel_test::logged("path to the game node lost (neither direct nor relay); restarting the tunnel"));
  rig.control();
  ASSERT_TRUE(rig.statuses.wait_for([&](const TunnelStatus& s) {
    return s.is<S::Ready>() && rig.sidecars.starts().size() >= 2;
  }));
}

TEST_F(Monitor, WakeFromSleep) {
  // With a game: no rebuild, and the verification it asks for is dropped without a probe.
  rig.state->game_running = true;
  // Connections are counted before the jump, so any end-to-end probe after it would raise the
  // count.
  const int probes = rig.game.connections();
  // Moving the rig's clock five minutes ahead makes the monitor see a stall between its turns.
  rig.clock.jump(5min);
  ASSERT_TRUE(tunnel_test::eventually([&] { return !rig.state->verify_requested.load(); }));
  // Leaves time for a probe to arrive if the dropped verification had still run one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.game.connections(), probes);
  EXPECT_FALSE(tunnel_test::logged("tunnel monitor stalled"));

  // Without a game: Connecting, and a new session at once (no back-off).
  rig.state->game_running = false;
  // Real time is taken before the jump so the logged stall can be bounded by the jump plus what
  // actually elapsed.
  const auto jumped = std::chrono::steady_clock::now();
  rig.clock.jump(5min);
  ASSERT_TRUE(rig.statuses.wait_for([&](const TunnelStatus& s) {
    return s.is<S::Ready>() && rig.sidecars.starts().size() == 2;
  }));
  // The stall is the jump plus the real time since the monitor's last turn.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - jumped);
  std::vector<long long> stalls;
  // Captures the whole seconds the monitor logs for the stall.
  const std::regex stalled(R"(tunnel monitor stalled for (\d+)s \(sleep/resume\?\); rebuilding the tunnel)");
  for (const auto& line : tunnel_test::log_lines()) {
    std::smatch m;
    if (std::regex_search(line, m, stalled)) stalls.push_back(std::stoll(m[1]));
  }
  ASSERT_EQ(stalls.size(), 1u);
  // The 300 s lower bound is the 5 min jump. For example, 2 s of real time after the jump allows
  // at most 307.
  EXPECT_GE(stalls[0], 300);
  EXPECT_LE(stalls[0], 305 + since.count());  // a slow turn before the jump adds a few
  const auto texts = rig.statuses.texts();
  // Two Connecting statuses mark the first session and the wake-up rebuild. No Reconnecting shows
  // the rebuild skipped back-off, and two bootstrap requests confirm a new session was fetched.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Connecting"), 2);
  for (const auto& t : texts) EXPECT_FALSE(t.starts_with("Reconnecting")) << t;
  EXPECT_EQ(rig.requests(fakeworld::kTunnelBootstrapPath).size(), 2u);
}

TEST_F(Monitor, PathAndLatencyChangesArePublished) {
  // The default peer row reports 12 ms.
  ASSERT_EQ(first_ready.latency_ms, 12u);
  rig.control({{"latMs", 25}});  // moved less than 20 ms: nothing published
  // Gives the monitor several turns before checking that nothing new was published.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(tunnel::tunnel_status_snapshot(*rig.state), TunnelStatus(first_ready));

  // A string with a unit is read and rounded: 40.2 becomes 40, which is 28 ms above the published
  // 12, so it is published.
  rig.control({{"latMs", "40.2ms"}});
  auto moved = rig.statuses.wait_for([](const TunnelStatus& s) {
    auto r = s.get_if<S::Ready>();
    return r && r->latency_ms == 40u;
  });
  ASSERT_TRUE(moved.has_value());
  // A latency change leaves the recorded time_to_p2p_ms as it was.
  EXPECT_EQ(moved->get_if<S::Ready>()->time_to_p2p_ms, first_ready.time_to_p2p_ms);

  // A null latency counts as a change from 40 to absent.
  rig.control({{"latMs", nullptr}});
  ASSERT_TRUE(rig.statuses.wait_for([](const TunnelStatus& s) {
    auto r = s.get_if<S::Ready>();
    return r && !r->latency_ms;
  }));

  // Moving the game node to relay changes via and logs the old and new paths with the NAT type.
  rig.control({{"gameNode", "relay"}});
  ASSERT_TRUE(rig.statuses.wait_for([](const TunnelStatus& s) {
    auto r = s.get_if<S::Ready>();
    return r && r->via == "relay";
  }));
  EXPECT_TRUE(tunnel_test::logged("tunnel: path changed direct -> relay (NAT type: FullCone)"));
}

}  // namespace
