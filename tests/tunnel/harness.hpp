// Shared pieces of the tunnel tests: a small Minecraft status server, a
// sidecar folder with the EasyTier stand-ins, fast settings, a clock whose
// wall time can jump, and a recorder of published statuses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/net.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/backend_tunnel.hpp"
#include "fakeworld/test_world.hpp"
#include "shell/config.hpp"
#include "tunnel/tunnel_env.hpp"
#include "tunnel/tunnel_state.hpp"

namespace tunnel_test {

using namespace std::chrono_literals;

// Answers the server list ping as a game server would, or misbehaves.
class StatusServer {
 public:
  enum class Mode { Status, CloseAtOnce, Silent, Reply };
  explicit StatusServer(Mode mode = Mode::Status, std::string reply = {});
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  std::uint16_t port() const { return port_; }
  void set_mode(Mode mode) { mode_ = mode; }
  int connections() const { return connections_; }
  // The bytes of the last handshake and status request received.
  std::string last_request() const;

 private:
  void serve();
  core::net::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<Mode> mode_;
  std::string reply_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::string last_request_;
  std::vector<core::net::Socket> open_;
  std::thread thread_;
};

// A temporary folder holding the stand-ins (links, or copies on Windows)
// and their control file.
class SidecarDir {
 public:
  SidecarDir();
  ~SidecarDir();
  const std::filesystem::path& path() const { return dir_; }
  // Writes standin.json.
  void control(const nlohmann::json& control);
  // One entry per easytier-core start (not --version): {"pid", "args", "secretEnv"}.
  std::vector<nlohmann::json> starts() const;
  void remove(const std::string& name);

 private:
  ScratchDir scratch_;
  // Not plain ASCII, so every start and control file goes through the
  // launcher's path conversion.
  std::filesystem::path dir_ = scratch_ / "sidecars \xC3\xA9\xE4\xB8\x96";
};

// Wall time that a test can move ahead (a machine waking from sleep);
// steady time and sleeps are real.
class JumpClock final : public core::Clock {
 public:
  core::SystemTime now_system() const override { return std::chrono::system_clock::now() + offset_.load(); }
  core::SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }
  void jump(core::Duration d) { offset_ = offset_.load() + d; }

 protected:
  bool do_sleep(core::Duration d, const core::CancelFlag& cancel) override { return core::sleep_for(d, cancel); }

 private:
  std::atomic<core::Duration> offset_{core::Duration::zero()};
};

// One configured "second" is 40 ms; every other wait is scaled alike.
tunnel::TunnelSettings fast_settings();

std::shared_ptr<shell::AppConfig> config_for(const fakeworld::World& world);

// Every status the watch took, in order.
class StatusLog {
 public:
  explicit StatusLog(tunnel::TunnelState& state);
  std::vector<tunnel::TunnelStatus> all() const;
  std::vector<std::string> texts() const;
  // Waits until a status satisfies pred (the current one included).
  std::optional<tunnel::TunnelStatus> wait_for(const std::function<bool(const tunnel::TunnelStatus&)>& pred,
                                               core::Duration timeout = 15s) const;

 private:
  tunnel::TunnelState& state_;
  mutable std::mutex mu_;
  std::vector<tunnel::TunnelStatus> seen_;
  core::Watch<tunnel::TunnelStatus>::Subscription sub_;
};

template <class V>
bool is(const tunnel::TunnelStatus& s) {
  return s.is<V>();
}

// Polls pred until it holds or the time runs out.
bool eventually(const std::function<bool()>& pred, core::Duration timeout = 10s);

// Log lines written since the test began (the tail keeps the last 200).
std::vector<std::string> log_lines();
bool logged(const std::string& fragment);
std::size_t count_logged(const std::string& fragment);

bool process_alive(int pid);

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

// The world, the stand-ins, a game server behind the virtual game node and a
// tunnel state wired together, as one session task sees them.
struct TunnelRig {
  TunnelRig();
  ~TunnelRig();

  // The stand-in control with the game node's target filled in.
  void control(nlohmann::json extra = nlohmann::json::object());
  tunnel::TunnelContext context(const std::string& token = "player-token");
  std::vector<fakeworld::RecordedRequest> requests(const std::string& path) const;
  // The default session with this rig's voice port.
  nlohmann::json session() const;

  fakeworld::TestWorld world;
  // A voice port of this rig's own, so rigs in parallel test runs do not meet.
  std::uint16_t voice_port = free_udp_port();
  fakeworld::TunnelBackend backend{world, {.bootstrap_path = fakeworld::kTunnelBootstrapPath,
                                           .token = "player-token",
                                           .session = session()}};
  SidecarDir sidecars;
  StatusServer game;
  JumpClock clock;
  std::shared_ptr<tunnel::TunnelState> state = tunnel::new_tunnel_state(clock);
  std::shared_ptr<tunnel::TunnelEnv> env;
  std::shared_ptr<shell::AppConfig> config;
  StatusLog statuses{*state};
};

}  // namespace tunnel_test
