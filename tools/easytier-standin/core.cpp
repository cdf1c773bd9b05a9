// easytier-core stand-in: takes the node's command line, answers easytier-cli
// on the RPC port with a peer list made from standin.json, and forwards the
// local TCP and UDP ports to real loopback targets. It never leaves 127.0.0.1.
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
#include "core/net.hpp"
#include "parent.hpp"

namespace {

namespace net = core::net;
using net::SocketHandle;

// Directory holding the control file and the start log. It is set once in main from argv[0] before
// any thread starts, and is only read after that.
std::filesystem::path g_dir;
// Serializes say() so that lines written by the forwarding and RPC threads never interleave.
std::mutex g_out_mu;

// Writes one whole line and flushes at once, so whoever reads the pipe sees each line as soon as
// it is said.
void say(FILE* stream, const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

// Prints the message and ends the process with std::_Exit, which skips destructors and atexit
// handlers. Code 2 is used for bad command lines and code 1 when a port cannot be bound.
[[noreturn]] void fail(int code, const std::string& message) {
  say(stderr, "error: " + message);
  std::_Exit(code);
}

// One --port-forward entry. virtual_target is the key looked up in the control's targets map.
// virtual_ip becomes the game peer's address in the peer list.
struct Forward {
  std::string proto;  // "tcp" or "udp"
  std::uint16_t local_port = 0;
  std::string virtual_target;  // "<ip>:<port>"
  std::string virtual_ip;
};

// The parsed command line. main keeps it alive for the whole run because the RPC thread reads it
// by reference.
struct Options {
  std::string network_name, network_secret, instance_name;
  std::uint16_t rpc_port = 0;
  std::vector<Forward> forwards;
  std::vector<std::string> peers;
  bool no_tun = false, dhcp = false, no_listener = false;
  bool disable_p2p = false, disable_udp_hp = false, disable_tcp_hp = false, kcp = false;
};

// Accepts only a whole decimal number from 1 to 65535. strtol must consume the entire text, so
// "80x" and "" exit with code 2, while "080" gives 80.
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
  // The slash is searched for after "://", so the scheme's own slashes are not taken as the split
  // between the local and virtual parts.
  auto slash = text.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme == std::string::npos || slash == std::string::npos) fail(2, "invalid port forward: " + text);
  f.proto = text.substr(0, scheme);
  if (f.proto != "tcp" && f.proto != "udp") fail(2, "invalid port forward protocol: " + text);
  std::string local = text.substr(scheme + 3, slash - scheme - 3);
  // The listening side must be written literally as 127.0.0.1. A host name or any other address
  // ends the program with code 2.
  if (local.rfind("127.0.0.1:", 0) != 0) fail(2, "port forward must listen on 127.0.0.1: " + text);
  f.local_port = parse_port(local.substr(10), "port forward");
  f.virtual_target = text.substr(slash + 1);
  // rfind takes the last colon, so everything before it, colons included, becomes virtual_ip.
  auto colon = f.virtual_target.rfind(':');
  if (colon == std::string::npos) fail(2, "invalid port forward target: " + text);
  f.virtual_ip = f.virtual_target.substr(0, colon);
  parse_port(f.virtual_target.substr(colon + 1), "port forward target");
  return f;
}

SocketHandle listen_on(net::SocketKind kind, std::uint16_t port, const std::string& what) {
  net::Socket s = net::open_socket(kind);
  const bool stream = kind == net::SocketKind::Stream;
  if (s.valid() && stream) net::allow_address_reuse(s.get());
  if (!s.valid() || net::bind_loopback(s.get(), port) != 0 || (stream && net::listen(s.get(), 16) != 0))
    fail(1, "failed to listen on " + what + " 127.0.0.1:" + std::to_string(port) + ": " +
                net::error_text(net::last_error()));
  return s.release();
}

// "127.0.0.1:N" from the control's targets for a virtual "<ip>:<port>".
std::optional<std::uint16_t> real_target(const std::string& virtual_target) {
  // Rereads the control file on every call, so edits to targets apply to the next connection or
  // datagram without restarting the node.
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

// Copies bytes both ways between two connected sockets until either side stops, then closes both.
// It owns both handles.
void relay_tcp(SocketHandle a, SocketHandle b) {
  net::PollEntry p[2] = {{a, net::kReadable, 0}, {b, net::kReadable, 0}};
  char buf[16384];
  for (;;) {
    // Waits with no timeout. An interrupted wait is retried; any other poll error ends the relay.
    if (net::poll(p, -1) < 0) {
      if (net::interrupted(net::last_error())) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!p[i].ready) continue;
      // A read of 0 or less ends the relay, and so does a send that does not take all n bytes. A
      // buffer is therefore never left half-sent to resume later.
      std::ptrdiff_t n = net::receive_some(p[i].socket, buf);
      if (n <= 0 || net::send_some(p[1 - i].socket, std::string_view(buf, static_cast<std::size_t>(n))) != n)
        done = true;
    }
    if (done) break;
  }
  net::close_socket(a);
  net::close_socket(b);
}

