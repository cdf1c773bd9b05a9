// Launcher preferences, the game's window, the tray tooltip, the pending
// crash text and quit.
#include <system_error>

#include "commands/bodies.hpp"
#include "launch/ingame.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "launch/game_state.hpp"
#include "shell/panic.hpp"
#include "shell/tray_window.hpp"

namespace commands::bodies {

namespace {

// The preferences as the page reads them, with whether there is a tray to
// hide into: without one "hide" minimises, and the page says so instead of
// offering the tray. Not part of the stored file.
Json prefs_answer(Call& call, const LauncherPrefs& prefs) {
  Json out = launch::launcher_prefs_to_json(prefs);
  out["trayAvailable"] = shell::tray_available(call.app());
  return out;
}

}  // namespace

Outcome get_launcher_prefs(Call& call) {
  return prefs_answer(call, launch::load_launcher_prefs(call.app().shell.app_data_dir()));
}

Outcome set_launcher_prefs(Call& call) {
  const auto& prefs = call.arg<LauncherPrefs>("prefs");
  if (auto saved = launch::save_launcher_prefs(call.app().shell.app_data_dir(), prefs); !saved) return fail(saved.error());
  return prefs_answer(call, prefs);
}

Outcome focus_game(Call& call, const Services& svc) {
  auto in_game = call.app().state.try_get<launch::InGame>();
  const std::uint32_t pid = in_game ? in_game->pid.load() : 0;
  if (pid == 0) return Json(false);
  return Json(svc.focus_window_of(pid));
}

Outcome set_tray_tooltip(Call& call) {
  shell::set_tray_tooltip_text(call.app(), call.arg<std::string>("text"));
  return Json(nullptr);
}

Outcome take_pending_crash(Call&) { return take_pending_crash_from(shell::stored_app_data_dir()); }

Json take_pending_crash_from(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return Json(nullptr);
  const auto file = *dir / "pending-crash.txt";
  auto text = core::read_file(file);
  if (!text) return Json(nullptr);
  core::remove_quietly(file);
  // A panic text may carry stray bytes; showing it beats keeping it forever.
  return Json(core::utf8::decode_lossy(*text));
}

Outcome quit_app(Call& call) {
  shell::quit_launcher(call.app());
  return Json(nullptr);
}

}  // namespace commands::bodies
