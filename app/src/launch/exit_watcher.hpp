// Owns a game from its start to its end: waits for Java to exit, gathers what
// the player needs to know (exit code, crash digest, the in-game mod's exit
// reason), puts the launcher back to idle (flags, tray text, window), lets a
// waiting update install, and tells the page with "game-exited".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "launch/game_process.hpp"
#include "launch/game_state.hpp"
#include "launch/session.hpp"

namespace launch {

struct GameExitedPayload {
  std::optional<std::int32_t> code;
  std::string log_tail;
  std::optional<std::string> exit_reason;
};

// {"code", "logTail", "exitReason"}, in that order.
nlohmann::ordered_json game_exited_payload_json(const GameExitedPayload& payload);

// Starts the watcher as a task that nobody waits for.
void start_game_exit_watcher(std::shared_ptr<const PlaySession> session, GameProcess game, GameExitSender sender);

// The watcher on the calling thread; returns once "game-exited" was sent.
void run_game_exit_watcher(const PlaySession& session, GameProcess game, GameExitSender sender);

}  // namespace launch
