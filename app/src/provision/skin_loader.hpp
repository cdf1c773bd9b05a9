// The skin loader mod's configuration: when the pack ships CustomSkinLoader,
// its file points the mod at the backend's skin textures so that players see
// each other's skins.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "provision/mods_manifest.hpp"

namespace provision {

inline constexpr std::string_view kSkinLoaderModId = "customskinloader";

// The fixed document (keys sorted, two-space indentation) whose skin address
// is apiBaseUrl without trailing "/" plus the texture path, "{USERNAME}" kept
// literally for the mod to fill in. Fails with "CSL config: <why>".
std::expected<std::string, std::string> write_customskinloader_config(std::string_view api_base_url);

// True when an entry of the manifest's mods list (packs do not count) is the
// skin loader.
bool manifest_has_skin_loader(const std::vector<ManifestMod>& mods);

// Writes <game folder>/CustomSkinLoader/CustomSkinLoader.json when its text
// differs. An existing file that cannot be read is left alone.
std::expected<void, std::string> write_skin_loader_file(const std::filesystem::path& game_dir,
                                                        std::string_view api_base_url);

}  // namespace provision
