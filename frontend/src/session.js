import { invokeCommand } from "./bridge.js";

// The signed-in session, in page memory only. The durable copy of the
// tokens stays in the back end's credential store.

const REFRESH_MARGIN_S = 300;
const REFRESH_EVERY_MS = 30_000;

let held = null;
let onExpired = null;
let timer = null;
let hooksInstalled = false;

export function setSession(record) {
  if (record === null || record === undefined) {
    held = null;
  } else if (held && held.providerId === record.providerId) {
    // Merge so screens holding the record see the new token.
    Object.assign(held, record);
  } else {
    held = { ...record };
  }
  return held;
}

export function currentSession() {
  return held;
}

export function currentToken(fallback) {
  return held ? held.token : fallback;
}

// The token to send now on behalf of a screen built with `session`: the
// held one (a renewal replaces it), else the one the screen was given.
// Every screen reads its token through this, never from its own copy.
export const sessionToken = (session) => currentToken(session?.token);

export async function signInWithProvider(providerId) {
  const view = await invokeCommand("begin_sign_in", { providerId });
  return setSession(view);
}

export async function restoreSession() {
  try {
    setSession(await invokeCommand("restore_session"));
  } catch {
    setSession(null);
  }
  return held;
}

export async function refreshSession() {
  if (!held) return null;
  let answer;
  try {
    answer = await invokeCommand("refresh_session", { providerId: held.providerId, staleToken: held.token });
  } catch {
    return held;
  }
  if (answer === null || answer === undefined) {
    setSession(null);
    return null;
  }
  return setSession(answer);
}

// "rejected": the back end dropped the session; "renewed": a new token;
// "transient": the call failed or the token is unchanged.
export async function renewSession() {
  const before = held?.token;
  const after = await refreshSession();
  if (after === null) return "rejected";
  return after.token !== before ? "renewed" : "transient";
}

export async function signOutSession(providerId) {
  stopSessionRefresher();
  await invokeCommand("sign_out", { providerId });
  setSession(null);
}

export async function dropSession(providerId) {
  setSession(null);
  try {
    await invokeCommand("sign_out", { providerId });
  } catch {
    // Already dropped locally; the back end cleans up on the next start.
  }
}

function nowSeconds() {
  return Date.now() / 1000;
}

function isDue(session) {
  return typeof session.expiresAt === "number" && nowSeconds() >= session.expiresAt - REFRESH_MARGIN_S;
}

export async function refreshIfDue() {
  if (!held || !isDue(held)) return;
  const providerId = held.providerId;
  const answer = await refreshSession();
  if (answer === null) {
    stopSessionRefresher();
    await dropSession(providerId);
    onExpired?.();
  }
}

function trigger() {
  refreshIfDue().catch((e) => console.error("session refresh", e));
}

function onVisibility() {
  if (document.visibilityState === "visible") trigger();
}

export function startSessionRefresher(expired) {
  onExpired = expired;
  if (timer !== null) return;
  timer = setInterval(trigger, REFRESH_EVERY_MS);
  if (!hooksInstalled && typeof window !== "undefined") {
    // Installed once; they find nothing to do without a session.
    hooksInstalled = true;
    window.addEventListener("focus", trigger);
    document.addEventListener("visibilitychange", onVisibility);
  }
  trigger();
}

export function stopSessionRefresher() {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

// A refused access token as the back end words it: the account record's
// code, or the HTTP status phrase at its fixed place in the texts of the
// commands that send the token. Those texts may go on with addresses or the
// game's own output (a stack trace line "Minecraft.java:403"), so nothing
// after that place counts.
const REFUSED = "(?:401 Unauthorized|403 Forbidden)";
const AUTH_TEXTS = [
  // The runtime manifest (ensure_runtime, Play) and the tunnel session (Play's tunnel wait).
  new RegExp(`^server rejected (?:runtime manifest|tunnel session) request: HTTP status client error \\(${REFUSED}\\)`),
  // The mod pack manifest (sync_mods).
  new RegExp(`^server rejected mod manifest request: ${REFUSED} for `),
  // Play's account read when the backend said no more than the status.
  new RegExp(`^could not read your account: server answered ${REFUSED}$`),
];

export function isAuthError(error) {
  if (error && typeof error === "object" && !(error instanceof Error)) return error.code === "invalid_token";
  if (typeof error !== "string") return false;
  return AUTH_TEXTS.some((form) => form.test(error));
}

export function startTunnelQuietly(token) {
  invokeCommand("tunnel_start", { token, force: false }).catch(() => {});
}

// For tests: back to the state of a fresh page.
export function resetSessionStore() {
  stopSessionRefresher();
  held = null;
  onExpired = null;
}
