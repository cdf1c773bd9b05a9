/*
 * Turns a scenario's JSON into Routes that answer requests. parse_scenario checks the top-level
 * keys and passes each "routes" entry to parse_route. parse_route splits off method, path and
 * sequence and gives the remaining keys to parse_answer, which checks each answer key's type and
 * range. Pattern::matches selects a route, and Route::next walks the route's answers by call
 * count. Errors are returned as text that names the route and sequence position, counted from 1.
 */
#include "fakeworld/scenario.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace fakeworld {

namespace {

using nlohmann::json;
using Fail = std::unexpected<std::string>;

// The only keys an answer may have; parse_route passes every key other than method, path and
// sequence on, so a misspelt key fails here instead of being ignored.
const std::set<std::string, std::less<>> kAnswerKeys = {
    "status", "headers", "body", "bodyBase64", "json", "delayMs", "stallMs", "cutAfterBytes", "closeBeforeHead",
    "ignoreRange", "repeat"};

// Rejects non-integers and negatives, so the later unsigned conversions cannot wrap.
std::expected<std::uint64_t, std::string> count_of(const json& value, std::string_view key) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
    return Fail(fmt::format("\"{}\" must be a whole number of 0 or more", key));
  }
  return value.get<std::uint64_t>();
}

// nlohmann::json objects iterate in sorted key order, so "headers" is handled before "json": a
// "json" key's application/json replaces any Content-Type header given beside it.
std::expected<Answer, std::string> parse_answer(const json& item) {
  if (!item.is_object()) return Fail("an answer must be an object");
  Answer a;
  int bodies = 0;
  for (const auto& [key, value] : item.items()) {
    if (!kAnswerKeys.contains(key)) return Fail(fmt::format("unknown key \"{}\"", key));
    if (key == "status") {
      if (!value.is_number_integer() || value.get<std::int64_t>() < 100 || value.get<std::int64_t>() > 999) {
        return Fail("\"status\" must be a number from 100 to 999");
      }
      a.status = value.get<int>();
    } else if (key == "headers") {
      if (!value.is_object()) return Fail("\"headers\" must be an object");
      for (const auto& [name, v] : value.items()) {
        if (!v.is_string()) return Fail(fmt::format("header \"{}\" must be a text", name));
        std::string lower = name;
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // Content-Type is matched case-insensitively and kept apart from the other headers, so an
        // answer never carries two of it.
        if (lower == "content-type") {
          a.content_type = v.get<std::string>();
        } else {
          a.headers.emplace_back(name, v.get<std::string>());
        }
      }
    } else if (key == "body") {
      if (!value.is_string()) return Fail("\"body\" must be a text");
      a.body = value.get<std::string>();
      ++bodies;
    } else if (key == "bodyBase64") {
      if (!value.is_string()) return Fail("\"bodyBase64\" must be a text");
      auto bytes = decode_base64(value.get<std::string>());
      if (!bytes) return Fail(fmt::format("\"bodyBase64\": {}", bytes.error()));
      a.body = std::move(*bytes);
      ++bodies;
    } else if (key == "json") {
      a.body = value.dump();
      a.content_type = "application/json";
      ++bodies;
    } else if (key == "ignoreRange") {
      if (!value.is_boolean()) return Fail("\"ignoreRange\" must be true or false");
      a.ignore_range = value.get<bool>();
    } else if (key == "closeBeforeHead") {
      if (!value.is_boolean()) return Fail("\"closeBeforeHead\" must be true or false");
      a.close_before_head = value.get<bool>();
    } else {
      auto n = count_of(value, key);
      if (!n) return Fail(n.error());
      if (key == "delayMs") a.delay = std::chrono::milliseconds(*n);
      if (key == "stallMs") a.stall = std::chrono::milliseconds(*n);
      if (key == "cutAfterBytes") a.cut_after = static_cast<std::size_t>(*n);
      if (key == "repeat") {
        if (*n == 0) return Fail("\"repeat\" must be at least 1");
        a.repeat = static_cast<unsigned>(*n);
      }
    }
  }
  // Checked after the loop because the three body keys may come in any order.
  if (bodies > 1) return Fail("give only one of \"body\", \"bodyBase64\" and \"json\"");
  return a;
}

