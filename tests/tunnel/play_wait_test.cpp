/*
 * Tests the wait behind Play. wait_for_play_tunnel starts or reuses the tunnel, checks it end to
 * end, and returns either Ready with a message and ports or NotConnected with a message for the
 * player. Cases cover the ready text, the JSON sent back to the page, one restart when a Ready
 * tunnel fails its check, and a stop that lands during that check. They also cover the texts for
 * cancel, stop, deadline, refusal, a broken sidecar and a node never seen.
 */
#include "tunnel/play_wait.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "harness.hpp"
#include "tunnel/session_task.hpp"

namespace {

using namespace std::chrono_literals;
using tunnel::PlayTunnelOutcome;
using tunnel::TunnelStatus;
using S = TunnelStatus;
using tunnel_test::is;
using Mode = tunnel_test::StatusServer::Mode;

// Flattens a result into one string for assertions: an error becomes "error: " plus its text,
// NotConnected becomes its message, and anything else becomes "ready".
std::string not_connected(const std::expected<PlayTunnelOutcome, std::string>& got) {
  if (!got) return "error: " + got.error();
  if (auto n = std::get_if<PlayTunnelOutcome::NotConnected>(&got->value)) return n->message;
  return "ready";
}

// The latency is shown in ms, or as "?" when unknown; the path picks the wording.
TEST(PlayMessage, Texts) {
  EXPECT_EQ(tunnel::play_ready_message("direct", 23), "Direct connection - 23 ms");
  EXPECT_EQ(tunnel::play_ready_message("relay", std::nullopt), "Connected via Quarvelin relay - ? ms");
  EXPECT_EQ(tunnel::play_ready_message("relay", 80), "Connected via Quarvelin relay - 80 ms");
}

TEST(PlayWait, StartsTheTunnelAndAnswersThePath) {
  tunnel_test::TunnelRig rig;
  // No ensure_tunnel call first: the wait starts the tunnel itself.
  auto got = tunnel::wait_for_play_tunnel(rig.state, rig.context());
  ASSERT_TRUE(got.has_value()) << got.error();
  auto ready = std::get_if<PlayTunnelOutcome::Ready>(&got->value);
  ASSERT_NE(ready, nullptr) << not_connected(got);
  EXPECT_EQ(ready->message, "Direct connection - 12 ms");
  EXPECT_TRUE(tunnel_test::logged("Play: launching over the direct path (Direct connection - 12 ms, NAT type: FullCone)"));

  // Keys come out in insertion order, not sorted. The time and ports are taken from the outcome
  // and the rig.
  auto json = tunnel::play_session_result_json(*got);
  EXPECT_EQ(json.dump(), fmt::format(R"({{"p2pEstablished":true,"via":"direct","latencyMs":12,"natType":"FullCone",)"
                                     R"("timeToP2pMs":{},"localGamePort":{},"localVoicePort":{},)"
                                     R"("message":"Direct connection - 12 ms"}})",
                                     ready->time_to_p2p_ms, ready->local_game_port, rig.voice_port));
}

TEST(PlayWait, ReadyTunnelThatFailsTheCheckIsRestartedOnce) {
  tunnel_test::TunnelRig rig;
  tunnel::ensure_tunnel(rig.state, rig.context(), false);
  ASSERT_TRUE(rig.statuses.wait_for(is<S::Ready>));
  // Generation before the Play wait; a restart raises it by exactly one.
  const auto gen = rig.state->generation.load();
  // Every check now fails, so the Ready tunnel fails the Play check.
  rig.game.set_mode(Mode::CloseAtOnce);
  // Heals the server only after the failure is logged, so the restarted tunnel's check can pass.
  std::thread heal([&] {
    tunnel_test::eventually([] { return tunnel_test::logged("Play: the tunnel looked ready but failed the end-to-end check"); });
    rig.game.set_mode(Mode::Status);
  });
  auto got = tunnel::wait_for_play_tunnel(rig.state, rig.context());
  heal.join();
  ASSERT_TRUE(got.has_value() && std::holds_alternative<PlayTunnelOutcome::Ready>(got->value)) << not_connected(got);
  EXPECT_EQ(rig.state->generation.load(), gen + 1);
  EXPECT_EQ(tunnel_test::count_logged("Play: the tunnel looked ready but failed the end-to-end check"), 1u);
  const auto texts = rig.statuses.texts();
  // Two Connecting statuses: the first start and the single restart.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Connecting"), 2);
}

TEST(PlayWait, StopDuringTheCheckIsNotUndone) {
  tunnel_test::TunnelRig rig;
  tunnel::ensure_tunnel(rig.state, rig.context(), false);
  ASSERT_TRUE(rig.statuses.wait_for(is<S::Ready>));
  // No checks of the monitor's own: the Play wait's is the only one the server sees.
  rig.state->game_running = true;
  const auto gen = rig.state->generation.load();
  const int before = rig.game.connections();
  // Silent leaves the check waiting on a connection that never answers.
  rig.game.set_mode(Mode::Silent);
  // The player signs out (or the page drops a refused session) while the
  // check waits for its answer; a restarted tunnel would come up at once.
  std::thread sign_out([&] {
    // The stop is issued only once the check has connected.
    EXPECT_TRUE(tunnel_test::eventually([&] { return rig.game.connections() > before; }));
    tunnel::tunnel_stop(*rig.state, "signout");
    // A healed server would let a restart come up at once, so a later Ready would show the stop
    // had been undone.
    rig.game.set_mode(Mode::Status);
  });
  auto got = tunnel::wait_for_play_tunnel(rig.state, rig.context());
  sign_out.join();
  EXPECT_EQ(not_connected(got), "The connection was stopped (signout). Press Retry.");
  // Leaves time for any restart to happen.
  std::this_thread::sleep_for(300ms);
  // The stop raised the generation once, and no second core was started.
  EXPECT_EQ(rig.state->generation.load(), gen + 1);
  EXPECT_EQ(tunnel::tunnel_status_debug_text(tunnel::tunnel_status_snapshot(*rig.state)),
            "Stopped { reason: \"signout\" }");
  EXPECT_EQ(rig.sidecars.starts().size(), 1u);
}

TEST(PlayWait, EndsWithAMessage) {
  struct Case {
    const char* name;
    nlohmann::json control;
    std::function<void(tunnel_test::TunnelRig&)> during;  // run 150 ms into the wait
    std::string token;
    std::string answer;
    std::uint64_t p2p_seconds = 100;  // past the Play wait unless set
    std::uint64_t play_wait_seconds = 45;
  };
  // "no direct" sets 25 s to find the node under a 250 s Play wait, so the node-not-seen timeout
  // ends it. "deadline" keeps 100 s above the 45 s Play wait, so the Play deadline ends it.
  // "refused" uses an expired token and expects the server's rejection as an error.
  const Case cases[] = {
      {"cancelled", {{"gameNode", "none"}}, [](auto& rig) { rig.state->cancel_play = true; }, "player-token",
       "Connecting was cancelled."},
      {"stopped", {{"gameNode", "none"}}, [](auto& rig) { tunnel::tunnel_stop(*rig.state, "updating"); }, "player-token",
       "The connection was stopped (updating). Press Retry."},
      {"deadline", {{"gameNode", "none"}, {"natType", ""}}, nullptr, "player-token",
       "No connection to the game server after 45 s (NAT type: unknown). Check your network, then press Retry."},
      {"refused", nlohmann::json::object(), nullptr, "expired", "error: server rejected tunnel session request: "},
      {"no sidecar", {{"version", {{"exitCode", 1}}}}, nullptr, "player-token",
       "The connection to the game server could not be started (NAT type: unknown). Press Retry, or send an error "
       "report."},
      {"no direct", {{"gameNode", "none"}}, nullptr, "player-token",
       "The game server could not be reached within 25s, neither directly nor via the Quarvelin relay (NAT type: "
       "FullCone): game node not seen (neither direct nor via the Quarvelin relay). Check your internet connection, "
       "then press Retry.",
       25, 250},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel_test::TunnelRig rig;
    rig.config->backend.tunnel.p2p_timeout_seconds = c.p2p_seconds;
    rig.config->backend.tunnel.play_wait_seconds = c.play_wait_seconds;
    // Sets this case's behaviour for the fakes; an empty object leaves their defaults.
    rig.control(c.control);
    std::thread during;
    if (c.during)
      during = std::thread([&] {
        std::this_thread::sleep_for(150ms);
        c.during(rig);
      });
    const auto start = std::chrono::steady_clock::now();
    // The case's token goes to the backend through the context.
    auto got = tunnel::wait_for_play_tunnel(rig.state, rig.context(c.token));
    const auto took = std::chrono::steady_clock::now() - start;
    if (during.joinable()) during.join();
    // Prefix match only, since the refused error continues with the server's text.
    EXPECT_TRUE(not_connected(got).starts_with(c.answer)) << not_connected(got);
    if (c.during) {
      EXPECT_LT(took, 1s);  // seen within a slice, long before the 1.8 s deadline
    }
    if (std::string(c.name) == "deadline") {
      // The deadline case must run close to its full scaled deadline; 1700 ms leaves slack under
      // 1.8 s.
      EXPECT_GE(took, 1700ms);
    }
  }
}

}  // namespace
