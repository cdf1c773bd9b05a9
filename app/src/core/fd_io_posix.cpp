/*
 * POSIX bodies of the descriptor helpers; each open passes O_CLOEXEC, which keeps the descriptor
 * out of child processes.
 */
#include "core/fd_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace core::fd_io {

int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

int create_private(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

bool flush_to_disk(int fd) { return ::fsync(fd) == 0; }

void ignore_broken_pipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a closed number makes fcntl fail with EBADF; an open number, or any other error, is
    // skipped.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one.
    int opened = ::open("/dev/null", O_RDWR);
    // When the null device landed on another number it is moved onto fd; when it landed on fd it
    // simply stays open.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace core::fd_io
