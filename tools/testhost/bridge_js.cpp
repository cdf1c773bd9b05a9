#include "bridge_js.hpp"

namespace testhost {

const std::string_view kBridgeJs = R"JS((() => {
  if (window.__QUARVELIN_BRIDGE__) return;
  const callbacks = new Map();
  let nextCallback = 1;
  // event name -> Map(eventId -> callback id)
  const listeners = new Map();
  let nextEventId = 1;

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

  // One stream for the page; listening waits until it is open so that no
  // event sent after the listen promise settles is missed.
  let stream = null;
  const streamOpen = () => {
    if (stream) return stream.ready;
    const source = new EventSource("/events");
    const ready = new Promise((resolve, reject) => {
      source.addEventListener("open", () => resolve(), { once: true });
      source.addEventListener("error", () => {
        if (source.readyState === EventSource.CLOSED) reject("the event stream is closed");
      });
    });
    source.onmessage = (message) => {
      let ev;
      try { ev = JSON.parse(message.data); } catch { return; }
      const byId = listeners.get(ev.event);
      if (!byId) return;
      for (const [eventId, handler] of [...byId]) runCallback(handler, { event: ev.event, id: eventId, payload: ev.payload });
    };
    stream = { source, ready };
    return ready;
  };

  const unregisterListener = (event, eventId) => {
    const byId = listeners.get(event);
    if (!byId || !byId.has(eventId)) return;
    unregisterCallback(byId.get(eventId));
    byId.delete(eventId);
  };

  const invoke = async (cmd, args = {}, options = {}) => {
    void options;
    cmd = String(cmd);
    args = args === undefined || args === null ? {} : args;
    if (cmd === "plugin:event|listen") {
      if (typeof args.event !== "string" || typeof args.handler !== "number")
        throw "plugin:event|listen needs an event name and a handler id";
      await streamOpen();
      const eventId = nextEventId++;
      if (!listeners.has(args.event)) listeners.set(args.event, new Map());
      listeners.get(args.event).set(eventId, args.handler);
      return eventId;
    }
    if (cmd === "plugin:event|unlisten") {
      const byId = listeners.get(args.event);
      if (byId) byId.delete(args.eventId);
      return null;
    }
    if (cmd.startsWith("plugin:")) throw `command ${cmd} is not allowed`;
    let body;
    try { body = JSON.stringify({ cmd, args }); } catch (e) { throw String(e); }
    let answer;
    try {
      const response = await fetch("/invoke", {
        method: "POST", headers: { "Content-Type": "application/json" }, body, credentials: "same-origin",
      });
      answer = await response.json();
    } catch (e) {
      throw String(e && e.message ? e.message : e);
    }
    if (!answer.ok) throw answer.error;
    return answer.value;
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

}  // namespace testhost
