/*
 * Works out per-user folders from XDG variables, falling back to paths under HOME, and reads the
 * executable's path from /proc; each lookup gives nothing when it finds no usable base.
 */
#include "platform/linux/paths.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/user_dirs.hpp"

namespace platform::gtk {
namespace fs = std::filesystem;
namespace {

// The variable wins when it gives a path; otherwise HOME=/home/a with ".local/share" gives
// /home/a/.local/share.
std::optional<fs::path> xdg_dir(const char* name, const char* home_relative) {
  if (auto p = absolute_env_path(name)) return p;
  if (auto home = absolute_env_path("HOME")) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> app_data_dir(const std::string& app_id) {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / app_id;
}

std::vector<fs::path> log_base_dirs() {
  std::vector<fs::path> out;
  // APPDATA is taken as it stands when set and non-empty, without the absolute-path check the
  // others get.
  if (const char* v = std::getenv("APPDATA"); v && *v) out.emplace_back(v);
  if (auto p = xdg_dir("XDG_STATE_HOME", ".local/state")) out.push_back(*p);
  if (auto p = absolute_env_path("XDG_RUNTIME_DIR")) out.push_back(*p);
  return out;
}

std::optional<fs::path> runtime_dir(const std::string& app_id) {
  if (auto p = absolute_env_path("XDG_RUNTIME_DIR")) return *p / app_id;
  if (auto d = app_data_dir(app_id)) return *d / "run";
  return std::nullopt;
}

std::optional<fs::path> config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

// Gives nothing when the link cannot be read, for instance without /proc.
std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace platform::gtk
