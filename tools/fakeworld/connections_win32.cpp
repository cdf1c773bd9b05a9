#include "fakeworld/connections.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace fakeworld {
namespace {

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Sockets are handles, numbered in steps of 4; a test process holds far
// fewer than this many.
constexpr UINT_PTR kLastHandle = 1 << 16;

}  // namespace

// httplib hands handlers no socket and Windows has no descriptor listing, so
// the process's handle values are tried in turn: anything that is not a
// socket answers getsockname with WSAENOTSOCK. peer 0 matches every peer.
void shutdown_connections(int local, int peer) {
  for (UINT_PTR value = 4; value < kLastHandle; value += 4) {
    const auto s = static_cast<SOCKET>(value);
    sockaddr_storage mine{}, theirs{};
    int mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 || port_of(mine) != local) continue;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) continue;  // the listener
    if (peer != 0 && port_of(theirs) != peer) continue;
    ::shutdown(s, SD_BOTH);
  }
}

}  // namespace fakeworld
