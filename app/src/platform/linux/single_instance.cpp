#include "platform/linux/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/instance_message.hpp"

namespace platform::gtk {
namespace fs = std::filesystem;

struct InstanceGuardAccess {
  static std::unique_ptr<InstanceGuard> make(int lock_fd, int listen_fd) {
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(lock_fd, listen_fd));
  }
};

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

std::string errno_text() { return std::strerror(errno); }

// The address and its length; false when the name does not fit one.
bool make_address(const InstanceAddress& a, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = a.name;
  if (a.abstract) {
    // A leading zero byte, then the name without a terminator.
    if (s.size() + 1 > sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path + 1, s.data(), s.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + s.size());
  } else {
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    len = static_cast<socklen_t>(sizeof addr);
  }
  return true;
}

std::string display_name(const InstanceAddress& a) { return a.abstract ? "@" + a.name : a.name; }

// An abstract name is open to every user of the machine: only a peer of our
// own user counts.
bool same_user(int fd) {
  ucred cred{};
  socklen_t n = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.uid == ::getuid();
}

void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a line feed; false on time-out, error or an oversized message.
bool read_line(int fd, std::string& out) {
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return false;
  }
  out.resize(out.find('\n'));
  return true;
}

// A bound, listening socket, or the errno of the step that failed.
std::expected<int, int> listen_on(const sockaddr_un& addr, socklen_t len) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

std::string listen_error(const InstanceAddress& a, int err) {
  return fmt::format("cannot listen on {}: {}", display_name(a), std::strerror(err));
}

// The lock file and the socket file in `dir`.
std::expected<InstanceClaim, std::string> claim_in_folder(const fs::path& dir) {
  InstanceAddress sock{(dir / "instance.sock").string(), false};
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!make_address(sock, addr, len)) return std::unexpected("instance socket path is too long: " + sock.name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);

  fs::path lock_path = dir / "instance.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK)
      return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(err)));
    return InstanceClaim{nullptr, sock, {}};
  }
  ::unlink(sock.name.c_str());  // left by an instance that ended without cleaning up
  auto fd = listen_on(addr, len);
  if (!fd) {
    // Released, so that every start of this user falls back alike.
    ::close(lock_fd);
    return std::unexpected(listen_error(sock, fd.error()));
  }
  return InstanceClaim{InstanceGuardAccess::make(lock_fd, *fd), {}, {}};
}

// Binding the name is the lock: the kernel gives it to one socket at a time
// and frees it when the process ends.
std::expected<InstanceClaim, std::string> claim_abstract(const fs::path& dir) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the folder's path
  for (unsigned char c : dir.native()) hash = (hash ^ c) * 1099511628211ull;
  InstanceAddress name{fmt::format("launcher-instance-{}-{:016x}", ::getuid(), hash), true};
  sockaddr_un addr{};
  socklen_t len = 0;
  make_address(name, addr, len);  // always fits
  auto fd = listen_on(addr, len);
  if (fd) return InstanceClaim{InstanceGuardAccess::make(-1, *fd), {}, {}};
  if (fd.error() == EADDRINUSE) return InstanceClaim{nullptr, name, {}};
  return std::unexpected(listen_error(name, fd.error()));
}

}  // namespace

std::expected<InstanceClaim, InstanceError> claim_single_instance(const fs::path& dir) {
  auto in_folder = claim_in_folder(dir);
  if (in_folder) return std::move(*in_folder);
  auto abstract = claim_abstract(dir);
  if (!abstract)
    return std::unexpected(InstanceError{InstanceError::Kind::Unavailable,
                                         fmt::format("{}; {}", in_folder.error(), abstract.error())});
  abstract->note = in_folder.error();
  return std::move(*abstract);
}

std::expected<void, InstanceError> hand_over(const InstanceAddress& running, const std::vector<std::string>& args,
                                             const std::string& cwd, std::chrono::milliseconds timeout) {
  using Kind = InstanceError::Kind;
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!make_address(running, addr, len))
    return std::unexpected(InstanceError{Kind::Unavailable, "instance socket path is too long: " + running.name});
  std::string msg = encode_instance_message(args, cwd);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The running instance may hold the lock a moment before it listens.
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(InstanceError{Kind::Unavailable, "cannot create a socket: " + errno_text()});
    set_timeout(fd, timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (!same_user(fd)) {
        ::close(fd);
        return std::unexpected(
            InstanceError{Kind::Unavailable, display_name(running) + " belongs to another user"});
      }
      std::string reply;
      bool ok = send_all(fd, msg) && read_line(fd, reply) && reply == "ok";
      ::close(fd);
      if (ok) return {};
      return std::unexpected(InstanceError{Kind::NoAnswer, "the running instance did not accept the start"});
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(InstanceError{Kind::NoAnswer, "the running instance does not answer"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

InstanceGuard::~InstanceGuard() {
  // The listening thread is detached and may still use the socket; the
  // process ends soon after, which releases both.
}

void InstanceGuard::listen(OnSecond on_second) {
  int fd = listen_fd_;
  std::thread([fd, on_second = std::move(on_second)] {
    while (true) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      set_timeout(c, std::chrono::seconds(2));
      std::string line;
      std::optional<InstanceMessage> msg;
      if (same_user(c) && read_line(c, line)) msg = decode_instance_message(line);
      if (msg) send_all(c, "ok\n");
      ::close(c);
      if (msg) on_second(std::move(msg->args), std::move(msg->cwd));
    }
  }).detach();
}

}  // namespace platform::gtk
