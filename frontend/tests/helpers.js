import { vi } from "vitest";

// A bridge whose commands answer from a map of functions; a missing entry
// rejects like an unknown command does.
export function fakeBridge(handlers = {}) {
  const invoke = vi.fn(async (cmd, args) => {
    const h = handlers[cmd];
    if (!h) throw `unknown command ${cmd}`;
    return h(args);
  });
  globalThis.__QUARVELIN_BRIDGE__ = {
    invoke,
    transformCallback: vi.fn(() => 7),
    unregisterCallback: vi.fn(),
    event: { unregisterListener: vi.fn() },
  };
  return { invoke, handlers, calls: (cmd) => invoke.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1]) };
}

export function setLanguage(lang) {
  vi.spyOn(navigator, "language", "get").mockReturnValue(lang);
}

// fakeBridge plus events: listen/unlisten through the shell's event
// commands, and emit(event, payload) to the current listeners.
export function fakeEventBridge(handlers = {}) {
  const callbacks = new Map();
  const listeners = [];
  let nextCallback = 1;
  let nextEvent = 1;
  const invoke = vi.fn(async (cmd, args) => {
    if (cmd === "plugin:event|listen") {
      const eventId = nextEvent++;
      listeners.push({ event: args.event, eventId, handler: args.handler });
      return eventId;
    }
    if (cmd === "plugin:event|unlisten") {
      const i = listeners.findIndex((l) => l.event === args.event && l.eventId === args.eventId);
      if (i >= 0) listeners.splice(i, 1);
      return null;
    }
    const h = handlers[cmd];
    if (!h) throw `unknown command ${cmd}`;
    return h(args);
  });
  globalThis.__QUARVELIN_BRIDGE__ = {
    invoke,
    transformCallback: vi.fn((fn) => {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    }),
    unregisterCallback: vi.fn((id) => callbacks.delete(id)),
    event: { unregisterListener: vi.fn() },
  };
  return {
    invoke,
    handlers,
    calls: (cmd) => invoke.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1]),
    listening: (event) => listeners.filter((l) => l.event === event).length,
    emit(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) callbacks.get(l.handler)?.({ event, payload });
    },
  };
}
