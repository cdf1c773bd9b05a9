/*
 * Exercises `TunnelState`, the shared record of tunnel status, diagnostics history, NAT type, core
 * child process and task generation. Status changes go through `set_tunnel_status` under
 * `op_lock`. A publish happens only when the status differs from the current one, and in that
 * order it adds a history line, notifies status watchers and then emits a `tunnel-status` event to
 * the page. Stop, shutdown and adopting a core all work with a generation counter, so a task
 * holding an outdated generation can neither publish nor keep a core. A `ManualClock` drives the
 * history timestamps and idle expiry.
 */
#include "tunnel/tunnel_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "platform/events.hpp"

namespace {

using tunnel::TunnelState;
using tunnel::TunnelStatus;
using S = TunnelStatus;

// With the defaults this gives latency 12 ms, no voice port and voice marked unavailable; the
// other fields are fixed so that tests compare whole values.
TunnelStatus ready(std::optional<std::uint32_t> latency = 12, std::optional<std::uint16_t> voice = std::nullopt,
                   bool voice_unavailable = true) {
  return S::Ready{"FullCone", 1840, "direct", latency, 25565, voice, voice_unavailable};
}

// Every variant has a JSON form with camelCase keys, where an absent optional is `null`, and a
// debug form with snake_case fields, where an absent optional is `None` and a present one is
// `Some(...)`.
TEST(TunnelStatusText, BothFormsOfEveryVariant) {
  struct Case {
    TunnelStatus status;
    std::string json;
    std::string debug;
  };
  const Case cases[] = {
      {TunnelStatus{}, R"({"state":"stopped","reason":"signout"})", R"(Stopped { reason: "signout" })"},
      {S::Connecting{}, R"({"state":"connecting"})", "Connecting"},
      {S::Reconnecting{1, std::nullopt}, R"({"state":"reconnecting","attempt":1,"message":null})",
       "Reconnecting { attempt: 1, message: None }"},
      {S::Reconnecting{3, "verifying the connection"},
       R"({"state":"reconnecting","attempt":3,"message":"verifying the connection"})",
       R"(Reconnecting { attempt: 3, message: Some("verifying the connection") })"},
      {ready(),
       R"({"state":"ready","natType":"FullCone","timeToP2pMs":1840,"via":"direct","latencyMs":12,)"
       R"("localGamePort":25565,"localVoicePort":null,"voiceUnavailable":true})",
       R"(Ready { nat_type: "FullCone", time_to_p2p_ms: 1840, via: "direct", latency_ms: Some(12), )"
       R"(local_game_port: 25565, local_voice_port: None, voice_unavailable: true })"},
      {ready(std::nullopt, 24454, false),
       R"({"state":"ready","natType":"FullCone","timeToP2pMs":1840,"via":"direct","latencyMs":null,)"
       R"("localGamePort":25565,"localVoicePort":24454,"voiceUnavailable":false})",
       R"(Ready { nat_type: "FullCone", time_to_p2p_ms: 1840, via: "direct", latency_ms: None, )"
       R"(local_game_port: 25565, local_voice_port: Some(24454), voice_unavailable: false })"},
      {S::NoDirect{"Symmetric", "no direct path"},
       R"({"state":"noDirect","natType":"Symmetric","message":"no direct path"})",
       R"(NoDirect { nat_type: "Symmetric", message: "no direct path" })"},
      // Texts come from sidecar output and the backend: the debug form escapes them.
      {S::Error{"say \"hi\"\\\n\t\x1b\xc2\x85 ok \xc3\xa9"},
       R"({"state":"error","message":"say \"hi\"\\\n\t\u001b)" "\xc2\x85" R"( ok )" "\xc3\xa9" R"("})",
       R"(Error { message: "say \"hi\"\\\n\t\u{1b}\u{85} ok )" "\xc3\xa9" R"(" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    // The comparison is on exact text, so it depends on `ordered_json` keeping the keys in
    // insertion order.
    EXPECT_EQ(tunnel::tunnel_status_to_json(c.status).dump(), c.json);
    EXPECT_EQ(tunnel::tunnel_status_debug_text(c.status), c.debug);
  }
}

// Records what reached the page and what the state looked like at that moment.
struct Published {
  std::string name;
  std::string payload;
  // Snapshot taken inside the sink, so it shows what the status watch reports at the moment the
  // event fires.
  TunnelStatus watched;
  // History length at the moment the event fires, used to prove the history line was written
  // before the event.
  std::size_t history_size;
};

