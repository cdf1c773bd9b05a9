/*
 * Tests for spawn_task and its Task handle. join returns a result holding either the work's value
 * or a "task 'name' panicked: ..." text, while done and wait_for report whether the work has
 * finished. Dropping or detaching a handle leaves the work running. The fixture installs a panic
 * handler that records texts under a mutex, because tasks call it from their own threads, and
 * restores the previous handler afterwards. Latches hold the work so each state can be checked
 * before and after release.
 */
#include "core/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_latch.hpp"

namespace {

using namespace std::chrono_literals;

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = core::set_panic_handler([this](std::string text, std::source_location) {
      std::lock_guard lock(mu_);
      panics_.push_back(std::move(text));
    });
  }
  // Restoring the saved handler lets later tests, including the death test, see the default
  // behaviour.
  void TearDown() override { core::set_panic_handler(std::move(previous_)); }

  std::vector<std::string> panics() {
    std::lock_guard lock(mu_);
    return panics_;
  }

 private:
  core::PanicHandler previous_;
  std::mutex mu_;
  std::vector<std::string> panics_;
};

TEST_F(TaskTest, JoinGivesTheValue) {
  auto t = core::spawn_task("answer", [] { return std::string("forty-two"); });
  EXPECT_EQ(t.name(), "answer");
  auto r = t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "forty-two");
  EXPECT_TRUE(t.done());

  std::atomic<bool> ran{false};
  auto v = core::spawn_task("void", [&] { ran = true; });
  EXPECT_TRUE(v.join());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(panics().empty());
}

TEST_F(TaskTest, DoneAndWaitForFollowTheWork) {
  test_sync::Latch release(1);
  auto t = core::spawn_task("gate", [&] {
    release.wait();
    return 7;
  });
  EXPECT_FALSE(t.done());
  EXPECT_FALSE(t.wait_for(20ms));
  release.count_down();
  EXPECT_TRUE(t.wait_for(10s));
  EXPECT_TRUE(t.done());
  EXPECT_EQ(t.join().value(), 7);
}

TEST_F(TaskTest, EscapingExceptionGoesToThePanicHook) {
  auto t = core::spawn_task("exploder", []() -> int { throw std::runtime_error("boom"); });
  auto r = t.join();
  ASSERT_FALSE(r);
  // The text carries the exception's what(); a thrown value that is not a std::exception gives
  // "unknown exception".
  EXPECT_EQ(r.error(), "task 'exploder' panicked: boom");
  EXPECT_EQ(panics(), std::vector<std::string>{"task 'exploder' panicked: boom"});

  auto u = core::spawn_task("odd", [] { throw 5; });
  EXPECT_EQ(u.join().error(), "task 'odd' panicked: unknown exception");
}

TEST_F(TaskTest, DetachedTaskStillRunsAndCanBeJoined) {
  test_sync::Latch release(1);
  std::atomic<bool> finished{false};
  {
    auto t = core::spawn_task("dropped", [&] {
      release.wait();
      finished = true;
    });
  }  // dropping the handle neither blocks nor stops the work
  release.count_down();
  // Polls for up to about five seconds, since the dropped handle gives no way to wait.
  for (int i = 0; i < 1000 && !finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished);

  test_sync::Latch go(1);
  auto t = core::spawn_task("detached", [&] {
    go.wait();
    return 1;
  });
  t.detach();
  go.count_down();
  // join still works after detach and yields the value.
  EXPECT_EQ(t.join().value(), 1);
}

TEST_F(TaskTest, ManyBlockedTasksDoNotStarveEachOther) {
  // Every task waits until all have started: a small fixed pool would hang.
  constexpr int kTasks = 64;
  test_sync::Latch all_started(kTasks);
  std::vector<core::Task<int>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // i is captured by value, so each task returns its own index.
    tasks.push_back(core::spawn_task("waiter", [&all_started, i] {
      all_started.arrive_and_wait();
      return i;
    }));
  }
  for (int i = 0; i < kTasks; ++i) {
    // A bounded wait turns a starved, hung pool into a failure instead of an endless test.
    ASSERT_TRUE(tasks[i].wait_for(30s)) << i;
    EXPECT_EQ(tasks[i].join().value(), i);
  }
}

// The default handler prints "panic: file:line:column", then the text, then aborts. For a task's
// escaped exception, the location reported lies in task.hpp.
TEST(PanicHook, DefaultHandlerPrintsAndAborts) {
  // Patterns in the subset both GoogleTest regex engines read (Windows has no brackets).
  EXPECT_DEATH(core::panic("state broken"), "panic: .*task_test\\.cpp:.+:.+\nstate broken");
  EXPECT_DEATH(core::spawn_task("t", [] { throw std::logic_error("bad"); }).join(),
               "panic: .*task\\.hpp:.+:.+\ntask 't' panicked: bad");
}

}  // namespace
