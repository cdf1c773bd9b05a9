/*
 * Checks FairLock, a lock that queues its waiters and grants the lock in arrival order. lock,
 * lock_for and try_lock hand out guards that release on unlock or on destruction. held and waiting
 * report the state, so tests can wait until a thread has really queued. A release passes the lock
 * straight to the first waiter, a waiter that times out or is cancelled leaves the queue, and a
 * guard can be moved to another thread and released there.
 */
#include "core/fair_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/task.hpp"

namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(FairLock, TryLockTakesOnlyAFreePermit) {
  core::FairLock lock;
  auto g = lock.try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(lock.try_lock());
  g->unlock();
  EXPECT_FALSE(lock.held());
  // Probing and releasing at once leaves the lock free for real work.
  { EXPECT_TRUE(lock.try_lock()); }
  EXPECT_TRUE(lock.try_lock());
}

TEST(FairLock, WaitersAreServedInArrivalOrder) {
  core::FairLock lock;
  auto holder = lock.lock();
  std::mutex mu;
  std::vector<int> order;
  std::vector<core::Task<void>> waiters;
  constexpr int kWaiters = 8;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(core::spawn_task("waiter", [&, i] {
      auto g = lock.lock();
      std::lock_guard l(mu);
      order.push_back(i);
    }));
    // Let each one queue before the next arrives, so the order is known.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(lock.try_lock());
  holder.unlock();
  // Joining all eight waiters waits until each one has taken and released the lock in turn.
  for (auto& w : waiters) w.join();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(lock.held());
}

TEST(FairLock, ReleaseHandsOverWithoutLettingTryLockBarge) {
  core::FairLock lock;
  auto holder = lock.lock();
  std::atomic<bool> got{false};
  std::atomic<bool> let_go{false};
  auto waiter = core::spawn_task("waiter", [&] {
    auto g = lock.lock();
    got = true;
    while (!let_go) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  holder.unlock();
  // The permit now belongs to the waiter, even before its thread wakes.
  EXPECT_FALSE(lock.try_lock());
  ASSERT_TRUE(eventually([&] { return got.load(); }));
  EXPECT_FALSE(lock.try_lock());
  let_go = true;
  waiter.join();
  EXPECT_TRUE(lock.try_lock());
}

TEST(FairLock, TimedOutOrCancelledWaiterLeavesTheQueue) {
  core::FairLock lock;
  auto holder = lock.lock();
  // The test thread itself gives up after 30 ms while holder keeps the lock, and its queue entry
  // is removed.
  EXPECT_FALSE(lock.lock_for(30ms));
  EXPECT_EQ(lock.waiting(), 0u);

  core::CancelFlag cancel;
  auto waiter = core::spawn_task("cancelled", [&] { return lock.lock_for(core::Duration::max(), cancel).has_value(); });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  EXPECT_FALSE(waiter.wait_for(50ms));  // an endless time-out must not end early
  cancel.cancel();
  EXPECT_FALSE(waiter.join().value());
  EXPECT_EQ(lock.waiting(), 0u);

  // An already set flag does not even queue.
  EXPECT_FALSE(lock.lock(cancel));
  holder.unlock();
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.lock_for(1s));
}

TEST(FairLock, GuardMovesAndMayBeReleasedOnAnotherThread) {
  core::FairLock lock;
  core::FairLockGuard outer;
  EXPECT_FALSE(outer.owns());
  {
    auto g = lock.lock();
    outer = std::move(g);
    // A moved-from guard no longer owns the lock, so its destruction at the closing brace releases
    // nothing.
    EXPECT_FALSE(g.owns());
  }
  EXPECT_TRUE(lock.held());
  // The lambda owns the moved guard, and unlocking it on the new thread frees the lock for this
  // one.
  core::spawn_task("releaser", [g = std::move(outer)]() mutable { g.unlock(); }).join();
  EXPECT_FALSE(lock.held());
}

}  // namespace
