// Runs inside the page before any page script: a stand-in for the shell's
// script bridge. Every call's argument keys and types are checked against
// the command table; answers come from the test through __fakeAnswer.
export function installFakeBridge(table) {
  const commands = new Map(table.map((c) => [c.name, c]));
  const callbacks = new Map();
  const listeners = [];
  let nextCallback = 1;
  let nextEventId = 1;
  window.__fakeCalls = [];
  window.__fakeViolations = [];

  const typeOk = (type, v) => {
    switch (type) {
      case "string": return typeof v === "string";
      case "boolean": return typeof v === "boolean";
      case "unsigned": return Number.isInteger(v) && v >= 0;
      case "object": return v !== null && typeof v === "object" && !Array.isArray(v);
      case "string-or-null": return v === null || typeof v === "string";
      default: return false;
    }
  };

  function argumentProblem(entry, args) {
    if (args === null || typeof args !== "object" || Array.isArray(args)) return `${entry.name}: arguments are not an object`;
    const known = new Set(entry.args.map((a) => a.key));
    for (const key of Object.keys(args)) {
      if (!known.has(key)) return `${entry.name}: unexpected argument ${key}`;
    }
    for (const a of entry.args) {
      const present = Object.prototype.hasOwnProperty.call(args, a.key) && args[a.key] !== undefined;
      if (!present) {
        if (!a.optional) return `${entry.name}: missing argument ${a.key}`;
        continue;
      }
      if (!typeOk(a.type, args[a.key])) return `${entry.name}: argument ${a.key} is not ${a.type}`;
    }
    return null;
  }

  const bridge = {
    invoke(cmd, args = {}, _options = {}) {
      if (cmd === "plugin:event|listen") {
        const ok = typeof args.event === "string" && args.target?.kind === "Any" && callbacks.has(args.handler);
        if (!ok) {
          window.__fakeViolations.push(`listen: bad arguments ${JSON.stringify(args)}`);
          return Promise.reject("bad listen arguments");
        }
        const eventId = nextEventId++;
        listeners.push({ event: args.event, eventId, handler: args.handler });
        return Promise.resolve(eventId);
      }
      if (cmd === "plugin:event|unlisten") {
        const i = listeners.findIndex((l) => l.event === args.event && l.eventId === args.eventId);
        if (i >= 0) listeners.splice(i, 1);
        return Promise.resolve(null);
      }
      const entry = commands.get(cmd);
      if (!entry) return Promise.reject(`unknown command ${cmd}`);
      const problem = argumentProblem(entry, args);
      if (problem) {
        window.__fakeViolations.push(problem);
        return Promise.reject(problem);
      }
      window.__fakeCalls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      return window.__fakeAnswer(cmd, args).then((r) => (r && "err" in r ? Promise.reject(r.err) : r?.ok ?? null));
    },
    transformCallback(fn, once = false) {
      const id = nextCallback++;
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, value) {
      const c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      c.fn(value);
    },
    event: {
      unregisterListener(event, eventId) {
        const i = listeners.findIndex((l) => l.event === event && l.eventId === eventId);
        if (i >= 0) listeners.splice(i, 1);
      },
    },
  };
  window.__QUARVELIN_BRIDGE__ = bridge;
  window.__fakeEmit = (event, payload) => {
    for (const l of listeners.filter((x) => x.event === event)) {
      bridge.runCallback(l.handler, { event, id: l.eventId, payload });
    }
  };
  window.__fakeListeners = () => listeners.map((l) => l.event);
}
