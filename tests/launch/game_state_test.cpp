/*
 * Tests the single-claim game flag and the exit watch. GameState lets one try_begin succeed until
 * clear releases it. make_game_exit_watch returns a sender and a copyable receiver. The sender
 * reports one exit code, or none when the code can't be read. Each receiver's wait ends as Exited,
 * TimedOut, SenderGone or Cancelled.
 */
#include "launch/game_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using launch::GameExitWait;
using Outcome = GameExitWait::Outcome;

TEST(GameState, OnlyOneOfConcurrentPlaysClaimsTheFlag) {
  launch::GameState game;
  std::atomic<int> winners{0};
  std::vector<std::thread> plays;
  // Eight threads race on try_begin, and the atomic counter adds one per success, so exactly one
  // success means the claim is exclusive.
  for (int i = 0; i < 8; ++i) plays.emplace_back([&] { winners += game.try_begin() ? 1 : 0; });
  for (auto& t : plays) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(game.is_set());
  // After clear the flag can be claimed again, so clear is what ends one play before the next.
  game.clear();
  EXPECT_TRUE(game.try_begin());
}

TEST(GameExitWatch, ReceiversSeeTheExitOnceItIsSent) {
  auto watch = launch::make_game_exit_watch();
  // The copy is taken while the sender still lives and is checked only after the sender is
  // destroyed, to show the sent exit outlives it.
  auto late_receiver = watch.receiver;
  EXPECT_EQ(watch.receiver.current(), std::nullopt);
  EXPECT_EQ(watch.receiver.wait(10ms).outcome, Outcome::TimedOut);

  // The sender is moved into the thread's callable, so it is destroyed once that thread finishes;
  // sender_gone relies on this.
  std::thread exit_watcher([sender = std::move(watch.sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    sender.send_exited(3);
    sender.send_exited(9);  // only the first exit counts
  });
  // The 10s is only a ceiling: the send after 20ms ends the wait.
  GameExitWait seen = watch.receiver.wait(10s);
  exit_watcher.join();
  EXPECT_EQ(seen.outcome, Outcome::Exited);
  EXPECT_EQ(seen.code, 3);

  // Asked after the end, a receiver still finds the exit rather than a closed channel.
  EXPECT_EQ(late_receiver.current(), launch::GameExited{3});
  EXPECT_TRUE(late_receiver.sender_gone());
  GameExitWait again = late_receiver.wait(0ms);
  EXPECT_EQ(again.outcome, Outcome::Exited);
  EXPECT_EQ(again.code, 3);
}

TEST(GameExitWatch, EndsOfAWaitWithoutAnExit) {
  {
    auto watch = launch::make_game_exit_watch();
    auto receiver = watch.receiver;
    std::thread dropper([sender = std::move(watch.sender)]() mutable {
      std::this_thread::sleep_for(20ms);
      // Moving the sender into a local destroys it at the end of the lambda, while the receiver is
      // still waiting, so the wait ends as SenderGone rather than timing out.
      auto gone = std::move(sender);
    });
    EXPECT_EQ(receiver.wait(10s).outcome, Outcome::SenderGone);
    dropper.join();
  }
  {
    auto watch = launch::make_game_exit_watch();
    core::CancelFlag cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);
      cancel.cancel();
    });
    // The cancel comes after 20ms, long before the 10s limit, so Cancelled proves the flag cuts
    // the wait short.
    EXPECT_EQ(watch.receiver.wait(10s, cancel).outcome, Outcome::Cancelled);
    canceller.join();
  }
  {
    auto watch = launch::make_game_exit_watch();
    watch.sender.send_exited(std::nullopt);  // the code could not be read
    // A zero wait still returns Exited because the exit was sent before the wait began.
    GameExitWait seen = watch.receiver.wait(0ms);
    EXPECT_EQ(seen.outcome, Outcome::Exited);
    EXPECT_EQ(seen.code, std::nullopt);
  }
}

}  // namespace
