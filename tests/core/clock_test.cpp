/*
 * Checks cancellable sleeping, both the free sleep_for and a clock's own, and a ManualClock whose
 * time moves only when a test calls advance or set_system. sleep_for returns true when it ran its
 * full course and false when a flag cut it short. A sleeper on a ManualClock must first be seen by
 * wait_for_sleepers before time is moved; otherwise the advance could land before the sleep begins
 * and the deadline would be counted from the later time.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/task.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Sleep, RunsItsCourseUnlessCancelled) {
  core::CancelFlag flag;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(core::sleep_for(30ms, flag));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // The lambda holds a copy of flag, yet cancelling the original ends its sleep, so copies share
  // one cancellation state.
  auto sleeper = core::spawn_task("sleeper", [flag] { return core::sleep_for(60s, flag); });
  EXPECT_FALSE(sleeper.wait_for(30ms));
  flag.cancel();
  ASSERT_TRUE(sleeper.wait_for(10s));
  EXPECT_FALSE(sleeper.join().value());

  // Once set, the flag cuts every later sleep short, even a zero one.
  EXPECT_FALSE(core::sleep_for(0ms, flag));
  EXPECT_FALSE(core::real_clock().sleep_for(60s, flag));
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvancedPastTheirDeadline) {
  core::ManualClock clock;
  const auto t0 = clock.now_steady();
  const auto wall0 = clock.now_system();
  auto sleeper = core::spawn_task("sleeper", [&] { return clock.sleep_for(10s, core::CancelFlag{}); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9s);
  EXPECT_FALSE(sleeper.wait_for(30ms));
  clock.advance(1s);
  // Reaching the deadline exactly (9 s plus 1 s equals the 10 s asked) is enough to wake the
  // sleeper.
  ASSERT_TRUE(sleeper.wait_for(10s));
  EXPECT_TRUE(sleeper.join().value());
  EXPECT_EQ(clock.now_steady() - t0, 10s);
  EXPECT_EQ(clock.now_system() - wall0, 10s);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, CancelWakesASleeperWithoutTimePassing) {
  core::ManualClock clock;
  core::CancelFlag flag;
  // Duration::max() must not overflow into a deadline in the past; even 1000 hours later the
  // sleeper still sleeps.
  auto sleeper = core::spawn_task("sleeper", [&] { return clock.sleep_for(core::Duration::max(), flag); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1000h);
  EXPECT_FALSE(sleeper.wait_for(30ms));
  flag.cancel();
  EXPECT_FALSE(sleeper.join().value());
}

TEST(ManualClock, WallClockCanJumpOnItsOwn) {
  core::ManualClock clock;
  const auto steady = clock.now_steady();
  clock.set_system(core::SystemTime{} + 5s);
  EXPECT_EQ(clock.now_system(), core::SystemTime{} + 5s);
  EXPECT_EQ(clock.now_steady(), steady);
  // A negative advance leaves steady time where it was, so it never runs backwards.
  clock.advance(-5s);
  EXPECT_EQ(clock.now_steady(), steady);
}

}  // namespace
