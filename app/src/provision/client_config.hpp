// Client configuration files from the mod pack manifest: each is overwritten
// with the server's copy, written only when the player has none, or merged
// key by key into the player's file so the player's other settings survive.
// A file that cannot be applied is logged and skipped; the others go on.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "provision/mod_download.hpp"
#include "provision/mods_manifest.hpp"

namespace core {
class HttpClient;
}

namespace provision {

// The first 12 characters of the digest as the manifest writes them; names
// the file in log lines and in its staged name.
std::string config_label(const ManifestConfig& config);

// The target under the game folder. The path must have at least two
// components ("/" and "\" both separate), the first exactly "config", and
// no root, drive, ".." or leading "." component; otherwise
// "modsync:unsafe_config_path:manifest".
std::expected<std::filesystem::path, std::string> config_target_path(const std::filesystem::path& game_dir,
                                                                      std::string_view path);

// The entry the download works with: digest, size and sources of the file,
// kind mods (so its cache name ends in ".jar").
ManifestMod config_download_entry(const ManifestConfig& config);

// Deletes what an interrupted run left of ours below the game's "config"
// folder (temporary ".part" files of earlier processes and staged
// ".wbx-cfg-*.src" files) and beside "options.txt". Player files stay,
// whatever their names. Best effort.
void remove_config_leftovers(const std::filesystem::path& game_dir);

// Applies the manifest's configuration files in order and gives how many
// were written. Never fails as a whole.
std::size_t apply_client_configs(const core::HttpClient& client, const std::vector<ManifestConfig>& configs,
                                 const std::filesystem::path& game_dir, std::string_view api_base_url,
                                 std::string_view token, const ModDownloadSettings& settings = {});

}  // namespace provision
