/*
 * Loads, saves and names the launcher's window preferences, stored as JSON in the application data
 * folder, and maps OnGameStart to and from its lower-case JSON strings. Loading never fails: every
 * problem falls back to the defaults. Saving reports each failure as text, built from the folder,
 * directory and write steps in that order.
 */
#include "commands/launcher_prefs.hpp"

#include "commands/unit_variant.hpp"
#include "core/files.hpp"

namespace commands {
namespace fs = std::filesystem;

std::string_view on_game_start_label(OnGameStart value) {
  switch (value) {
    case OnGameStart::Hide: return "Hide";
    case OnGameStart::Minimise: return "Minimise";
    case OnGameStart::Keep: return "Keep";
  }
  // Only reached for a value outside the three enumerators.
  return "Hide";
}

LauncherPrefs load_launcher_prefs(const std::optional<fs::path>& app_data_dir) {
  // A missing folder, an unreadable file and an undecodable file all give the defaults, silently.
  if (!app_data_dir) return {};
  auto text = core::read_file(*app_data_dir / kLauncherPrefsFile);
  if (!text) return {};
  auto prefs = core::json::decode<LauncherPrefs>(*text);
  return prefs ? *prefs : LauncherPrefs{};
}

nlohmann::ordered_json launcher_prefs_to_json(const LauncherPrefs& prefs) { return core::json::encode(prefs); }

std::expected<void, std::string> save_launcher_prefs(const std::optional<fs::path>& app_data_dir,
                                                     const LauncherPrefs& prefs) {
  if (!app_data_dir) return std::unexpected("failed to resolve app data dir: no application data folder is known");
  const fs::path file = *app_data_dir / kLauncherPrefsFile;
  // The folder is created first, because the atomic write needs its parent to exist.
  if (auto made = core::ensure_dir(file.parent_path()); !made) return std::unexpected(made.error());
  if (auto written = core::write_file_atomic(file, launcher_prefs_to_json(prefs).dump(2)); !written) {
    // The writer names the file itself; keep only its reason.
    std::string cause = written.error();
    const std::string prefix = "failed to write " + file.string() + ": ";
    // For example, "failed to write /d/launcher_prefs.json: disk full" becomes "failed to save
    // /d/launcher_prefs.json: disk full", so the path is not named twice.
    if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
    return std::unexpected("failed to save " + file.string() + ": " + cause);
  }
  return {};
}

}  // namespace commands

namespace core::json {

std::expected<commands::OnGameStart, Error> Decoder<commands::OnGameStart>::decode(const Node& node) {
  using commands::OnGameStart;
  // Accepts exactly "hide", "minimise" and "keep", the strings the encoder below writes, so a
  // saved file reads back unchanged.
  return commands::read_unit_variant<OnGameStart>(
      node, name, {{"hide", OnGameStart::Hide}, {"minimise", OnGameStart::Minimise}, {"keep", OnGameStart::Keep}});
}

nlohmann::ordered_json Encoder<commands::OnGameStart>::encode(commands::OnGameStart value) {
  switch (value) {
    case commands::OnGameStart::Minimise: return "minimise";
    case commands::OnGameStart::Keep: return "keep";
    case commands::OnGameStart::Hide: break;
  }
  return "hide";
}

}  // namespace core::json
