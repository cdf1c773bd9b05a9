// What the game file step hands to the launch: the version's metadata, the
// folders, the exact classpath and the mod loader.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launch/records_args.hpp"
#include "launch/records_version.hpp"

namespace launch {

struct PreparedLoader {
  std::string main_class;  // started instead of the version's
  std::string version;     // the pinned loader version
  std::optional<Arguments> arguments;
  std::optional<std::string> profile_id;  // NeoForge's profile id; none for Fabric
  std::string name;                       // "NeoForge" or "Fabric Loader", for log lines
};

struct PreparedGame {
  VersionJson version;
  std::filesystem::path game_folder;  // also the game's working folder
  std::filesystem::path libraries_folder;
  std::filesystem::path assets_folder;
  std::filesystem::path version_folder;
  std::vector<std::filesystem::path> classpath;  // in launch order
  std::optional<PreparedLoader> loader;
};

// The class the game is started with: the loader's, else the version's.
inline const std::string& launch_main_class(const PreparedGame& game) {
  return game.loader ? game.loader->main_class : game.version.main_class;
}

}  // namespace launch
