// The game file step of Play: after the runtime step made Java and the
// pinned client jar present, makes sure everything the game needs to start
// with the server's mod loader is on disk and verified, and gives the
// prepared game (version metadata, loader profile, exact classpath).
//
// In order: the version JSON (from Mojang's manifest, or the stored copy
// when the manifest cannot be used), the refusal of versions this launcher
// cannot start, the NeoForge installer when NeoForge is pinned, the base
// libraries, the asset index and objects, then the loader's libraries.
// Every file is reused when it still matches, so a second run of the same
// version downloads nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "launch/game_download.hpp"
#include "launch/host_platform.hpp"
#include "launch/neoforge.hpp"
#include "launch/prepared_game.hpp"
#include "provision/runtime_installer.hpp"

namespace launch {

// The folders Play hands over; they come back unchanged in the result.
struct PrepareContext {
  std::filesystem::path game_folder;       // the application data folder
  std::filesystem::path libraries_folder;  // minecraft/libraries
  std::filesystem::path assets_folder;     // minecraft/assets
  std::filesystem::path version_folder;    // minecraft/versions/<version>
};

// The folders for one game version under the application data folder.
PrepareContext prepare_context_for(const std::filesystem::path& app_data_dir, std::string_view minecraft_version);

// Path of Mojang's version manifest on its metadata service.
inline constexpr std::string_view kVersionManifestPath = "/mc/game/version_manifest_v2.json";

struct GameFileSettings {
  GameSources sources;
  GameDownloadSettings download;
  NeoForgeSettings neoforge;
  // "runtime-setup-progress" in the application; empty: nothing is reported.
  ProgressReport progress;
  // Whose rules decide which libraries apply; this system's when null.
  const HostPlatform* host = nullptr;
};

std::expected<PreparedGame, std::string> prepare_game(PrepareContext context, const core::HttpClient& client,
                                                      const provision::RuntimeStatus& status,
                                                      const GameFileSettings& settings = {});

}  // namespace launch
