// A game is running: the tray's Quit must ask the page instead of quitting.
// The second request ends the game, so the next Quit really quits.
const bridge = window.__QUARVELIN_BRIDGE__;
let requests = 0;

async function onQuitRequested(ev) {
  requests += 1;
  await bridge.invoke("report", { quitRequested: requests, payload: ev.payload });
  if (requests === 2) {
    await bridge.invoke("set_game_running", { running: false });
    await bridge.invoke("report", { gameOver: true });
  }
}

async function run() {
  const handler = bridge.transformCallback((ev) => { onQuitRequested(ev); });
  await bridge.invoke("plugin:event|listen", { event: "quit-requested", target: { kind: "Any" }, handler });
  await bridge.invoke("set_game_running", { running: true });
  await bridge.invoke("set_tooltip", { text: "Quarvelin: in game" });
  await bridge.invoke("report", { ready: await bridge.invoke("tray_state") });
}

run().catch((e) => bridge.invoke("report", { crashed: String(e && e.stack ? e.stack : e) }));
