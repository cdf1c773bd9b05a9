/*
 * Checks the two pieces of shared sign-in state. Renewing the cancel flag cancels the previous
 * sign-in's flag and stores a fresh live one, including when many threads renew at once.
 * SignInWaiting counts sign-ins in progress for exactly its own lifetime.
 */
#include "account/sign_in_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/clock.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SignInState, RenewingCancelsOnlyTheEarlierSignIn) {
  account::SignInState state;
  core::CancelFlag first = account::renew_cancel_flag(state);
  EXPECT_FALSE(first.cancelled());

  // The first sign-in waits for its browser until the second one starts.
  std::thread waiting([&] { EXPECT_FALSE(core::sleep_for(10s, first)); });
  core::CancelFlag second = account::renew_cancel_flag(state);
  waiting.join();

  EXPECT_TRUE(first.cancelled());
  EXPECT_FALSE(second.cancelled());
  std::lock_guard lock(state.cancel_mu);
  ASSERT_TRUE(state.cancel);
  EXPECT_FALSE(state.cancel->cancelled());
}

// Of 16 flags renewed concurrently, exactly one stays uncancelled, and the flag held in the state
// is live.
TEST(SignInState, ConcurrentRenewalsLeaveExactlyTheStoredFlagLive) {
  account::SignInState state;
  std::vector<core::CancelFlag> flags(16);
  std::vector<std::thread> threads;
  for (auto& flag : flags) threads.emplace_back([&] { flag = account::renew_cancel_flag(state); });
  for (auto& t : threads) t.join();

  int live = 0;
  for (const auto& flag : flags) live += flag.cancelled() ? 0 : 1;
  EXPECT_EQ(live, 1);
  std::lock_guard lock(state.cancel_mu);
  EXPECT_FALSE(state.cancel->cancelled());
}

// The count goes up on construction and back down when the scope ends, even when an exception
// leaves it.
TEST(SignInState, WaitingCountFollowsEverySignInToItsEnd) {
  account::SignInState state;
  {
    account::SignInWaiting one(state);
    EXPECT_EQ(state.waiting.load(), 1u);
    try {
      account::SignInWaiting two(state);
      EXPECT_EQ(state.waiting.load(), 2u);
      throw std::runtime_error("token exchange failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(state.waiting.load(), 1u);
  }
  EXPECT_EQ(state.waiting.load(), 0u);
}

}  // namespace
