/*
 * Tests the update module's shared state and helpers: the pending-update slot and the file its
 * package owns, the one-apply-at-a-time guard, the idle check over game, sign-in and setup locks,
 * the channel status, the event names and payloads, the background check period and the post-game
 * install task. Each test makes its own UpdateState, fixture or clock, except for the channel
 * status, which is one process-wide slot that its test resets first. Files come from
 * updtest::Scratch, and logged lines are read back through core::log_tail_snapshot.
 */
#include "update/update_state.hpp"
#include "update/background.hpp"
#include "update/install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "platform/events.hpp"
#include "update_test_support.hpp"

namespace {

using namespace std::chrono_literals;

// Builds a pending update for `version`. By default the package path names no real file. The 5
// passed with the file is what package->size() reports in the slot test.
update::PendingUpdate package(std::string version, std::filesystem::path file = "no-such-package.tar.gz") {
  return {update::UpdateRecord{std::move(version), "notes", "https://feed/pkg", "sig", std::nullopt},
          std::make_shared<const platform::PackageFile>(std::move(file), 5)};
}

// take_pending hands the stored update out and empties the slot, so a second take yields nothing.
TEST(UpdateState, PendingSlotHoldsAtMostOneUpdate) {
  update::UpdateState state;
  EXPECT_EQ(update::pending_update_version(state), std::nullopt);
  state.store_pending(package("1.2.0"));
  EXPECT_EQ(update::pending_update_version(state), "1.2.0");
  state.store_pending(package("1.3.0"));  // a newer download replaces the waiting one
  EXPECT_EQ(update::pending_update_version(state), "1.3.0");

  auto taken = state.take_pending();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->update.version, "1.3.0");
  EXPECT_EQ(taken->package->size(), 5u);
  EXPECT_EQ(update::pending_update_version(state), std::nullopt);
  EXPECT_FALSE(state.take_pending());
}

// A waiting package is a file beside the program: the one a newer download
// replaces, and the one let go after an install, leave no file behind.
TEST(UpdateState, APackageLetGoLeavesNoFile) {
  // Scratch writes real files, so the test can see whether they still exist.
  updtest::Scratch s;
  const auto first = s.write("first.tar.gz", "first");
  const auto second = s.write("second.tar.gz", "second");
  update::UpdateState state;
  state.store_pending(package("1.2.0", first));
  state.store_pending(package("1.3.0", second));
  // Storing 1.3.0 dropped the 1.2.0 package, and its file went with it.
  EXPECT_FALSE(std::filesystem::exists(first));
  auto taken = state.take_pending();
  EXPECT_TRUE(std::filesystem::exists(second));
  // The file lasts as long as the taken package is held, not as long as it stays in the slot.
  taken.reset();
  EXPECT_FALSE(std::filesystem::exists(second));
}

// begin_applying refuses while an apply is under way; only end_applying makes it succeed again.
TEST(UpdateState, OnlyOneApplyAtATime) {
  update::UpdateState state;
  EXPECT_TRUE(state.begin_applying());
  EXPECT_FALSE(state.begin_applying());
  state.end_applying();
  EXPECT_TRUE(state.begin_applying());
}

// idle() asks is_idle_for_update about this fixture's own game, sign-in and lock state, so each
// test starts with everything idle.
class IdleTest : public ::testing::Test {
 protected:
  bool idle() { return update::is_idle_for_update(game_, sign_in_, locks_); }
  launch::GameState game_;
  account::SignInState sign_in_;
  provision::SetupLocks locks_;
};

// Each activity lives in its own block, so leaving the block ends it before the next check;
// game_.clear() undoes busy.
TEST_F(IdleTest, EachActivityMakesTheMomentUnsafe) {
  EXPECT_TRUE(idle());
  {
    game_.busy = true;
    EXPECT_FALSE(idle());
    game_.clear();
  }
  {
    account::SignInWaiting browser(sign_in_);
    EXPECT_FALSE(idle());
  }
  {
    auto runtime_step = locks_.runtime_lock.lock();
    EXPECT_FALSE(idle());
  }
  {
    auto mod_sync = locks_.mods_lock.lock();
    EXPECT_FALSE(idle());
    // The test must not keep the runtime lock it took before finding mods busy.
    EXPECT_TRUE(locks_.runtime_lock.try_lock());
  }
  EXPECT_TRUE(idle());
}

