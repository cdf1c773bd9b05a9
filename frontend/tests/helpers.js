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
