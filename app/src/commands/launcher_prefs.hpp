// The player's window choices around a game: what the launcher window does
// once the game's window is up, and whether it comes back after a normal
// exit. Kept in "launcher_prefs.json" in the application data folder and
// read from disk every time it is needed; the game watchers read it too.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace commands {

enum class OnGameStart { Hide, Minimise, Keep };

struct LauncherPrefs {
  OnGameStart on_game_start = OnGameStart::Hide;
  bool show_on_exit = true;
  bool operator==(const LauncherPrefs&) const = default;
};

inline constexpr std::string_view kLauncherPrefsFile = "launcher_prefs.json";

// "Hide", "Minimise", "Keep", as log lines show the choice.
std::string_view on_game_start_label(OnGameStart value);

// The file's preferences; the defaults when there is no folder, no file, or
// the file is not valid (then both fields take their defaults).
LauncherPrefs load_launcher_prefs(const std::optional<std::filesystem::path>& app_data_dir);

// Writes the whole file in one step (two-space indentation, no final line
// feed). Errors: "failed to resolve app data dir: …", "failed to create …",
// "failed to save <file>: …".
std::expected<void, std::string> save_launcher_prefs(const std::optional<std::filesystem::path>& app_data_dir,
                                                     const LauncherPrefs& prefs);

nlohmann::ordered_json launcher_prefs_to_json(const LauncherPrefs& prefs);

}  // namespace commands

namespace core::json {

template <>
struct Decoder<commands::OnGameStart> {
  static constexpr std::string_view name = "enum OnGameStart";
  static std::expected<commands::OnGameStart, Error> decode(const Node& node);
};

template <>
struct Encoder<commands::OnGameStart> {
  static nlohmann::ordered_json encode(commands::OnGameStart value);
};

template <>
struct Record<commands::LauncherPrefs> {
  using T = commands::LauncherPrefs;
  static constexpr std::string_view name = "struct LauncherPrefs";
  static constexpr auto fields = std::make_tuple(with_default("onGameStart", &T::on_game_start),
                                                 with_default("showOnExit", &T::show_on_exit));
};

}  // namespace core::json
