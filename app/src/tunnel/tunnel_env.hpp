// What the tunnel needs from the program around it: where the EasyTier
// sidecars live, the install id, the launcher version, the machine's profile
// override, and every wait and time-out (production values as defaults, so
// tests can run the same code in milliseconds).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/launcher_version.hpp"
#include "shell/config.hpp"

namespace tunnel {

using namespace std::chrono_literals;

struct TunnelSettings {
  // One "second" of the configured tunnel numbers (p2pTimeoutSeconds,
  // playWaitSeconds, idleTimeoutMinutes × 60) and of the direct-first window.
  core::Duration config_second = 1s;
  std::uint64_t min_direct_deadline_seconds = 25;
  std::uint64_t direct_window_seconds = 10;

  // Waits are cut into slices so a stop or the idle limit ends them quickly.
  core::Duration wait_slice = 500ms;
  // Pause before retry n (index min(n - 1, 4)).
  std::array<core::Duration, 5> back_off{3s, 6s, 12s, 30s, 60s};

  core::Duration choose_poll_interval = 1s;
  core::Duration monitor_interval = 2s;
  // A wall-clock gap this long between monitor ticks means the machine slept.
  core::Duration sleep_gap = 20s;
  // Ready this long before a rebuild counts as stable (attempt starts at 1 again).
  core::Duration stable_ready = 120s;

  std::chrono::milliseconds path_report_timeout = 5s;

  // The end-to-end status ping.
  core::Duration probe_connect_timeout = 3s;
  core::Duration probe_receive_timeout = 4000ms;
  core::Duration probe_send_timeout = 3000ms;

  // Bound on the session request: a hung backend must not hold the tunnel in
  // Connecting until the HTTP client's stall guard gives up.
  core::Duration session_request_timeout = 25s;
  // The session answer is a short JSON record; anything past this is not one.
  std::uint64_t max_session_answer_bytes = 1 << 20;

  // Bounds on the short sidecar runs, so a wedged sidecar cannot hold a task.
  core::Duration version_check_timeout = 15s;
  core::Duration cli_timeout = 10s;
  // The Play wait looks at the flags at least this often.
  core::Duration play_wait_slice = 500ms;
};

// n configured seconds in the settings' scale, saturating for absurd values.
core::Duration config_seconds(const TunnelSettings& settings, std::uint64_t n);

// OVK_TUNNEL_PROFILE from the process environment, when set and valid UTF-8.
std::optional<std::string> profile_from_environment();

// The "application handle" of the tunnel: shared by every task it starts.
struct TunnelEnv {
  // Folder holding easytier-core and easytier-cli (binaries/ beside the executable).
  std::filesystem::path sidecar_dir;
  // The install id; never fails.
  std::function<std::string()> install_id = [] { return std::string(); };
  std::string launcher_version = std::string(core::kLauncherVersion);
  // OVK_TUNNEL_PROFILE as this process sees it (none when unset or not UTF-8).
  std::function<std::optional<std::string>()> profile_override = profile_from_environment;
  TunnelSettings settings;
};

// What one tunnel session task is started with.
struct TunnelContext {
  std::shared_ptr<const TunnelEnv> env;
  core::HttpClient client;
  std::shared_ptr<const shell::AppConfig> config;
  std::string token;
};

// The sidecar folder of a launcher whose executable lies in exe_dir.
std::filesystem::path default_sidecar_dir(const std::filesystem::path& exe_dir);

// The address of a backend path: the base without trailing "/" plus the path.
std::string backend_url(const shell::AppConfig& config, std::string_view path);

}  // namespace tunnel
