// Finding a program of the system by name ("java.exe", "xdg-open"). The
// launcher starts every program by a full path; a name is turned into one
// here and nowhere else. Only PATH's absolute folders are searched (the
// system's default ones when PATH is unset, as posix_spawnp did): never
// the launcher's own folder or the current one, which Windows would search
// first and where anyone who can drop a file beside the launcher or in its
// working folder could plant a program, and never an empty or relative PATH
// entry, which means the current folder again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// How PATH reads: POSIX (':' between folders, '/' roots) or Windows (';'
// between folders, drive or UNC roots, extensions from PATHEXT).
enum class PathRules { posix, windows };

// This system's.
PathRules host_path_rules();

// What the search reads from the environment; tests give their own.
struct ProgramSearchPath {
  std::optional<std::string> path;     // PATH's value (UTF-8); none: PATH is unset (see below)
  std::optional<std::string> pathext;  // PATHEXT's value, read on Windows only
};

// The running process's PATH and PATHEXT.
ProgramSearchPath program_search_path();

// The folders searched when PATH is unset, as a PATH value. POSIX: the
// system's default path (confstr _CS_PATH, as posix_spawnp and execvp use
// it), of which again only the absolute folders count. Windows has no such
// default: none, and nothing is searched.
std::optional<std::string> default_program_search_path();

// A PATH longer than this many folders is searched in its first ones only.
inline constexpr std::size_t kMaxSearchFolders = 1024;

// Whether `program` is a name without any folder ("java", "java.exe"): such
// a name is looked up here and is never handed to process start.
bool is_bare_program_name(std::string_view program, PathRules rules = host_path_rules());

// Whether `path` is absolute under the rules: "/usr/bin"; "C:\Java\bin" or
// "\\server\share\bin" (not "\bin" or "C:bin", which depend on the current
// drive or folder).
bool is_absolute_path_text(std::string_view path, PathRules rules = host_path_rules());

// PATH's folders in search order: empty and relative entries are skipped
// (on Windows an entry may be wrapped in double quotes).
std::vector<std::string> program_search_folders(std::string_view path_value, PathRules rules = host_path_rules());

// The file names tried in each folder, in order. POSIX: the name itself.
// Windows: the name itself when it ends in ".exe" or ".com"; otherwise the
// name with each of those two extensions, in the order PATHEXT lists them
// (".com" first when PATHEXT names neither). Other PATHEXT extensions name
// scripts and documents that process start does not run.
std::vector<std::string> program_file_names(std::string_view name, std::optional<std::string_view> pathext,
                                            PathRules rules = host_path_rules());

// The first program file found for a bare name: every folder in order, each
// with every file name in order. POSIX wants a regular file it may execute,
// Windows a file that is not a folder. Without PATH, the folders of
// default_program_search_path(). None for a name that is not bare, or when
// nothing matches.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name, const ProgramSearchPath& search);
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

}  // namespace core
