// The calls that Winsock and POSIX sockets spell the same way.
#include "core/net.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using PollFd = WSAPOLLFD;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
using PollFd = pollfd;
#endif

#include <algorithm>
#include <vector>

namespace core::net {
namespace {

// Winsock counts in int, POSIX in size_t: the shared limit fits both.
int clamp_size(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, std::size_t{1} << 30)); }

#ifdef _WIN32
constexpr int kSendFlags = 0;
// WSAPoll is asked for normal-data reads and writes.
constexpr short kIn = POLLRDNORM;
constexpr short kOut = POLLWRNORM;
int system_poll(PollFd* fds, std::size_t n, int timeout_ms) { return ::WSAPoll(fds, static_cast<ULONG>(n), timeout_ms); }
#else
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
// Winsock raises no signal, so it needs no flag.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr short kIn = POLLIN;
constexpr short kOut = POLLOUT;
int system_poll(PollFd* fds, std::size_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
#endif

}  // namespace

sockaddr_in loopback_address(std::uint16_t port) {
  // The address is always 127.0.0.1. Port and address are put in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int bind_loopback(SocketHandle s, std::uint16_t port) {
  sockaddr_in addr = loopback_address(port);
  return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -1;
}

int listen(SocketHandle s, int backlog) {
  // kMaxBacklog (-1) becomes SOMAXCONN. Every other value is passed on unchanged.
  return ::listen(s, backlog == kMaxBacklog ? SOMAXCONN : backlog) == 0 ? 0 : -1;
}

std::optional<std::uint16_t> local_port(SocketHandle s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // After a bind to port 0, this reports the port the system chose.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

std::ptrdiff_t send_some(SocketHandle s, std::string_view bytes) {
  // Sends at most 2^30 bytes per call. Callers loop on the returned count.
  return ::send(s, bytes.data(), clamp_size(bytes.size()), kSendFlags);
}

std::ptrdiff_t receive_some(SocketHandle s, std::span<char> into) {
  return ::recv(s, into.data(), clamp_size(into.size()), 0);
}

std::ptrdiff_t receive_from(SocketHandle s, std::span<char> into, std::uint16_t& from_port) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(s, into.data(), clamp_size(into.size()), 0, reinterpret_cast<sockaddr*>(&from), &len);
  // from_port is set whatever recvfrom returned. Callers should trust it only when n >= 0.
  from_port = ntohs(from.sin_port);
  return n;
}

std::ptrdiff_t send_to_loopback(SocketHandle s, std::string_view bytes, std::uint16_t port) {
  sockaddr_in to = loopback_address(port);
  return ::sendto(s, bytes.data(), clamp_size(bytes.size()), kSendFlags, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
}

int poll(std::span<PollEntry> entries, int timeout_ms) {
  std::vector<PollFd> fds;
  fds.reserve(entries.size());
  // Only kReadable and kWritable are translated. Any other bit in events is ignored when polling.
  for (const auto& e : entries) {
    short events = 0;
    if (e.events & kReadable) events |= kIn;
    if (e.events & kWritable) events |= kOut;
    fds.push_back({e.socket, events, 0});
  }
  const int n = system_poll(fds.data(), fds.size(), timeout_ms);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // On a time-out or an error, revents are not read, so every entry ends up with ready 0.
    const short got = n > 0 ? fds[i].revents : 0;
    short ready = 0;
    // Hang-ups, errors and invalid sockets mark the entry ready for whichever of read or write it
    // asked for. The next recv or send then reports the condition.
    if (got & (kIn | POLLHUP | POLLERR | POLLNVAL)) ready |= kReadable & entries[i].events;
    if (got & (kOut | POLLHUP | POLLERR | POLLNVAL)) ready |= kWritable & entries[i].events;
    // Any other reported bit still marks the entry ready with everything it asked for, so an entry
    // with revents never looks idle.
    if (got != 0 && ready == 0) ready = entries[i].events;
    entries[i].ready = ready;
  }
  // Every negative result becomes -1. last_error keeps what the system call set.
  return n < 0 ? -1 : n;
}

}  // namespace core::net
