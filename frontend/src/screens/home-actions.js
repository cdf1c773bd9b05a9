import { needsOnboarding } from "../account.js";
import { invokeCommand, listenEvent } from "../bridge.js";
import { errorText } from "../errors.js";
import { translate } from "../i18n/index.js";
import { openReportDialog } from "../report.js";
import { dropSession, isAuthError, renewSession } from "../session.js";
import {
  clearControls,
  currentControls,
  hideDownloadProgress,
  homeFlags,
  setPlayHint,
  showDownloadProgress,
} from "./home-state.js";
import { tunnelChipView } from "./home-view.js";
import { closeOpenWorldDialog } from "./openworld.js";

// What the home screen does: the tunnel line, the server line, Play and the
// screen's end. Each takes the screen `h` that renderHome (home.js) made: its
// elements, session, router actions and the bits of state it keeps while it
// is shown (live, ended, lastStatus, lastRecheck, statusEvents, timers,
// unlisteners).

export const HOME_TIMING = {
  serverPollMs: 30_000,
  resyncMs: 600_000,
  recheckGapMs: 5_000,
  wakeTickMs: 5_000,
  wakeGapMs: 20_000,
  waitTickMs: 1_000,
};

export function teardownHome(h) {
  if (!h.live) return;
  h.live = false;
  for (const off of h.unlisteners.splice(0)) off().catch(() => {});
  for (const t of h.timers.splice(0)) clearInterval(t);
  window.removeEventListener("focus", h.onFocus);
  document.removeEventListener("visibilitychange", h.onVisibility);
  closeOpenWorldDialog();
  clearControls(h.controls);
}

export async function handleAuthFailure(h, error) {
  if (!isAuthError(error)) return "none";
  if (h.ended) return "ended";
  const outcome = await renewSession();
  if (outcome !== "rejected") return outcome;
  if (h.ended) return "ended";
  h.ended = true;
  teardownHome(h);
  await dropSession(h.session.providerId);
  h.actions.onSessionExpired();
  return "ended";
}

// Connection line.
const waitSeconds = (play) =>
  play.inProgress && play.waitStart !== null ? Math.floor((Date.now() - play.waitStart) / 1000) : null;

export function showTroubleButtons(h, trouble) {
  const on = trouble || h.play.failed;
  h.el.tunnelRetry.hidden = !on;
  h.el.tunnelReport.hidden = !on;
}

export function renderTunnelChip(h, status) {
  h.lastStatus = status ?? null;
  const view = tunnelChipView(h.lastStatus, h.shortName, waitSeconds(h.play));
  h.el.chip.textContent = view.text;
  h.el.chip.className = `tunnel-chip tunnel-chip--${view.kind}`;
  h.el.chip.hidden = false;
  showTroubleButtons(h, view.trouble);
}

export function rerenderChip(h) {
  if (h.lastStatus) renderTunnelChip(h, h.lastStatus);
  else showTroubleButtons(h, false);
}

export async function startTunnel(h, force) {
  const args = { token: h.token(), force };
  try {
    await invokeCommand("tunnel_start", args);
  } catch (e) {
    const outcome = await handleAuthFailure(h, e);
    if (outcome === "none") throw e;
    if (outcome === "renewed") await invokeCommand("tunnel_start", { ...args, token: h.token() });
  }
}

// An event newer than the request wins over its answer.
export async function readTunnelStatus(h) {
  const seen = h.statusEvents;
  const status = await invokeCommand("tunnel_status");
  if (h.live && seen === h.statusEvents) renderTunnelChip(h, status);
}

export async function recheckTunnel(h) {
  if (!h.live) return;
  const now = Date.now();
  if (now - h.lastRecheck < HOME_TIMING.recheckGapMs) return;
  h.lastRecheck = now;
  try {
    await startTunnel(h, true);
    await invokeCommand("tunnel_verify");
    await readTunnelStatus(h);
  } catch (e) {
    console.error("tunnel command failed:", e);
  }
}

export async function reportWithDiagnostics(text) {
  let diagnostics = "";
  try {
    diagnostics = String((await invokeCommand("tunnel_diagnostics")) ?? "");
  } catch {
    diagnostics = "";
  }
  openReportDialog(diagnostics ? `${text}\n${diagnostics}` : text, true);
}

export async function pollServerStatus(h) {
  let answer;
  try {
    answer = await invokeCommand("get_server_status", { token: h.token() });
  } catch {
    if (h.live) h.el.server.hidden = true;
    return;
  }
  if (!h.live) return;
  const online = answer?.online === true;
  h.el.server.className = `server-status server-status--${online ? "on" : "off"}`;
  h.el.server.textContent = online
    ? translate("home.server.online", { n: answer?.players ?? 0 })
    : translate("home.server.offline");
  h.el.server.hidden = false;
}

// Play.
export async function onPlay(h) {
  const { play, el } = h;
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
  showTroubleButtons(h, false);
  if (h.lastStatus?.state === "ready") {
    el.play.disabled = true;
  } else {
    play.waitStart = Date.now();
    el.play.textContent = translate("home.play.connecting");
    h.startWaitTicker?.();
  }
  setPlayHint(translate("home.p2p.waiting"));
  rerenderChip(h);
  let unlisten = null;
  try {
    unlisten = await listenEvent("runtime-setup-progress", (e) => showDownloadProgress(e?.payload));
  } catch {
    unlisten = null;
  }

  // Answers null when the account still needs a name.
  const attempt = async () => {
    const profile = await needsOnboarding(h.token());
    if (profile) return null;
    // play_game clears the cancel flag when it starts, so a cancel pressed
    // before then would be lost and the game launched anyway.
    if (play.cancelRequested) return { launched: false };
    return (await invokeCommand("play_game", { token: h.token() })) ?? {};
  };

  let result = null;
  let failure = null;
  let gone = false;
  try {
    result = await attempt();
  } catch (e) {
    const outcome = await handleAuthFailure(h, e);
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
    // Nothing is connecting any more: the waiting line goes with the Play.
    setPlayHint("");
    finishPlay(h, false);
    teardownHome(h);
    h.actions.onReenter();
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
  finishPlay(h, !gone);
}

// Ends a Play on whichever home screen is current now.
export function finishPlay(h, enable) {
  hideDownloadProgress();
  const { play } = h;
  play.waitStart = null;
  play.inProgress = false;
  const c = currentControls();
  if (!c) return;
  c.playButton.textContent = translate("home.play");
  if (enable) c.playButton.disabled = false;
  c.refreshTrouble();
}
