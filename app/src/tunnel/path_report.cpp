/*
 * Builds the path report body and POSTs it once to the backend with the session token. A transport
 * failure, a refused status and success each only log a line, so nothing is returned and no
 * outcome reaches the tunnel.
 */
#include "tunnel/path_report.hpp"

#include "core/http_status.hpp"
#include "core/logger.hpp"

namespace tunnel {

namespace {
constexpr std::string_view kLogTarget = "app_lib::tunnel";
}

nlohmann::ordered_json path_report_json(const TunnelPathReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["installId"] = r.install_id;
  // A missing latency is sent as an explicit null rather than leaving the key out.
  j["latencyMs"] = r.latency_ms ? nlohmann::ordered_json(*r.latency_ms) : nlohmann::ordered_json(nullptr);
  j["launcherVersion"] = r.launcher_version;
  j["natType"] = r.nat_type;
  j["path"] = r.path;
  j["pinnedRelay"] = r.pinned_relay;
  j["profile"] = r.profile;
  j["timeToPathMs"] = r.time_to_path_ms;
  return j;
}

void report_tunnel_path(const TunnelContext& ctx, const TunnelPathReport& report) {
  core::HttpRequest req;
  req.method = core::HttpMethod::Post;
  req.url = backend_url(*ctx.config, kPathReportPath);
  req.headers.add("Authorization", "Bearer " + ctx.token);
  req.headers.add("Content-Type", "application/json");
  req.body = path_report_json(report).dump();
  req.timeout = ctx.env->settings.path_report_timeout;
  // Only the status is read; a body past this is not a report's answer.
  req.max_body_bytes = 64 * 1024;
  auto res = ctx.client.send(req);
  // An empty result means no answer arrived at all; an answer with a non-success status is logged
  // by its status text.
  if (!res) {
    core::log_info(kLogTarget, "tunnel: path report not sent ({}); continuing", res.error().text());
  } else if (res->is_success()) {
    core::log_info(kLogTarget, "tunnel: path report sent");
  } else {
    core::log_info(kLogTarget, "tunnel: path report not accepted ({}); continuing", core::status_text(res->status));
  }
}

}  // namespace tunnel
