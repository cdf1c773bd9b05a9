/*
 * Exercises core::Watch, a value holder whose version counts every set or modify, through blocking
 * waits and change callbacks. Waits run on tasks from core::spawn_task; a short wait_for on the
 * task shows the waiter is still blocked before the change that should release it. wait_changed
 * and wait_for return an optional snapshot of value and version, empty on timeout, cancel or
 * close.
 */
#include "core/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Watch, SetBumpsTheVersionEvenForAnEqualValue) {
  core::Watch<std::string> w("idle");
  EXPECT_EQ(w.get(), "idle");
  // Versions start at 0 and rise by one per set or modify, even when the value stays equal.
  EXPECT_EQ(w.version(), 0u);
  w.set("idle");
  auto s = w.snapshot();
  EXPECT_EQ(s.value, "idle");
  EXPECT_EQ(s.version, 1u);
  w.modify([](std::string& v) { v += "!"; });
  EXPECT_EQ(w.get(), "idle!");
  EXPECT_EQ(w.version(), 2u);
}

TEST(Watch, WaitChangedWakesOnSetFromAnotherThread) {
  core::Watch<int> w(0);
  auto seen = w.version();
  auto waiter = core::spawn_task("waiter", [&] { return w.wait_changed(seen, 30s); });
  // The 30 ms check only shows the waiter is blocked; the 30 s limit keeps a broken wake-up from
  // hanging the run.
  EXPECT_FALSE(waiter.wait_for(30ms));
  w.set(5);
  auto r = waiter.join().value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 5);
  EXPECT_EQ(r->version, seen + 1);
}

TEST(Watch, WaitChangedReturnsAtOnceForAStaleVersion) {
  core::Watch<int> w(0);
  w.set(1);
  w.set(2);
  // An older version returns at once even with a zero timeout, carrying only the newest value and
  // version, 2.
  auto r = w.wait_changed(0, 0ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 2);  // only the latest value is kept
  EXPECT_EQ(r->version, 2u);
}

TEST(Watch, WaitEndsWithoutValueOnTimeOutCancelOrClose) {
  core::Watch<int> w(0);
  EXPECT_FALSE(w.wait_changed(0, 20ms));

  core::CancelFlag cancel;
  // With Duration::max, only the cancel flag can end this wait, and it ends empty.
  auto cancelled = core::spawn_task("c", [&] { return w.wait_changed(0, core::Duration::max(), cancel); });
  EXPECT_FALSE(cancelled.wait_for(30ms));
  cancel.cancel();
  EXPECT_FALSE(cancelled.join().value());

  auto closed = core::spawn_task("x", [&] { return w.wait_changed(0, core::Duration::max()); });
  EXPECT_FALSE(closed.wait_for(30ms));
  w.close();
  EXPECT_FALSE(closed.join().value());
  EXPECT_TRUE(w.closed());
}

TEST(Watch, WaitForPredicate) {
  core::Watch<int> w(1);
  // The predicate is tried on the current value first, so a match returns at once even with a zero
  // timeout.
  EXPECT_EQ(w.wait_for([](int v) { return v == 1; }, 0ms)->value, 1);
  auto waiter = core::spawn_task("p", [&] { return w.wait_for([](int v) { return v >= 3; }, 30s); });
  w.set(2);
  // Value 2 fails the predicate, so the waiter must stay blocked until 3.
  EXPECT_FALSE(waiter.wait_for(30ms));
  w.set(3);
  auto r = waiter.join().value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 3);
}

TEST(Watch, SubscribersSeeEveryChangeInOrderUntilUnsubscribed) {
  core::Watch<int> w(0);
  std::mutex mu;
  std::vector<std::pair<int, std::uint64_t>> seen;
  auto sub = w.subscribe([&](const int& v, std::uint64_t version) {
    std::lock_guard lock(mu);
    seen.emplace_back(v, version);
  });
  std::vector<core::Task<void>> setters;
  for (int t = 0; t < 4; ++t) {
    setters.push_back(core::spawn_task("setter", [&] {
      for (int i = 0; i < 100; ++i) w.modify([](int& v) { ++v; });
    }));
  }
  for (auto& s : setters) s.join();
  sub.unsubscribe();
  w.set(-1);
  std::lock_guard lock(mu);
  // Four setters times 100 increments give 400 callbacks, and the set after unsubscribe adds none.
  // Entry i must hold value and version i + 1, proving in-order delivery.
  ASSERT_EQ(seen.size(), 400u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, static_cast<int>(i + 1));
    EXPECT_EQ(seen[i].second, i + 1);
  }
}

TEST(Watch, CallbackMayReadAndSetTheWatch) {
  core::Watch<int> w(0);
  std::vector<int> seen;
  auto sub = w.subscribe([&](const int& v, std::uint64_t) {
    // The callback can read and set the same watch; the nested set fires its own callback, so seen
    // holds 1, then 2.
    seen.push_back(w.get());
    if (v == 1) w.set(2);  // e.g. a status that settles at once
  });
  w.set(1);
  EXPECT_EQ(w.get(), 2);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

}  // namespace
