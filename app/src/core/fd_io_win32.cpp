/*
 * Windows bodies: files are opened with CreateFileW and wrapped as C runtime descriptors, and the
 * process start-up helpers do nothing.
 */
#include "core/fd_io.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace core::fd_io {
namespace {

int as_descriptor(HANDLE h, int flags) {
  if (h == INVALID_HANDLE_VALUE) return -1;
  // On success the descriptor owns the handle; on failure the handle is closed here, so the caller
  // only ever deals with a descriptor or -1.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

}  // namespace

int open_append(const std::filesystem::path& path) {
  // Append-only access: every write lands at the end, as with O_APPEND.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return as_descriptor(h, _O_WRONLY | _O_APPEND);
}

int create_private(const std::filesystem::path& path) {
  // CREATE_ALWAYS empties an existing file; while it is open, other processes may only read it.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  return as_descriptor(h, _O_WRONLY);
}

bool flush_to_disk(int fd) { return ::_commit(fd) == 0; }

void ignore_broken_pipe() {}

void fill_standard_descriptors() {}

}  // namespace core::fd_io
