/*
 * Builds the fixed CustomSkinLoader configuration text, checks a mod list for the skin loader's
 * id, and writes the configuration below the game folder. write_skin_loader_file builds the text
 * first and compares it with the file already there, writing only when they differ.
 */
#include "provision/skin_loader.hpp"

#include <fmt/format.h>

#include <exception>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "provision/backend_endpoints.hpp"

namespace provision {

std::expected<std::string, std::string> write_customskinloader_config(std::string_view api_base_url) {
  try {
    // nlohmann::json keeps object keys in byte order, as the mod's file wants them.
    nlohmann::json source = {
        {"checkPNG", false},
        {"name", "Quarvelin"},
        {"skin", backend_url(api_base_url, kSkinTexturePath)},
        {"type", "Legacy"},
    };
    nlohmann::json document = {
        {"cacheExpiry", 600},
        {"enable", true},
        {"enableCacheAutoClean", false},
        {"enableCape", false},
        {"enableDynamicSkull", true},
        {"enableLocalProfileCache", false},
        {"enableLogStdOut", false},
        {"enableTransparentSkin", true},
        {"forceDisableCache", false},
        {"forceIgnoreHttpsCertificate", false},
        {"forceLoadAllTextures", false},
        {"ignoreHttpsCertificate", false},
        {"loadlist", nlohmann::json::array({source})},
    };
    return document.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("CSL config: {}", e.what()));
  }
}

bool manifest_has_skin_loader(const std::vector<ManifestMod>& mods) {
  for (const auto& entry : mods) {
    // The id must match exactly, letter case included; the first match ends the scan.
    if (entry.id == kSkinLoaderModId) return true;
  }
  return false;
}

std::expected<void, std::string> write_skin_loader_file(const std::filesystem::path& game_dir,
                                                        std::string_view api_base_url) {
  const std::filesystem::path folder = game_dir / "CustomSkinLoader";
  const std::filesystem::path file = folder / "CustomSkinLoader.json";
  auto text = write_customskinloader_config(api_base_url);
  if (!text) return std::unexpected(text.error());

  auto current = core::read_file(file);
  if (current && *current == *text) return {};
  // A missing file falls through to be created; any other read error stops here, so the file is
  // never overwritten.
  if (!current && !current.error().missing()) return std::unexpected(current.error().message);

  if (auto made = core::ensure_dir(folder); !made) return std::unexpected(made.error());
  // Replaced in one step so the mod never reads half a file.
  return core::write_file_atomic(file, *text);
}

}  // namespace provision
