/*
 * Rewrites the player's options.txt and config/iris.properties so that the game activates exactly
 * the planned packs. Each file is read, and a missing file reads as empty text. Its lines are
 * split with split_text_lines, and only the pack line or the shader keys are replaced while every
 * other line passes through. The result goes through write_pack_file, which skips identical text
 * and otherwise writes a temporary file and moves it over the target. apply_pack_selection handles
 * the two files in that order and logs a failure instead of returning it.
 */
#include "provision/packs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"
#include "core/utf8.hpp"
#include "provision/mod_download.hpp"
#include "provision/mods_manifest.hpp"

namespace provision {

namespace {

// The prefix is matched at the very start of a line without trimming, so an indented
// "resourcePacks:" line is kept as an ordinary line.
constexpr std::string_view kPackLinePrefix = "resourcePacks:";

// Every line, the last one included, gets a "\n", so any output ends with a break; a list of no
// lines gives the empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The player's pack list, or nothing when the value is not a list of texts.
std::vector<std::string> read_pack_list(std::string_view value) {
  auto list = core::json::decode<std::vector<std::string>>(core::utf8::trim(value));
  // A value that does not decode, such as text that is not JSON, gives an empty list, so only
  // "vanilla" and the planned packs remain.
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::string compact_json(const std::vector<std::string>& list) {
  nlohmann::json array = list;
  // Names from the player's file may hold broken UTF-8; it must not stop the write.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The file's text; empty when it does not exist. A file that exists but
// cannot be read is an error, so the player's settings are never replaced
// by a file made from nothing.
std::expected<std::string, std::string> read_player_text(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (text) return std::move(*text);
  if (text.error().missing()) return std::string{};
  return std::unexpected(text.error().message);
}

}  // namespace

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" is dropped only when a "\n" follows it, so a final "x\r" with no break keeps its
    // "\r". "a\r\n\nb\n" gives "a", "", "b".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string options_with_resource_packs(std::string_view options_text, const std::vector<std::string>& pack_names) {
  std::vector<std::string> lines;
  std::optional<std::size_t> pack_line;
  std::vector<std::string> old_list;
  for (std::string_view line : split_text_lines(options_text)) {
    if (line.starts_with(kPackLinePrefix)) {
      if (pack_line) continue;  // a second pack line would fight the first
      pack_line = lines.size();
      // Only the first pack line's list is read; its entries seed the new list.
      old_list = read_pack_list(line.substr(kPackLinePrefix.size()));
    }
    lines.emplace_back(line);
  }

  std::vector<std::string> list;
  // Every "file/" entry is dropped so that packs no longer planned go inactive. Old
  // ["vanilla","file/old.zip","programmer_art"] with names ["a.zip"] becomes
  // ["vanilla","programmer_art","file/a.zip"].
  for (auto& name : old_list) {
    if (!name.starts_with("file/")) list.push_back(std::move(name));
  }
  // "vanilla" is inserted at the front only when absent; a "vanilla" the player placed later in
  // the list keeps its place.
  if (std::find(list.begin(), list.end(), "vanilla") == list.end()) list.insert(list.begin(), "vanilla");
  for (const auto& name : pack_names) list.push_back("file/" + name);

  std::string new_line = fmt::format("{}{}", kPackLinePrefix, compact_json(list));
  // Replacing in place keeps the line where the player had it; otherwise the line goes at the end.
  if (pack_line) {
    lines[*pack_line] = std::move(new_line);
  } else {
    lines.push_back(std::move(new_line));
  }
  return join_lines(lines);
}

std::string rewrite_properties_line(std::string_view line, std::vector<PropertyPair>& pairs) {
  std::string_view content = core::utf8::trim(line);
  // Comment detection uses the trimmed text, but the line comes back with its original spacing.
  if (content.starts_with('#') || content.starts_with('!')) return std::string(line);
  // With no separator, the whole trimmed line is the key. "  shaderPack : old.zip" has the key
  // "shaderPack" and becomes "shaderPack=new.zip", losing its indent and its ":".
  std::string_view key = content.substr(0, content.find_first_of("=:"));
  key = core::utf8::trim(key);
  for (auto& pair : pairs) {
    // Each line with a matching key is rewritten, so duplicate keys all receive the value.
    if (pair.key == key) {
      pair.seen = true;
      return fmt::format("{}={}", pair.key, pair.value);
    }
  }
  return std::string(line);
}

std::string iris_properties_with_shader(std::string_view text, const std::optional<std::string>& shader_pack) {
  std::vector<PropertyPair> pairs;
  // Without a pack, any shaderPack line stays as the player had it; only enableShaders becomes
  // false.
  if (shader_pack) {
    pairs = {{"enableShaders", "true"}, {"shaderPack", *shader_pack}};
  } else {
    pairs = {{"enableShaders", "false"}};
  }
  std::vector<std::string> lines;
  for (std::string_view line : split_text_lines(text)) lines.push_back(rewrite_properties_line(line, pairs));
  // Keys that no line carried are appended in pair order after all existing lines.
  for (const auto& pair : pairs) {
    if (!pair.seen) lines.push_back(fmt::format("{}={}", pair.key, pair.value));
  }
  return join_lines(lines);
}

std::expected<bool, std::string> write_pack_file(const std::filesystem::path& path, std::string_view text,
                                                 const DownloadSettings& settings) {
  // A file that cannot be read falls through to the write; identical text returns false without
  // touching the disk.
  if (auto current = core::read_file(path); current && *current == text) return false;

  const std::filesystem::path folder = path.parent_path();
  if (auto made = core::ensure_dir(folder); !made) return std::unexpected(made.error());
  // The full text goes to a separate file first and only then is moved over the target.
  const std::filesystem::path temp = temp_download_path(path);
  if (auto written = core::write_new_file(temp, text); !written) {
    return std::unexpected(fmt::format("failed to write {}: {}", path.string(), written.error().code.message()));
  }
  if (auto moved = move_into_place(temp, path, settings); !moved) return std::unexpected(moved.error());
  return true;
}

namespace {

std::expected<bool, std::string> apply_resource_packs(const std::filesystem::path& game_dir,
                                                      const PackSelection& selection,
                                                      const DownloadSettings& settings) {
  const std::filesystem::path options = game_dir / "options.txt";
  auto text = read_player_text(options);
  if (!text) return std::unexpected(text.error());
  return write_pack_file(options, options_with_resource_packs(*text, selection.resource_packs), settings);
}

std::expected<bool, std::string> apply_shader_pack(const std::filesystem::path& game_dir,
                                                   const PackSelection& selection, const DownloadSettings& settings) {
  const std::filesystem::path properties = game_dir / "config" / "iris.properties";
  auto text = read_player_text(properties);
  if (!text) return std::unexpected(text.error());
  return write_pack_file(properties, iris_properties_with_shader(*text, selection.shader_pack), settings);
}

}  // namespace

void apply_pack_selection(const std::filesystem::path& game_dir, const PackSelection& selection,
                          const DownloadSettings& settings) {
  // Counts the files actually rewritten (0 to 2), used only by the log line.
  int changed = 0;
  if (selection.resource_packs_managed) {
    auto written = apply_resource_packs(game_dir, selection, settings);
    if (!written) {
      core::log_warn(kModsLogTarget, "pack selection not applied: {}", written.error());
      // Returning here means a failure on options.txt also skips iris.properties.
      return;
    }
    changed += *written ? 1 : 0;
  }
  if (selection.shader_packs_managed) {
    auto written = apply_shader_pack(game_dir, selection, settings);
    if (!written) {
      core::log_warn(kModsLogTarget, "pack selection not applied: {}", written.error());
      return;
    }
    changed += *written ? 1 : 0;
  }
  // Nothing is logged when both files already held the wanted text.
  if (changed > 0) {
    core::log_info(kModsLogTarget, "pack selection pinned ({} file(s) changed, preset {})", changed,
                   selection.preset);
  }
}

}  // namespace provision
