// IPv4 loopback sockets for the few places that talk TCP/UDP themselves (the
// sign-in redirect listener, the game status probe, port checks), with one
// body for POSIX sockets and one for Winsock. Sockets are never inherited by
// child processes, and writing to a closed peer is an error, not a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"

namespace core::net {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle kNoSocket = static_cast<SocketHandle>(-1);

// Closes what it holds.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  SocketHandle get() const { return handle_; }
  bool valid() const { return handle_ != kNoSocket; }
  SocketHandle release() { return std::exchange(handle_, kNoSocket); }
  void reset();

 private:
  SocketHandle handle_ = kNoSocket;
};

void close_socket(SocketHandle handle);

// The calling thread's last socket error (errno, WSAGetLastError()).
int last_error();
// "<system text> (os error N)".
std::string error_text(int error);
bool interrupted(int error);
// The operation would block, or a time-out set with set_timeouts() ran out.
bool would_block(int error);
// accept() errors that concern one connection, not the listener.
bool connection_gone(int error);
// accept() errors that pass when descriptors or memory are freed again.
bool short_of_resources(int error);

enum class SocketKind { Stream, Datagram };
// Invalid on failure (see last_error()). Starts Winsock the first time.
Socket open_socket(SocketKind kind);
// Lets a listener take a port whose old connections are in TIME_WAIT. Does
// nothing on Windows, where the same option would let two listeners share a port.
void allow_address_reuse(SocketHandle s);
// 0 on success, -1 with last_error() set.
int bind_loopback(SocketHandle s, std::uint16_t port);
// kMaxBacklog: the system's largest queue of pending connections.
inline constexpr int kMaxBacklog = -1;
int listen(SocketHandle s, int backlog);
std::optional<std::uint16_t> local_port(SocketHandle s);
Socket accept(SocketHandle listener);
// Connects to 127.0.0.1:port; the error is "connection timed out" or error_text().
std::optional<std::string> connect_loopback(SocketHandle s, std::uint16_t port, Duration timeout);
void set_timeouts(SocketHandle s, Duration receive, Duration send);
// Bytes moved, 0 when the peer closed (receive), -1 with last_error() set.
std::ptrdiff_t send_some(SocketHandle s, std::string_view bytes);
std::ptrdiff_t receive_some(SocketHandle s, std::span<char> into);
void shutdown_send(SocketHandle s);
// Datagrams on loopback; `from_port` gets the sender's port.
std::ptrdiff_t receive_from(SocketHandle s, std::span<char> into, std::uint16_t& from_port);
std::ptrdiff_t send_to_loopback(SocketHandle s, std::string_view bytes, std::uint16_t port);

inline constexpr short kReadable = 1;
inline constexpr short kWritable = 2;
struct PollEntry {
  SocketHandle socket = kNoSocket;
  short events = 0;
  short ready = 0;  // kReadable/kWritable; also set for errors and hang-ups
};
// Like poll(): the number of ready entries, 0 at the time-out (-1 waits for
// ever), -1 with last_error() set.
int poll(std::span<PollEntry> entries, int timeout_ms);

// Wakes a poll() on another thread: include handle() as readable.
class Waker {
 public:
  static std::optional<Waker> create();
  Waker(Waker&&) noexcept = default;
  Waker& operator=(Waker&&) noexcept = default;
  ~Waker();
  SocketHandle handle() const { return read_.get(); }
  void wake();

 private:
  Waker() = default;
  Socket read_;
  Socket write_;  // unused on Linux (an eventfd is both ends)
};

}  // namespace core::net
