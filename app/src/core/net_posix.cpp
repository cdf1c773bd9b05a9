/*
 * Holds the POSIX bodies of the socket calls whose code differs from Winsock: closing, error
 * classes, socket creation and accept with close-on-exec, a bounded connect, time-outs and the
 * Waker. The address helper is shared with net.cpp. The Waker is a single eventfd that serves as
 * both ends. wake() adds to its counter, and the counter stays readable for poll() until it is
 * read.
 */
#include "core/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/debug_text.hpp"

namespace core::net {

sockaddr_in loopback_address(std::uint16_t port);  // net.cpp

namespace {

int to_poll_ms(Duration d) {
  // Rounds up, so a sub-millisecond time-out still waits 1 ms instead of polling once. Negative
  // values become 0, and the upper bound keeps the value in an int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000'000));
}

timeval to_timeval(Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // For example, 1.5 s becomes {1, 500000}.
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

void Socket::reset() {
  if (handle_ != kNoSocket) ::close(handle_);
  handle_ = kNoSocket;
}

void close_socket(SocketHandle handle) {
  if (handle != kNoSocket) ::close(handle);
}

int last_error() { return errno; }
std::string error_text(int error) { return os_error_text(error); }
bool interrupted(int error) { return error == EINTR; }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
// EINTR and EAGAIN are listed so that accept's caller simply tries again rather than treating the
// listener as broken.
bool connection_gone(int error) { return error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO; }
bool short_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

Socket open_socket(SocketKind kind) {
  return Socket(::socket(AF_INET, (kind == SocketKind::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
}

void allow_address_reuse(SocketHandle s) {
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Socket accept(SocketHandle listener) { return Socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); }

std::optional<std::string> connect_loopback(SocketHandle s, std::uint16_t port, Duration timeout) {
  sockaddr_in addr = loopback_address(port);
  // The socket is made non-blocking only so that poll can bound the connect. The original flags
  // come back once the connect has succeeded.
  const int flags = ::fcntl(s, F_GETFL);
  ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return error_text(errno);
    pollfd p{s, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, to_poll_ms(timeout));
    } while (ready < 0 && errno == EINTR);
    // A poll result of 0 means the socket never became writable within the time-out.
    if (ready == 0) return std::string("connection timed out");
    if (ready < 0) return error_text(errno);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return error_text(err);
  }
  ::fcntl(s, F_SETFL, flags);
  return std::nullopt;
}

void set_timeouts(SocketHandle s, Duration receive, Duration send) {
  const timeval rcv = to_timeval(receive);
  const timeval snd = to_timeval(send);
  (void)::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  (void)::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

void shutdown_send(SocketHandle s) { ::shutdown(s, SHUT_WR); }

std::optional<Waker> Waker::create() {
  Waker w;
  // The eventfd starts at 0. write_ stays invalid, and reads of handle() see the counter.
  w.read_ = Socket(::eventfd(0, EFD_CLOEXEC));
  if (!w.read_.valid()) return std::nullopt;
  return w;
}

Waker::~Waker() = default;

void Waker::wake() {
  // Writes 8 bytes, the size an eventfd expects. A failed write is ignored.
  std::uint64_t one = 1;
  (void)!::write(read_.get(), &one, sizeof one);
}

}  // namespace core::net
