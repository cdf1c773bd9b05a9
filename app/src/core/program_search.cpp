/*
 * Turns a bare program name into a full path. The PATH value, or the confstr default when PATH is
 * unset, is split into its absolute folders, and each folder is tried with every candidate file
 * name in order. The first regular file that passes the check is returned. The text helpers take
 * PathRules, so both rule sets work on any host; only the status check and the environment reads
 * touch the system.
 */
#include "core/program_search.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>

#include "core/os_file.hpp"
#include "core/path_text.hpp"

namespace core {

namespace {

// A PATHEXT with more entries than this is read in its first ones only.
constexpr std::size_t kMaxPathextEntries = 64;

bool is_separator(char c, PathRules rules) { return c == '/' || (rules == PathRules::windows && c == '\\'); }

// Only ASCII A-Z is lowered; every other byte, UTF-8 included, is kept as is.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return out;
}

// Calls `each` for every piece of `text` between `separator`s, at most `limit` pieces.
template <class Each>
void split(std::string_view text, char separator, std::size_t limit, Each each) {
  // Empty text yields one empty piece; "a;;b" yields "a", "" and "b"; a trailing separator yields
  // a final empty piece; pieces past limit are dropped.
  for (std::size_t count = 0; count < limit; ++count) {
    const auto end = text.find(separator);
    each(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The program extensions process start runs, in PATHEXT's order.
std::vector<std::string> program_extensions(std::optional<std::string_view> pathext) {
  std::vector<std::string> found;
  if (pathext) {
    // Entries are trimmed of spaces and tabs, lowered, and kept only if they are .exe or .com,
    // each once: "  .EXE ;.bat;.com" gives .exe, .com.
    split(*pathext, ';', kMaxPathextEntries, [&](std::string_view entry) {
      const auto first = entry.find_first_not_of(" \t");
      if (first == std::string_view::npos) return;
      entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
      std::string ext = lower_ascii(entry);
      if ((ext == ".exe" || ext == ".com") && std::find(found.begin(), found.end(), ext) == found.end())
        found.push_back(std::move(ext));
    });
  }
  if (found.empty()) found = {".com", ".exe"};  // Windows' own order
  return found;
}

bool is_program_file(const std::filesystem::path& path) {
  os::Status st;
  if (os::status(path, st) != 0 || st.kind != os::Status::Kind::regular) return false;
#ifdef _WIN32
  return true;
#else
  // AT_EACCESS checks execute permission against the effective user and group ids.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
#endif
}

}  // namespace

PathRules host_path_rules() {
#ifdef _WIN32
  return PathRules::windows;
#else
  return PathRules::posix;
#endif
}

ProgramSearchPath program_search_path() {
  ProgramSearchPath search;
  search.path = env_utf8("PATH");
  if (host_path_rules() == PathRules::windows) search.pathext = env_utf8("PATHEXT");
  return search;
}

std::optional<std::string> default_program_search_path() {
#ifdef _WIN32
  return std::nullopt;
#else
  // The size counts the terminating null; 0 means there is no value.
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::string value(size, '\0');
  if (::confstr(_CS_PATH, value.data(), value.size()) == 0) return std::nullopt;
  value.resize(size - 1);  // the count includes the terminating null
  return value;
#endif
}

bool is_bare_program_name(std::string_view program, PathRules rules) {
  if (program.empty() || program == "." || program == ".." || program.find('\0') != std::string_view::npos)
    return false;
  return std::none_of(program.begin(), program.end(), [&](char c) {
    // On Windows ':' also disqualifies a name, so "C:java" is not taken as bare.
    return is_separator(c, rules) || (rules == PathRules::windows && c == ':');
  });
}

bool is_absolute_path_text(std::string_view path, PathRules rules) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (rules == PathRules::posix) return path.starts_with('/');
  // "C:\..." with a drive letter; "\\server\share\..." and "\\?\..." also.
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // "C:\x" and "\\server\share" pass; "\bin", "C:bin" and "\\\x" do not.
  if (path.size() >= 3 && letter(path[0]) && path[1] == ':' && is_separator(path[2], rules)) return true;
  return path.size() >= 3 && is_separator(path[0], rules) && is_separator(path[1], rules) &&
         !is_separator(path[2], rules);
}

std::vector<std::string> program_search_folders(std::string_view path_value, PathRules rules) {
  std::vector<std::string> folders;
  const char separator = rules == PathRules::windows ? ';' : ':';
  split(path_value, separator, kMaxSearchFolders, [&](std::string_view entry) {
    // Quotes are stripped only when they wrap the whole entry: "\"C:\Java\"" becomes C:\Java.
    if (rules == PathRules::windows && entry.size() >= 2 && entry.front() == '"' && entry.back() == '"')
      entry = entry.substr(1, entry.size() - 2);
    if (is_absolute_path_text(entry, rules)) folders.emplace_back(entry);
  });
  return folders;
}

std::vector<std::string> program_file_names(std::string_view name, std::optional<std::string_view> pathext,
                                            PathRules rules) {
  if (rules == PathRules::posix) return {std::string(name)};
  const auto dot = name.rfind('.');
  // "java.EXE" is tried as it is; "app.v2" becomes app.v2.com and app.v2.exe, in the PATHEXT
  // order.
  if (dot != std::string_view::npos) {
    const std::string ext = lower_ascii(name.substr(dot));
    if (ext == ".exe" || ext == ".com") return {std::string(name)};
  }
  std::vector<std::string> names;
  for (const auto& ext : program_extensions(pathext)) names.push_back(std::string(name) + ext);
  return names;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name, const ProgramSearchPath& search) {
  const PathRules rules = host_path_rules();
  if (!is_bare_program_name(name, rules)) return std::nullopt;
  // The default applies only when PATH is unset; a set but empty PATH splits into one empty entry,
  // which is not absolute, so nothing is searched.
  const std::optional<std::string> path = search.path ? search.path : default_program_search_path();
  if (!path) return std::nullopt;
  std::optional<std::string_view> pathext;
  if (search.pathext) pathext = *search.pathext;
  const std::vector<std::string> names = program_file_names(name, pathext, rules);
  // Folders form the outer loop, so an earlier folder wins over a better extension in a later one.
  for (const auto& folder : program_search_folders(*path, rules)) {
    const std::filesystem::path dir = utf8_path(folder);
    for (const auto& file : names) {
      std::filesystem::path candidate = dir / utf8_path(file);
      if (is_program_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  return find_program_on_path(name, program_search_path());
}

}  // namespace core
