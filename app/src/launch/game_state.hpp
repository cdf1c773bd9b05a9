// What one play session shares between Play, its watchers and the
// self-update: whether a game is starting or running, its process id, and
// the channel that announces its end.
//
// GameState and InGame are plain atomics defined here alone, so the update
// idle test can read them without linking the launch module.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/watch.hpp"

namespace launch {

// Set while a game is starting or running.
struct GameState {
  std::atomic<bool> busy{false};

  // Play's claim on the flag; only the caller that turned it on may go on.
  bool try_begin() { return !busy.exchange(true); }
  void clear() { busy.store(false); }
  bool is_set() const { return busy.load(); }
};

// The running game's process id; 0 when none.
struct InGame {
  std::atomic<std::uint32_t> pid{0};
};

// A game's end: its exit code, none when it could not be read.
struct GameExited {
  std::optional<std::int32_t> code;
  bool operator==(const GameExited&) const = default;
};

// None while the game runs.
using GameRun = std::optional<GameExited>;

namespace game_exit_detail {
using Channel = core::Watch<GameRun>;
}

struct GameExitWatch;
GameExitWatch make_game_exit_watch();

// The exit watcher's end: sends the exit once. Dropping it (sent or not)
// closes the channel, so receivers learn that nothing more will come.
class GameExitSender {
 public:
  GameExitSender(GameExitSender&&) noexcept = default;
  GameExitSender& operator=(GameExitSender&& other) noexcept;
  GameExitSender(const GameExitSender&) = delete;
  GameExitSender& operator=(const GameExitSender&) = delete;
  ~GameExitSender();

  // Only the first call counts; it also closes the channel.
  void send_exited(std::optional<std::int32_t> code);

 private:
  friend GameExitWatch make_game_exit_watch();
  explicit GameExitSender(std::shared_ptr<game_exit_detail::Channel> channel) : channel_(std::move(channel)) {}
  void close();
  std::shared_ptr<game_exit_detail::Channel> channel_;
};

struct GameExitWait {
  enum class Outcome { Exited, SenderGone, TimedOut, Cancelled };
  Outcome outcome;
  std::optional<std::int32_t> code;  // with Exited
};

// Any number of copies; each sees the latest value, also after the game ended.
class GameExitReceiver {
 public:
  GameRun current() const { return channel_->get(); }
  bool sender_gone() const { return channel_->closed(); }

  // Waits until the game has exited or the sender is gone.
  GameExitWait wait(core::Duration timeout, const core::CancelFlag& cancel = core::CancelFlag{}) const;

 private:
  friend GameExitWatch make_game_exit_watch();
  explicit GameExitReceiver(std::shared_ptr<game_exit_detail::Channel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<game_exit_detail::Channel> channel_;
};

// The channel of one game: made by Play with the value "running"; the
// sender goes to the exit watcher, copies of the receiver to whoever waits.
struct GameExitWatch {
  GameExitSender sender;
  GameExitReceiver receiver;
};

}  // namespace launch
