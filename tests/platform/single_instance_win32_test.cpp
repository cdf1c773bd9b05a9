#include "platform/windows/single_instance.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using platform::win::claim_single_instance;
using platform::win::hand_over;
using platform::win::InstanceError;

std::string unique_id(const char* name) {
  return std::string("quarvelin-test-") + name + "-" + std::to_string(::GetCurrentProcessId());
}

TEST(SingleInstance, LaterStartsHandTheirArgumentsOver) {
  // A backslash cannot stand in an object name; the id still works.
  for (const std::string& id : {unique_id("plain"), unique_id("back\\slash ü")}) {
    SCOPED_TRACE(id);
    auto first = claim_single_instance(id);
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE(first->guard);

    std::mutex mu;
    std::vector<std::vector<std::string>> got_args;
    std::vector<std::string> got_cwd;
    first->guard->listen([&](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mu);
      got_args.push_back(std::move(args));
      got_cwd.push_back(std::move(cwd));
    });

    // Two later starts, one after the other: the pipe serves both.
    for (const char* cwd : {"C:\\Users\\Zoë", "D:\\games"}) {
      auto later = claim_single_instance(id);
      ASSERT_TRUE(later) << later.error().text;
      EXPECT_FALSE(later->guard);
      auto handed = hand_over(later->running, {"launcher.exe", "--x", "ü \"q\""}, cwd);
      ASSERT_TRUE(handed) << handed.error().text;
    }
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (got_cwd.size() == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(got_cwd, (std::vector<std::string>{"C:\\Users\\Zoë", "D:\\games"}));
    EXPECT_EQ(got_args[0], (std::vector<std::string>{"launcher.exe", "--x", "ü \"q\""}));
  }
}

// The launcher in the tray may only bring its window to the front when the
// start the user just made lets it, and before it reads that start.
TEST(SingleInstance, ALaterStartLetsTheRunningOneTakeTheFront) {
  const std::string id = unique_id("front");
  auto first = claim_single_instance(id);
  ASSERT_TRUE(first) << first.error().text;
  std::atomic<bool> granted_first{false};
  std::atomic<bool> arrived{false};
  std::atomic<unsigned long> granted{0};
  first->guard->listen([&](std::vector<std::string>, std::string) {
    granted_first = granted.load() != 0;
    arrived = true;
  });

  auto later = claim_single_instance(id);
  ASSERT_TRUE(later) << later.error().text;
  auto handed = hand_over(later->running, {"launcher.exe"}, "C:\\", std::chrono::seconds(5),
                          [&](unsigned long pid) { granted = pid; });
  ASSERT_TRUE(handed) << handed.error().text;
  for (int i = 0; i < 200 && !arrived; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(arrived);
  EXPECT_EQ(granted.load(), ::GetCurrentProcessId());  // the guard lives in this process
  EXPECT_TRUE(granted_first);
}

TEST(SingleInstance, ASilentHolderIsAnErrorNotAHang) {
  const std::string id = unique_id("silent");
  auto first = claim_single_instance(id);  // holds the claim, never listens
  ASSERT_TRUE(first) << first.error().text;
  auto later = claim_single_instance(id);
  ASSERT_TRUE(later) << later.error().text;
  const auto start = std::chrono::steady_clock::now();
  auto handed = hand_over(later->running, {}, "C:\\", std::chrono::milliseconds(300));
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().kind, InstanceError::Kind::NoAnswer) << handed.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Once the first instance is gone, the next start is the first again.
TEST(SingleInstance, ClaimIsFreedWithTheGuard) {
  const std::string id = unique_id("freed");
  {
    auto first = claim_single_instance(id);
    ASSERT_TRUE(first && first->guard);
  }
  auto again = claim_single_instance(id);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_TRUE(again->guard);
}

}  // namespace
