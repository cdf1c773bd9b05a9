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

// Socket handles are small multiples of 4; a test process holds far fewer
// handles than this.
constexpr UINT_PTR kHighestHandle = 0x10000;

}  // namespace

// httplib hands handlers no socket and Windows has no /proc to list them, so
// every handle value is asked whether it is a socket on these ports; any other
// handle answers "not a socket". peer 0 matches every connected peer.
void shutdown_connections(int local, int peer) {
  for (UINT_PTR value = 4; value < kHighestHandle; value += 4) {
    const auto sock = static_cast<SOCKET>(value);
    sockaddr_storage mine{}, theirs{};
    int mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 || port_of(mine) != local) continue;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) continue;  // the listener
    if (peer != 0 && port_of(theirs) != peer) continue;
    ::shutdown(sock, SD_BOTH);
  }
}

}  // namespace fakeworld
