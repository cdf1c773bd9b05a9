// The freedesktop user folders (Desktop, Downloads, ...) as xdg-user-dirs
// names them in ~/.config/user-dirs.dirs: localized, moved or left at the
// English default.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// An environment variable's value as a folder: unset, empty and relative
// values are none (the XDG rules say relative ones must be ignored).
std::optional<std::filesystem::path> absolute_env_path(const char* name);

// Where the folders are looked for.
struct UserDirsEnv {
  // $HOME; only an absolute value counts.
  std::optional<std::filesystem::path> home;
  // $XDG_CONFIG_HOME; only an absolute value counts (else ~/.config).
  std::optional<std::filesystem::path> config_home;
};

UserDirsEnv user_dirs_env_from_process();

enum class UserDir { Desktop, Documents, Download, Music, Pictures, Videos, Templates, PublicShare };

struct UserDirName {
  UserDir dir;
  std::string_view key;           // the variable in user-dirs.dirs
  std::string_view default_name;  // below home when the file does not set it
};

inline constexpr std::array<UserDirName, 8> kUserDirNames = {{
    {UserDir::Desktop, "XDG_DESKTOP_DIR", "Desktop"},
    {UserDir::Documents, "XDG_DOCUMENTS_DIR", "Documents"},
    {UserDir::Download, "XDG_DOWNLOAD_DIR", "Downloads"},
    {UserDir::Music, "XDG_MUSIC_DIR", "Music"},
    {UserDir::Pictures, "XDG_PICTURES_DIR", "Pictures"},
    {UserDir::Videos, "XDG_VIDEOS_DIR", "Videos"},
    {UserDir::Templates, "XDG_TEMPLATES_DIR", "Templates"},
    {UserDir::PublicShare, "XDG_PUBLICSHARE_DIR", "Public"},
}};

struct UserDirs {
  std::filesystem::path home;
  // By UserDir: the file's value ("$HOME/..." or absolute), else home/default_name.
  std::array<std::filesystem::path, kUserDirNames.size()> dirs;

  const std::filesystem::path& of(UserDir dir) const { return dirs[static_cast<std::size_t>(dir)]; }
};

// Reads user-dirs.dirs the way xdg-user-dirs writes it; a missing or
// unreadable file, and a line that does not parse, leave the defaults, and
// of repeated lines the last counts. Fails only without a home.
std::expected<UserDirs, std::string> read_user_dirs(const UserDirsEnv& env);

}  // namespace platform
