// Scenario routes of the local world, read from JSON (format in world.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakeworld {

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/octet-stream";
  std::string body;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds stall{0};
  std::optional<std::size_t> cut_after;
  bool close_before_head = false;
  // Answer a range request with the whole body and status 200.
  bool ignore_range = false;
  unsigned repeat = 1;
};

// A method and path pattern: "" matches any method; a path ending in "*"
// matches by prefix.
struct Pattern {
  std::string method;
  std::string path;
  bool prefix = false;

  static Pattern parse(std::string method, std::string path);
  bool matches(std::string_view method, std::string_view path) const;
};

struct Route {
  Pattern pattern;
  std::vector<Answer> answers;
  std::size_t calls = 0;

  // The answer for the next call; counts the call.
  const Answer& next();
};

std::expected<std::vector<Route>, std::string> parse_scenario(const nlohmann::json& scenario);

// Sections of a scenario besides "routes", each configuring a set of C++
// handlers ("oauth": oauth_provider.hpp, "update": update_feed.hpp).
inline const std::set<std::string, std::less<>> kHandlerSections = {"oauth", "update"};

// The scenario file's JSON, for the handler sections.
std::expected<nlohmann::json, std::string> read_scenario_sections(const std::filesystem::path& file);

std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace fakeworld