// The members are constructed in declaration order, so `clock_` exists before `state_` uses it,
// and `sink_` comes last because its lambda uses `state_` and `events_`; it is also destroyed
// first.
class TunnelStateTest : public ::testing::Test {
 protected:
  TunnelStateTest()
      : sink_([this](std::string name, nlohmann::ordered_json payload) {
          // The sink reads the history under `diagnostics_mu`, the same lock the helpers below
          // take.
          std::size_t history;
          {
            std::lock_guard lock(state_.diagnostics_mu);
            history = state_.diagnostics.history.size();
          }
          events_.push_back({std::move(name), payload.dump(), tunnel::tunnel_status_snapshot(state_), history});
        }) {}

  // Takes `op_lock` the way real callers do, and returns whether the status was a change that got
  // published.
  bool publish(TunnelStatus status) {
    std::lock_guard lock(state_.op_lock);
    return tunnel::set_tunnel_status(state_, std::move(status));
  }
  std::vector<std::string> history_texts() {
    std::lock_guard lock(state_.diagnostics_mu);
    std::vector<std::string> out;
    for (const auto& e : state_.diagnostics.history) out.push_back(e.text);
    return out;
  }
  std::uint32_t reconnects() {
    std::lock_guard lock(state_.diagnostics_mu);
    return state_.diagnostics.reconnect_attempts;
  }

  core::ManualClock clock_;
  TunnelState state_{clock_};
  std::vector<Published> events_;
  platform::ScopedEventSink sink_;
};

TEST_F(TunnelStateTest, FreshRecordIsStoppedWithNothingRecorded) {
  EXPECT_EQ(tunnel::tunnel_status_snapshot(state_), TunnelStatus(S::Stopped{"signout"}));
  EXPECT_EQ(state_.generation.load(), 0u);
  EXPECT_TRUE(history_texts().empty());
  EXPECT_EQ(tunnel::tunnel_nat_type(state_), "unknown");
  EXPECT_FALSE(state_.game_running || state_.cancel_play || state_.verify_requested);
}

// Each published step must add exactly one page event and one history line, and an unchanged
// status must add neither.
TEST_F(TunnelStateTest, OnlyAChangeIsPublished) {
  struct Step {
    TunnelStatus status;
    bool published;
  };
  const Step steps[] = {
      {S::Stopped{"signout"}, false},  // equal to the initial status
      {S::Connecting{}, true},
      {S::Connecting{}, false},
      {S::Reconnecting{1, "verifying the connection"}, true},
      {S::Reconnecting{1, "verifying the connection"}, false},
      {S::Reconnecting{1, std::nullopt}, true},  // same attempt, message gone: a change
      {ready(12), true},
      {ready(13), true},
      {ready(13), false},
  };
  std::size_t expected_events = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(tunnel::tunnel_status_debug_text(step.status));
    EXPECT_EQ(publish(step.status), step.published);
    if (step.published) ++expected_events;
    EXPECT_EQ(events_.size(), expected_events);
    EXPECT_EQ(history_texts().size(), expected_events);
  }
  // Two Reconnecting steps were published, and both count even though they share attempt 1,
  // because the message differs.
  EXPECT_EQ(reconnects(), 2u);
  // Index 1 is the second published entry, which comes right after Connecting.
  EXPECT_EQ(history_texts()[1], R"(Reconnecting { attempt: 1, message: Some("verifying the connection") })");
}

TEST_F(TunnelStateTest, HistoryThenWatchThenEvent) {
  std::vector<std::size_t> history_seen_by_watchers;
  auto sub = state_.status.subscribe([&](const TunnelStatus&, std::uint64_t) {
    std::lock_guard lock(state_.diagnostics_mu);
    history_seen_by_watchers.push_back(state_.diagnostics.history.size());
  });
  // The version is captured before publishing to show that one published change moves it by
  // exactly one.
  const auto version = state_.status.version();

  ASSERT_TRUE(publish(S::Connecting{}));

  // Watchers already find the history line; the page's event comes last,
  // when the watch already answers the new status.
  EXPECT_EQ(history_seen_by_watchers, std::vector<std::size_t>{1});
  EXPECT_EQ(state_.status.version(), version + 1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "tunnel-status");
  EXPECT_EQ(events_[0].payload, R"({"state":"connecting"})");
  EXPECT_EQ(events_[0].watched, TunnelStatus(S::Connecting{}));
  EXPECT_EQ(events_[0].history_size, 1u);
}

// While in scope, this sink replaces the fixture's sink; a throw from it must not escape
// `publish`, and the status and history stay updated.
TEST_F(TunnelStateTest, AFailingEventSinkLeavesTheStatusPublished) {
  platform::ScopedEventSink failing([](std::string, nlohmann::ordered_json) { throw std::runtime_error("gone"); });
  EXPECT_TRUE(publish(S::Error{"boom"}));
  EXPECT_EQ(tunnel::tunnel_status_snapshot(state_), TunnelStatus(S::Error{"boom"}));
  EXPECT_EQ(history_texts().size(), 1u);
}

