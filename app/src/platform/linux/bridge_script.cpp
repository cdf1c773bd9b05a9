/*
 * Holds the page script that gives the page an invoke call and a callback registry over the WebKit
 * message handler named bridge. Each invoke posts one JSON text holding the command and its
 * arguments, then parses the reply as JSON with ok, value and error fields. For listen calls it
 * also records the returned event id, so that unregisterListener can drop the matching callback.
 */
#include "platform/linux/bridge_script.hpp"

namespace platform::gtk {

// The script returns early when the bridge object already exists or the handler is missing, so
// running it twice does nothing, and the object it defines is frozen and non-configurable.
// Callback ids count up from 1. A once callback is deleted before it runs, and a callback that
// throws is only logged. Null or undefined args become an empty object, and a stringify failure
// rejects without posting anything.
const std::string_view kBridgeScript = R"JS((() => {
  if (window.__QUARVELIN_BRIDGE__ || !window.webkit || !window.webkit.messageHandlers.bridge) return;
  const channel = window.webkit.messageHandlers.bridge;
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

}  // namespace platform::gtk
