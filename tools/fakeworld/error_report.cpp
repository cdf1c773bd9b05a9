/*
 * Checks launcher error reports and serves the endpoint that receives them. error_report_fault
 * walks the body key by key in a fixed order. add_error_report_endpoint turns its answer into 400
 * with the reason, or 204 when there is none; this route checks no token.
 */
#include "fakeworld/error_report.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace fakeworld {

std::optional<std::string> error_report_fault(std::string_view body) {
  // The parse keeps key order, so a report with the right keys in another order is refused.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "not a JSON object";
  static constexpr std::array<std::string_view, 11> kKeys{"installId", "launcherVersion", "os",   "osVersion",
                                                          "arch",      "cpu",             "ramMb", "gpu",
                                                          "javaVersion", "errorText",     "logLines"};
  // The key count is checked first, so the index stays within the eleven names.
  if (j.size() != kKeys.size()) return "expected 11 keys";
  std::size_t i = 0;
  for (const auto& [key, value] : j.items()) {
    if (key != kKeys[i++]) return "key " + key + " out of order";
    if (key == "ramMb") {
      if (!value.is_null() && !value.is_number_unsigned()) return "ramMb is not a whole number or null";
    } else if (key == "logLines") {
      // An empty list passes; a list of 201 lines fails, as does any line that is not text.
      if (!value.is_array() || value.size() > 200) return "logLines is not a list of at most 200 texts";
      for (const auto& line : value)
        if (!line.is_string()) return "logLines holds a non-text";
    } else if (!value.is_string()) {
      return key + " is not a text";
    }
  }
  return std::nullopt;
}

void add_error_report_endpoint(World& world) {
  world.handle("POST", "/v1/launcher/error-report", [](const httplib::Request& req, httplib::Response& res) {
    // The content type is checked before the body, so even a valid report sent with another
    // content type gets 415.
    if (req.get_header_value("Content-Type") != "application/json") {
      res.status = 415;
      return;
    }
    if (auto fault = error_report_fault(req.body)) {
      res.status = 400;
      res.set_content("bad report: " + *fault, "text/plain");
      return;
    }
    res.status = 204;
  });
}

}  // namespace fakeworld
