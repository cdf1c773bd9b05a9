// The browser's door to the back end, on 127.0.0.1 only: the embedded front
// end with the bridge script added, POST /invoke and the event stream at
// /events. Every request needs the run's token (an X-Quarvelin-Token header,
// or the cookie set by opening /?token=...), a Host of this server, and, when
// it carries an Origin, this server's origin.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "event_hub.hpp"
#include "headless_shell.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"

namespace testhost {

inline constexpr std::string_view kTokenHeader = "X-Quarvelin-Token";
inline constexpr std::string_view kTokenCookie = "quarvelin_testhost";

struct ServerParts {
  shell::App& app;
  HeadlessShell& shell;
  const commands::Dispatcher& dispatcher;
  shell::AssetSet assets;
  EventHub& hub;
  std::string token;
  std::string start_page = "/index.html";
};

class Server {
 public:
  explicit Server(ServerParts parts);
  ~Server();
  // Binds 127.0.0.1 (port 0: any free one) and serves on a thread of its own.
  std::expected<int, std::string> start(int port);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh random token (64 hex digits).
std::string make_token();

}  // namespace testhost
