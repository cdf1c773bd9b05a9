import { invokeCommand } from "./bridge.js";
import { errorText } from "./errors.js";
import { translate, uiLanguage } from "./i18n/index.js";
import { currentSession, currentToken } from "./session.js";

export const TOS_VERSION = "draft-0";
const WATCH_MIN_GAP_MS = 2000;

// An account error record as is, anything else as a network failure.
export function toApiError(error) {
  if (error && typeof error === "object" && "code" in error) return error;
  return { status: 0, code: "network", message: errorText(error) };
}

export const getAccountProfile = (token) => invokeCommand("get_account_profile", { token });
export const checkUsername = (token, name) =>
  invokeCommand("check_username", { token, name, lang: uiLanguage() });
export const acceptLegal = (token) => invokeCommand("accept_legal", { token, tosVersion: TOS_VERSION });
export async function claimUsername(token, name) {
  const answer = await invokeCommand("claim_username", { token, name, lang: uiLanguage() });
  noteAccountName(name);
  return answer;
}
export const openUsernamePage = (token) => invokeCommand("open_username_page", { token });

// The in-game name the page learned for the held session (claimed, or
// changed on the web site), so a screen written later shows it at once.
const learnedNames = new WeakMap();

export const accountName = (session) => (session ? (learnedNames.get(session) ?? null) : null);

function noteAccountName(name) {
  const session = currentSession();
  if (session && name) learnedNames.set(session, name);
}

const hasName = (profile) => typeof profile?.username === "string" && profile.username !== "";

// The profile when the account still needs a name, else null. A refused
// session is passed on; any other failure lets the player through.
export async function needsOnboarding(token) {
  let profile;
  try {
    profile = await getAccountProfile(token);
  } catch (e) {
    const err = toApiError(e);
    if (err.code === "invalid_token") throw err;
    return null;
  }
  if (!hasName(profile)) return profile;
  // Home is written next: it greets the player by this name at once.
  noteAccountName(profile.username);
  return null;
}

let watcher = null;
let lastRead = 0;
let refreshAction = () => {};
let focusHooked = false;

// One page-wide subscriber gets names changed elsewhere (the web site).
// `token` is only the fallback: each read sends the token held now, since
// the session may have been renewed since the subscription.
export function watchAccountName(token, onName, isAlive) {
  watcher = { onName, isAlive };
  const mine = watcher;
  refreshAction = () => {
    const now = Date.now();
    if (now - lastRead < WATCH_MIN_GAP_MS) return;
    lastRead = now;
    getAccountProfile(currentToken(token)).then(
      (profile) => {
        if (!hasName(profile)) return;
        noteAccountName(profile.username);
        if (watcher === mine && mine.isAlive()) mine.onName(profile.username);
      },
      () => {},
    );
  };
  if (!focusHooked && typeof window !== "undefined") {
    focusHooked = true;
    window.addEventListener("focus", () => refreshAction());
  }
  // A screen written before the name was known asks now rather than at
  // the next focus (after this turn, with the token held then).
  const held = currentSession();
  if (held && accountName(held) === null) {
    setTimeout(() => {
      if (watcher === mine && currentSession() === held) refreshAction();
    }, 0);
  }
}

// A date from the back end as the player's local date; "" when absent.
export function localDate(text) {
  if (!text) return "";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return d.toLocaleDateString(uiLanguage() === "mn" ? "mn-MN" : undefined);
}

export function usernameErrorText(err, params = {}) {
  if (err?.code === "invalid" && err?.reason === "reserved") return translate("username.err.reserved");
  if (err?.code === "cooldown") return translate("username.err.cooldown", { date: localDate(err.availableAt) });
  let text;
  try {
    text = translate(`username.err.${err?.code}`, params);
  } catch {
    text = undefined;
  }
  if (text) return text;
  return err?.message ?? "";
}
