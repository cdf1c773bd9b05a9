#include "tunnel/status_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/task.hpp"

namespace tunnel {

namespace {

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

timeval to_timeval(core::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

int to_poll_ms(core::Duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000'000));
}

std::expected<void, std::string> connect_with_timeout(int fd, std::uint16_t port, core::Duration timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(core::os_error_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, to_poll_ms(timeout));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::unexpected(std::string("connection timed out"));
    if (ready < 0) return std::unexpected(core::os_error_text(errno));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(core::os_error_text(err));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

std::string status_ping_request(std::uint16_t port) {
  std::string out;
  out += '\x10';                    // handshake length: 16
  out += '\x00';                    // handshake id
  out += "\xFF\x05";                // protocol 767
  out += '\x09';                    // address length
  out += "127.0.0.1";
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
  out += '\x01';                    // next state: status
  out += '\x01';                    // status request length
  out += '\x00';                    // status request id
  return out;
}

std::expected<core::Duration, std::string> status_ping_blocking(std::uint16_t port, const TunnelSettings& settings) {
  const auto start = std::chrono::steady_clock::now();

  Socket sock;
  sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return std::unexpected("connect: " + core::os_error_text(errno));
  if (auto connected = connect_with_timeout(sock.fd, port, settings.probe_connect_timeout); !connected)
    return std::unexpected("connect: " + connected.error());

  const timeval rcv = to_timeval(settings.probe_receive_timeout);
  const timeval snd = to_timeval(settings.probe_send_timeout);
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);

  const std::string request = status_ping_request(port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("write: " + core::os_error_text(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  unsigned char reply[8];
  ssize_t got;
  do {
    got = ::recv(sock.fd, reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::unexpected("read: " + std::string("timed out waiting for the status reply"));
    return std::unexpected("read: " + core::os_error_text(err));
  }
  if (got == 0) return std::unexpected(std::string("connection closed with no status reply"));

  // A VarInt packet length, then the status response id 0x00.
  std::size_t i = 0;
  while (i < static_cast<std::size_t>(got) && (reply[i] & 0x80) != 0) ++i;
  if (i >= static_cast<std::size_t>(got) || i + 1 >= static_cast<std::size_t>(got) || reply[i + 1] != 0x00)
    return std::unexpected(fmt::format("unexpected {}-byte reply", got));

  return std::chrono::steady_clock::now() - start;
}

std::expected<core::Duration, std::string> probe_game_server(std::uint16_t port, const TunnelSettings& settings) {
  auto task = core::spawn_task("tunnel-probe", [port, settings] { return status_ping_blocking(port, settings); });
  auto joined = task.join();
  if (!joined) return std::unexpected("probe task: " + joined.error());
  return std::move(*joined);
}

}  // namespace tunnel
