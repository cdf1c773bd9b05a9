import "./home.css";
import { needsOnboarding, watchAccountName } from "../account.js";
import { invokeCommand, listenEvent } from "../bridge.js";
import { errorText } from "../errors.js";
import { translate } from "../i18n/index.js";
import { openReportDialog } from "../report.js";
import { dropSession, isAuthError, renewSession, sessionToken } from "../session.js";
import {
  clearControls,
  currentControls,
  ensureGameFiles,
  hideDownloadProgress,
  homeFlags,
  setControls,
  setPlayHint,
  showDownloadProgress,
  singleFlight,
  syncModpack,
  takeHomeState,
  watchGameExit,
} from "./home-state.js";
import { homeMarkup, tunnelChipView, updateLineText } from "./home-view.js";
import { closeOpenWorldDialog, isOpenWorldAcked, openOpenWorldDialog, renderOpenWorldPanel } from "./openworld.js";

export const HOME_TIMING = {
  serverPollMs: 30_000,
  resyncMs: 600_000,
  recheckGapMs: 5_000,
  wakeTickMs: 5_000,
  wakeGapMs: 20_000,
  waitTickMs: 1_000,
};

// Writes the home screen; answers its teardown.
// actions: { onOpenSkins, onOpenSettings, onSessionExpired, onReenter }
export function renderHome(root, config, session, actions) {
  const features = config.features ?? {};
  const shortName = config.branding?.shortName ?? "";
  const token = () => sessionToken(session);
  const play = homeFlags.play;

  watchGameExit();
  root.innerHTML = homeMarkup(config, session);
  const $ = (id) => root.querySelector(`#${id}`);
  const el = {
    name: $("home-username"),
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

  let live = true;
  let ended = false;
  let lastStatus = null;
  let lastRecheck = 0;
  const timers = [];
  const unlisteners = [];

  const subscribe = (event, handler) => {
    listenEvent(event, (e) => {
      if (live) handler(e?.payload);
    }).then(
      (off) => (live ? unlisteners.push(off) : off().catch(() => {})),
      (e) => console.error(`could not listen to ${event}`, e),
    );
  };

  const controls = {
    playButton: el.play,
    playHint: $("play-hint"),
    dlBar: $("dl-progress"),
    dlFill: $("dl-fill"),
    retryButton: $("mod-sync-retry-btn"),
    runtimeRetryButton: $("runtime-retry-btn"),
    onAuthFailure: (error) => handleAuthFailure(error),
    refreshTrouble: () => rerenderChip(),
  };

  function teardown() {
    if (!live) return;
    live = false;
    for (const off of unlisteners.splice(0)) off().catch(() => {});
    for (const t of timers.splice(0)) clearInterval(t);
    window.removeEventListener("focus", onFocus);
    document.removeEventListener("visibilitychange", onVisibility);
    closeOpenWorldDialog();
    clearControls(controls);
  }

  async function handleAuthFailure(error) {
    if (!isAuthError(error)) return "none";
    if (ended) return "ended";
    const outcome = await renewSession();
    if (outcome !== "rejected") return outcome;
    if (ended) return "ended";
    ended = true;
    teardown();
    await dropSession(session.providerId);
    actions.onSessionExpired();
    return "ended";
  }

  // Connection line.
  const waitSeconds = () =>
    play.inProgress && play.waitStart !== null ? Math.floor((Date.now() - play.waitStart) / 1000) : null;

  function showTroubleButtons(trouble) {
    const on = trouble || play.failed;
    el.tunnelRetry.hidden = !on;
    el.tunnelReport.hidden = !on;
  }

  function renderTunnelChip(status) {
    lastStatus = status ?? null;
    const view = tunnelChipView(lastStatus, shortName, waitSeconds());
    el.chip.textContent = view.text;
    el.chip.className = `tunnel-chip tunnel-chip--${view.kind}`;
    el.chip.hidden = false;
    showTroubleButtons(view.trouble);
  }

  const rerenderChip = () => {
    if (lastStatus) renderTunnelChip(lastStatus);
    else showTroubleButtons(false);
  };

  async function startTunnel(force) {
    const args = { token: token(), force };
    try {
      await invokeCommand("tunnel_start", args);
    } catch (e) {
      const outcome = await handleAuthFailure(e);
      if (outcome === "none") throw e;
      if (outcome === "renewed") await invokeCommand("tunnel_start", { ...args, token: token() });
    }
  }

  // An event newer than the request wins over its answer.
  let statusEvents = 0;
  async function readTunnelStatus() {
    const seen = statusEvents;
    const status = await invokeCommand("tunnel_status");
    if (live && seen === statusEvents) renderTunnelChip(status);
  }

  async function recheckTunnel() {
    if (!live) return;
    const now = Date.now();
    if (now - lastRecheck < HOME_TIMING.recheckGapMs) return;
    lastRecheck = now;
    try {
      await startTunnel(true);
      await invokeCommand("tunnel_verify");
      await readTunnelStatus();
    } catch (e) {
      console.error("tunnel command failed:", e);
    }
  }

  const onFocus = () => recheckTunnel();
  const onVisibility = () => {
    if (document.visibilityState === "visible") recheckTunnel();
  };

  async function reportWithDiagnostics(text) {
    let diagnostics = "";
    try {
      diagnostics = String((await invokeCommand("tunnel_diagnostics")) ?? "");
    } catch {
      diagnostics = "";
    }
    openReportDialog(diagnostics ? `${text}\n${diagnostics}` : text, true);
  }

  async function pollServerStatus() {
    let answer;
    try {
      answer = await invokeCommand("get_server_status", { token: token() });
    } catch {
      if (live) el.server.hidden = true;
      return;
    }
    if (!live) return;
    const online = answer?.online === true;
    el.server.className = `server-status server-status--${online ? "on" : "off"}`;
    el.server.textContent = online
      ? translate("home.server.online", { n: answer?.players ?? 0 })
      : translate("home.server.offline");
    el.server.hidden = false;
  }

  // Play.
  async function onPlay() {
    if (homeFlags.gameRunning) {
      invokeCommand("focus_game").catch(() => {});
      setPlayHint(translate("home.game.already"));
      return;
    }
    if (play.inProgress) {
      play.cancelRequested = true;
      invokeCommand("tunnel_cancel_play").catch(() => {});
      return;
    }
    play.inProgress = true;
    play.cancelRequested = false;
    play.failed = false;
    showTroubleButtons(false);
    if (lastStatus?.state === "ready") {
      el.play.disabled = true;
    } else {
      play.waitStart = Date.now();
      el.play.textContent = translate("home.play.connecting");
    }
    setPlayHint(translate("home.p2p.waiting"));
    rerenderChip();
    let unlisten = null;
    try {
      unlisten = await listenEvent("runtime-setup-progress", (e) =>
        showDownloadProgress(e?.payload?.bytesDone, e?.payload?.bytesTotal),
      );
    } catch {
      unlisten = null;
    }

    // Answers null when the account still needs a name.
    const attempt = async () => {
      const profile = await needsOnboarding(token());
      if (profile) return null;
      return (await invokeCommand("play_game", { token: token() })) ?? {};
    };

    let result = null;
    let failure = null;
    let gone = false;
    try {
      result = await attempt();
    } catch (e) {
      const outcome = await handleAuthFailure(e);
      if (outcome === "ended") gone = true;
      else if (outcome === "renewed") {
        try {
          result = await attempt();
        } catch (e2) {
          failure = e2;
        }
      } else failure = e;
    }
    if (unlisten) unlisten().catch(() => {});

    if (failure) {
      play.failed = true;
      play.failureText = `Play failed: ${errorText(failure)}`;
      setPlayHint(translate("home.game.failed"));
      reportWithDiagnostics(play.failureText);
    } else if (!gone && result === null) {
      finishPlay(false);
      teardown();
      actions.onReenter();
      return;
    } else if (!gone && result.launched === true) {
      setPlayHint(translate("home.game.running", { nat: result.natType ?? "", ms: result.timeToP2pMs ?? "?" }));
      homeFlags.gameRunning = true;
    } else if (!gone && play.cancelRequested) {
      setPlayHint(translate("home.play.cancelled"));
    } else if (!gone) {
      const message = String(result.message ?? "");
      setPlayHint(message);
      play.failed = true;
      play.failureText = `Play: ${message}`;
    }
    finishPlay(!gone);
  }

  // Ends a Play on whichever home screen is current now.
  function finishPlay(enable) {
    hideDownloadProgress();
    play.waitStart = null;
    play.inProgress = false;
    const c = currentControls();
    if (!c) return;
    c.playButton.textContent = translate("home.play");
    if (enable) c.playButton.disabled = false;
    c.refreshTrouble();
  }

  // The screen's own wiring.
  if (features.openWorldNotice) {
    renderOpenWorldPanel(el.owPanel, session);
    if (!isOpenWorldAcked(session)) openOpenWorldDialog(session, el.owPanel);
  }

  watchAccountName(
    token(),
    (name) => {
      el.name.textContent = name;
      el.name.title = name;
    },
    () => live && el.name.isConnected,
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

  pollServerStatus();
  timers.push(setInterval(pollServerStatus, HOME_TIMING.serverPollMs));

  setControls(controls);

  subscribe("tunnel-status", (status) => {
    statusEvents += 1;
    renderTunnelChip(status);
  });
  (async () => {
    try {
      await startTunnel(false);
    } catch (e) {
      console.error("tunnel command failed:", e);
    }
    if (!live) return;
    try {
      await readTunnelStatus();
    } catch (e) {
      console.error("tunnel command failed:", e);
    }
  })();

  timers.push(
    setInterval(() => {
      if (play.inProgress && play.waitStart !== null && lastStatus) renderTunnelChip(lastStatus);
    }, HOME_TIMING.waitTickMs),
  );
  window.addEventListener("focus", onFocus);
  document.addEventListener("visibilitychange", onVisibility);
  let lastWakeTick = Date.now();
  timers.push(
    setInterval(() => {
      const now = Date.now();
      const gap = now - lastWakeTick;
      lastWakeTick = now;
      if (gap > HOME_TIMING.wakeGapMs) {
        lastRecheck = 0;
        recheckTunnel();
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
  showTroubleButtons(false);

  controls.runtimeRetryButton.addEventListener("click", () =>
    ensureGameFiles(state, !!features.runtimeCheck, !!features.modSync),
  );
  controls.retryButton.addEventListener("click", () => singleFlight(state, () => syncModpack(state)));
  el.play.addEventListener("click", () => onPlay());
  el.tunnelRetry.addEventListener("click", () => {
    if (play.failed && el.play.isConnected && !play.inProgress) {
      el.play.click();
      return;
    }
    startTunnel(true).catch((e) => console.error("tunnel command failed:", e));
  });
  el.tunnelReport.addEventListener("click", () => {
    const text = play.failureText || `Tunnel problem (${lastStatus?.state ?? "unknown"})`;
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
