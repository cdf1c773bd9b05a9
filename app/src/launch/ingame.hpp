// While the game runs the launcher gets out of the way: once the game's
// window is up it hides to the tray, minimises or stays, as the player chose
// in "launcher_prefs.json"; the exit watcher brings it back. Also the small
// window and tray operations the game watchers use.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "launch/game_process.hpp"
#include "launch/session.hpp"

namespace launch {

enum class OnGameStart { Hide, Minimise, Keep };

struct LauncherPrefs {
  OnGameStart on_game_start = OnGameStart::Hide;
  bool show_on_exit = true;
  bool operator==(const LauncherPrefs&) const = default;
};

inline constexpr std::string_view kLauncherPrefsFile = "launcher_prefs.json";
inline constexpr std::string_view kTrayTooltipIdle = "Quarvelin";
inline constexpr std::string_view kTrayTooltipInGame = "Quarvelin: in game";

// "Hide", "Minimise", "Keep", as log lines show the choice.
std::string_view on_game_start_label(OnGameStart value);

// "<app data>/launcher_prefs.json", or "failed to resolve app data dir: …".
std::expected<std::filesystem::path, std::string> launcher_prefs_path(
    const std::optional<std::filesystem::path>& app_data_dir);

// The file's preferences; the defaults when there is no folder, no file, or
// the file is not valid (then both fields take their defaults).
LauncherPrefs load_launcher_prefs(const std::optional<std::filesystem::path>& app_data_dir);

// Writes the whole file in one step (two-space indentation, no final line
// feed). Errors: "failed to resolve app data dir: …", "failed to create …",
// "failed to save <file>: …".
std::expected<void, std::string> save_launcher_prefs(const std::optional<std::filesystem::path>& app_data_dir,
                                                     const LauncherPrefs& prefs);

nlohmann::ordered_json launcher_prefs_to_json(const LauncherPrefs& prefs);

// Window and tray of the desktop; each does nothing without a shell.
void show_main_window(const platform::Desktop& desktop);
void set_tray_tooltip_text(const platform::Desktop& desktop, const std::string& text);

// Stores the pid in InGame (0 when unknown) and starts the window watcher;
// nobody waits for it.
void ingame_start(std::shared_ptr<const PlaySession> session, std::optional<std::uint32_t> pid,
                  std::shared_ptr<const GameWindowFlag> window_flag);

// The watcher itself, on the calling thread: waits until the game's window
// is up (its pid owns a visible window, or the game printed its window
// line), then applies the preference once. Gives up when the game ended,
// another game took over, or the give-up time passed.
void run_ingame_window_watcher(const PlaySession& session, std::optional<std::uint32_t> pid,
                               const GameWindowFlag& window_flag);

}  // namespace launch

namespace core::json {

template <>
struct Decoder<launch::OnGameStart> {
  static constexpr std::string_view name = "enum OnGameStart";
  static std::expected<launch::OnGameStart, Error> decode(const Node& node);
};

template <>
struct Encoder<launch::OnGameStart> {
  static nlohmann::ordered_json encode(launch::OnGameStart value);
};

template <>
struct Record<launch::LauncherPrefs> {
  using T = launch::LauncherPrefs;
  static constexpr std::string_view name = "struct LauncherPrefs";
  static constexpr auto fields = std::make_tuple(with_default("onGameStart", &T::on_game_start),
                                                 with_default("showOnExit", &T::show_on_exit));
};

}  // namespace core::json
