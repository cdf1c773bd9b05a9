// easytier-cli stand-in: "-p 127.0.0.1:<rpc> -o json peer list" asks the
// node on its RPC port and prints the JSON peer list.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control.hpp"
#include "core/net.hpp"
#include "parent.hpp"

namespace {

// Writes the message to standard error and gives exit code 1, which main returns.
int fail(const std::string& message) {
  std::fprintf(stderr, "error: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  standin::raw_stdio();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Only this exact six-word command line is accepted.
  if (args.size() != 6 || args[0] != "-p" || args[2] != "-o" || args[3] != "json" || args[4] != "peer" ||
      args[5] != "list")
    return fail("unsupported command line (the stand-in knows only -p <addr> -o json peer list)");
  if (args[1].rfind("127.0.0.1:", 0) != 0) return fail("rpc address must be 127.0.0.1:<port>");
  const int port = std::atoi(args[1].c_str() + 10);

  // The control file is read on each run, so a test can switch modes between calls.
  auto control = standin::read_control(standin::own_dir(argv[0]));
  // "ok" applies when the key is absent or not a string.
  const std::string mode = standin::get<std::string>(control, "cli", "ok");
  if (mode == "fail") return fail("rpc call failed: stand-in told to fail");
  if (mode == "hang") standin::hang();
  // Text that is not JSON, with a success exit code.
  if (mode == "garbage") {
    std::printf("Peer list unavailable\n");
    return 0;
  }

  namespace net = core::net;
  net::Socket s = net::open_socket(net::SocketKind::Stream);
  if (!s.valid()) return fail("failed to connect to the rpc portal: " + net::error_text(net::last_error()));
  if (auto failed = net::connect_loopback(s.get(), static_cast<std::uint16_t>(port), std::chrono::seconds(5)))
    return fail("failed to connect to the rpc portal: " + *failed);
  net::set_timeouts(s.get(), std::chrono::seconds(5), std::chrono::seconds(5));
  // The node's RPC port answers this one-line request.
  net::send_some(s.get(), "peer list\n");
  std::string answer;
  char buf[4096];
  std::ptrdiff_t n;
  while ((n = net::receive_some(s.get(), buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  if (n < 0) return fail("rpc read failed: " + net::error_text(net::last_error()));
  std::printf("%s\n", answer.c_str());
  return 0;
}
