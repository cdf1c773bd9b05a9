import { invokeCommand, listenEvent } from "../bridge.js";
import { errorText } from "../errors.js";
import { translate } from "../i18n/index.js";
import { openReportDialog } from "../report.js";
import { currentSession, sessionToken } from "../session.js";
import { gameExitView, modSyncDoneText, modSyncErrorText, progressView, retryAttemptOf } from "./home-view.js";

// Page-wide state of the home screen. It outlives each rendering of the
// screen (settings, skin editor and games come and go), so the preparations
// and the exit watcher write to whichever screen is current, if any.

let homeState = null;
let controls = null;

// `gameRunning`: a Play launched the game and it has not exited yet.
// `play`: the Play in flight (page-wide so that a re-rendered screen shows
// it and cannot start a second one).
export const homeFlags = {
  gameRunning: false,
  exitWatcher: false,
  play: { inProgress: false, cancelRequested: false, waitStart: null, failed: false, failureText: "" },
};

// The state for this session's account; a different account starts afresh.
// A sign-out ends the state too: the next sign-in holds a new session
// record (a renewal updates the held one), and "Minecraft closed." or a
// failed preparation of the old session says nothing about the new one.
export function takeHomeState(session, features = {}) {
  if (!homeState || homeState.providerId !== session.providerId || homeState.session !== session) {
    homeState = {
      session,
      providerId: session.providerId,
      token: session.token,
      runtimeOk: !features.runtimeCheck,
      modOk: !features.modSync,
      hint: "",
      failed: null,
      running: null,
    };
  }
  return homeState;
}

export const currentControls = () => controls;

export function setControls(c) {
  controls = c;
}

export function clearControls(c) {
  if (controls === c) controls = null;
}

export function setPlayHint(text) {
  if (homeState) homeState.hint = text;
  if (controls) controls.playHint.textContent = text;
}

// `payload`: a progress event's payload (bytes, and whether a retry waits).
export function showDownloadProgress(payload) {
  const view = progressView(payload?.bytesDone, payload?.bytesTotal, retryAttemptOf(payload));
  const c = controls;
  if (c) {
    c.dlBar.hidden = false;
    c.dlBar.classList.toggle("dl-progress--busy", view.busy);
    c.dlFill.style.width = view.busy ? "" : `${view.pct}%`;
  }
  setPlayHint(view.hint);
}

export function hideDownloadProgress() {
  if (!controls) return;
  controls.dlBar.hidden = true;
  controls.dlBar.classList.remove("dl-progress--busy");
  controls.dlFill.style.width = "";
}

export function enablePlayIfReady(state) {
  if (controls && state.modOk && state.runtimeOk && !homeFlags.play.inProgress) controls.playButton.disabled = false;
}

function setDisabled(key, on) {
  if (controls) controls[key].disabled = on;
}

function setShown(key, on) {
  if (controls) controls[key].hidden = !on;
}

// Without a session (it ended meanwhile) a late failure is not worth a report.
function authOutcome(error) {
  if (!currentSession()) return Promise.resolve("ended");
  return controls ? controls.onAuthFailure(error) : Promise.resolve("none");
}

async function subscribeProgress(event) {
  try {
    return await listenEvent(event, (e) => showDownloadProgress(e?.payload));
  } catch {
    return null;
  }
}

function release(unlisten) {
  if (unlisten) unlisten().catch(() => {});
  hideDownloadProgress();
}

// One preparation step: runtime check or mod pack synchronisation.
async function prepareStep(state, step, isRetry) {
  state[step.okField] = false;
  state.failed = null;
  setDisabled("playButton", true);
  setShown(step.retryKey, false);
  setPlayHint(translate(step.busyText));
  const unlisten = await subscribeProgress(step.event);
  let answer;
  try {
    answer = await invokeCommand(step.command, { token: sessionToken(state) });
  } catch (e) {
    const outcome = await authOutcome(e);
    release(unlisten);
    if (outcome === "ended") return;
    if (outcome === "renewed" && !isRetry) return prepareStep(state, step, true);
    state.failed = step.failedAs;
    setPlayHint(step.failureHint(e));
    openReportDialog(`${step.reportPrefix}: ${errorText(e)}`);
    setShown(step.retryKey, true);
    return;
  }
  release(unlisten);
  setPlayHint(step.doneHint(answer));
  state[step.okField] = true;
  enablePlayIfReady(state);
}

const RUNTIME = {
  okField: "runtimeOk",
  retryKey: "runtimeRetryButton",
  busyText: "home.runtime.checking",
  event: "runtime-setup-progress",
  command: "ensure_runtime",
  failedAs: "runtime",
  failureHint: () => translate("home.runtime.failed"),
  reportPrefix: "Java/Minecraft setup failed",
  doneHint: () => translate("home.runtime.ready"),
};

const MODS = {
  okField: "modOk",
  retryKey: "retryButton",
  busyText: "home.mods.syncing",
  event: "mod-sync-progress",
  command: "sync_mods",
  failedAs: "mods",
  failureHint: (e) => modSyncErrorText(e),
  reportPrefix: "Mod sync failed",
  doneHint: (result) => modSyncDoneText(result),
};

export const checkRuntime = (state, isRetry = false) => prepareStep(state, RUNTIME, isRetry);
export const syncModpack = (state, isRetry = false) => prepareStep(state, MODS, isRetry);

// Runs `work` as the one preparation of the state, or answers the one
// already running.
export function singleFlight(state, work) {
  if (state.running) return state.running;
  const run = (async () => {
    try {
      await work();
    } catch (e) {
      console.error("preparation failed", e);
    }
  })();
  state.running = run;
  const clear = () => {
    if (state.running === run) state.running = null;
  };
  run.then(clear, clear);
  return run;
}

export function ensureGameFiles(state, runtimeCheck, modSync) {
  return singleFlight(state, async () => {
    if (runtimeCheck) {
      await checkRuntime(state);
      if (!state.runtimeOk) return;
    }
    if (modSync) await syncModpack(state);
  });
}

function onGameExited(event) {
  homeFlags.gameRunning = false;
  if (homeState) enablePlayIfReady(homeState);
  else setDisabled("playButton", false);
  const view = gameExitView(event?.payload);
  setPlayHint(view.hint);
  if (view.report) openReportDialog(view.report);
}

export function watchGameExit() {
  if (homeFlags.exitWatcher) return;
  homeFlags.exitWatcher = true;
  listenEvent("game-exited", onGameExited).catch((e) => {
    homeFlags.exitWatcher = false;
    console.error("could not listen to game-exited", e);
  });
}

// For tests: a fresh page.
export function resetHomeState() {
  homeState = null;
  controls = null;
  homeFlags.gameRunning = false;
  homeFlags.exitWatcher = false;
  homeFlags.play = { inProgress: false, cancelRequested: false, waitStart: null, failed: false, failureText: "" };
}
