/*
 * Builds the game's argument list from the version's and the loader's argument lists.
 * launch_placeholders builds the key-to-text map, writing each path from the optional PathTextMap
 * or else as its UTF-8 text. append_expanded fills in plain arguments and those ruled arguments
 * whose rules allow them on this host. build_launch_args joins the lists in a fixed order behind
 * the caller's JVM arguments. substitute_placeholders scans each text once, from left to right.
 */
#include "launch/launch_args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/launcher_version.hpp"
#include "core/path_text.hpp"
#include "core/utf8.hpp"

namespace launch {
namespace {

// path.string() would give the ANSI code page on Windows; paths go to the game as UTF-8.
std::string plain_path_text(const std::filesystem::path& path) {
  return core::utf8::decode_lossy(core::path_utf8(path));
}

void append_expanded(std::vector<std::string>& out, const std::vector<Arg>& args, const PlaceholderMap& placeholders,
                     const FeatureSet& features, const HostPlatform& host) {
  for (const Arg& arg : args) {
    // Arg holds either a plain string, which is always kept, or a RuledArg.
    if (const auto* plain = std::get_if<std::string>(&arg)) {
      out.push_back(substitute_placeholders(*plain, placeholders));
      continue;
    }
    const auto& ruled = std::get<RuledArg>(arg);
    if (!rules_allow(ruled.rules, features, host)) continue;
    // A ruled value is either one string or a list; each list entry becomes a separate argument.
    if (const auto* one = std::get_if<std::string>(&ruled.value)) {
      out.push_back(substitute_placeholders(*one, placeholders));
    } else {
      for (const std::string& text : std::get<std::vector<std::string>>(ruled.value)) {
        out.push_back(substitute_placeholders(text, placeholders));
      }
    }
  }
}

}  // namespace

std::string_view launcher_version() { return core::kLauncherVersion; }

PlaceholderMap launch_placeholders(const PreparedGame& game, const PlayerIdentity& player, std::uint16_t port,
                                   const HostPlatform& host, const PathTextMap* paths) {
  auto path_text = [paths](const std::filesystem::path& path) {
    if (paths) {
      // The lookup needs an exact path match, so the keys must be built the same way as in
      // choose_launch_path_forms.
      if (auto it = paths->find(path); it != paths->end()) return it->second;
    }
    return plain_path_text(path);
  };
  std::string classpath;
  for (std::size_t i = 0; i < game.classpath.size(); ++i) {
    // Separators go only between entries. With ':' as the separator, [a.jar, b.jar] gives
    // "a.jar:b.jar", and an empty classpath gives "".
    if (i > 0) classpath += host.classpath_separator;
    classpath += path_text(game.classpath[i]);
  }
  std::string version_name = game.version.id;
  // A loader's profile id, when present, replaces the version id.
  if (game.loader && game.loader->profile_id) version_name = *game.loader->profile_id;

  return PlaceholderMap{
      {"auth_player_name", player.username},
      {"auth_uuid", player.uuid},
      {"auth_access_token", "0"},
      {"auth_xuid", "0"},
      {"clientid", ""},
      {"user_type", "legacy"},
      {"version_name", version_name},
      {"library_directory", path_text(game.libraries_folder)},
      {"classpath_separator", std::string(host.classpath_separator)},
      {"version_type", "release"},
      {"game_directory", path_text(game.game_folder)},
      {"assets_root", path_text(game.assets_folder)},
      {"assets_index_name", game.version.asset_index.id},
      {"natives_directory", path_text(natives_folder(game))},
      {"launcher_name", std::string(kLauncherName)},
      {"launcher_version", std::string(launcher_version())},
      {"classpath", std::move(classpath)},
      {"quickPlayPath", path_text(game.game_folder / "logs" / "quickplay.log")},
      {"quickPlayMultiplayer", fmt::format("127.0.0.1:{}", port)},
  };
}

std::expected<std::vector<std::string>, std::string> build_launch_args(const PreparedGame& game,
                                                                       const PlayerIdentity& player,
                                                                       std::vector<std::string> jvm,
                                                                       std::uint16_t port,
                                                                       const HostPlatform& host,
                                                                       const PathTextMap* paths) {
  // This is the only failure; a missing loader or missing loader arguments are not errors.
  if (!game.version.arguments) return std::unexpected("version JSON has no arguments");
  const Arguments& base = *game.version.arguments;
  const PlaceholderMap placeholders = launch_placeholders(game, player, port, host, paths);
  const FeatureSet& features = enabled_features();
  const Arguments* loader_args =
      game.loader && game.loader->arguments ? &*game.loader->arguments : nullptr;

  // The caller's JVM arguments are moved in and stay at the front.
  std::vector<std::string> out = std::move(jvm);
  append_expanded(out, base.jvm, placeholders, features, host);
  if (loader_args) append_expanded(out, loader_args->jvm, placeholders, features, host);
  // The main class goes between the JVM arguments and the game arguments.
  out.push_back(launch_main_class(game));
  append_expanded(out, base.game, placeholders, features, host);
  if (loader_args) append_expanded(out, loader_args->game, placeholders, features, host);
  return out;
}

std::vector<std::string> expand_arguments(const std::vector<Arg>& args, const PlaceholderMap& placeholders,
                                          const FeatureSet& features, const HostPlatform& host) {
  std::vector<std::string> out;
  append_expanded(out, args, placeholders, features, host);
  return out;
}

std::string substitute_placeholders(std::string_view text, const PlaceholderMap& placeholders) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    // An unclosed "${" ends the scan, and the rest is copied as it stands.
    std::size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) break;
    // The key is the text up to the first "}", so in "${a${b}}" the first key is "a${b", which is
    // not found.
    auto it = placeholders.find(text.substr(open + 2, close - open - 2));
    if (it == placeholders.end()) {
      // Not ours: keep the "$" and look again from the next character, so
      // that "${a${b}}" still fills in b.
      out.append(text.substr(pos, open + 1 - pos));
      // Only the "$" is copied here; the "{" is rescanned from open + 1, which lets the inner
      // "${b}" match.
      pos = open + 1;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out += it->second;
    // Moves past "}" without scanning the inserted value.
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace launch
