// Tells the backend which path this install got. Best effort: the outcome
// is only logged and the tunnel goes on whatever happens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tunnel/tunnel_env.hpp"

namespace tunnel {

struct TunnelPathReport {
  std::string install_id;
  std::optional<std::uint32_t> latency_ms;
  std::string launcher_version;
  std::string nat_type;
  std::string path;  // "direct" or "relay"
  bool pinned_relay = false;
  std::string profile;
  std::uint64_t time_to_path_ms = 0;
};

// The body, keys sorted.
nlohmann::ordered_json path_report_json(const TunnelPathReport& report);

inline constexpr const char* kPathReportPath = "/v1/tunnel/path-report";

// POSTs the report with the path report time-out and logs the outcome.
void report_tunnel_path(const TunnelContext& ctx, const TunnelPathReport& report);

}  // namespace tunnel
