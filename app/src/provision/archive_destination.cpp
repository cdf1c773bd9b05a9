/*
 * Carries out the destination's checks on disk. prepare() creates the root once and records its
 * resolved real path, and folder() walks each step from that real root with link_status, so a
 * symbolic link on the way is seen as a link rather than passed through. Such a link is resolved
 * and used only when inside() places its target under the real root, and every step must end at a
 * directory. Final names go through clear_name() before anything is created there. take_bytes()
 * keeps one running total against the limit set for the whole unpack.
 */
#include "provision/archive_destination.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/os_file.hpp"
#include "core/path_text.hpp"

namespace provision {

namespace fs = std::filesystem;
using Kind = core::os::Status::Kind;

// Joins onto root_ as given, not the resolved real root, so messages name the path the caller
// asked for.
fs::path ArchiveDestination::display(const std::vector<std::string>& steps) const {
  fs::path p = root_;
  for (const auto& s : steps) p /= core::utf8_path(s);
  return p;
}

std::expected<void, std::string> ArchiveDestination::prepare() {
  // Later calls keep the real root pinned by the first successful call.
  if (prepared_) return {};
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return std::unexpected(ec.message());
  // Resolved once, so every containment check compares against the same real path.
  if (core::os::real_path(root_, real_root_) != 0) return std::unexpected(errno_text(errno));
  core::os::Status st;
  if (core::os::status(real_root_, st) != 0) return std::unexpected(errno_text(errno));
  if (st.kind != Kind::directory) return std::unexpected(errno_text(ENOTDIR));
  prepared_ = true;
  return {};
}

std::expected<void, std::string> ArchiveDestination::take_bytes(std::uint64_t n) {
  // Compares n with what is left instead of adding first, so the sum cannot overflow; with a limit
  // of 100 and 90 taken, n = 10 passes and n = 11 fails.
  if (n > byte_limit_ - bytes_taken_) {
    return std::unexpected(fmt::format("the archive unpacks to more than {} bytes", byte_limit_));
  }
  bytes_taken_ += n;
  return {};
}

bool ArchiveDestination::inside(const fs::path& real) const {
  const auto& r = real_root_.native();
  const auto& p = real.native();
  if (p == r) return true;
  // A filesystem root already ends in a separator, so a plain prefix test is enough there.
  if (real_root_ == real_root_.root_path()) return p.starts_with(r);  // "/" or "C:\"
  // Requires a separator right after the prefix, so a sibling such as /opt/jdk-old does not count
  // as inside /opt/jdk.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == fs::path::preferred_separator;
}

std::expected<fs::path, std::string> ArchiveDestination::folder(std::span<const std::string> steps, bool create,
                                                                std::vector<fs::path>* made) {
  if (auto r = prepare(); !r) return std::unexpected(r.error());
  fs::path cur = real_root_;
  for (const auto& step : steps) {
    fs::path next = cur / core::utf8_path(step);
    core::os::Status st;
    if (core::os::link_status(next, st) != 0) {
      // A missing step is created only when asked; any other status error ends the walk.
      if (errno != ENOENT || !create) return std::unexpected(errno_text(errno));
      if (core::os::make_dir(next, 0755) == 0) {
        if (made) made->push_back(next);
      } else if (errno != EEXIST) {
        return std::unexpected(errno_text(errno));
      }
      // Status is read again in both cases, so the kind checks below judge what is actually on
      // disk now.
      if (core::os::link_status(next, st) != 0) return std::unexpected(errno_text(errno));
    }
    if (st.kind == Kind::symlink) {
      fs::path real;
      if (core::os::real_path(next, real) != 0) return std::unexpected(errno_text(errno));
      // The walk continues from the resolved target, so every later step is checked against the
      // root from there.
      if (!inside(real)) return std::unexpected("a symbolic link on the way leads outside the destination");
      if (core::os::status(real, st) != 0) return std::unexpected(errno_text(errno));
      next = real;
    }
    if (st.kind != Kind::directory) return std::unexpected(errno_text(ENOTDIR));
    cur = next;
  }
  return cur;
}

std::expected<void, std::string> ArchiveDestination::clear_name(const fs::path& path) {
  core::os::Status st;
  if (core::os::link_status(path, st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  // A directory in the way is reported rather than removed.
  if (st.kind == Kind::directory) return std::unexpected(errno_text(EISDIR));
  // ENOENT is tolerated because the name may vanish between the status check and the removal.
  if (core::os::remove_file(path) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<UniqueFd, std::string> ArchiveDestination::create_file(const fs::path& folder, const std::string& name,
                                                                     mode_t mode) {
  fs::path path = folder / core::utf8_path(name);
  // Removing first means a link left at this name is replaced, never followed.
  if (auto r = clear_name(path); !r) return std::unexpected(r.error());
  int fd;
  do {
    fd = core::os::create_new(path, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return UniqueFd(fd);
}

std::expected<void, std::string> ArchiveDestination::create_symlink(const fs::path& folder, const std::string& name,
                                                                    const std::string& target) {
  fs::path path = folder / core::utf8_path(name);
  if (auto r = clear_name(path); !r) return std::unexpected(r.error());
  if (core::os::make_symlink(target, path) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> ArchiveDestination::create_hard_link(const fs::path& folder, const std::string& name,
                                                                      const fs::path& existing) {
  fs::path path = folder / core::utf8_path(name);
  core::os::Status st;
  if (core::os::link_status(existing, st) != 0) return std::unexpected(errno_text(errno));
  if (st.kind == Kind::directory) return std::unexpected(errno_text(EISDIR));
  core::os::Status here;
  // When the name already is this same file, nothing is done; clearing it first would remove the
  // very file to be linked when both paths name one entry.
  if (core::os::link_status(path, here) == 0 && here.device == st.device && here.inode == st.inode) return {};
  if (auto r = clear_name(path); !r) return std::unexpected(r.error());
  // A link at `existing` is linked itself, never followed.
  if (core::os::make_hard_link(existing, path) != 0)
    return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace provision
