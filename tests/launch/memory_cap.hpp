// Huge game files without huge disks, and a check that reading them stays
// small: sparse files cost no disk, and a child process with a capped address
// space fails (std::bad_alloc) where a reader would take a file whole.
// Windows has no fork(): there the work runs in the test process, uncapped,
// and only its result is checked.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace memcap {

inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// `head`, then a hole of `hole` bytes (reading as NULs), then `tail`.
#ifdef _WIN32
inline void write_sparse(const std::filesystem::path& path, std::string_view head, std::uint64_t hole,
                         std::string_view tail) {
  std::filesystem::create_directories(path.parent_path());
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path.string());
  DWORD unused = 0;
  ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
  auto write_at = [&](std::uint64_t at, std::string_view bytes) {
    LARGE_INTEGER pos;
    pos.QuadPart = static_cast<LONGLONG>(at);
    DWORD written = 0;
    return ::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN) &&
           (bytes.empty() || (::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                              written == bytes.size()));
  };
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(head.size() + hole + tail.size());
  bool ok = write_at(0, head) && write_at(head.size() + hole, tail) &&
            ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
  ::CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

inline std::optional<std::string> run_with_memory_cap(const std::function<std::string()>& work, std::uint64_t) {
  try {
    return work();
  } catch (...) {
    return std::nullopt;
  }
}
#else
inline void write_sparse(const std::filesystem::path& path, std::string_view head, std::uint64_t hole,
                         std::string_view tail) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  const auto size = static_cast<off_t>(head.size() + hole + tail.size());
  bool ok = ::ftruncate(fd, size) == 0 && ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
            ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + hole)) ==
                static_cast<ssize_t>(tail.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

inline std::uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Runs `work` in a child whose address space may grow by at most `headroom`
// and gives back what it returned; none when it failed to finish.
inline std::optional<std::string> run_with_memory_cap(const std::function<std::string()>& work,
                                                      std::uint64_t headroom) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    const rlimit cap{address_space_bytes() + headroom, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    std::string out;
    try {
      out = work();
    } catch (...) {
      ::_exit(2);
    }
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(4);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}
#endif

}  // namespace memcap
