#include "provision/archive_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

namespace provision {

namespace fs = std::filesystem;

fs::path ArchiveDestination::display(const std::vector<std::string>& steps) const {
  fs::path p = root_;
  for (const auto& s : steps) p /= s;
  return p;
}

std::expected<void, std::string> ArchiveDestination::prepare() {
  if (prepared_) return {};
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return std::unexpected(ec.message());
  char buf[PATH_MAX];
  if (::realpath(root_.c_str(), buf) == nullptr) return std::unexpected(errno_text(errno));
  real_root_ = buf;
  struct stat st {};
  if (::stat(buf, &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  prepared_ = true;
  return {};
}

std::expected<void, std::string> ArchiveDestination::take_bytes(std::uint64_t n) {
  if (n > byte_limit_ - bytes_taken_) {
    return std::unexpected(fmt::format("the archive unpacks to more than {} bytes", byte_limit_));
  }
  bytes_taken_ += n;
  return {};
}

bool ArchiveDestination::inside(const fs::path& real) const {
  const std::string& r = real_root_.native();
  const std::string& p = real.native();
  if (p == r) return true;
  if (r == "/") return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

std::expected<fs::path, std::string> ArchiveDestination::folder(std::span<const std::string> steps, bool create,
                                                                std::vector<fs::path>* made) {
  if (auto r = prepare(); !r) return std::unexpected(r.error());
  fs::path cur = real_root_;
  for (const auto& step : steps) {
    fs::path next = cur / step;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT || !create) return std::unexpected(errno_text(errno));
      if (::mkdir(next.c_str(), 0755) == 0) {
        if (made) made->push_back(next);
      } else if (errno != EEXIST) {
        return std::unexpected(errno_text(errno));
      }
      if (::lstat(next.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      if (::realpath(next.c_str(), buf) == nullptr) return std::unexpected(errno_text(errno));
      fs::path real = buf;
      if (!inside(real)) return std::unexpected("a symbolic link on the way leads outside the destination");
      if (::stat(buf, &st) != 0) return std::unexpected(errno_text(errno));
      next = real;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
    cur = next;
  }
  return cur;
}

std::expected<void, std::string> ArchiveDestination::clear_name(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<UniqueFd, std::string> ArchiveDestination::create_file(const fs::path& folder, const std::string& name,
                                                                     mode_t mode) {
  fs::path path = folder / name;
  // Removing first means a link left at this name is replaced, never followed.
  if (auto r = clear_name(path); !r) return std::unexpected(r.error());
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return UniqueFd(fd);
}

std::expected<void, std::string> ArchiveDestination::create_symlink(const fs::path& folder, const std::string& name,
                                                                    const std::string& target) {
  fs::path path = folder / name;
  if (auto r = clear_name(path); !r) return std::unexpected(r.error());
  if (::symlink(target.c_str(), path.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> ArchiveDestination::create_hard_link(const fs::path& folder, const std::string& name,
                                                                      const fs::path& existing) {
  fs::path path = folder / name;
  struct stat st {};
  if (::lstat(existing.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  struct stat here {};
  if (::lstat(path.c_str(), &here) == 0 && here.st_dev == st.st_dev && here.st_ino == st.st_ino) return {};
  if (auto r = clear_name(path); !r) return std::unexpected(r.error());
  // Flags 0: a link at `existing` is linked itself, never followed.
  if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, path.c_str(), 0) != 0)
    return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace provision
