/*
 * Chooses how each path handed to Java is written on an ANSI code-page system. The program text
 * comes from ansi_program. The natives folder either stays put or moves under a fallback folder.
 * Every other path is kept as it is, made relative, or shortened. Each text that differs goes into
 * forms.texts, keyed by the same paths that launch_placeholders looks up, and the relative and
 * short forms are counted. The first path that cannot be written in any form fails the whole
 * choice with its refusal text.
 */
#include "launch/launch_paths.hpp"

#include <utility>

#include "core/path_text.hpp"

namespace launch {

namespace fs = std::filesystem;

namespace {

// A folder name of the version kept for the moved natives folder, when it
// is plain; "game" otherwise.
std::string plain_name(const fs::path& folder, const core::AnsiPathSystem& system) {
  std::string name = core::path_utf8(folder.filename());
  // An empty name, ".", "..", or a name the code page cannot hold falls back to "game".
  if (name.empty() || name == "." || name == ".." || !system.fits(name)) return "game";
  return name;
}

}  // namespace

std::expected<LaunchPathForms, std::string> choose_launch_path_forms(const PreparedGame& game,
                                                                     const std::string& java_binary,
                                                                     const core::AnsiPathSystem& system) {
  LaunchPathForms forms;
  auto program = core::ansi_program(java_binary, system);
  if (!program) return std::unexpected(std::move(program.error()));
  forms.program = std::move(*program);

  // Java loads the natives by their absolute path through the ANSI calls:
  // a relative form would not survive, so the folder moves instead.
  const fs::path natives = natives_folder(game);
  std::optional<fs::path> moved;
  // A move target exists only when ansi_fallback_folder gives a root; choose_ansi_folder then
  // picks between staying and moving, or refuses.
  if (auto root = core::ansi_fallback_folder(game.game_folder, system))
    moved = *root / "natives" / core::utf8_path(plain_name(game.version_folder, system));
  const core::AnsiPlaceChoice place = core::choose_ansi_folder(natives, moved, system);
  if (place.place == core::AnsiPlace::refused) return std::unexpected(core::ansi_refusal_text(natives, system));
  const core::AnsiPath natives_text = core::ansi_absolute_path(place.folder, system);
  // natives_moved_to is set only when the folder is moved.
  if (place.place == core::AnsiPlace::moved) forms.natives_moved_to = place.folder;
  if (natives_text.form == core::AnsiPathForm::short_form) ++forms.short_forms;
  // An entry is added only when the folder moved or its text form differs; a folder kept as-is
  // needs none, because its plain text already matches.
  if (place.place == core::AnsiPlace::moved || natives_text.form != core::AnsiPathForm::as_is)
    forms.texts[natives] = natives_text.text;

  auto java_path = [&](const fs::path& path) -> std::expected<void, std::string> {
    core::AnsiPath form = core::ansi_java_path(path, game.game_folder, system);
    // as_is adds nothing, none fails the choice, and the relative and short forms are each counted
    // and recorded.
    switch (form.form) {
      case core::AnsiPathForm::as_is:
        return {};
      case core::AnsiPathForm::none:
        return std::unexpected(core::ansi_refusal_text(path, system));
      case core::AnsiPathForm::relative:
        ++forms.relative;
        break;
      case core::AnsiPathForm::short_form:
        ++forms.short_forms;
        break;
    }
    forms.texts[path] = std::move(form.text);
    return {};
  };
  // These are the same four paths that launch_placeholders writes. The quickplay path is built
  // identically so that the map lookup finds it.
  for (const fs::path& path : {game.game_folder, game.libraries_folder, game.assets_folder,
                               game.game_folder / "logs" / "quickplay.log"}) {
    if (auto ok = java_path(path); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Each classpath entry is checked; the first one that fails ends the choice.
  for (const fs::path& entry : game.classpath) {
    if (auto ok = java_path(entry); !ok) return std::unexpected(std::move(ok.error()));
  }
  return forms;
}

}  // namespace launch