TEST_F(TunnelStateTest, HistoryKeepsTheNewestThirtyWithTheirTimes) {
  // Attempt i is published at i seconds on the manual clock, so the last one lands at 31 s.
  for (std::uint32_t i = 1; i <= 31; ++i) {
    clock_.advance(std::chrono::seconds{1});
    publish(S::Reconnecting{i, std::nullopt});
  }
  auto texts = history_texts();
  // Thirty-one lines were pushed into a history capped at 30, so attempt 1 was dropped.
  ASSERT_EQ(texts.size(), 30u);
  EXPECT_EQ(texts.front(), "Reconnecting { attempt: 2, message: None }");
  EXPECT_EQ(texts.back(), "Reconnecting { attempt: 31, message: None }");
  EXPECT_EQ(reconnects(), 31u);  // the count outlives the trimmed lines

  // The push takes the current clock time, 31 s, and trims the history the same way a status
  // publish does.
  tunnel::push_tunnel_history(state_, "kiosk drop");
  std::lock_guard lock(state_.diagnostics_mu);
  ASSERT_EQ(state_.diagnostics.history.size(), 30u);
  EXPECT_EQ(state_.diagnostics.history.back().text, "kiosk drop");
  EXPECT_EQ(state_.diagnostics.history.back().at, clock_.now_system());
  // The kiosk line pushed out attempt 2; attempt 3 was published 28 s ago.
  EXPECT_EQ(state_.diagnostics.history.front().text, "Reconnecting { attempt: 3, message: None }");
  // Attempt 3 was stamped at 3 s and the kiosk line at 31 s, so the two stamps are 28 s apart.
  EXPECT_EQ(state_.diagnostics.history.front().at + std::chrono::seconds{28}, clock_.now_system());
}

// Empty and "unknown" values never overwrite a known NAT type, but a new real value does.
TEST_F(TunnelStateTest, NatTypeIgnoresEmptyAndUnknown) {
  tunnel::record_nat_type(state_, "FullCone");
  tunnel::record_nat_type(state_, "unknown");
  tunnel::record_nat_type(state_, "");
  EXPECT_EQ(tunnel::tunnel_nat_type(state_), "FullCone");
  tunnel::record_nat_type(state_, "Symmetric");
  EXPECT_EQ(tunnel::tunnel_nat_type(state_), "Symmetric");
}

// A core child that counts kills and may refuse them.
struct FakeCore : tunnel::CoreChild {
  // The count is shared so that it stays readable after the state has destroyed the core.
  explicit FakeCore(std::shared_ptr<int> kills, bool fail = false) : kills(std::move(kills)), fail(fail) {}
  // The kill is counted before any failure is reported, so a refused kill still shows up in the
  // count.
  std::expected<void, std::string> kill() override {
    ++*kills;
    if (fail) return std::unexpected("operation not permitted");
    return {};
  }
  std::shared_ptr<int> kills;
  bool fail;
};

TEST_F(TunnelStateTest, StopKillsTheCorePublishesStoppedAndOutdatesTheTask) {
  auto kills = std::make_shared<int>(0);
  const auto task_generation = state_.generation.load();
  // This succeeds only because `task_generation` still equals the state's generation.
  ASSERT_TRUE(tunnel::set_status_if_current(state_, task_generation, S::Connecting{}));
  ASSERT_TRUE(tunnel::adopt_core_child(state_, task_generation, std::make_unique<FakeCore>(kills)));
  state_.game_running = true;

  tunnel::tunnel_stop(state_, "updating");

  EXPECT_EQ(*kills, 1);
  EXPECT_EQ(state_.generation.load(), task_generation + 1);
  EXPECT_EQ(tunnel::tunnel_status_snapshot(state_), TunnelStatus(S::Stopped{"updating"}));
  // The teardown line is only in the history; the page gets two events, Connecting and Stopped.
  EXPECT_EQ(history_texts(), (std::vector<std::string>{"Connecting", "teardown easytier-core game_running=true",
                                                        R"(Stopped { reason: "updating" })"}));
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_.back().payload, R"({"state":"stopped","reason":"updating"})");
  auto tail = core::log_tail_snapshot();
  EXPECT_TRUE(std::any_of(tail.begin(), tail.end(), [](const std::string& line) {
    return line.ends_with(" WARN tearing down easytier-core (game_running=true)");
  }));

  // The superseded task can neither publish nor keep a core it started late.
  EXPECT_FALSE(tunnel::set_status_if_current(state_, task_generation, S::Error{"late"}));
  EXPECT_FALSE(tunnel::stop_with_status_if_current(state_, task_generation, S::Stopped{"idle"}));
  EXPECT_FALSE(tunnel::adopt_core_child(state_, task_generation, std::make_unique<FakeCore>(kills)));
  EXPECT_EQ(*kills, 2);
  EXPECT_EQ(tunnel::tunnel_status_snapshot(state_), TunnelStatus(S::Stopped{"updating"}));
  EXPECT_EQ(events_.size(), 2u);
}

