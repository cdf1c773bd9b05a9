// The local world: one HTTP server on 127.0.0.1 that answers as the
// launcher's peers would, driven by a scenario (JSON) and by C++ handlers,
// and that records every request it was asked.
//
// Scenario format:
//   {"routes": [
//     {"method": "GET", "path": "/files/*", "status": 200,
//      "headers": {"X-A": "b"}, "body": "text"},
//     {"path": "/flaky", "sequence": [{"status": 503, "repeat": 2}, {"body": "ok"}]}
//   ]}
// A route has a method (absent: any), a path (exact, or a prefix when it ends
// in "*", matched against the decoded path without the query), and either one
// answer inline or a "sequence" of answers for successive calls (each serving
// "repeat" calls, 1 by default; the last one serves all calls after it).
// Answer keys:
//   status        number, 200 by default
//   headers       object of texts ("Content-Type" sets the content type)
//   body          text; or bodyBase64 (bytes); or json (any value, sent compact
//                 as application/json)
//   delayMs       wait before the head
//   stallMs       send the head, wait, then send the body
//   cutAfterBytes send the head announcing more than that, that many body
//                 bytes, then close the connection
//   closeBeforeHead  read the request and close without answering
//   ignoreRange   answer a range request with the whole body (status 200);
//                 otherwise a 200 answer to "Range: bytes=N-" is sent as a
//                 206 with that part, and other statuses are sent as written
// Scenario routes come before C++ handlers, so a scenario can make a real
// handler misbehave.
#pragma once

#include <httplib.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakeworld {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string query;   // raw, after "?" (empty when there is none)
  std::string target;  // raw, as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class World {
 public:
  World();
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Listens on 127.0.0.1 (port 0: an ephemeral one) and serves on a thread.
  std::expected<void, std::string> start(int port = 0);
  // Closes the listener and every open connection, and waits for the
  // threads. Waits in scenario answers end early.
  void stop();

  int port() const;
  std::string base_url() const;              // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // base_url() + path

  // Replaces the scenario routes (and their call counts).
  std::expected<void, std::string> load_scenario(const nlohmann::json& scenario);
  std::expected<void, std::string> load_scenario_file(const std::filesystem::path& file);

  // Registers a handler for a method ("" or "*": any) and a path pattern
  // (as in scenarios). Handlers run on connection threads.
  void handle(std::string method, std::string pattern, Handler handler);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Closes the connection that carries a request, without an answer. For
// handlers that play a peer going away.
void drop_connection(const httplib::Request& request);

}  // namespace fakeworld
