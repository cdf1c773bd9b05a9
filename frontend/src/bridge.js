// The only users of the shell's script bridge. Everything else calls
// invokeCommand / listenEvent.

function bridge() {
  const b = globalThis.__QUARVELIN_BRIDGE__;
  if (!b) throw new Error("the launcher bridge is not available");
  return b;
}

// Calls a back-end command. Rejects with the command's own error value: a
// text for most commands, an ApiError record for the account commands.
export function invokeCommand(name, args = {}) {
  try {
    return Promise.resolve(bridge().invoke(name, args ?? {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

// Subscribes to a back-end event; resolves to an unsubscribe function.
// Events sent before the promise settles may be missed.
export async function listenEvent(event, handler) {
  const b = bridge();
  const callbackId = b.transformCallback((message) => handler(message));
  let eventId;
  try {
    eventId = await b.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callbackId });
  } catch (e) {
    b.unregisterCallback?.(callbackId);
    throw e;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    b.event?.unregisterListener?.(event, eventId);
    b.unregisterCallback?.(callbackId);
    await b.invoke("plugin:event|unlisten", { event, eventId });
  };
}
