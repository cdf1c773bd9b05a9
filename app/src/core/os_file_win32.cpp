/*
 * Holds the Windows bodies of core::os. Files are opened with CreateFileW and wrapped in C runtime
 * descriptors, and handle_of turns a descriptor back into its handle. Every failure goes through
 * fail or fail_at, which map GetLastError to the nearest errno. fail_at also inspects the path to
 * give EISDIR or ENOTDIR as POSIX would, then restores the Windows error. Metadata and link calls
 * open the name through open_meta, either following a reparse point or not, under the Handle
 * guard. Modes are ignored when writing, and the status calls build them from the read-only and
 * folder attributes.
 */
#ifdef _WIN32
#include "core/os_file.hpp"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <algorithm>
#include <climits>

#include "core/path_text.hpp"

namespace fs = std::filesystem;

namespace core::os {
namespace {

// Any error not listed becomes EIO, so callers that test for particular codes treat it as a
// generic I/O failure.
int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    // fail_at may turn this ENOENT into ENOTDIR.
    case ERROR_DIRECTORY:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    default:
      return EIO;
  }
}

int fail() {
  errno = errno_for(::GetLastError());
  return -1;
}

// Windows says "access denied" for a folder opened as a file and "path not
// found" below a file; callers and their messages expect what POSIX says:
// EISDIR and ENOTDIR.
int fail_at(const fs::path& path) {
  const DWORD error = ::GetLastError();
  errno = errno_for(error);
  if (error == ERROR_ACCESS_DENIED) {
    // Checking the attributes tells an opened folder apart from a real refusal. A folder that is a
    // link or junction keeps EACCES.
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      errno = EISDIR;
  } else if (error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) {
    // The nearest folder on the way that exists decides.
    for (fs::path up = path.parent_path(); up.has_relative_path(); up = up.parent_path()) {
      DWORD attrs = ::GetFileAttributesW(up.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) continue;
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) errno = ENOTDIR;
      break;
    }
  }
  ::SetLastError(error);
  return -1;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A CreateFileW handle wrapped in a C runtime descriptor. Handles made without
