#include "platform/linux/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

bool make_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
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

std::expected<bool, std::string> hand_over(const fs::path& sock_path, const std::vector<std::string>& args,
                                           const std::string& cwd, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  if (!make_address(sock_path, addr)) return std::unexpected("instance socket path is too long");
  std::string msg = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump() + "\n";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The running instance may hold the lock a moment before it listens.
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("cannot create a socket: " + errno_text());
    set_timeout(fd, timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string reply;
      bool ok = send_all(fd, msg) && read_line(fd, reply) && reply == "ok";
      ::close(fd);
      if (ok) return true;
      return std::unexpected("the running instance did not accept the start");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("the running instance does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::expected<InstanceClaim, std::string> claim_single_instance(const fs::path& dir,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd,
                                                                std::chrono::milliseconds handover_timeout) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0700);
  fs::path lock_path = dir / "instance.lock";
  fs::path sock_path = dir / "instance.sock";

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), std::strerror(err)));
    auto r = hand_over(sock_path, args, cwd, handover_timeout);
    if (!r) return std::unexpected("another instance is running but " + r.error());
    return InstanceClaim{nullptr, true};
  }

  sockaddr_un addr{};
  if (!make_address(sock_path, addr)) {
    ::close(lock_fd);
    return std::unexpected("instance socket path is too long: " + sock_path.string());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::close(lock_fd);
    return std::unexpected("cannot create a socket: " + errno_text());
  }
  ::unlink(sock_path.c_str());  // left by an instance that ended without cleaning up
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::string why = errno_text();
    ::close(fd);
    ::close(lock_fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", sock_path.string(), why));
  }
  return InstanceClaim{InstanceGuardAccess::make(lock_fd, fd), false};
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
      bool ok = read_line(c, line);
      nlohmann::json msg;
      if (ok) {
        msg = nlohmann::json::parse(line, nullptr, false);
        ok = msg.is_object() && msg.contains("args") && msg["args"].is_array() && msg.contains("cwd") &&
             msg["cwd"].is_string();
        if (ok)
          for (const auto& a : msg["args"]) ok = ok && a.is_string();
      }
      if (ok) send_all(c, "ok\n");
      ::close(c);
      if (ok) on_second(msg["args"].get<std::vector<std::string>>(), msg["cwd"].get<std::string>());
    }
  }).detach();
}

}  // namespace platform::gtk
