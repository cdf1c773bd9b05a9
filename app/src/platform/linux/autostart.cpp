/*
 * Manages a login autostart entry as a desktop file in the autostart folder under the
 * configuration home. enable writes the entry to a temporary file and renames it into place,
 * disable removes it, and is_enabled checks that it exists. desktop_exec_quote turns the program
 * path into an Exec value that names the same file.
 */
#include "platform/linux/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/linux/paths.hpp"

namespace platform::gtk {
namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(std::string app_id, std::string name, fs::path executable)
    : app_id_(std::move(app_id)), name_(std::move(name)), executable_(std::move(executable)) {}

std::string desktop_exec_quote(const std::string& path) {
  // Inside double quotes the characters " ` $ and \ need a backslash; the
  // key-file layer then doubles every backslash once more.
  std::string quoted = "\"";
  for (char c : path) {
    // For /opt/a$b this pass gives "/opt/a\$b" with the quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    // The next pass doubles that backslash, giving "/opt/a\\$b".
    if (c == '\\') out += '\\';
    out += c;
  }
  // '%' starts a field code; a literal one is written twice.
  std::string escaped;
  for (char c : out) {
    // A path such as /x%y comes out as /x%%y.
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

std::expected<fs::path, std::string> XdgAutostart::entry_path() const {
  auto home = config_home();
  if (!home) return std::unexpected("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  return *home / "autostart" / (app_id_ + ".desktop");
}

std::expected<void, std::string> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", path->parent_path().string(), ec.message()));
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      name_, desktop_exec_quote(executable_.string()));
  fs::path tmp = *path;
  tmp += ".tmp";
  // O_TRUNC clears a temporary file left by an earlier failed attempt, and the real entry stays
  // untouched until the rename.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), std::strerror(errno)));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // fsync runs even when the write fell short, and a failure of either step removes the temporary
  // file.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (!ok) {
    fs::remove(tmp, ec);
    return std::unexpected(fmt::format("cannot write {}", tmp.string()));
  }
  // rename swaps in the whole new file in one step, so a reader sees the old entry or the new one,
  // never a partial one.
  fs::rename(tmp, *path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(fmt::format("cannot replace {}: {}", path->string(), ec.message()));
  }
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);  // a missing entry is already the wanted state
  if (ec) return std::unexpected(fmt::format("cannot remove {}: {}", path->string(), ec.message()));
  return {};
}

bool XdgAutostart::is_enabled() {
  auto path = entry_path();
  std::error_code ec;
  // A missing configuration folder or a failed existence check counts as disabled rather than as
  // an error.
  return path && fs::exists(*path, ec);
}

}  // namespace platform::gtk