// The check may take the locks to test them, but it must free both before it returns.
TEST_F(IdleTest, TheTestNeverKeepsTheLocks) {
  ASSERT_TRUE(idle());
  EXPECT_FALSE(locks_.runtime_lock.held());
  EXPECT_FALSE(locks_.mods_lock.held());
  // A sync that starts right after still gets its lock at once.
  EXPECT_TRUE(locks_.mods_lock.try_lock());
}

// The main thread holds the runtime lock, and the Play thread queues behind it; the loop below
// waits until runtime_lock.waiting() reports that queued waiter.
TEST_F(IdleTest, AQueuedSetupStepCountsAsBusy) {
  auto ensure_runtime = locks_.runtime_lock.lock();
  core::CancelFlag play_done;
  std::thread play([&] {
    auto runtime_step = locks_.runtime_lock.lock();
    // Play holds the lock for up to 10s; cancelling play_done ends the sleep early.
    core::sleep_for(10s, play_done);
  });
  while (locks_.runtime_lock.waiting() == 0) std::this_thread::sleep_for(1ms);

  // The permit goes from ensure_runtime straight to the queued Play, even
  // before Play's thread wakes: the idle test cannot slip in between.
  ensure_runtime.unlock();
  // Play now owns the lock, so the moment still counts as busy.
  EXPECT_FALSE(idle());
  play_done.cancel();
  play.join();
  // After join, Play has released the lock, and nothing is busy again.
  EXPECT_TRUE(idle());
}

// Keys come out in the order channel, feedUrl, lastCheckAt. An empty feed URL stays "", and a
// missing check time becomes null.
TEST(ChannelStatus, SerialisedInOrderWithNullBeforeTheFirstCheck) {
  EXPECT_EQ(update::serialize_channel_status({"stable", "", std::nullopt}).dump(),
            R"({"channel":"stable","feedUrl":"","lastCheckAt":null})");
  EXPECT_EQ(update::serialize_channel_status({"beta", "https://beta/feed", 1700000000}).dump(),
            R"({"channel":"beta","feedUrl":"https://beta/feed","lastCheckAt":1700000000})");
}

TEST(ChannelStatus, ProcessWideSlot) {
  {
    auto locked = update::lock_channel_status();
    // Clears the slot so that values left by an earlier test in the process cannot leak in.
    locked.value.reset();
  }
  // With the slot empty, the default is the stable channel with no feed and no check time.
  EXPECT_EQ(update::channel_status_or_default(), (update::ChannelStatus{"stable", "", std::nullopt}));

  // A channel change before any resolution has no check time to keep.
  EXPECT_EQ(update::record_channel_choice("beta", ""), (update::ChannelStatus{"beta", "", std::nullopt}));

  update::record_channel_resolution({"stable", "https://stable/feed", 1700000000});
  // A choice replaces channel and feed but keeps the lastCheckAt recorded by the resolution on
  // 140.
  EXPECT_EQ(update::record_channel_choice("beta", "https://beta/feed"),
            (update::ChannelStatus{"beta", "https://beta/feed", 1700000000}));
  EXPECT_EQ(update::channel_status_or_default(), (update::ChannelStatus{"beta", "https://beta/feed", 1700000000}));
}

// The scoped sink captures every emitted event as "name payload" for the length of the test.
TEST(UpdateEvents, NamesAndPayloads) {
  std::vector<std::string> sent;
  platform::ScopedEventSink sink(
      [&](std::string name, nlohmann::ordered_json payload) { sent.push_back(name + " " + payload.dump()); });
  update::emit_update_status("checking");
  update::emit_update_status(update::update_status_downloading("1.3.0"));
  update::emit_update_status(update::update_status_error("update download failed: 404"));
  // An unknown total is sent as null.
  update::emit_update_progress(512, std::nullopt);
  update::emit_update_progress(1024, 2048);
  update::emit_update_ready("1.3.0");
  update::emit_reinstall_stable("1.2.9");
  update::emit_update_channel({"stable", "https://stable/feed", 1700000000});
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(update-status "checking")",
                      R"(update-status "downloading:1.3.0")",
                      R"(update-status "error: update download failed: 404")",
                      R"(update-progress {"downloaded":512,"total":null})",
                      R"(update-progress {"downloaded":1024,"total":2048})",
                      R"(update-ready "1.3.0")",
                      R"(reinstall-stable "1.2.9")",
                      R"(update-channel {"channel":"stable","feedUrl":"https://stable/feed","lastCheckAt":1700000000})",
                  }));
}

