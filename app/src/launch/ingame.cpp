/*
 * Keeps the launcher's preferences as a JSON file in the application data folder and applies the
 * on-game-start choice once the game's window is up. ingame_start stores the game's pid in the
 * session's shared InGame slot and starts a detached watcher thread. The watcher polls until the
 * platform reports the window or the output marker flag is set, then keeps, minimises or hides the
 * launcher. The stored pid stands for the running game: once it changes or drops to 0, the watcher
 * stops or undoes what it did. The file ends with the JSON encoder and decoder for OnGameStart.
 */
#include "launch/ingame.hpp"

#include <thread>

#include "core/path_text.hpp"
#include "core/files.hpp"
#include "core/json_unit_variant.hpp"
#include "core/logger.hpp"
#include "core/task.hpp"
#include "platform/events.hpp"

namespace launch {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLog = "app_lib::ingame";

// A desktop without the tray flag counts as having no tray.
bool tray_shown(const platform::Desktop& desktop) {
  return desktop.tray_available && desktop.tray_available->load();
}
}  // namespace

std::string_view on_game_start_label(OnGameStart value) {
  switch (value) {
    case OnGameStart::Hide: return "Hide";
    case OnGameStart::Minimise: return "Minimise";
    case OnGameStart::Keep: return "Keep";
  }
  // Reached only for a value outside the enum; it uses the same default as the encoder.
  return "Hide";
}

std::expected<fs::path, std::string> launcher_prefs_path(const std::optional<fs::path>& app_data_dir) {
  if (!app_data_dir) return std::unexpected("failed to resolve app data dir: no application data folder is known");
  return *app_data_dir / kLauncherPrefsFile;
}

// Any failure, whether no folder, no file, unreadable text or bad JSON, yields the default
// preferences rather than an error.
LauncherPrefs load_launcher_prefs(const std::optional<fs::path>& app_data_dir) {
  auto path = launcher_prefs_path(app_data_dir);
  if (!path) return {};
  auto text = core::read_file(*path);
  if (!text) return {};
  auto prefs = core::json::decode<LauncherPrefs>(*text);
  return prefs ? *prefs : LauncherPrefs{};
}

nlohmann::ordered_json launcher_prefs_to_json(const LauncherPrefs& prefs) { return core::json::encode(prefs); }

std::expected<void, std::string> save_launcher_prefs(const std::optional<fs::path>& app_data_dir,
                                                     const LauncherPrefs& prefs) {
  auto path = launcher_prefs_path(app_data_dir);
  if (!path) return std::unexpected(path.error());
  const fs::path& file = *path;
  // The folder is created first, so the first save on a fresh install can write the file.
  if (auto made = core::ensure_dir(file.parent_path()); !made) return std::unexpected(made.error());
  if (auto written = core::replace_file_contents(file, launcher_prefs_to_json(prefs).dump(2)); !written) {
    return std::unexpected("failed to save " + core::path_utf8(file) + ": " + written.error().code.message());
  }
  return {};
}

void show_main_window(const platform::Desktop& desktop) {
  if (desktop.shell) platform::show_main_window(*desktop.shell);
}

void set_tray_tooltip_text(const platform::Desktop& desktop, const std::string& text) {
  if (desktop.shell) platform::set_tray_tooltip_text(*desktop.shell, text);
}

void ingame_start(std::shared_ptr<const PlaySession> session, std::optional<std::uint32_t> pid,
                  std::shared_ptr<const GameWindowFlag> window_flag) {
  // An unknown pid is stored as 0, which makes the watcher stop on its first poll.
  session->in_game->pid.store(pid.value_or(0));
  core::spawn_task("ingame-window", [session = std::move(session), pid, flag = std::move(window_flag)] {
    run_ingame_window_watcher(*session, pid, *flag);
  }).detach();
}

void run_ingame_window_watcher(const PlaySession& session, std::optional<std::uint32_t> pid,
                               const GameWindowFlag& window_flag) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(session.timings.window_poll);
    const std::uint32_t current = session.in_game->pid.load();
    // The watcher stops when the game has ended (0), when no pid was known, or when another game's
    // pid has replaced this one.
    if (current == 0 || !pid || current != *pid) return;
    if (std::chrono::steady_clock::now() - started > session.timings.window_give_up) return;
    // Either the platform's visibility check on the pid or the marker line seen in the game's
    // output counts as the window being up.
    const bool window_up =
        (session.game_window_visible && session.game_window_visible(*pid)) || window_flag.load();
    if (window_up) break;
  }

  // The file is read only now, so a choice changed while the game was loading is the one applied.
  const LauncherPrefs prefs = load_launcher_prefs(session.game_folder);
  core::log_info(kLog, "game window is up; on_game_start={}", on_game_start_label(prefs.on_game_start));
  const platform::Desktop& desktop = session.desktop;
  auto window = desktop.shell ? platform::get_main_window(*desktop.shell) : std::nullopt;
  // A game that ended while the launcher was being put away has already had
  // its end shown (or left the launcher as it was): undo, or the launcher
  // stays away with nothing running.
  auto game_ended = [&] { return session.in_game->pid.load() != *pid; };
  // The end is checked after minimising, so a game that ended in between gets the window restored.
  auto minimise = [&] {
    window->minimize();
    if (game_ended()) window->unminimize();
  };
  switch (prefs.on_game_start) {
    case OnGameStart::Keep: return;
    case OnGameStart::Minimise:
      if (window) minimise();
      return;
    case OnGameStart::Hide:
      if (window) {
        if (!tray_shown(desktop)) {
          // Hidden without a tray there would be no way back to the window.
          core::log_info(kLog, "no system tray on this desktop; minimising instead of hiding");
          minimise();
          return;
        }
        // Hiding happens only when a tray exists to bring the window back.
        window->hide();
      }
      // The tooltip is set even when no main window was found.
      set_tray_tooltip_text(desktop, std::string(kTrayTooltipInGame));
      if (game_ended()) {
        core::log_info(kLog, "the game ended while the launcher was being hidden; showing it again");
        if (window) window->show();
        set_tray_tooltip_text(desktop, std::string(kTrayTooltipIdle));
        return;
      }
      // The event is sent only if the game is still running after the launcher was hidden.
      platform::emit_event("launcher-hidden", nullptr);
      return;
  }
}

}  // namespace launch

namespace core::json {

std::expected<launch::OnGameStart, Error> Decoder<launch::OnGameStart>::decode(const Node& node) {
  using launch::OnGameStart;
  // Maps the three lowercase names that the encoder writes.
  return read_unit_variant<OnGameStart>(
      node, name, {{"hide", OnGameStart::Hide}, {"minimise", OnGameStart::Minimise}, {"keep", OnGameStart::Keep}});
}

nlohmann::ordered_json Encoder<launch::OnGameStart>::encode(launch::OnGameStart value) {
  switch (value) {
    case launch::OnGameStart::Minimise: return "minimise";
    case launch::OnGameStart::Keep: return "keep";
    case launch::OnGameStart::Hide: break;
  }
  // Hide, and any value outside the enum, are written as "hide".
  return "hide";
}

}  // namespace core::json