// The Stopped status with "signout" equals the initial status, so nothing is published, yet the
// generation still advances.
TEST_F(TunnelStateTest, StopWithTheReasonAlreadyShownStillOutdatesTheTask) {
  tunnel::tunnel_stop(state_, "signout");
  EXPECT_EQ(state_.generation.load(), 1u);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(history_texts().empty());  // no core: nothing torn down
}

TEST_F(TunnelStateTest, ShutdownKillsTheCoreButLeavesTheStatus) {
  auto kills = std::make_shared<int>(0);
  publish(ready());
  // The core is built with `fail` set, so its kill reports an error that shutdown must log and
  // then carry on past.
  ASSERT_TRUE(tunnel::adopt_core_child(state_, state_.generation.load(), std::make_unique<FakeCore>(kills, true)));
  // Clears the Ready event so that the check below sees only what shutdown emits.
  events_.clear();

  tunnel::tunnel_shutdown(state_);
  EXPECT_EQ(*kills, 1);
  EXPECT_EQ(tunnel::tunnel_status_snapshot(state_), ready());
  EXPECT_TRUE(events_.empty());
  auto tail = core::log_tail_snapshot();
  ASSERT_FALSE(tail.empty());
  EXPECT_TRUE(tail.back().ends_with(" WARN failed to kill easytier-core: operation not permitted")) << tail.back();
  {
    std::lock_guard lock(state_.core_child_mu);
    EXPECT_EQ(state_.core_child, nullptr);  // emptied even though the kill failed
  }

  // Again with nothing running: only the generation moves, nothing is logged.
  const auto log_size = core::log_tail_snapshot().size();
  const auto history_size = history_texts().size();
  tunnel::tunnel_shutdown(state_);
  // Publishing and adopting never moved the generation; each shutdown did, taking it from 0 to 1
  // and then to 2.
  EXPECT_EQ(state_.generation.load(), 2u);
  EXPECT_EQ(core::log_tail_snapshot().size(), log_size);
  EXPECT_EQ(history_texts().size(), history_size);
}

// Adopting under the same generation kills the core already held before storing the new one.
TEST_F(TunnelStateTest, AdoptingReplacesAndKillsTheEarlierCore) {
  auto first = std::make_shared<int>(0), second = std::make_shared<int>(0);
  const auto gen = state_.generation.load();
  ASSERT_TRUE(tunnel::adopt_core_child(state_, gen, std::make_unique<FakeCore>(first)));
  ASSERT_TRUE(tunnel::adopt_core_child(state_, gen, std::make_unique<FakeCore>(second)));
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 0);

  // A task ending with a final status tears its own core down first.
  EXPECT_TRUE(tunnel::stop_with_status_if_current(state_, gen, S::NoDirect{"Symmetric", "no path"}));
  EXPECT_EQ(*second, 1);
  EXPECT_EQ(history_texts().back(), R"(NoDirect { nat_type: "Symmetric", message: "no path" })");
}

TEST_F(TunnelStateTest, IdleExpiry) {
  using namespace std::chrono_literals;
  const auto limit = std::chrono::duration_cast<core::Duration>(30min);
  struct Step {
    const char* name;
    core::Duration advance;
    bool game_running;
    core::Duration limit;
    bool expired;
  };
  // The clock advances add up across steps: the second step reaches 30 min minus 1 ns, and the
  // third reaches exactly 30 min, which counts as expired.
  const Step steps[] = {
      {"fresh record", 0s, false, limit, false},
      {"just short of the limit", 30min - 1ns, false, limit, false},
      {"at the limit", 1ns, false, limit, true},
      {"a zero limit never expires", 0s, false, core::Duration::zero(), false},
      {"a running game holds the tunnel", 0s, true, limit, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock_.advance(s.advance);
    state_.game_running = s.game_running;
    EXPECT_EQ(tunnel::tunnel_idle_expired(state_, s.limit), s.expired);
  }
  state_.game_running = false;
  // Touching resets the activity time to now, so the 30-minute limit starts again.
  tunnel::touch_tunnel_activity(state_);
  EXPECT_FALSE(tunnel::tunnel_idle_expired(state_, limit));
}

}  // namespace
