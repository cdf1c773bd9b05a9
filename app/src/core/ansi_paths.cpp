/*
 * Chooses text forms of paths that survive conversion to the system's non-Unicode code page, for a
 * JVM started with them. A path's UTF-8 text is tried first against the system's fits test. For a
 * path below the working folder, a relative text is tried next. After that comes the short form of
 * the path or of its nearest existing ancestor. choose_ansi_folder uses this to pick between the
 * preferred data folder and a hashed fallback under a shared root. ansi_refusal_text tells the
 * user what to change when no form reaches the JVM. Missing hooks count as "everything fits" and
 * "no short forms".
 */
#include "core/ansi_paths.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/path_text.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// Without a fits predicate, any text counts as fitting.
bool fits(const AnsiPathSystem& system, std::string_view text) { return !system.fits || system.fits(text); }

std::optional<fs::path> short_of(const AnsiPathSystem& system, const fs::path& path) {
  if (!system.short_path) return std::nullopt;
  return system.short_path(path);
}

// The short form of the path, or of its nearest existing folder with the
// rest (not made yet, so it has no short name of its own) appended.
std::optional<std::string> short_text(const fs::path& path, const AnsiPathSystem& system) {
  // Walks upward. For example, if C:\Users\Zoë\data\new does not exist yet, the short form of
  // C:\Users\Zoë\data is taken and "new" is appended.
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    if (auto found = short_of(system, at)) {
      fs::path whole = *found;
      if (at != path) whole /= path.lexically_relative(at);
      std::string text = path_utf8(whole);
      if (fits(system, text)) return text;
      // Only the nearest ancestor with a short form is tried; if its result does not fit, higher
      // folders are not tried.
      return std::nullopt;  // the nearest existing folder decides
    }
    // A root is its own parent, so the walk stops there.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

bool plain_ascii_name(std::string_view name) {
  // An empty name is rejected.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_';
  });
}

}  // namespace

AnsiPath ansi_absolute_path(const fs::path& path, const AnsiPathSystem& system, bool allow_short) {
  std::string text = path_utf8(path);
  if (fits(system, text)) return {AnsiPathForm::as_is, std::move(text)};
  // With short forms disallowed, a path that does not fit gives the none form.
  if (!allow_short) return {};
  if (auto found = short_text(path, system)) return {AnsiPathForm::short_form, std::move(*found)};
  return {};
}

AnsiPath ansi_java_path(const fs::path& path, const fs::path& working_dir, const AnsiPathSystem& system) {
  std::string text = path_utf8(path);
  if (fits(system, text)) return {AnsiPathForm::as_is, std::move(text)};
  if (!working_dir.empty()) {
    const fs::path relative = path.lexically_normal().lexically_relative(working_dir.lexically_normal());
    // An empty result means the path cannot be expressed from the working folder, and a leading
    // ".." means it lies outside it.
    const bool below = !relative.empty() && *relative.begin() != "..";
    if (below) {
      std::string rel = path_utf8(relative);
      if (fits(system, rel)) return {AnsiPathForm::relative, std::move(rel)};
    }
  }
  return ansi_absolute_path(path, system);
}

std::expected<std::string, std::string> ansi_program(const std::string& program, const AnsiPathSystem& system) {
  const fs::path path = utf8_path(program);
  // A bare program name has no folder to convert and is returned unchanged.
  if (!path.has_parent_path()) return program;
  // Short forms are allowed only when system.program_keeps_short_path says they survive for
  // programs.
  AnsiPath form = ansi_absolute_path(path, system, system.program_keeps_short_path);
  // The refusal names the program's folder, not the program file.
  if (form.form == AnsiPathForm::none) return std::unexpected(ansi_refusal_text(path.parent_path(), system));
  return std::move(form.text);
}

std::optional<fs::path> ansi_fallback_folder(const fs::path& data_dir, const AnsiPathSystem& system) {
  if (!system.shared_root || system.shared_root->empty()) return std::nullopt;
  // "…/quarvelin/" is the same folder as "…/quarvelin".
  fs::path folder = data_dir.lexically_normal();
  // A trailing separator leaves an empty filename, so the separator is dropped to reach the real
  // last component.
  if (folder.filename().empty() && folder.has_relative_path()) folder = folder.parent_path();
  const std::string whole = path_utf8(folder);
  std::string name = path_utf8(folder.filename());
  // Any name that is not plain ASCII letters, digits, dots, dashes or underscores, as well as "."
  // or "..", becomes the fixed default. The first 16 hex digits of the SHA-256 of the whole
  // normalised path keep different data folders apart.
  if (!plain_ascii_name(name) || name == "." || name == "..") name = "Quarvelin";
  // Straight below the shared root: in a folder of its own, whoever made
  // that folder first could rename ours away after it was checked and put
  // theirs in its place; the shared root lets nobody but its owners do that.
  return *system.shared_root / utf8_path(name + "-" + sha256_hex(whole).substr(0, 16));
}

AnsiPlaceChoice choose_ansi_folder(const fs::path& preferred, const std::optional<fs::path>& fallback,
                                   const AnsiPathSystem& system, bool allow_short) {
  // The preferred folder wins whenever any form of it reaches the JVM, even a short one.
  if (ansi_absolute_path(preferred, system, allow_short).form != AnsiPathForm::none)
    return {AnsiPlace::preferred, preferred};
  if (fallback && ansi_absolute_path(*fallback, system, allow_short).form != AnsiPathForm::none)
    return {AnsiPlace::moved, *fallback};
  // On refusal the preferred path is still returned, so the refusal text can name it.
  return {AnsiPlace::refused, preferred};
}

std::string ansi_refusal_text(const fs::path& path, const AnsiPathSystem& system) {
  // An empty code page is shown as "unknown".
  return fmt::format(
      "Minecraft cannot be started from {}: Java reads paths in Windows' code page for non-Unicode programs "
      "({}), which has no letters for this folder's name, and no short form of it reaches Java. To fix it, "
      "open Settings > Time & language > Language & region > Administrative language settings > Change system "
      "locale, tick \"Beta: Use Unicode UTF-8 for worldwide language support\" and restart Windows; or play from "
      "a Windows account whose user name has only Latin letters.",
      path_utf8(path), system.code_page.empty() ? std::string("unknown") : system.code_page);
}

}  // namespace core
