// The backend's tunnel endpoints: the session bootstrap (POST, answers a
// tunnel session) and the path report (POST /v1/tunnel/path-report).
// Scenario routes come first, so a scenario can refuse or stall either one.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakeworld/world.hpp"

namespace fakeworld {

inline constexpr const char* kTunnelBootstrapPath = "/v1/tunnel/session";
inline constexpr const char* kTunnelPathReportPath = "/v1/tunnel/path-report";

// A session that the stand-in node can serve: game node 10.144.0.1:25565,
// voice chat on 24454, two signaling peers.
nlohmann::json default_tunnel_session();

struct TunnelBackendOptions {
  std::string bootstrap_path = kTunnelBootstrapPath;
  // Requests without "Authorization: Bearer <token>" get 401 (empty: any bearer).
  std::string token;
  nlohmann::json session = default_tunnel_session();
};

class TunnelBackend {
 public:
  TunnelBackend(World& world, TunnelBackendOptions options = {});

  // Replaces the session answered from now on (any JSON: tests send broken ones too).
  void set_session(nlohmann::json session);

 private:
  std::mutex mu_;
  TunnelBackendOptions options_;
};

// Why a body is not a path report (keys sorted, right types), or nothing.
std::optional<std::string> path_report_fault(std::string_view body);

}  // namespace fakeworld