// security attributes are not inherited.
int open_as_fd(const fs::path& path, DWORD access, DWORD disposition, DWORD flags, int fd_flags) {
  HANDLE h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_at(path);
  // On success the descriptor owns h. On failure the handle is closed here and the failure is
  // reported as EMFILE.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), fd_flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

// A handle on the file itself for metadata work, or on a link at the name.
HANDLE open_meta(const fs::path& path, DWORD access, bool follow_link) {
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened. FILE_FLAG_OPEN_REPARSE_POINT
  // opens the link itself instead of its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

// Closes its handle on destruction and cannot be copied. INVALID_HANDLE_VALUE means it holds
// nothing.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

bool is_link_tag(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  // Only symbolic links and junctions (mount points) count as links. Other reparse tags are
  // reported as plain files or folders.
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

int status_of(HANDLE h, bool link_counts, Status& out) {
  DWORD type = ::GetFileType(h);
  // Pipes, consoles and character devices get Kind::other with zero mode and size, without asking
  // for disk file information.
  if (type != FILE_TYPE_DISK) {
    out = Status{};
    out.kind = Status::Kind::other;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail();
  const bool dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (link_counts && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(h)) {
    out.kind = Status::Kind::symlink;
  } else {
    out.kind = dir ? Status::Kind::directory : Status::Kind::regular;
  }
  // Modes are built from attributes: 0755 for a folder, 0444 for a read-only file, and 0644
  // otherwise. Folders report size 0.
  out.mode = dir ? 0755 : (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  out.size = dir ? 0 : (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // Volume serial and file index play the roles of st_dev and st_ino, and are the same for every
  // hard link to one file.
  out.device = info.dwVolumeSerialNumber;
  out.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return 0;
}

int path_status(const fs::path& path, bool follow_link, Status& out) {
  Handle h(open_meta(path, FILE_READ_ATTRIBUTES, follow_link));
  if (!h.valid()) return fail_at(path);
  // Only link_status, which does not follow, can report Kind::symlink. status follows to the
  // target.
  return status_of(h.get(), !follow_link, out);
}

FILETIME file_time(timespec t) {
  // 100 ns steps since 1601-01-01.
  constexpr std::int64_t kEpochOffset = 116444736000000000;
  // FILETIME counts 100 ns steps from 1601. Unix time 0 maps to kEpochOffset, and each second adds
  // 10,000,000. The 64-bit count is then split into low and high DWORDs.
  auto ticks = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100 + kEpochOffset);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

int open_read(const fs::path& path) {
  return open_as_fd(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_RDONLY);
}

int open_read_nonblocking(const fs::path& path) {
  // Opening a pipe or device for reading does not wait here.
  return open_read(path);
}

int open_write(const fs::path& path, unsigned) {
  // mode is ignored. CREATE_ALWAYS truncates an existing file, as O_TRUNC does.
  return open_as_fd(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, _O_WRONLY);
}

int create_new(const fs::path& path, unsigned) {
  // CREATE_NEW fails with ERROR_FILE_EXISTS, which becomes EEXIST, when the name is taken.
  return open_as_fd(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, _O_WRONLY);
}

int close(int fd) { return ::_close(fd); }

ssize_t read(int fd, void* buf, std::size_t n) {
  DWORD got = 0;
  // Requests are capped at 1 GiB to fit a DWORD, and the shorter count comes back as read() would
  // give it.
  if (!::ReadFile(handle_of(fd), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, nullptr)) {
    // A broken pipe means the writing end closed, so it is reported as end of file (0), as read()
    // does.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return fail();
  }
  return static_cast<ssize_t>(got);
}

ssize_t write(int fd, const void* buf, std::size_t n) {
  DWORD put = 0;
  if (!::WriteFile(handle_of(fd), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &put, nullptr))
    return fail();
  return static_cast<ssize_t>(put);
}

ssize_t read_at(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  // An offset in OVERLAPPED makes one positioned read on a synchronous
  // handle, safe beside reads of other threads at their own offsets.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got, &at)) {
    // A read starting at or past the end fails with ERROR_HANDLE_EOF, which becomes 0 as pread
    // gives.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail();
  }
  return static_cast<ssize_t>(got);
}

int flush_to_disk(int fd) { return ::FlushFileBuffers(handle_of(fd)) ? 0 : fail(); }

// FlushFileBuffers needs a handle that may write.
int flush_file(const fs::path& path) {
  int fd = open_as_fd(path, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, _O_WRONLY);
  if (fd < 0) return -1;
  int rc = flush_to_disk(fd);
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

// A rename is recorded with the folder's own metadata; nothing to flush.
void flush_folder(const fs::path&) {}

// Both mode setters always succeed, because Windows keeps no permission bits.
int set_mode(int, unsigned) { return 0; }

int set_path_mode(const fs::path&, unsigned) { return 0; }

int set_mtime(int fd, timespec mtime) {
  FILETIME t = file_time(mtime);
  // Null creation and access times leave those times unchanged.
  return ::SetFileTime(handle_of(fd), nullptr, nullptr, &t) ? 0 : fail();
}

int set_path_mtime(const fs::path& path, timespec mtime, bool follow_link) {
  Handle h(open_meta(path, FILE_WRITE_ATTRIBUTES, follow_link));
  if (!h.valid()) return fail();
  FILETIME t = file_time(mtime);
  return ::SetFileTime(h.get(), nullptr, nullptr, &t) ? 0 : fail();
}

int link_status(const fs::path& path, Status& out) { return path_status(path, false, out); }
int status(const fs::path& path, Status& out) { return path_status(path, true, out); }
// Passes false for link_counts, so a descriptor never reports a symlink, as with fstat.
int fd_status(int fd, Status& out) { return status_of(handle_of(fd), false, out); }

int real_path(const fs::path& path, fs::path& out) {
  Handle h(open_meta(path, FILE_READ_ATTRIBUTES, true));
  if (!h.valid()) return fail_at(path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is too small, the call returns the needed size including the terminator. The
    // loop grows the buffer and tries again, and a result below the size is the path's length
    // without the terminator.
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail();
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  // "\\?\C:\x" is "C:\x"; "\\?\UNC\host\share" is "\\host\share".
  if (buf.starts_with(LR"(\\?\UNC\)")) buf = LR"(\\)" + buf.substr(8);
  else if (buf.starts_with(LR"(\\?\)")) buf = buf.substr(4);
  out = fs::path(std::move(buf));
  return 0;
}

int make_dir(const fs::path& path, unsigned) { return ::CreateDirectoryW(path.c_str(), nullptr) ? 0 : fail_at(path); }

int remove_file(const fs::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  // GetFileAttributesW reports the link itself when the name is a link.
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail_at(path);
  // unlink removes a read-only file and a link to a folder too.
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  // A folder link or junction is removed with RemoveDirectoryW, which takes away the link and
  // leaves its target untouched.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return ::RemoveDirectoryW(path.c_str()) ? 0 : fail();
  // A real folder gives EISDIR, as unlink does.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    errno = EISDIR;
    return -1;
  }
  return ::DeleteFileW(path.c_str()) ? 0 : fail();
}

int rename_over(const fs::path& from, const fs::path& to) {
  // Windows will not move a file over a read-only one, where rename() would:
  // the mark comes off for the move and goes onto the file now at the name.
  const DWORD attrs = ::GetFileAttributesW(to.c_str());
  const bool read_only =
      attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
  if (read_only) ::SetFileAttributesW(to.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const int rc = fail_at(to);
    // On failure the target was not replaced, so its original attributes are restored.
    if (read_only) ::SetFileAttributesW(to.c_str(), attrs);
    return rc;
  }
  if (read_only) {
    // Attributes are read again because they now belong to the moved file, which only gains the
    // read-only mark.
    const DWORD moved = ::GetFileAttributesW(to.c_str());
    if (moved != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(to.c_str(), moved | FILE_ATTRIBUTE_READONLY);
  }
  return 0;
}

int make_symlink(const std::string& target, const fs::path& link) {
  // The target comes in as UTF-8 with "/". Its separators become "\", because Windows stores the
  // target as written.
  std::wstring wide = utf8_path(target).native();
  for (auto& c : wide)
    if (c == L'/') c = L'\\';
  // Windows makes links to folders and to files differently.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // A relative target is resolved against the link's folder, the same place the system will
  // resolve it. A missing target gets a file link.
  fs::path resolved = fs::path(wide).is_absolute() ? fs::path(wide) : link.parent_path() / wide;
  DWORD attrs = ::GetFileAttributesW(resolved.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  return ::CreateSymbolicLinkW(link.c_str(), wide.c_str(), flags) ? 0 : fail();
}

int make_hard_link(const fs::path& existing, const fs::path& link) {
  // CreateHardLinkW takes the new name first, the reverse of linkat.
  return ::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr) ? 0 : fail();
}

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace core::os
#endif
