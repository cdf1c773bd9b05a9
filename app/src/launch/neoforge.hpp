// NeoForge is installed by its own installer, run once per pinned version
// into the shared minecraft folder (the game root); afterwards only the
// profile it wrote is read. The installer is downloaded code: it runs only
// after its SHA-1 (from the runtime manifest or the repository's side file)
// matched.
//
// Files under the game root R, for NeoForge version V:
//   versions/neoforge-V/neoforge-V.json                   the profile the installer writes
//   libraries/net/neoforged/neoforge/V/neoforge-V-client.jar
//   installers/neoforge-V-installer.jar                   kept for later runs
//   installers/neoforge-V-install.log                     output of the latest attempt
//   launcher_profiles.json                                the installer insists on it
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ansi_paths.hpp"
#include "core/clock.hpp"
#include "core/http.hpp"
#include "launch/game_download.hpp"
#include "launch/records_loader.hpp"
#include "provision/runtime_installer.hpp"

namespace launch {

struct NeoForgeSettings {
  int attempts = 3;  // no pause between them
  // Per attempt, from the start of the process; then it is killed.
  core::Duration timeout = std::chrono::seconds{900};
  // Lines of the installer's output quoted in the error.
  std::size_t tail_lines = 7;
  // What the system says about paths handed to Java; the running system's
  // when null.
  const core::AnsiPathSystem* ansi_paths = nullptr;
};

std::filesystem::path neoforge_version_json_path(const std::filesystem::path& game_root, std::string_view version);
std::filesystem::path neoforge_client_jar_path(const std::filesystem::path& game_root, std::string_view version);
// versions/neoforge-V/neoforge-V.installed: written by the launcher once the
// installer's files are on disk, flushed; without it an install counts as
// cut off (an installer killed while writing the client jar leaves a file
// that would otherwise be trusted for good) and is done again.
std::filesystem::path neoforge_installed_stamp_path(const std::filesystem::path& game_root, std::string_view version);

// "<releases base>/net/neoforged/neoforge/V/neoforge-V-installer.jar".
std::string neoforge_installer_url(std::string_view releases_base, std::string_view version);

// Installed means the profile, the client jar and the stamp above exist.
bool neoforge_is_installed(const std::filesystem::path& game_root, std::string_view version);

// Unless NeoForge `loaderVersion` of the pin is installed: downloads the
// installer (verified), runs "java -jar installer --install-client R" with a
// time-out, up to `attempts` times, until the installed files are there.
std::expected<void, std::string> install_neoforge(const std::filesystem::path& game_root,
                                                  const provision::RuntimeStatus& status,
                                                  const core::HttpClient& client, const ProgressReport& progress,
                                                  const GameSources& sources,
                                                  const GameDownloadSettings& download = {},
                                                  const NeoForgeSettings& settings = {});

// Reads the installed profile and checks it is made for the pinned game version.
std::expected<NeoForgeProfile, std::string> load_neoforge_profile(const std::filesystem::path& game_root,
                                                                  std::string_view version,
                                                                  std::string_view minecraft_version);

// The last `count` lines of text ("\n" ends a line, a "\r" before it is
// dropped, a last line without "\n" counts), joined with " | ".
std::string output_tail(std::string_view text, std::size_t count);

}  // namespace launch
