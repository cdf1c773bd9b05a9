/*
 * Tests the session record and the timing rules around it. It covers the checks on each text field
 * before it reaches the core, parsing and validating the bootstrap answer, and which request
 * failures count as auth failures. It also covers the back-off table, the count of quick rebuilds,
 * and the sliced wait that ends early when stopped or idle.
 */
#include "tunnel/session_record.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"

namespace {

using namespace std::chrono_literals;

TEST(TunnelSession, FieldChecks) {
  struct Case {
    std::string value;
    std::optional<std::string> error;
  };
  // Each check has its own message: empty, leading '-', CR or LF, and NUL. "ovk-play" passes with
  // no error.
  const Case cases[] = {
      {"", "tunnel session field 'networkName' is empty"},
      {"-x", "tunnel session field 'networkName' starts with '-'"},
      {"a\nb", "tunnel session field 'networkName' contains a newline"},
      {"a\rb", "tunnel session field 'networkName' contains a newline"},
      {std::string("a\0b", 3), "tunnel session field 'networkName' contains a NUL character"},
      {"ovk-play", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::check_session_field(c.value, "networkName"), c.error) << c.value;
}

TEST(TunnelSession, ParsedAndValidated) {
  struct Case {
    nlohmann::json session;
    std::string error;  // empty: valid
  };
  // with() copies the default session and sets one key, or erases it when given a discarded value.
  auto with = [](const char* key, nlohmann::json value) {
    auto s = fakeworld::default_tunnel_session();
    if (value.is_discarded()) s.erase(key); else s[key] = value;
    return s;
  };
  // A discarded JSON value means "remove this key" to with(); it is never stored.
  const nlohmann::json removed(nlohmann::json::value_t::discarded);
  // tunnelProfileInstalls may be missing and voicePort may be null. gamePort is required and must
  // fit 16 bits, so 70000 fails. An empty signalingPeers list or an empty entry in it is refused.
  const Case cases[] = {
      {fakeworld::default_tunnel_session(), ""},
      {with("tunnelProfileInstalls", removed), ""},
      {with("voicePort", nullptr), ""},
      {with("gamePort", removed), "missing field `gamePort`"},
      {with("gamePort", 70000), "invalid value: integer `70000`"},
      {with("networkName", "-rf"), "tunnel session field 'networkName' starts with '-'"},
      {with("networkSecret", ""), "tunnel session field 'networkSecret' is empty"},
      {with("gameNodeVirtualIp", "10.0.0.1\n--peers"), "tunnel session field 'gameNodeVirtualIp' contains a newline"},
      {with("signalingPeers", nlohmann::json::array()), "tunnel session response has no signalingPeers"},
      {with("signalingPeers", {"tcp://a:1", ""}), "tunnel session field 'signalingPeers[]' is empty"},
      {with("networkSecret", std::string("s3cr3t\0ET_CONFIG_SERVER=x", 25)),
       "tunnel session field 'networkSecret' contains a NUL character"},
      {with("signalingPeers", {std::string("tcp://a:1\0", 10)}),
       "tunnel session field 'signalingPeers[]' contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.dump());
    auto parsed = tunnel::parse_tunnel_session(c.session.dump());
    // Parse errors and validation errors are checked the same way; validation returns an optional
    // message.
    std::optional<std::string> error = parsed ? tunnel::validate_tunnel_session(*parsed) : parsed.error();
    if (c.error.empty()) {
      EXPECT_FALSE(error.has_value()) << *error;
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(error->starts_with(c.error)) << *error;
    }
  }
  // A repeated key is refused rather than one value winning.
  EXPECT_TRUE(tunnel::parse_tunnel_session(R"({"networkName":"a","networkName":"b"})").error().starts_with(
      "duplicate field `networkName`"));
}

TEST(TunnelSession, OnlyA401Or403AnswerIsAnAuthFailure) {
  struct Case {
    tunnel::SessionRequestError error;
    bool auth;
  };
  // Only the status decides: 401 and 403 are auth failures, 500 and 404 are not. A failure with no
  // status is not one either, although its text contains the digits 401.
  const Case cases[] = {
      {{"server rejected tunnel session request: HTTP status client error (401 Unauthorized)", 401}, true},
      {{"server rejected tunnel session request: HTTP status client error (403 Forbidden)", 403}, true},
      // The digits in an address or a path decide nothing.
      {{"failed to reach http://127.0.0.1:4010/v1/tunnel/session: error sending request", std::nullopt}, false},
      {{"server rejected tunnel session request: HTTP status server error (500 Internal Server Error) for url "
        "(http://127.0.0.1:4030/v1/tunnel/401/session)",
        500},
       false},
      {{"server rejected tunnel session request: HTTP status client error (404 Not Found)", 404}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::is_auth_failure(c.error), c.auth) << c.error.text;
}

TEST(TunnelSession, BackOffAndQuickRebuilds) {
  tunnel::TunnelSettings s;  // production values
  // The pause doubles from 3 s to 12 s, then jumps to 30 s and stays at 60 s from attempt 5 on,
  // checked up to attempt 40.
  const std::pair<std::uint32_t, core::Duration> table[] = {{1, 3s}, {2, 6s}, {3, 12s}, {4, 30s}, {5, 60s}, {6, 60s}, {40, 60s}};
  for (auto [attempt, pause] : table) EXPECT_EQ(tunnel::back_off_for(s, attempt), pause) << attempt;

  // quick carries the run of rebuilds that follow soon after the previous Ready.
  std::uint32_t quick = 0;
  // After 5 min of stable Ready the attempt is 1. Rebuilds 30 s apart climb to 2 and 3. A 120 s
  // gap counts as stable again, resetting to 1 and leaving quick at 1.
  EXPECT_EQ(tunnel::next_rebuild_attempt(5min, s, quick), 1u);   // stable Ready
  EXPECT_EQ(tunnel::next_rebuild_attempt(30s, s, quick), 2u);    // again soon after
  EXPECT_EQ(tunnel::next_rebuild_attempt(30s, s, quick), 3u);
  EXPECT_EQ(tunnel::next_rebuild_attempt(120s, s, quick), 1u);
  EXPECT_EQ(quick, 1u);
}

TEST(TunnelSession, SlicedWaitEndsOnStopOrIdle) {
  auto state = tunnel::new_tunnel_state();
  tunnel::TunnelSettings s = tunnel_test::fast_settings();
  const std::uint64_t gen = state->generation.load();

  // A zero idle limit does not end the wait, so with no stop the whole 50 ms passes and the call
  // returns true.
  EXPECT_TRUE(tunnel::wait_while_current(*state, s, gen, 0s, 50ms));

  std::thread stopper([&] {
    std::this_thread::sleep_for(60ms);
    tunnel::tunnel_stop(*state, "updating");
  });
  auto start = std::chrono::steady_clock::now();
  // The stop at 60 ms ends a 10 s wait early; finishing under 2 s shows the wait checks in slices.
  EXPECT_FALSE(tunnel::wait_while_current(*state, s, gen, 0s, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  stopper.join();

  // Idle: the limit has passed since the last activity and no game runs.
  const std::uint64_t now_gen = state->generation.load();
  std::this_thread::sleep_for(30ms);
  // 30 ms since the last activity exceeds the 20 ms limit with no game, so the wait ends as idle.
  EXPECT_FALSE(tunnel::wait_while_current(*state, s, now_gen, 20ms, 10s));
  state->game_running = true;
  // With a game running the same idle time does not end it, and the 50 ms wait completes.
  EXPECT_TRUE(tunnel::wait_while_current(*state, s, now_gen, 20ms, 50ms));
}

}  // namespace
