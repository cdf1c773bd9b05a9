// The back-end side of the page's script bridge, shared by the window hosts:
// the event commands, the refusal of the shell's other commands, and the
// hand-over of everything else to the program's invoke handler.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/invoke.hpp"

namespace platform {

class BridgeRouter {
 public:
  void set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

  // One message from the page: the JSON text {"cmd": ..., "args": {...}}.
  // Before ready() the message waits; afterwards it is answered through the
  // responder, once.
  void handle_message(const std::string& text, Responder responder);
  // Serves the messages that arrived before setup finished, in order.
  void ready();
  // A new document has no callbacks from the old one.
  void reset_listeners() { listeners_.clear(); }
  // The script that hands the event to every listener of it; empty when none listens.
  std::string event_script(const std::string& name, const nlohmann::ordered_json& payload) const;

 private:
  InvokeHandler handler_;
  bool ready_ = false;
  std::vector<std::function<void()>> before_ready_;
  struct Listener {
    std::string event;
    double handler;
  };
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_event_id_ = 1;
};

// Work posted to the window thread from any thread, run in posting order.
class WorkQueue {
 public:
  // True when the window thread must be woken: no drain is pending yet.
  bool push(std::function<void()> fn);
  // Everything posted so far; the next push wakes the window thread again.
  std::deque<std::function<void()>> take();

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
};

// The "cmd" of a bridge message, or empty when the text is not one.
std::string bridge_command(const std::string& text);

// The answer envelope the page's script reads: {"ok": true, "value": v} or
// {"ok": false, "error": e}, as text.
std::string bridge_envelope(bool ok, nlohmann::ordered_json value);

// The page side of the bridge, injected before any page script runs. It
// defines window.__QUARVELIN_BRIDGE__ on top of `channel_js`, an expression
// for an object whose postMessage(text) returns a promise of the answer text.
std::string bridge_script(std::string_view channel_js);

}  // namespace platform
