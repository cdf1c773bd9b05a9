import "./style.css";
import { listenEvent } from "./bridge.js";
import { installMotionPause } from "./frame-loop.js";
import { installShortcuts, onGameExitedTray, onLauncherHidden, requestQuit } from "./quit.js";
import { installCrashHooks } from "./report.js";
import { setRoot } from "./mount.js";
import { bootstrap, onUpdateRequired, page, showHome } from "./router.js";
import { skinEditorHasUnsaved } from "./screens/skins.js";
import { currentSession } from "./session.js";

const root = document.getElementById("app");
if (!root) throw new Error("missing #app root element");
setRoot(root);

installCrashHooks();
installShortcuts();
installMotionPause();

const subscribe = (name, handler) =>
  listenEvent(name, handler).catch((e) => console.error(`could not listen to ${name}`, e));

// Subscriptions go out in this order; the boot does not wait for them.
subscribe("quit-requested", () => requestQuit());
subscribe("launcher-hidden", () => onLauncherHidden());
subscribe("game-exited", () =>
  onGameExitedTray(() => {
    // A required update keeps its screen; so does unsaved skin paint.
    if (page.config && currentSession() && !page.updateScreenShowing && !skinEditorHasUnsaved()) showHome(page.config);
  }),
);
subscribe("update-required", () => onUpdateRequired());

bootstrap();
