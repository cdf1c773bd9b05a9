// The window goes into the tray, as a close leaves it; a click on the tray
// icon must bring it back.
const bridge = window.__QUARVELIN_BRIDGE__;

async function run() {
  await bridge.invoke("hide_window");
  await bridge.invoke("report", { hidden: true });
}

run().catch((e) => bridge.invoke("report", { crashed: String(e && e.stack ? e.stack : e) }));
