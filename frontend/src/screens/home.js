import "./home.css";
import { watchAccountName } from "../account.js";
import { listenEvent } from "../bridge.js";
import { translate } from "../i18n/index.js";
import { sessionToken } from "../session.js";
import {
  HOME_TIMING,
  onPlay,
  pollServerStatus,
  readTunnelStatus,
  recheckTunnel,
  renderTunnelChip,
  reportWithDiagnostics,
  rerenderChip,
  showTroubleButtons,
  startTunnel,
  teardownHome,
  handleAuthFailure,
} from "./home-actions.js";
import { ensureGameFiles, homeFlags, setControls, singleFlight, syncModpack, takeHomeState, watchGameExit } from "./home-state.js";
import { firstLetter, homeMarkup, updateLineText } from "./home-view.js";
import { isOpenWorldAcked, openOpenWorldDialog, renderOpenWorldPanel } from "./openworld.js";

export { HOME_TIMING };

// Writes the home screen; answers its teardown. The screen's parts: the
// markup and texts (home-view.js), the page-wide preparations and Play flags
// (home-state.js), and what the screen does (home-actions.js); this wires
// them together.
// actions: { onOpenSkins, onOpenSettings, onSessionExpired, onReenter }
export function renderHome(root, config, session, actions) {
  const features = config.features ?? {};
  watchGameExit();
  root.innerHTML = homeMarkup(config, session);
  const $ = (id) => root.querySelector(`#${id}`);
  const el = {
    name: $("home-username"),
    avatar: root.querySelector(".home-user .avatar"),
    owPanel: $("ow-panel"),
    settings: $("open-settings-btn"),
    skins: $("open-skins-btn"),
    server: $("server-status"),
    chip: $("tunnel-chip"),
    tunnelRetry: $("tunnel-retry-btn"),
    tunnelReport: $("tunnel-report-btn"),
    update: $("update-status-line"),
    play: $("play-btn"),
  };

  // The screen while it is shown.
  const h = {
    session,
    actions,
    el,
    shortName: config.branding?.shortName ?? "",
    token: () => sessionToken(session),
    play: homeFlags.play,
    live: true,
    ended: false,
    lastStatus: null,
    lastRecheck: 0,
    statusEvents: 0,
    timers: [],
    unlisteners: [],
    onFocus: () => recheckTunnel(h),
    onVisibility: () => {
      if (document.visibilityState === "visible") recheckTunnel(h);
    },
  };
  h.controls = {
    playButton: el.play,
    playHint: $("play-hint"),
    dlBar: $("dl-progress"),
    dlFill: $("dl-fill"),
    retryButton: $("mod-sync-retry-btn"),
    runtimeRetryButton: $("runtime-retry-btn"),
    onAuthFailure: (error) => handleAuthFailure(h, error),
    refreshTrouble: () => rerenderChip(h),
  };
  const { play, controls, timers } = h;
  const teardown = () => teardownHome(h);

  const subscribe = (event, handler) => {
    listenEvent(event, (e) => {
      if (h.live) handler(e?.payload);
    }).then(
      (off) => (h.live ? h.unlisteners.push(off) : off().catch(() => {})),
      (e) => console.error(`could not listen to ${event}`, e),
    );
  };

  // The screen's own wiring.
  if (features.openWorldNotice) {
    renderOpenWorldPanel(el.owPanel, session);
    if (!isOpenWorldAcked(session)) openOpenWorldDialog(session, el.owPanel);
  }

  watchAccountName(
    h.token(),
    (name) => {
      el.name.textContent = name;
      el.name.title = name;
      el.avatar.textContent = firstLetter(name);
    },
    () => h.live && el.name.isConnected,
  );

  const state = takeHomeState(session, features);

  subscribe("update-status", (payload) => {
    const text = updateLineText(payload);
    el.update.textContent = text;
    el.update.hidden = text === "";
  });

  el.settings.addEventListener("click", () => {
    teardown();
    actions.onOpenSettings();
  });
  el.skins?.addEventListener("click", () => {
    teardown();
    actions.onOpenSkins();
  });

  pollServerStatus(h);
  timers.push(setInterval(() => pollServerStatus(h), HOME_TIMING.serverPollMs));

  setControls(controls);

  subscribe("tunnel-status", (status) => {
    h.statusEvents += 1;
    renderTunnelChip(h, status);
  });
  (async () => {
    try {
      await startTunnel(h, false);
    } catch (e) {
      console.error("tunnel command failed:", e);
    }
    if (!h.live) return;
    try {
      await readTunnelStatus(h);
    } catch (e) {
      console.error("tunnel command failed:", e);
    }
  })();

  // The seconds count only while a Play waits; an idle screen keeps no
  // one-second timer waking the page.
  let waitTimer = null;
  const waiting = () => play.inProgress && play.waitStart !== null;
  h.startWaitTicker = () => {
    if (waitTimer !== null || !h.live || !waiting()) return;
    const timer = setInterval(() => {
      if (!waiting()) {
        clearInterval(timer);
        const at = timers.indexOf(timer);
        if (at >= 0) timers.splice(at, 1);
        waitTimer = null;
        return;
      }
      if (h.lastStatus) renderTunnelChip(h, h.lastStatus);
    }, HOME_TIMING.waitTickMs);
    waitTimer = timer;
    timers.push(timer);
  };
  h.startWaitTicker();
  window.addEventListener("focus", h.onFocus);
  document.addEventListener("visibilitychange", h.onVisibility);
  let lastWakeTick = Date.now();
  timers.push(
    setInterval(() => {
      const now = Date.now();
      const gap = now - lastWakeTick;
      lastWakeTick = now;
      if (gap > HOME_TIMING.wakeGapMs) {
        h.lastRecheck = 0;
        recheckTunnel(h);
      }
    }, HOME_TIMING.wakeTickMs),
  );

  // Restore what the preparations and a Play in flight left behind.
  if (state.hint) controls.playHint.textContent = state.hint;
  controls.runtimeRetryButton.hidden = state.failed !== "runtime";
  controls.retryButton.hidden = state.failed !== "mods";
  const preparing = features.runtimeCheck || features.modSync;
  if (play.inProgress) {
    el.play.disabled = play.waitStart === null;
    if (play.waitStart !== null) el.play.textContent = translate("home.play.connecting");
  } else if (state.runtimeOk && state.modOk) {
    el.play.disabled = false;
  } else if (state.running) {
    el.play.disabled = true;
  } else if (preparing && state.failed === null) {
    ensureGameFiles(state, !!features.runtimeCheck, !!features.modSync);
  }
  showTroubleButtons(h, false);

  controls.runtimeRetryButton.addEventListener("click", () =>
    ensureGameFiles(state, !!features.runtimeCheck, !!features.modSync),
  );
  controls.retryButton.addEventListener("click", () => singleFlight(state, () => syncModpack(state)));
  el.play.addEventListener("click", (event) => {
    // A double click starts a Play; its second click must not cancel it.
    if (event.detail > 1 && play.inProgress) return;
    onPlay(h);
  });
  el.tunnelRetry.addEventListener("click", () => {
    if (play.failed && el.play.isConnected && !play.inProgress) {
      el.play.click();
      return;
    }
    startTunnel(h, true).catch((e) => console.error("tunnel command failed:", e));
  });
  el.tunnelReport.addEventListener("click", () => {
    const text = play.failureText || `Tunnel problem (${h.lastStatus?.state ?? "unknown"})`;
    reportWithDiagnostics(text);
  });

  if (features.modSync) {
    // Not while a game runs: its mod files are in use.
    timers.push(
      setInterval(() => {
        if (!el.play.disabled && !state.running && !homeFlags.gameRunning && !play.inProgress) {
          singleFlight(state, () => syncModpack(state));
        }
      }, HOME_TIMING.resyncMs),
    );
  }

  return teardown;
}