// With no target given, the node answers a server list ping itself, so the
// demo's tunnel comes up without a game server behind it.
void answer_status_ping(SocketHandle client) {
  // Waits up to 2 seconds for any first bytes and ignores their content, then sends one status
  // reply and closes. A client that sends nothing in time is simply closed.
  char buf[512];
  net::PollEntry p{client, net::kReadable, 0};
  if (net::poll(std::span(&p, 1), 2000) > 0 && net::receive_some(client, buf) > 0) {
    const std::string json = R"({"version":{"name":"stand-in","protocol":767},"players":{"max":1,"online":0},)"
                             R"("description":{"text":"EasyTier stand-in game node"}})";
    // The body is packet id 0 followed by the JSON, prefixed with its length as a two-byte varint:
    // the low 7 bits with the continuation bit set, then the rest. A length of 150 becomes 0x96
    // 0x01.
    std::string body(1, '\x00');
    body += static_cast<char>((json.size() & 0x7F) | 0x80);
    body += static_cast<char>(json.size() >> 7);
    body += json;
    std::string packet;
    // The packet is prefixed the same way with the body's length. Both lengths therefore have to
    // need exactly two varint bytes, which is any value from 128 to 16383.
    packet += static_cast<char>((body.size() & 0x7F) | 0x80);
    packet += static_cast<char>(body.size() >> 7);
    packet += body;
    net::send_some(client, packet);
  }
  net::close_socket(client);
}

// Accepts clients forever and looks up the target per connection. One listener can switch between
// the built-in reply and a real relay as the control changes.
void serve_tcp_forward(SocketHandle listener, Forward f) {
  for (;;) {
    SocketHandle client = net::accept(listener).release();
    if (client == net::kNoSocket) continue;
    auto port = real_target(f.virtual_target);
    // When there is no valid target and builtinServer is unset or true, the client gets the status
    // reply on its own thread instead of a relay.
    if (!port && standin::get<bool>(standin::read_control(g_dir), "builtinServer", true)) {
      std::thread(answer_status_ping, client).detach();
      continue;
    }
    net::Socket upstream = net::open_socket(net::SocketKind::Stream);
    // Reached without a port only when builtinServer is false. A nonzero result from
    // connect_loopback, which is given a 10-second limit, also counts as failure; the client is
    // closed either way.
    if (!port || net::connect_loopback(upstream.get(), *port, std::chrono::seconds(10))) {
      say(stderr, "forward to " + f.virtual_target + " failed: no route to the game node");
      net::close_socket(client);
      continue;
    }
    // Each relay runs detached and owns both sockets, so this loop goes straight back to accept.
    std::thread(relay_tcp, client, upstream.release()).detach();
  }
}

// Relays datagrams between the local port and the target through one upstream socket. Replies go
// only to the most recent local sender.
void serve_udp_forward(SocketHandle local, Forward f) {
  net::Socket upstream = net::open_socket(net::SocketKind::Datagram);
  // Port of the last local sender. A second local client that sends takes over all later replies.
  std::uint16_t last_client = 0;
  bool have_client = false;
  net::PollEntry p[2] = {{local, net::kReadable, 0}, {upstream.get(), net::kReadable, 0}};
  char buf[65536];
  for (;;) {
    if (net::poll(p, -1) < 0) continue;
    if (p[0].ready) {
      std::ptrdiff_t n = net::receive_from(local, buf, last_client);
      have_client = n >= 0;
      // The target is read per datagram. With no target, the datagram is dropped.
      if (auto port = real_target(f.virtual_target); port && n >= 0)
        net::send_to_loopback(upstream.get(), std::string_view(buf, static_cast<std::size_t>(n)), *port);
    }
    if (p[1].ready) {
      std::ptrdiff_t n = net::receive_some(upstream.get(), buf);
      // Replies that arrive before any local datagram was received are dropped, because there is
      // no client port to send them to.
      if (n >= 0 && have_client)
        net::send_to_loopback(local, std::string_view(buf, static_cast<std::size_t>(n)), last_client);
    }
  }
}

