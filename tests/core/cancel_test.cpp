#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/clock.hpp"
#include "test_latch.hpp"

namespace {

using namespace std::chrono_literals;

TEST(CancelFlag, CallbacksRunOnceWhenSetAndNeverOnceRemoved) {
  core::CancelFlag flag;
  const core::CancelFlag copy = flag;  // copies share the flag
  int kept = 0, removed = 0;
  core::CancelFlag::Callback keep(copy, [&] { ++kept; });
  { core::CancelFlag::Callback gone(flag, [&] { ++removed; }); }
  flag.cancel();
  flag.cancel();
  EXPECT_TRUE(copy.cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);

  // Registered after the cancel: runs at once, here.
  int late = 0;
  core::CancelFlag::Callback after(flag, [&] { ++late; });
  EXPECT_EQ(late, 1);
}

// The owner of a callback that runs on the cancelling thread must not go on
// (and free what the callback uses) before that run has ended.
TEST(CancelFlag, RemovingACallbackWaitsForItsRunOnAnotherThread) {
  core::CancelFlag flag;
  test_sync::Latch running(1), release(1);
  std::atomic<bool> finished{false};
  auto cb = std::make_unique<core::CancelFlag::Callback>(flag, [&] {
    running.count_down();
    release.wait();
    finished = true;
  });
  std::thread canceller([&] { flag.cancel(); });
  running.wait();
  std::thread remover([&] {
    cb.reset();
    EXPECT_TRUE(finished.load());
  });
  std::this_thread::sleep_for(50ms);
  release.count_down();
  remover.join();
  canceller.join();
}

// A sleeper cut short over and over: each wake-up races the cancel's
// callback. (The Windows build's std::stop_callback could stall here for a
// minute.)
TEST(CancelFlag, ManySleepsCutShortEndPromptly) {
  for (int i = 0; i < 400; ++i) {
    core::CancelFlag flag;
    std::thread sleeper([&] {
      while (core::sleep_for(i % 2 ? 1ms : 0ms, flag)) {
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 100));
    const auto start = std::chrono::steady_clock::now();
    flag.cancel();
    sleeper.join();
    ASSERT_LT(std::chrono::steady_clock::now() - start, 10s) << "iteration " << i;
  }
}

}  // namespace
