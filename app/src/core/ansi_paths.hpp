// Paths handed to a program that reads an ANSI command line (Java on
// Windows). Java's launcher takes the C runtime's ANSI argv and finds its own
// home through GetModuleFileNameA, so every letter outside the active code
// page arrives as '?'. This picks, for each path, a form that survives:
// the path as it is, a path relative to the child's working folder, the 8.3
// short form, or a folder elsewhere (see ansi_fallback_folder). On Linux
// paths are bytes and every path stays as it is.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// What the system says about paths; tests give fakes.
struct AnsiPathSystem {
  // Whether the UTF-8 text survives the active ANSI code page both ways.
  std::function<bool(std::string_view utf8)> fits;
  // The 8.3 short form of an existing path; none when the path does not
  // exist or the system gives none. It may still not fit: a volume without
  // short names answers with the long name.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> short_path;
  // The active code page's number, for messages ("1252").
  std::string code_page;
  // A machine-wide folder the player may write to whose path is usually
  // plain ASCII (%ProgramData% on Windows); none where there is no such thing.
  std::optional<std::filesystem::path> shared_root;
  // Whether a program started by its short path sees that path in
  // GetModuleFileName. Windows keeps the form it was started with; Wine
  // gives back the long one, so there a program must live at a path that
  // fits as it is.
  bool program_keeps_short_path = true;
  // Makes `folder`, at or below `root` (this player's own folder below the
  // shared root), a place only this player can change before anything is
  // written there: each missing level from `root` down is made private, and
  // one that exists must already be. Anyone may make folders below the
  // shared root, so another account could have made ours first and planted
  // or swapped programs in it. The error is the player's text. Unset: no
  // such thing to check (Linux, tests).
  std::function<std::expected<void, std::string>(const std::filesystem::path& root,
                                                 const std::filesystem::path& folder)>
      private_folder;
};

// The running system's: on Windows the active code page, GetShortPathNameW
// and %ProgramData%; elsewhere every path fits.
const AnsiPathSystem& ansi_path_system();

enum class AnsiPathForm { as_is, relative, short_form, none };

struct AnsiPath {
  AnsiPathForm form = AnsiPathForm::none;
  std::string text;  // UTF-8; what to hand over (empty when none)
};

// A path that Java code opens (class path entries, the game and assets
// folders): Java resolves a relative path against its working folder with
// the wide calls, so below the working folder the relative form comes before
// the short one. The working folder itself is ".".
AnsiPath ansi_java_path(const std::filesystem::path& path, const std::filesystem::path& working_dir,
                        const AnsiPathSystem& system);

// A path that must stay absolute: the program (Windows keeps a module's path
// in the form it was started with, and Java finds its home from it) and
// folders that native code loads from (the natives folder: Java loads a
// library by its absolute path through the ANSI calls). As it is, else the
// short form; a path not made yet gets the short form of its nearest
// existing folder with the rest appended.
AnsiPath ansi_absolute_path(const std::filesystem::path& path, const AnsiPathSystem& system,
                            bool allow_short = true);

// The program to start (UTF-8): a path gets its absolute form, the short
// one only where the program keeps it; a bare name stays as it is, for
// process start to refuse on Windows (names are resolved before, with
// core::find_program_on_path). The error is the refusal text, naming its
// folder.
std::expected<std::string, std::string> ansi_program(const std::string& program, const AnsiPathSystem& system);

// Where things go that cannot stay at a path Java can be given:
// <shared root>/<the data folder's name, or "Quarvelin">-<16 hex digits of
// the data folder's SHA-256>. One folder per player's data folder, so two
// Windows users never share it. None without a shared root.
std::optional<std::filesystem::path> ansi_fallback_folder(const std::filesystem::path& data_dir,
                                                          const AnsiPathSystem& system);

enum class AnsiPlace { preferred, moved, refused };

struct AnsiPlaceChoice {
  AnsiPlace place = AnsiPlace::refused;
  std::filesystem::path folder;  // the preferred folder when refused
};

// A folder whose absolute path must reach Java (a Java runtime, the natives
// folder): the preferred one when it can be handed over as it is or short
// (when `allow_short`), else the fallback when that can, else refused.
AnsiPlaceChoice choose_ansi_folder(const std::filesystem::path& preferred,
                                   const std::optional<std::filesystem::path>& fallback,
                                   const AnsiPathSystem& system, bool allow_short = true);

// What the player reads when no form of a path reaches Java: what is wrong
// and what to do.
std::string ansi_refusal_text(const std::filesystem::path& path, const AnsiPathSystem& system);

}  // namespace core