// The period is nullopt when updates are off. Otherwise it is the interval in minutes, with 0
// raised to 1, and saturates to Duration::max() when the minutes do not fit.
TEST(BackgroundCheck, PeriodFromTheConfiguration) {
  struct Case {
    bool enabled;
    std::uint64_t minutes;
    std::optional<core::Duration> period;
  };
  const Case cases[] = {
      {false, 60, std::nullopt},
      {true, 60, std::chrono::duration_cast<core::Duration>(60min)},
      {true, 0, std::chrono::duration_cast<core::Duration>(1min)},  // 0 counts as 1
      {true, 18446744073709551615u, core::Duration::max()},          // beyond the clock: never
      {true, 153722867, std::chrono::duration_cast<core::Duration>(std::chrono::minutes{153722867})},
      {true, 153722868, core::Duration::max()},
  };
  for (const auto& c : cases) {
    // Failures name the minute count of the failing case.
    SCOPED_TRACE(c.minutes);
    shell::UpdateConfig config;
    config.enabled = c.enabled;
    config.check_interval_minutes = c.minutes;
    EXPECT_EQ(update::background_check_period(config), c.period);
  }
}

TEST(BackgroundCheck, DisabledUpdatesAreLogged) {
  shell::AppConfig config;
  // A default AppConfig leaves updates disabled, so the call only logs that no check was started.
  update::start_background_update_check([] { return update::UpdateContext{}; }, config);
  auto tail = core::log_tail_snapshot();
  ASSERT_FALSE(tail.empty());
  EXPECT_TRUE(tail.back().ends_with(" INFO auto-update disabled via config; background check not started"))
      << tail.back();
}

// The install the command surface hands in waits the post-game pause first,
// so a player who clicks Play again at once is not met by a relaunch; a
// refusal is only logged.
TEST(PostGameInstall, WaitsThePauseThenLogsARefusal) {
  // Real time for now, but each sleep is only recorded and returns at once, so the 5s pause costs
  // nothing.
  class Recording final : public core::Clock {
   public:
    core::SystemTime now_system() const override { return std::chrono::system_clock::now(); }
    core::SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }
    std::vector<core::Duration> sleeps;
    // Install count at the first sleep; it stays -1 if nothing sleeps.
    int installs_before_sleep = -1;
    int installs = 0;

   protected:
    bool do_sleep(core::Duration d, const core::CancelFlag&) override {
      if (installs_before_sleep < 0) installs_before_sleep = installs;
      sleeps.push_back(d);
      return true;
    }
  } clock;
  // The task runs on a thread that join() waits out; the install reports "busy".
  update::post_game_update_task(
      [&]() -> std::expected<void, std::string> {
        ++clock.installs;
        return std::unexpected(std::string("busy"));
      },
      clock)
      .join();
  EXPECT_EQ(clock.sleeps, (std::vector<core::Duration>{5s}));
  // 0 proves that the pause came before the install.
  EXPECT_EQ(clock.installs_before_sleep, 0);
  EXPECT_EQ(clock.installs, 1);
  bool logged = false;
  // Searches the whole tail, because other lines may follow the refusal.
  for (const auto& line : core::log_tail_snapshot())
    logged = logged || line.find("INFO post-game update install skipped: busy") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