// Builds the rows the cli's peer list shows: always the node itself, plus a game node only when at
// least one forward exists and gameNode is not "none".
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
  // The game node's address is the first forward's virtual ip. Later forwards add no rows.
  const std::string game_ip = o.forwards.empty() ? std::string() : o.forwards.front().virtual_ip;
  const bool punching_off = o.disable_p2p || o.disable_udp_hp;
  // Example: gameNode "direct", --disable-udp-hole-punching, and directNeedsHolePunching unset (so
  // true). punching_off is true and direct_possible false, so the game row shows "relay(2)".
  // --disable-p2p alone forces "relay(2)" whatever that key says.
  const bool direct_possible =
      !o.disable_p2p && !(punching_off && standin::get<bool>(c, "directNeedsHolePunching", true));
  if (mode != "none" && !game_ip.empty()) {
    const bool direct = mode == "direct" && direct_possible;
    // latMs is copied as whatever JSON value the control holds, with 12 when it is absent.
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

// Serves one request per connection. Up to 256 bytes are read one at a time until a newline, then
// a single JSON answer is sent: the peer rows for "peer list", an error object otherwise.
void serve_rpc(SocketHandle listener, const Options& o) {
  for (;;) {
    net::Socket client = net::accept(listener);
    if (!client.valid()) continue;
    std::string request;
    char ch;
    while (request.size() < 256 && net::receive_some(client.get(), std::span(&ch, 1)) == 1 && ch != '\n')
      request += ch;
    // The match is exact, so a trailing carriage return or space makes it an unknown request.
    std::string answer = request == "peer list" ? peer_rows(o).dump() : std::string("{\"error\":\"unknown request\"}");
    net::send_some(client.get(), answer);
  }
}

// Appends one JSON line per start with the pid, the raw arguments and the ET_NETWORK_SECRET value,
// or an empty string when that variable is unset.
void log_start(const std::vector<std::string>& args, const std::string& secret_env) {
  nlohmann::json line = {{"pid", standin::own_pid()}, {"args", args}, {"secretEnv", secret_env}};
  std::ofstream(g_dir / "core-starts.log", std::ios::app) << line.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  standin::raw_stdio();
  g_dir = standin::own_dir(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The control is read once here. The --version reply, recordStarts, echoConfig, secretAtCut,
  // outliveParent, exitAfterMs and exitCode all come from this snapshot. Targets and peer-list
  // fields are reread on each use.
  auto control = standin::read_control(g_dir);

  // --version is recognised only as the sole argument and is answered before any other parsing.
  // hangMs delays the answer, and the version line is printed only when exitCode is 0.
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
    // Takes the next argument as the flag's value and moves i past it. A flag at the end of the
    // list exits with code 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) fail(2, "a value is required for '" + a + "' but none was supplied");
      return args[++i];
    };
    // A repeated single-value flag keeps its last value, while --port-forward and --peers
    // accumulate in order.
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
  // The environment variable fills the secret only when no --network-secret was given.
  if (o.network_secret.empty() && env_secret) o.network_secret = env_secret;
  // Logged before the required-flag checks, so starts that then fail are recorded too.
  if (standin::get<bool>(control, "recordStarts", false)) log_start(args, env_secret ? env_secret : "");
  if (o.network_name.empty()) fail(2, "--network-name is required");
  if (o.rpc_port == 0) fail(2, "--rpc-portal is required");

  // Constructed before any port is bound, so the parent recorded is the one present right at
  // start.
  standin::ParentWatch parent;
  SocketHandle rpc = listen_on(net::SocketKind::Stream, o.rpc_port, "rpc portal");
  // o is passed by reference. After this point main never returns; it loops until std::_Exit, so
  // the reference stays valid for the thread's whole life.
  std::thread(serve_rpc, rpc, std::cref(o)).detach();
  for (const auto& f : o.forwards) {
    // Each forward's port is bound here on the main thread. A port already taken ends the start
    // with code 1 before the startup lines below are printed.
    SocketHandle fd = listen_on(f.proto == "tcp" ? net::SocketKind::Stream : net::SocketKind::Datagram, f.local_port,
                                f.proto + " port forward");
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
  // When secretAtCut is set, the secret is printed after that many 'x' characters on a single
  // stdout line.
  if (auto at = standin::get<long long>(control, "secretAtCut", -1); at >= 0)
    say(stdout, std::string(static_cast<std::size_t>(at), 'x') + o.network_secret + " end of a long line");

  const auto started = std::chrono::steady_clock::now();
  const auto exit_after = standin::get<long long>(control, "exitAfterMs", -1);
  // Polls every 50 ms. The process leaves only through std::_Exit, either when the parent is gone
  // or after exitAfterMs.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Never outlive the launcher that started us, unless told to behave like
    // a real node, which knows nothing of its parent.
    if (parent.gone() && !standin::get<bool>(control, "outliveParent", false)) std::_Exit(0);
    // exitAfterMs is measured on the steady clock from just before the loop. The exit code comes
    // from the control's exitCode, or 1 when it is absent.
    if (exit_after >= 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(exit_after)) {
      say(stderr, "node stopping on its own");
      std::_Exit(standin::get<int>(control, "exitCode", 1));
    }
  }
}
