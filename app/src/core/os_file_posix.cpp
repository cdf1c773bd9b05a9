/*
 * Holds the POSIX bodies of core::os. Each call passes the path's native byte string straight to
 * the matching system call and returns that call's result, so the -1 and errno callers see are the
 * system's own. The extra work is small: flush_file keeps fsync's errno across close, one helper
 * fills Status for lstat, stat and fstat, and the timestamp calls leave the access time alone with
 * UTIME_OMIT. The file compiles only off Windows.
 */
#ifndef _WIN32
#include "core/os_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace fs = std::filesystem;

namespace core::os {

int open_read(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int open_read_nonblocking(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

int open_write(const fs::path& path, unsigned mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
}

int create_new(const fs::path& path, unsigned mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

int close(int fd) { return ::close(fd); }

ssize_t read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }

ssize_t write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }

ssize_t read_at(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  // pread does not move the file position, so several threads can each read at their own offset.
  return ::pread(fd, buf, n, static_cast<off_t>(offset));
}

int flush_to_disk(int fd) { return ::fsync(fd); }

int flush_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  // close may overwrite errno, so it is saved to let the caller see why fsync failed.
  int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

void flush_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is skipped without a report, as the header allows.
  if (fd < 0) return;
  ::fsync(fd);  // some file systems refuse it
  ::close(fd);
}

int set_mode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }

int set_path_mode(const fs::path& path, unsigned mode) { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); }

int set_mtime(int fd, timespec mtime) {
  // times[0] is the access time, which UTIME_OMIT leaves unchanged. times[1] sets the modification
  // time.
  timespec times[2] = {{0, UTIME_OMIT}, mtime};
  return ::futimens(fd, times);
}

int set_path_mtime(const fs::path& path, timespec mtime, bool follow_link) {
  timespec times[2] = {{0, UTIME_OMIT}, mtime};
  // With follow_link false, AT_SYMLINK_NOFOLLOW changes the link's own time rather than its
  // target's.
  return ::utimensat(AT_FDCWD, path.c_str(), times, follow_link ? 0 : AT_SYMLINK_NOFOLLOW);
}

namespace {
void fill(const struct stat& st, Status& out) {
  out.kind = S_ISREG(st.st_mode)   ? Status::Kind::regular
             : S_ISDIR(st.st_mode) ? Status::Kind::directory
             : S_ISLNK(st.st_mode) ? Status::Kind::symlink
                                   : Status::Kind::other;
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  out.mode = st.st_mode & 07777;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
}

// One body for lstat and stat, which take a path, and fstat, which takes a descriptor. out is
// filled only when the call succeeds.
template <class Stat, class Arg>
int status_with(Stat call, Arg arg, Status& out) {
  struct stat st {};
  if (call(arg, &st) != 0) return -1;
  fill(st, out);
  return 0;
}
}  // namespace

int link_status(const fs::path& path, Status& out) { return status_with(::lstat, path.c_str(), out); }
int status(const fs::path& path, Status& out) { return status_with(::stat, path.c_str(), out); }
int fd_status(int fd, Status& out) { return status_with(::fstat, fd, out); }

int real_path(const fs::path& path, fs::path& out) {
  // realpath writes at most PATH_MAX bytes into a caller's buffer, so this buffer is large enough.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return -1;
  out = buf;
  return 0;
}

int make_dir(const fs::path& path, unsigned mode) { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }

int remove_file(const fs::path& path) { return ::unlink(path.c_str()); }

// rename replaces an existing file at `to` in one step.
int rename_over(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); }

int make_symlink(const std::string& target, const fs::path& link) { return ::symlink(target.c_str(), link.c_str()); }

int make_hard_link(const fs::path& existing, const fs::path& link) {
  // Flags 0 means linkat does not follow a link at `existing`. A link there gets a hard link to
  // the link itself.
  return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0);
}

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace core::os
#endif
