/*
 * Serves the tunnel half of the local world: a bootstrap route that answers the current session
 * JSON, and a path-report route that checks the launcher's report and answers 204. Both routes
 * share one authorisation check that reads options_ under mu_. set_session takes the same lock, so
 * a session swapped in mid-test is always answered whole.
 */
#include "fakeworld/backend_tunnel.hpp"

#include <array>

namespace fakeworld {

nlohmann::json default_tunnel_session() {
  return {{"networkName", "ovk-play"},
          {"networkSecret", "s3cr3t-per-session"},
          {"signalingPeers", {"tcp://127.0.0.1:11010", "udp://127.0.0.1:11011"}},
          {"gameNodeVirtualIp", "10.144.0.1"},
          {"gamePort", 25565},
          {"voicePort", 24454}};
}

std::optional<std::string> path_report_fault(std::string_view body) {
  // ordered_json keeps keys in the order they were sent, so the order check below sees the body as
  // written. Parsing without exceptions marks bad JSON as discarded.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "not a JSON object";
  static constexpr std::array<std::string_view, 8> kKeys{"installId", "latencyMs", "launcherVersion", "natType",
                                                         "path",      "pinnedRelay", "profile",       "timeToPathMs"};
  // The count is checked first, so the loop's index never runs past the eight names.
  if (j.size() != kKeys.size()) return "expected 8 keys";
  std::size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    if (key != kKeys[i++]) return "key " + key + " out of order";
    if (key == "latencyMs") {
      // Negative and fractional numbers fail here; only an unsigned integer or null passes.
      if (!value.is_null() && !value.is_number_unsigned()) return "latencyMs is not a whole number or null";
    } else if (key == "timeToPathMs") {
      if (!value.is_number_unsigned()) return "timeToPathMs is not a whole number";
    } else if (key == "pinnedRelay") {
      if (!value.is_boolean()) return "pinnedRelay is not a boolean";
    } else if (!value.is_string()) {
      return key + " is not a text";
    }
  }
  // The loop has already required path to be a string, so get cannot throw here.
  const auto path = j["path"].get<std::string>();
  if (path != "direct" && path != "relay") return "path is neither direct nor relay";
  return std::nullopt;
}

TunnelBackend::TunnelBackend(World& world, TunnelBackendOptions options) : options_(std::move(options)) {
  // Captures this, so the backend must live as long as the world serves these routes.
  auto authorised = [this](const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    std::lock_guard lock(mu_);
    // Requires the "Bearer " prefix with something after it. With an empty token, any such bearer
    // passes.
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() == 7) return false;
    return options_.token.empty() || auth == "Bearer " + options_.token;
  };
  world.handle("POST", options_.bootstrap_path, [this, authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) {
      res.status = 401;
      res.set_content(R"({"code":"invalid_token","message":"sign in again"})", "application/json");
      return;
    }
    // authorised has released mu_ by this point, so taking it again does not deadlock.
    std::lock_guard lock(mu_);
    res.status = 200;
    res.set_content(options_.session.dump(), "application/json");
  });
  world.handle("POST", kTunnelPathReportPath, [authorised](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req)) {
      res.status = 401;
      return;
    }
    // The content type must match exactly, so a value with a charset parameter gets 415.
    if (req.get_header_value("Content-Type") != "application/json") {
      res.status = 415;
      return;
    }
    if (auto fault = path_report_fault(req.body)) {
      res.status = 400;
      res.set_content("bad path report: " + *fault, "text/plain");
      return;
    }
    res.status = 204;
  });
}

void TunnelBackend::set_session(nlohmann::json session) {
  std::lock_guard lock(mu_);
  options_.session = std::move(session);
}

}  // namespace fakeworld
