// A call from the page to the back end: a command name, its named arguments
// and a responder that settles the page's promise exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

class Responder {
 public:
  // `deliver(ok, value)` settles the page's promise; the owner of the web view
  // makes sure it runs on the window thread. Called at most once.
  using Deliver = std::function<void(bool ok, nlohmann::ordered_json value)>;

  Responder(std::string cmd, Deliver deliver);
  // Safe from any thread; only the first answer counts.
  void resolve(nlohmann::ordered_json value) const;
  void reject(nlohmann::ordered_json error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct InvokeRequest {
  std::string cmd;
  nlohmann::json args;  // always an object
  Responder responder;
};

// Returns whether the name was one of the handler's commands. An unhandled
// request is rejected by the caller with "unknown command <name>".
using InvokeHandler = std::function<bool(InvokeRequest)>;

}  // namespace platform