// A route without "method" gets an empty method, which Pattern::parse turns into a pattern that
// matches every method.
std::expected<Route, std::string> parse_route(const json& item) {
  if (!item.is_object()) return Fail("a route must be an object");
  std::string method;
  std::optional<std::string> path;
  json answer = json::object();
  const json* sequence = nullptr;
  for (const auto& [key, value] : item.items()) {
    if (key == "method") {
      if (!value.is_string()) return Fail("\"method\" must be a text");
      method = value.get<std::string>();
    } else if (key == "path") {
      if (!value.is_string() || value.get<std::string>().empty()) return Fail("\"path\" must be a non-empty text");
      path = value.get<std::string>();
    } else if (key == "sequence") {
      sequence = &value;
    } else {
      answer[key] = value;
    }
  }
  if (!path) return Fail("a route needs a \"path\"");
  Route route;
  route.pattern = Pattern::parse(method, *path);
  if (sequence) {
    // A route either lists its answers under "sequence" or is a single answer itself, never both.
    if (!answer.empty()) return Fail("a route with a \"sequence\" has no answer keys of its own");
    if (!sequence->is_array() || sequence->empty()) return Fail("\"sequence\" must be a non-empty list");
    for (std::size_t i = 0; i < sequence->size(); ++i) {
      auto a = parse_answer((*sequence)[i]);
      if (!a) return Fail(fmt::format("sequence answer {}: {}", i + 1, a.error()));
      route.answers.push_back(std::move(*a));
    }
  } else {
    auto a = parse_answer(answer);
    if (!a) return Fail(a.error());
    route.answers.push_back(std::move(*a));
  }
  return route;
}

}  // namespace

Pattern Pattern::parse(std::string method, std::string path) {
  Pattern p;
  p.method = method == "*" ? "" : std::move(method);
  std::ranges::transform(p.method, p.method.begin(), [](unsigned char c) { return std::toupper(c); });
  if (path.ends_with('*')) {
    path.pop_back();
    p.prefix = true;
  }
  p.path = std::move(path);
  return p;
}

bool Pattern::matches(std::string_view m, std::string_view p) const {
  // A GET route also answers HEAD, as servers do.
  if (!method.empty() && method != m && !(method == "GET" && m == "HEAD")) return false;
  return prefix ? p.starts_with(path) : p == path;
}

// answers is never empty for a parsed route. Example: repeats 2 and 1 give calls 0 and 1 the first
// answer, and call 2 and every later call the second, because the last answer repeats forever.
const Answer& Route::next() {
  std::size_t n = calls++;
  for (const auto& a : answers) {
    if (n < a.repeat) return a;
    n -= a.repeat;
  }
  return answers.back();
}

// Keys other than "routes" are only checked by name here; their contents are parsed by the handler
// sets.
std::expected<std::vector<Route>, std::string> parse_scenario(const nlohmann::json& scenario) {
  if (!scenario.is_object()) return Fail("a scenario must be an object");
  for (const auto& [key, value] : scenario.items()) {
    // Other sections configure handler sets (main.cpp); routes are this file's.
    if (key != "routes" && !kHandlerSections.contains(key)) {
      return Fail(fmt::format("unknown key \"{}\" in the scenario", key));
    }
  }
  std::vector<Route> routes;
  // A scenario without routes is valid and clears all routes.
  if (!scenario.contains("routes")) return routes;
  const auto& list = scenario["routes"];
  if (!list.is_array()) return Fail("\"routes\" must be a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto route = parse_route(list[i]);
    if (!route) return Fail(fmt::format("route {}: {}", i + 1, route.error()));
    routes.push_back(std::move(*route));
  }
  return routes;
}

std::expected<nlohmann::json, std::string> read_scenario_sections(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(fmt::format("cannot read {}", file.string()));
  std::stringstream text;
  text << in.rdbuf();
  // Parses without exceptions; malformed text comes back discarded and is reported like a
  // non-object.
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Fail(fmt::format("{} is not a JSON object", file.string()));
  return json;
}

// Strict standard base64 with '+' and '/': the length must be a multiple of 4, and "=" may only
// end the last group. A final group ending in "=" yields two bytes, one ending in "==" yields one
// byte, and empty text yields an empty string.
std::expected<std::string, std::string> decode_base64(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return Fail("length is not a multiple of 4");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      bool last_group = i + 4 == text.size();
      // An "=" in the third position counts as padding only if the fourth is also "="; any other
      // "=" reaches value_of, gets -1 and fails, as does a real character after padding.
      if (c == '=' && last_group && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = value_of(c);
      if (v[j] < 0 || pad > 0) return Fail(fmt::format("bad character at {}", i + j));
    }
    std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

}  // namespace fakeworld
