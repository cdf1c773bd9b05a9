// The form in which each path of the game's command line reaches Java. On
// Windows Java reads its command line in the ANSI code page, so a path with
// other letters is handed over relative to the game folder (its working
// folder), in its 8.3 short form, or moved (the natives folder) to a folder
// whose path fits; when none works Play stops with a text for the player.
// Paths that fit, and every path on Linux, stay exactly as they are.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/ansi_paths.hpp"
#include "launch/prepared_game.hpp"

namespace launch {

// A path of the prepared game to the text Java gets instead of its own.
using PathTextMap = std::map<std::filesystem::path, std::string>;

struct LaunchPathForms {
  std::string program;  // the Java program as handed to the system
  PathTextMap texts;    // only the paths whose text changes
  // The natives folder Java gets when the version folder's cannot be handed
  // over; Play creates it like the version folder's.
  std::optional<std::filesystem::path> natives_moved_to;
  unsigned relative = 0;
  unsigned short_forms = 0;
};

// The natives folder of the game (`natives_directory`).
inline std::filesystem::path natives_folder(const PreparedGame& game) { return game.version_folder / "natives"; }

// The Java program (the full path the runtime step found) and every
// path the argument list holds: class path entries, libraries, game and
// assets folders, the quick play log, the natives folder. The error is the
// player-facing refusal.
std::expected<LaunchPathForms, std::string> choose_launch_path_forms(const PreparedGame& game,
                                                                     const std::string& java_binary,
                                                                     const core::AnsiPathSystem& system);

}  // namespace launch
