// Pack selection: the game uses only the resource packs that "options.txt"
// lists and the shader pack that "config/iris.properties" names, so after a
// mod pack synchronisation both files are rewritten to activate exactly the
// planned packs. Every other line of the player's files stays as it was.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provision/download.hpp"

namespace provision {

// The lines of a text split at "\n"; a "\r" before the break belongs to the
// break, and a final break starts no further line.
std::vector<std::string_view> split_text_lines(std::string_view text);

// The options text with its first "resourcePacks:" line replaced (later ones
// dropped; appended when there is none): the player's own entries that are not
// "file/" packs survive when the old value could be read, "vanilla" comes
// first, then "file/<name>" for each name in order.
std::string options_with_resource_packs(std::string_view options_text, const std::vector<std::string>& pack_names);

// A key/value pair to set in a properties file, and whether a line set it.
struct PropertyPair {
  std::string key;
  std::string value;
  bool seen = false;
};

// The line with its value replaced when its key (text before the first "="
// or ":", trimmed) is one of the pairs; comment lines ("#", "!") and other
// keys come back unchanged.
std::string rewrite_properties_line(std::string_view line, std::vector<PropertyPair>& pairs);

// The shader loader's properties with enableShaders (and shaderPack, when a
// pack is given) set; missing keys are appended.
std::string iris_properties_with_shader(std::string_view text, const std::optional<std::string>& shader_pack);

// Replaces the file's text through a temporary file and a move, only when it
// differs. True when the file changed.
std::expected<bool, std::string> write_pack_file(const std::filesystem::path& path, std::string_view text,
                                                 const DownloadSettings& settings = {});

struct PackSelection {
  std::vector<std::string> resource_packs;  // cache names of the planned packs, plan order
  std::optional<std::string> shader_pack;   // the first planned shader pack
  bool resource_packs_managed = false;      // the manifest has resource pack entries
  bool shader_packs_managed = false;        // the manifest has shader pack entries
  std::string preset;                       // "low", "medium", "high", for the log line
};

// Rewrites options.txt, then config/iris.properties, for the folders the
// manifest manages. Failures are logged and never thrown; a player file that
// exists but cannot be read is left alone.
void apply_pack_selection(const std::filesystem::path& game_dir, const PackSelection& selection,
                          const DownloadSettings& settings = {});

}  // namespace provision
