/*
 * Cuts the server side of matching accepted connections by scanning this process's open
 * descriptors under /proc/self/fd, so a test can drop a connection mid-request.
 */
#include "fakeworld/connections.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace fakeworld {
namespace {

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  // Non-IP sockets give -1, so they never match a port.
  return -1;
}

}  // namespace

// httplib hands handlers no socket, so connections are found by their ports
// among this process's descriptors. peer 0 matches every connected peer.
void shutdown_connections(int local, int peer) {
  // Where /proc cannot be opened, the call does nothing.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; every other entry names a descriptor number.
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    int fd = std::atoi(entry->d_name);
    struct stat st {};
    // The directory's own descriptor is skipped, and so is anything that is not a socket.
    if (fd == own || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 || port_of(mine) != local) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) continue;  // the listener
    // The descriptor is only shut down, never closed, so it stays owned by the server, whose next
    // read or write finds the connection gone.
    if (peer != 0 && port_of(theirs) != peer) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(dir);
}

}  // namespace fakeworld
