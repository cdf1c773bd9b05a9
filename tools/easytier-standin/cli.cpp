// easytier-cli stand-in: "-p 127.0.0.1:<rpc> -o json peer list" asks the
// node on its RPC port and prints the JSON peer list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 6 || args[0] != "-p" || args[2] != "-o" || args[3] != "json" || args[4] != "peer" ||
      args[5] != "list")
    return fail("unsupported command line (the stand-in knows only -p <addr> -o json peer list)");
  if (args[1].rfind("127.0.0.1:", 0) != 0) return fail("rpc address must be 127.0.0.1:<port>");
  const int port = std::atoi(args[1].c_str() + 10);

  auto control = standin::read_control(standin::own_dir(argv[0]));
  const std::string mode = standin::get<std::string>(control, "cli", "ok");
  if (mode == "fail") return fail("rpc call failed: stand-in told to fail");
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "garbage") {
    std::printf("Peer list unavailable\n");
    return 0;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return fail(std::string("failed to connect to the rpc portal: ") + std::strerror(errno));
  const char request[] = "peer list\n";
  ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return fail(std::string("rpc read failed: ") + std::strerror(errno));
  std::printf("%s\n", answer.c_str());
  return 0;
}
