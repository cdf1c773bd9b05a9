/*
 * Builds the page's bridge script once per process by passing an HTTP channel to
 * platform::bridge_script. The channel's postMessage answers the event listen and unlisten
 * commands itself, using one EventSource on /events that every listener shares, and posts every
 * other message as JSON to /invoke, returning the response text. Listen waits for the stream's
 * open event before it answers, so an event published after the listen promise settles reaches its
 * handler.
 */
#include "bridge_js.hpp"

#include "platform/web_bridge.hpp"

namespace testhost {

namespace {

// The channel answers the event commands itself, as the window's back end
// does, and hands every other message to the server unchanged.
constexpr std::string_view kHttpChannel = R"JS((() => {
  // eventId -> { event, handler }
  const listeners = new Map();
  let nextEventId = 1;
  const answer = (ok, value) => JSON.stringify(ok ? { ok, value } : { ok, error: value });

  // One stream for the page; listening waits until it is open so that no
  // event sent after the listen promise settles is missed.
  let stream = null;
  const streamOpen = () => {
    if (stream) return stream;
    stream = new Promise((resolve, reject) => {
      const source = new EventSource("/events");
      source.addEventListener("open", () => resolve(), { once: true });
      source.addEventListener("error", () => {
        if (source.readyState === EventSource.CLOSED) reject("the event stream is closed");
      });
      source.onmessage = (message) => {
        let ev;
        try { ev = JSON.parse(message.data); } catch { return; }
        for (const [id, l] of [...listeners]) {
          if (l.event === ev.event)
            window.__QUARVELIN_BRIDGE__.runCallback(l.handler, { event: ev.event, id, payload: ev.payload });
        }
      };
    });
    return stream;
  };

  return {
    postMessage: async (text) => {
      const { cmd, args } = JSON.parse(text);
      if (cmd === "plugin:event|listen") {
        if (typeof args.event !== "string" || typeof args.handler !== "number")
          return answer(false, "plugin:event|listen needs an event name and a handler id");
        await streamOpen();
        const id = nextEventId++;
        listeners.set(id, { event: args.event, handler: args.handler });
        return answer(true, id);
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(args.eventId);
        return answer(true, null);
      }
      const response = await fetch("/invoke", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: text, credentials: "same-origin",
      });
      return response.text();
    },
  };
})())JS";

}  // namespace

// Returns a reference to a function-local static built on the first call, which C++ initialises
// once even when several threads call at the same time; every later call returns the same string.
const std::string& bridge_js() {
  static const std::string script = platform::bridge_script(kHttpChannel);
  return script;
}

}  // namespace testhost
