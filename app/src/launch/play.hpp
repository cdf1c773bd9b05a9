// The Play button: from a click to a running game that joins the server
// through the tunnel. Refuses a second Play while one is starting or
// running, reads the player's in-game name, makes Java, the client and the
// game files present, waits for the tunnel, applies the graphics preset,
// starts the game with its watchers, and answers once the game has survived
// its start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ansi_paths.hpp"
#include "launch/prepared_game.hpp"
#include "launch/session.hpp"
#include "provision/runtime_installer.hpp"
#include "provision/setup_locks.hpp"
#include "tunnel/play_wait.hpp"

namespace launch {

// The steps Play hands to other modules; the command wires the real ones,
// tests put stand-ins in their place.
struct PlaySteps {
  // The account profile's in-game name (none when not chosen yet); the
  // error is the account service's message.
  std::function<std::expected<std::optional<std::string>, std::string>(const std::string& token)> fetch_username;
  // Java and the pinned client; called with the runtime lock held.
  std::function<std::expected<provision::RuntimeStatus, std::string>(const std::string& token)> prepare_runtime;
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // The game files, the loader, libraries and assets for the runtime's version.
  std::function<std::expected<PreparedGame, std::string>(const std::filesystem::path& app_data_dir,
                                                         const provision::RuntimeStatus& status)>
      prepare_game;
  std::function<std::expected<tunnel::PlayTunnelOutcome, std::string>(const std::string& token)>
      wait_for_play_tunnel;
  // Never fails Play.
  std::function<void()> apply_graphics;
  // "-Xms…M", "-Xmx…M".
  std::function<std::vector<std::string>()> jvm_memory_args;
  // What the system says about paths handed to Java (code page, short
  // names); the running system's when null.
  const core::AnsiPathSystem* ansi_paths = nullptr;
};

// The answer: launched, message, natType, timeToP2pMs, pid.
struct PlayGameResult {
  bool launched = false;
  std::string message;
  std::string nat_type;
  std::optional<std::uint64_t> time_to_p2p_ms;
  std::optional<std::uint32_t> pid;
};

nlohmann::ordered_json play_game_result_json(const PlayGameResult& result);

// `session` carries the shared state and hooks; Play fills in the game
// folder. Errors are the player-facing texts.
std::expected<PlayGameResult, std::string> play_game(const PlaySteps& steps, PlaySession session,
                                                     provision::SetupLocks& locks, const std::string& token);

}  // namespace launch
