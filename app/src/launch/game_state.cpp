/*
 * Carries one game's exit from a single sender to any number of receivers over a shared watch
 * created with the value "running". The sender stores the exit code and then closes the channel. A
 * receiver's wait reports the outcome in a fixed order: exited, sender gone, cancelled, timed out.
 */
#include "launch/game_state.hpp"

namespace launch {

// The channel held before a move is closed first, so its receivers learn that no exit will come on
// it.
GameExitSender& GameExitSender::operator=(GameExitSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

GameExitSender::~GameExitSender() { close(); }

void GameExitSender::close() {
  if (channel_) channel_->close();
  channel_.reset();
}

// After the first call the channel pointer is reset, so any later call returns at once.
void GameExitSender::send_exited(std::optional<std::int32_t> code) {
  if (!channel_) return;
  channel_->set(GameExited{code});
  close();
}

GameExitWait GameExitReceiver::wait(core::Duration timeout, const core::CancelFlag& cancel) const {
  auto seen = channel_->wait_for([](const GameRun& run) { return run.has_value(); }, timeout, cancel);
  if (seen) return {GameExitWait::Outcome::Exited, seen->value->code};
  // The exit is set before the channel closes, so a closed channel without
  // a value means the sender went away without one.
  if (GameRun run = channel_->get()) return {GameExitWait::Outcome::Exited, run->code};
  if (channel_->closed()) return {GameExitWait::Outcome::SenderGone, std::nullopt};
  if (cancel.cancelled()) return {GameExitWait::Outcome::Cancelled, std::nullopt};
  return {GameExitWait::Outcome::TimedOut, std::nullopt};
}

GameExitWatch make_game_exit_watch() {
  // The one channel is shared by both ends; a receiver copied from it sees the same value.
  auto channel = std::make_shared<game_exit_detail::Channel>(GameRun{});
  return GameExitWatch{GameExitSender(channel), GameExitReceiver(channel)};
}

}  // namespace launch
