// easytier-core stand-in: takes the node's command line, answers easytier-cli
// on the RPC port with a peer list made from standin.json, and forwards the
// local TCP and UDP ports to real loopback targets. It never leaves 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control.hpp"

namespace {

std::filesystem::path g_dir;
std::mutex g_out_mu;

void say(FILE* stream, const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

[[noreturn]] void fail(int code, const std::string& message) {
  say(stderr, "error: " + message);
  std::_Exit(code);
}

struct Forward {
  std::string proto;  // "tcp" or "udp"
  std::uint16_t local_port = 0;
  std::string virtual_target;  // "<ip>:<port>"
  std::string virtual_ip;
};

struct Options {
  std::string network_name, network_secret, instance_name;
  std::uint16_t rpc_port = 0;
  std::vector<Forward> forwards;
  std::vector<std::string> peers;
  bool no_tun = false, dhcp = false, no_listener = false;
  bool disable_p2p = false, disable_udp_hp = false, disable_tcp_hp = false, kcp = false;
};

std::uint16_t parse_port(const std::string& text, const std::string& what) {
  char* end = nullptr;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < 1 || n > 65535) fail(2, "invalid " + what + ": " + text);
  return static_cast<std::uint16_t>(n);
}

// "tcp://127.0.0.1:L/10.144.0.1:25565"
Forward parse_forward(const std::string& text) {
  Forward f;
  auto scheme = text.find("://");
  auto slash = text.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme == std::string::npos || slash == std::string::npos) fail(2, "invalid port forward: " + text);
  f.proto = text.substr(0, scheme);
  if (f.proto != "tcp" && f.proto != "udp") fail(2, "invalid port forward protocol: " + text);
  std::string local = text.substr(scheme + 3, slash - scheme - 3);
  if (local.rfind("127.0.0.1:", 0) != 0) fail(2, "port forward must listen on 127.0.0.1: " + text);
  f.local_port = parse_port(local.substr(10), "port forward");
  f.virtual_target = text.substr(slash + 1);
  auto colon = f.virtual_target.rfind(':');
  if (colon == std::string::npos) fail(2, "invalid port forward target: " + text);
  f.virtual_ip = f.virtual_target.substr(0, colon);
  parse_port(f.virtual_target.substr(colon + 1), "port forward target");
  return f;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int listen_on(int type, std::uint16_t port, const std::string& what) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0))
    fail(1, "failed to listen on " + what + " 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

// "127.0.0.1:N" from the control's targets for a virtual "<ip>:<port>".
std::optional<std::uint16_t> real_target(const std::string& virtual_target) {
  auto control = standin::read_control(g_dir);
  auto targets = standin::get<nlohmann::json>(control, "targets", nlohmann::json::object());
  auto it = targets.find(virtual_target);
  if (it == targets.end() || !it->is_string()) return std::nullopt;
  std::string t = it->get<std::string>();
  if (t.rfind("127.0.0.1:", 0) != 0) return std::nullopt;  // loopback only
  char* end = nullptr;
  long n = std::strtol(t.c_str() + 10, &end, 10);
  if (*end != '\0' || n < 1 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

void relay_tcp(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

// With no target given, the node answers a server list ping itself, so the
// demo's tunnel comes up without a game server behind it.
void answer_status_ping(int client) {
  char buf[512];
  pollfd p{client, POLLIN, 0};
  if (::poll(&p, 1, 2000) > 0 && ::recv(client, buf, sizeof buf, 0) > 0) {
    const std::string json = R"({"version":{"name":"stand-in","protocol":767},"players":{"max":1,"online":0},)"
                             R"("description":{"text":"EasyTier stand-in game node"}})";
    std::string body(1, '\x00');
    body += static_cast<char>((json.size() & 0x7F) | 0x80);
    body += static_cast<char>(json.size() >> 7);
    body += json;
    std::string packet;
    packet += static_cast<char>((body.size() & 0x7F) | 0x80);
    packet += static_cast<char>(body.size() >> 7);
    packet += body;
    ::send(client, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  ::close(client);
}

void serve_tcp_forward(int listener, Forward f) {
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto port = real_target(f.virtual_target);
    if (!port && standin::get<bool>(standin::read_control(g_dir), "builtinServer", true)) {
      std::thread(answer_status_ping, client).detach();
      continue;
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port.value_or(0));
    if (!port || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      say(stderr, "forward to " + f.virtual_target + " failed: no route to the game node");
      ::close(upstream);
      ::close(client);
      continue;
    }
    std::thread(relay_tcp, client, upstream).detach();
  }
}

void serve_udp_forward(int local, Forward f) {
  int upstream = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in last_client{};
  bool have_client = false;
  pollfd p[2] = {{local, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (::poll(p, 2, -1) < 0) continue;
    if (p[0].revents & POLLIN) {
      socklen_t len = sizeof last_client;
      ssize_t n = ::recvfrom(local, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&last_client), &len);
      have_client = n >= 0;
      if (auto port = real_target(f.virtual_target); port && n >= 0) {
        sockaddr_in a = loopback(*port);
        ::sendto(upstream, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    }
    if (p[1].revents & POLLIN) {
      ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n >= 0 && have_client)
        ::sendto(local, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&last_client),
                 sizeof last_client);
    }
  }
}

nlohmann::json peer_rows(const Options& o) {
  auto c = standin::read_control(g_dir);
  nlohmann::json rows = nlohmann::json::array();
  rows.push_back({{"cidr", ""},
                  {"ipv4", standin::get<std::string>(c, "ownIpv4", "10.144.0.2")},
                  {"hostname", "standin"},
                  {"cost", "Local"},
                  {"lat_ms", "-"},
                  {"loss_rate", "-"},
                  {"nat_type", standin::get<std::string>(c, "natType", "FullCone")},
                  {"id", "1"}});
  const std::string mode = standin::get<std::string>(c, "gameNode", "direct");
  const std::string game_ip = o.forwards.empty() ? std::string() : o.forwards.front().virtual_ip;
  const bool punching_off = o.disable_p2p || o.disable_udp_hp;
  const bool direct_possible =
      !o.disable_p2p && !(punching_off && standin::get<bool>(c, "directNeedsHolePunching", true));
  if (mode != "none" && !game_ip.empty()) {
    const bool direct = mode == "direct" && direct_possible;
    rows.push_back({{"cidr", ""},
                    {"ipv4", game_ip},
                    {"hostname", "game-node"},
                    {"cost", direct ? "p2p" : "relay(2)"},
                    {"lat_ms", c.contains("latMs") ? c["latMs"] : nlohmann::json(12)},
                    {"loss_rate", "0.0%"},
                    {"nat_type", "PortRestricted"},
                    {"id", "2"}});
  }
  return rows;
}

void serve_rpc(int listener, const Options& o) {
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char ch;
    while (request.size() < 256 && ::recv(client, &ch, 1, 0) == 1 && ch != '\n') request += ch;
    std::string answer = request == "peer list" ? peer_rows(o).dump() : std::string("{\"error\":\"unknown request\"}");
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

void log_start(const std::vector<std::string>& args, const std::string& secret_env) {
  nlohmann::json line = {{"pid", ::getpid()}, {"args", args}, {"secretEnv", secret_env}};
  std::ofstream(g_dir / "core-starts.log", std::ios::app) << line.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = standin::own_dir(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto control = standin::read_control(g_dir);

  if (args.size() == 1 && args[0] == "--version") {
    auto v = standin::get<nlohmann::json>(control, "version", nlohmann::json::object());
    std::this_thread::sleep_for(std::chrono::milliseconds(standin::get<long long>(v, "hangMs", 0)));
    int code = standin::get<int>(v, "exitCode", 0);
    std::string err = standin::get<std::string>(v, "stderr", "");
    if (!err.empty()) say(stderr, err);
    if (code == 0) say(stdout, "easytier-core 2.1.0-standin");
    return code;
  }

  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) fail(2, "a value is required for '" + a + "' but none was supplied");
      return args[++i];
    };
    if (a == "--network-name") o.network_name = value();
    else if (a == "--network-secret") o.network_secret = value();
    else if (a == "--instance-name") o.instance_name = value();
    else if (a == "--rpc-portal") o.rpc_port = parse_port(value(), "rpc portal");
    else if (a == "--port-forward") o.forwards.push_back(parse_forward(value()));
    else if (a == "--peers") o.peers.push_back(value());
    else if (a == "--no-tun") o.no_tun = true;
    else if (a == "--dhcp") o.dhcp = true;
    else if (a == "--no-listener") o.no_listener = true;
    else if (a == "--disable-p2p") o.disable_p2p = true;
    else if (a == "--disable-udp-hole-punching") o.disable_udp_hp = true;
    else if (a == "--disable-tcp-hole-punching") o.disable_tcp_hp = true;
    else if (a == "--enable-kcp-proxy") o.kcp = true;
    else fail(2, "unexpected argument '" + a + "' found");
  }
  const char* env_secret = std::getenv("ET_NETWORK_SECRET");
  if (o.network_secret.empty() && env_secret) o.network_secret = env_secret;
  if (standin::get<bool>(control, "recordStarts", false)) log_start(args, env_secret ? env_secret : "");
  if (o.network_name.empty()) fail(2, "--network-name is required");
  if (o.rpc_port == 0) fail(2, "--rpc-portal is required");

  const pid_t parent = ::getppid();
  int rpc = listen_on(SOCK_STREAM, o.rpc_port, "rpc portal");
  std::thread(serve_rpc, rpc, std::cref(o)).detach();
  for (const auto& f : o.forwards) {
    int fd = listen_on(f.proto == "tcp" ? SOCK_STREAM : SOCK_DGRAM, f.local_port, f.proto + " port forward");
    if (f.proto == "tcp")
      std::thread(serve_tcp_forward, fd, f).detach();
    else
      std::thread(serve_udp_forward, fd, f).detach();
  }

  if (standin::get<bool>(control, "echoConfig", false)) {
    say(stdout, "[network_identity]");
    say(stdout, "network_name = \"" + o.network_name + "\"");
    say(stdout, "network_secret = \"" + o.network_secret + "\"");
    say(stdout, "[[peer]]");
  }
  say(stdout, "easytier-core stand-in started: instance " + o.instance_name + ", secret " + o.network_secret);
  for (const auto& peer : o.peers) say(stdout, "connecting to peer " + peer);
  for (const auto& f : o.forwards)
    say(stdout, "forwarding " + f.proto + " 127.0.0.1:" + std::to_string(f.local_port) + " to " + f.virtual_target);
  say(stderr, "stand-in node: no real NAT traversal, loopback only");
  if (auto at = standin::get<long long>(control, "secretAtCut", -1); at >= 0)
    say(stdout, std::string(static_cast<std::size_t>(at), 'x') + o.network_secret + " end of a long line");

  const auto started = std::chrono::steady_clock::now();
  const auto exit_after = standin::get<long long>(control, "exitAfterMs", -1);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Never outlive the launcher that started us, unless told to behave like
    // a real node, which knows nothing of its parent.
    if (::getppid() != parent && !standin::get<bool>(control, "outliveParent", false)) std::_Exit(0);
    if (exit_after >= 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(exit_after)) {
      say(stderr, "node stopping on its own");
      std::_Exit(standin::get<int>(control, "exitCode", 1));
    }
  }
}
