import { invokeCommand } from "./bridge.js";
import { errorText } from "./errors.js";
import { translate, uiLanguage } from "./i18n/index.js";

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
export const claimUsername = (token, name) =>
  invokeCommand("claim_username", { token, name, lang: uiLanguage() });
export const openUsernamePage = (token) => invokeCommand("open_username_page", { token });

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
  return hasName(profile) ? null : profile;
}

let watcher = null;
let lastRead = 0;
let refreshAction = () => {};
let focusHooked = false;

// One page-wide subscriber gets names changed elsewhere (the web site).
export function watchAccountName(token, onName, isAlive) {
  watcher = { onName, isAlive };
  const mine = watcher;
  refreshAction = () => {
    const now = Date.now();
    if (now - lastRead < WATCH_MIN_GAP_MS) return;
    lastRead = now;
    getAccountProfile(token).then(
      (profile) => {
        if (hasName(profile) && watcher === mine && mine.isAlive()) mine.onName(profile.username);
      },
      () => {},
    );
  };
  if (!focusHooked && typeof window !== "undefined") {
    focusHooked = true;
    window.addEventListener("focus", () => refreshAction());
  }
}

function localDate(text) {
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
