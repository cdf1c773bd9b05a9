/*
 * Routes page messages: handle_message checks the JSON, holds messages until ready(), serves the
 * listen and unlisten event commands itself, refuses other plugin: commands and passes the rest to
 * the invoke handler. The listeners it registers are what event_script turns into runCallback
 * calls for the page. WorkQueue batches posted work so only the first push after a take asks for a
 * wake-up. bridge_script builds the page half, which reads the envelopes bridge_envelope produces.
 */
#include "platform/web_bridge.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/window_host.hpp"

namespace platform {
using nlohmann::json;

namespace {
template <class J>
std::string dump_json(const J& j) {
  // Compact output; invalid UTF-8 in strings is replaced instead of making dump throw.
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}
}  // namespace

bool WorkQueue::push(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  // True only for the first push since the last take, so a burst of posts wakes the window thread
  // once.
  return !std::exchange(drain_scheduled_, true);
}

std::deque<std::function<void()>> WorkQueue::take() {
  std::lock_guard lock(mu_);
  drain_scheduled_ = false;
  // Clearing the flag under the same lock means a push racing with this take still reports that a
  // wake is needed.
  return std::exchange(queue_, {});
}

std::string bridge_command(const std::string& text) {
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string()) return parsed["cmd"].get<std::string>();
  return {};
}

std::string bridge_envelope(bool ok, nlohmann::ordered_json value) {
  nlohmann::ordered_json envelope{{"ok", ok}, {ok ? "value" : "error", std::move(value)}};
  return dump_json(envelope);
}

void BridgeRouter::handle_message(const std::string& text, Responder responder) {
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    responder.reject("malformed bridge message");
    return;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  // Missing or null args become an empty object; any other non-object is refused.
  json args = msg.contains("args") ? msg["args"] : json::object();
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    responder.reject(fmt::format("the arguments of {} must be an object", cmd));
    return;
  }
  if (!ready_) {
    // The raw text is kept and parsed again when ready() replays it, after the checks above have
    // already answered malformed messages at once.
    before_ready_.push_back([this, text, responder] { handle_message(text, responder); });
    return;
  }

  if (cmd == "plugin:event|listen") {
    if (!args.contains("event") || !args["event"].is_string() || !args.contains("handler") ||
        !args["handler"].is_number()) {
      responder.reject("plugin:event|listen needs an event name and a handler id");
      return;
    }
    // Ids start at 1 and only grow, so an unlistened id is never reused.
    std::uint64_t id = next_event_id_++;
    // The handler is the page's callback id from transformCallback, kept as a double because any
    // JSON number is accepted.
    listeners_[id] = Listener{args["event"].get<std::string>(), args["handler"].get<double>()};
    responder.resolve(id);
    return;
  }
  if (cmd == "plugin:event|unlisten") {
    if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
      responder.reject("plugin:event|unlisten needs an eventId");
      return;
    }
    listeners_.erase(args["eventId"].get<std::uint64_t>());
    responder.resolve(nullptr);
    return;
  }
  // The page may use the event commands above and the program's own commands;
  // nothing else of the shell is reachable from it.
  if (cmd.starts_with("plugin:")) {
    responder.reject(fmt::format("command {} is not allowed", cmd));
    return;
  }
  bool handled = false;
  // A missing handler counts as unhandled, as does one returning false.
  if (handler_) handled = handler_(InvokeRequest{cmd, std::move(args), responder});
  if (!handled) responder.reject("unknown command " + cmd);
}

void BridgeRouter::ready() {
  ready_ = true;
  // Calls that arrived while setup ran are served now, in order.
  auto pending = std::move(before_ready_);
  for (auto& fn : pending) fn();
}

std::string BridgeRouter::event_script(const std::string& name, const nlohmann::ordered_json& payload) const {
  std::string script;
  // std::map iterates in id order, so listeners run in the order they registered.
  for (const auto& [id, l] : listeners_) {
    if (l.event != name) continue;
    nlohmann::ordered_json ev{{"event", name}, {"id", id}, {"payload", payload}};
    script += fmt::format("window.__QUARVELIN_BRIDGE__.runCallback({}, {});\n", dump_json(json(l.handler)),
                          dump_json(ev));
  }
  return script;
}

std::string start_uri(const HostOptions& options) {
  if (!options.dev_url.empty()) return options.dev_url;
  return options.scheme + "://" + options.host + options.start_path;
}

bool is_app_uri(const HostOptions& options, const std::string& uri) {
  std::string own = options.scheme + "://" + options.host + "/";
  // The trailing "/" keeps a host that merely begins with the app's host from matching.
  if (uri.starts_with(own)) return true;
  return !options.dev_url.empty() && uri.starts_with(options.dev_url);
}

std::string bridge_script(std::string_view channel_js) {
  // The head returns early when the bridge already exists, so injecting the script twice leaves
  // the first definition in place.
  static constexpr std::string_view kHead = "(() => {\n  if (window.__QUARVELIN_BRIDGE__) return;\n  const channel = ";
  static constexpr std::string_view kBody = R"JS(;
  if (!channel) return;
  const callbacks = new Map();
  let nextCallback = 1;
  // event name -> Map(eventId -> callback id), so unregisterListener can drop the callback.
  const listeners = new Map();

  const transformCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  };
  const unregisterCallback = (id) => { callbacks.delete(id); };
  const runCallback = (id, value) => {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    try { entry.fn(value); } catch (e) { console.error(e); }
  };

  const invoke = (cmd, args = {}, options = {}) => {
    void options;
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (!answer.ok) throw answer.error;
      if (cmd === "plugin:event|listen" && args && typeof args.event === "string") {
        if (!listeners.has(args.event)) listeners.set(args.event, new Map());
        listeners.get(args.event).set(answer.value, args.handler);
      }
      return answer.value;
    }, (e) => { throw String(e && e.message ? e.message : e); });
  };

  const unregisterListener = (event, eventId) => {
    const byId = listeners.get(event);
    if (!byId || !byId.has(eventId)) return;
    unregisterCallback(byId.get(eventId));
    byId.delete(eventId);
  };

  Object.defineProperty(window, "__QUARVELIN_BRIDGE__", {
    value: Object.freeze({
      invoke, transformCallback, unregisterCallback, runCallback,
      event: Object.freeze({ unregisterListener }),
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";
  std::string out;
  out.reserve(kHead.size() + channel_js.size() + kBody.size());
  // The channel expression sits between head and body as the value of const channel; a falsy
  // channel ends the script before anything is defined.
  out.append(kHead).append(channel_js).append(kBody);
  return out;
}

}  // namespace platform
