/*
 * Implements the tunnel test harness: a loopback server answering the game's status ping, the
 * sidecar folder and its control file, time-scaled settings, a status recorder, polling and log
 * helpers, process checks, and the TunnelRig that ties them together. TunnelRig builds its members
 * in declaration order. So the world, voice port, backend, sidecar folder and status server all
 * exist before its constructor wires the environment and writes the first control file, which
 * needs the game server's port. Its destructor shuts the tunnel down, then waits for every task
 * and every recorded core process to end.
 */
#include "harness.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/logger.hpp"
#include "tunnel/core_process.hpp"
#include "time_scale.hpp"

namespace tunnel_test {

namespace {

// A VarInt-prefixed packet.
std::string packet(const std::string& body) {
  // The prefix is the size in seven-bit groups, lowest first, with the top bit set on every byte
  // but the last: a 300-byte body gives 0xAC 0x02.
  std::string out;
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  do {
    unsigned char b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    out += static_cast<char>(b);
  } while (n);
  return out + body;
}

std::string status_response() {
  const std::string json =
      R"({"version":{"name":"1.21","protocol":767},"players":{"max":20,"online":1},"description":{"text":"Quarvelin"}})";
  // The body is packet id 0, then the JSON's length in the same VarInt form, then the JSON.
  std::string body(1, '\x00');
  std::string len;
  std::uint32_t n = static_cast<std::uint32_t>(json.size());
  do {
    unsigned char b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    len += static_cast<char>(b);
  } while (n);
  return packet(body + len + json);
}

}  // namespace

StatusServer::StatusServer(Mode mode, std::string reply) : mode_(mode), reply_(std::move(reply)) {
  namespace net = core::net;
  listener_ = net::open_socket(net::SocketKind::Stream);
  std::optional<std::uint16_t> port;
  // Port 0 lets the system pick a free loopback port, which is then read back. On any failure the
  // test is marked failed, no thread starts and port() stays 0.
  if (!listener_.valid() || net::bind_loopback(listener_.get(), 0) != 0 || net::listen(listener_.get(), 16) != 0 ||
      !(port = net::local_port(listener_.get()))) {
    ADD_FAILURE() << "status server could not listen";
    return;
  }
  port_ = *port;
  thread_ = std::thread([this] { serve(); });
}

StatusServer::~StatusServer() {
  // serve sees the flag after its current wait: at most 50 ms when idle, longer while a
  // connection's reads are pending.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string StatusServer::last_request() const {
  std::lock_guard lock(mu_);
  return last_request_;
}

void StatusServer::serve() {
  namespace net = core::net;
  auto readable = [](net::SocketHandle s, int timeout_ms) {
    net::PollEntry e{s, net::kReadable, 0};
    return net::poll(std::span(&e, 1), timeout_ms) > 0;
  };
  while (!stopping_) {
    // Short waits, so the destructor's flag is seen on every system.
    if (!readable(listener_.get(), 50)) continue;
    net::Socket conn = net::accept(listener_.get());
    if (!conn.valid()) continue;
    ++connections_;
    // The mode is read once per connection, so set_mode affects only later connections. In
    // CloseAtOnce the socket is dropped at continue without reading a byte.
    const Mode mode = mode_;
    if (mode == Mode::CloseAtOnce) continue;
    // Read the handshake and the status request (19 bytes from the launcher).
    std::string got;
    char buf[256];
    // Reads stop once at least 19 bytes are in, when the peer closes or fails, or after 2 s
    // without data.
    while (got.size() < 19 && readable(conn.get(), 2000)) {
      const auto n = net::receive_some(conn.get(), buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      last_request_ = got;
    }
    if (mode == Mode::Silent) {
      std::lock_guard lock(mu_);
      // Silent connections stay in open_ until the server is destroyed, so the client sees a
      // socket that never answers.
      open_.push_back(std::move(conn));  // held open, never answered
      continue;
    }
    // Reply sends the given bytes as they are; Status and Silent-free modes other than Reply send
    // the built status packet.
    const std::string answer = mode == Mode::Reply ? reply_ : status_response();
    net::send_some(conn.get(), answer);
    if (mode == Mode::Status) {
      // Answer a ping with its pong, as a server would.
      if (readable(conn.get(), 200)) {
        const auto n = net::receive_some(conn.get(), buf);
        if (n > 0) net::send_some(conn.get(), std::string_view(buf, static_cast<std::size_t>(n)));
      }
    }
  }
}

SidecarDir::SidecarDir() {
  std::filesystem::create_directory(dir_);
  for (const char* name : {tunnel::kCoreSidecar, tunnel::kCliSidecar}) {
    const std::string file = std::string(name) + tunnel::kSidecarSuffix;
    const auto standin = std::filesystem::path(EASYTIER_STANDIN_DIR) / file;
#ifdef _WIN32
    // Links need a privilege on Windows; the stand-ins find their control file beside themselves either way.
    std::filesystem::copy_file(standin, dir_ / file);
#else
    // Each sidecar name with the platform suffix is linked from the build's directory into the
    // folder.
    std::filesystem::create_symlink(standin, dir_ / file);
#endif
  }
}

SidecarDir::~SidecarDir() = default;

void SidecarDir::control(const nlohmann::json& control) {
  // Written whole and renamed, so a stand-in never reads half a file.
  const auto tmp = dir_ / "standin.json.tmp";
  std::ofstream(tmp) << control.dump();
  std::filesystem::rename(tmp, dir_ / "standin.json");
}

// Each line of core-starts.log is one JSON record. Lines that fail to parse are skipped, and a
// missing log gives an empty list.
std::vector<nlohmann::json> SidecarDir::starts() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "core-starts.log");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

void SidecarDir::remove(const std::string& name) { std::filesystem::remove(dir_ / (name + tunnel::kSidecarSuffix)); }

tunnel::TunnelSettings fast_settings() {
  using test_time::scaled;
  tunnel::TunnelSettings s;
  s.config_second = scaled(40ms);
  s.wait_slice = scaled(20ms);
  // Five back-off steps, doubling from 60 ms before scaling.
  s.back_off = {scaled(60ms), scaled(120ms), scaled(240ms), scaled(480ms), scaled(960ms)};
  s.choose_poll_interval = scaled(40ms);
  s.monitor_interval = scaled(60ms);
  s.path_report_timeout = scaled(1000ms);
  s.probe_connect_timeout = scaled(500ms);
  s.probe_receive_timeout = scaled(500ms);
  s.probe_send_timeout = scaled(500ms);
  s.play_wait_slice = scaled(20ms);
  s.session_request_timeout = scaled(3s);
  return s;
}

std::shared_ptr<shell::AppConfig> config_for(const fakeworld::World& world) {
  auto config = std::make_shared<shell::AppConfig>();
  config->backend.api_base_url = world.base_url() + "/";
  config->backend.tunnel.bootstrap_path = fakeworld::kTunnelBootstrapPath;
  return config;
}

StatusLog::StatusLog(tunnel::TunnelState& state)
    : state_(state), sub_(state.status.subscribe([this](const tunnel::TunnelStatus& s, std::uint64_t) {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      })) {}

std::vector<tunnel::TunnelStatus> StatusLog::all() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> StatusLog::texts() const {
  std::vector<std::string> out;
  for (const auto& s : all()) out.push_back(tunnel::tunnel_status_debug_text(s));
  return out;
}

std::optional<tunnel::TunnelStatus> StatusLog::wait_for(const std::function<bool(const tunnel::TunnelStatus&)>& pred,
                                                        core::Duration timeout) const {
  // The timeout is scaled like every harness wait, and a timeout yields nullopt.
  auto got = state_.status.wait_for(pred, test_time::scaled(timeout));
  if (!got) return std::nullopt;
  return got->value;
}

bool eventually(const std::function<bool()>& pred, core::Duration timeout) {
  const auto end = std::chrono::steady_clock::now() + test_time::scaled(timeout);
  // Checks every 10 ms until the scaled deadline, then once more, so a condition that turns true
  // just at the end still counts.
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::vector<std::string> log_lines() { return core::log_tail_snapshot(); }

bool logged(const std::string& fragment) { return count_logged(fragment) > 0; }

std::size_t count_logged(const std::string& fragment) {
  std::size_t n = 0;
  for (const auto& line : log_lines())
    if (line.find(fragment) != std::string::npos) ++n;
  return n;
}

bool process_alive(int pid) {
#ifdef _WIN32
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  // A pid that cannot be opened counts as gone; a zero wait that times out means the process still
  // runs.
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
#else
  // A zombie still answers kill(0); read its state instead.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows ") " after the command name. Searching from the right copes with a
  // name that contains ")". State Z means exited but not yet reaped.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
#endif
}

std::uint16_t free_udp_port() {
  namespace net = core::net;
  net::Socket s = net::open_socket(net::SocketKind::Datagram);
  // Returns 0 when no socket can be bound.
  if (!s.valid() || net::bind_loopback(s.get(), 0) != 0) return 0;
  return net::local_port(s.get()).value_or(0);
}

nlohmann::json TunnelRig::session() const {
  auto s = fakeworld::default_tunnel_session();
  s["voicePort"] = voice_port;
  return s;
}

TunnelRig::TunnelRig() {
  // The log is reset first so that log_lines shows only this test's lines; control() then writes
  // the base control file before any start.
  core::logger_testing::reset();
  env = std::make_shared<tunnel::TunnelEnv>();
  env->sidecar_dir = sidecars.path();
  env->install_id = [] { return std::string("0f8fad5b-d9cb-469f-a165-70867728950e"); };
  env->settings = fast_settings();
  config = config_for(world);
  control();
}

TunnelRig::~TunnelRig() {
  tunnel::tunnel_shutdown(*state);
  // Every task of this rig must notice and end.
  EXPECT_TRUE(eventually([&] { return state.use_count() == 1; }, 5s)) << "a tunnel task outlived its stop";
  for (const auto& start : sidecars.starts()) {
    const int pid = start["pid"].get<int>();
    // Every core the sidecar recorded must be gone within the scaled 5 s.
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s)) << "easytier-core " << pid << " left running";
  }
  core::logger_testing::reset();
}

void TunnelRig::control(nlohmann::json extra) {
  // The base control turns on start records and maps the game node's virtual address to this rig's
  // status server; keys in extra add to it or replace it.
  nlohmann::json c = {{"recordStarts", true},
                      {"targets", {{"10.144.0.1:25565", "127.0.0.1:" + std::to_string(game.port())}}}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  sidecars.control(c);
}

tunnel::TunnelContext TunnelRig::context(const std::string& token) { return {env, core::HttpClient{}, config, token}; }

std::vector<fakeworld::RecordedRequest> TunnelRig::requests(const std::string& path) const {
  std::vector<fakeworld::RecordedRequest> out;
  for (auto& r : world.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace tunnel_test
