// Descriptor-level file calls with one body per system, for code that streams
// large files or must see links (archives, downloads, game files).
//
// Each call keeps the contract of the POSIX call it stands for: -1 on failure
// with errno set (Windows errors are mapped to the nearest errno value), so
// callers keep their error texts and their EINTR, EEXIST and ENOENT checks.
// Descriptors are never inherited by child processes. On Windows, files are
// opened shared for read, write and delete, permission bits are not kept, and
// file names go through the UTF-16 path, never the ANSI code page.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace core::os {

// O_RDONLY | O_CLOEXEC.
int open_read(const std::filesystem::path& path);
// Also O_NONBLOCK | O_NOCTTY, so a pipe or device cannot hold the open up;
// the caller checks the type before reading.
int open_read_nonblocking(const std::filesystem::path& path);
// O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC.
int open_write(const std::filesystem::path& path, unsigned mode);
// O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC: fails with EEXIST
// when anything, a link included, has the name.
int create_new(const std::filesystem::path& path, unsigned mode);
int close(int fd);

// read, write and pread; short counts as the system gives them. Positioned
// reads may run on several threads at once, but on Windows they move the
// position read() uses: read a descriptor one way or the other, not both.
ssize_t read(int fd, void* buf, std::size_t n);
ssize_t write(int fd, const void* buf, std::size_t n);
ssize_t read_at(int fd, void* buf, std::size_t n, std::uint64_t offset);

// fsync.
int flush_to_disk(int fd);
// fsync of an existing file by name, without changing it.
int flush_file(const std::filesystem::path& path);
// fsync of a folder, for the durability of a rename in it; failure is ignored.
void flush_folder(const std::filesystem::path& dir);

// fchmod and chmod; Windows has no permission bits and succeeds.
int set_mode(int fd, unsigned mode);
int set_path_mode(const std::filesystem::path& path, unsigned mode);
// The modification time (futimens and utimensat with the access time left).
int set_mtime(int fd, timespec mtime);
int set_path_mtime(const std::filesystem::path& path, timespec mtime, bool follow_link);

struct Status {
  enum class Kind { regular, directory, symlink, other };
  Kind kind = Kind::other;
  unsigned mode = 0;  // permission bits
  std::uint64_t size = 0;
  // Together they name the file, the same for every hard link to it.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// lstat, stat and fstat. A Windows junction counts as a link.
int link_status(const std::filesystem::path& path, Status& out);
int status(const std::filesystem::path& path, Status& out);
int fd_status(int fd, Status& out);

// realpath: absolute, every link resolved.
int real_path(const std::filesystem::path& path, std::filesystem::path& out);
// mkdir, unlink, and rename replacing an existing file. Windows keeps no
// permission bits, so there a replaced read-only file stays read-only.
int make_dir(const std::filesystem::path& path, unsigned mode);
int remove_file(const std::filesystem::path& path);
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// symlink with the target as written (UTF-8, "/" separators); linkat without
// following a link at `existing`.
int make_symlink(const std::string& target, const std::filesystem::path& link);
int make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link);

// The process id for names of temporary files.
long process_id();

}  // namespace core::os
