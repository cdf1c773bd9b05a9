import { accountName } from "../account.js";
import { escapeHtml, translate, tx } from "../i18n/index.js";

// Pure mappings from back-end records and payloads to what the home screen
// shows. Kept apart from the screen so they can be checked as tables.

const BYTES_PER_MB = 1_048_576;

export const toMb = (bytes) => (Number(bytes) / BYTES_PER_MB).toFixed(1);

// The connection line for a tunnel status. `waitSeconds` is set while a
// Play waits for the tunnel.
// Answers { text, kind: "busy" | "ok" | "bad" | "idle", trouble }.
export function tunnelChipView(status, shortName, waitSeconds = null) {
  const state = status?.state;
  const waiting = waitSeconds !== null && (state === "connecting" || state === "reconnecting");
  if (waiting) {
    return { text: translate("tunnel.play_wait", { name: shortName, s: waitSeconds }), kind: "busy", trouble: false };
  }
  switch (state) {
    case "connecting":
      return { text: translate("tunnel.connecting", { name: shortName }), kind: "busy", trouble: false };
    case "reconnecting": {
      const text =
        status.attempt > 1
          ? translate("tunnel.reconnecting_n", { n: status.attempt })
          : translate("tunnel.reconnecting");
      return { text, kind: "busy", trouble: false };
    }
    case "ready": {
      const relay = status.via === "relay";
      const hasMs = status.latencyMs !== null && status.latencyMs !== undefined;
      let text;
      if (relay) text = hasMs ? translate("tunnel.ready_relay", { ms: status.latencyMs }) : translate("tunnel.ready_relay_noms");
      else text = hasMs ? translate("tunnel.ready", { ms: status.latencyMs }) : translate("tunnel.ready_noms");
      if (status.voiceUnavailable) text += ` · ${translate("tunnel.voice_off")}`;
      return { text, kind: "ok", trouble: false };
    }
    case "noDirect":
      return { text: translate("tunnel.nodirect", { nat: status.natType ?? "" }), kind: "bad", trouble: true };
    case "error":
      return { text: translate("tunnel.error", { err: status.message ?? "" }), kind: "bad", trouble: true };
    case "stopped":
      return { text: translate(status.reason === "idle" ? "tunnel.idle" : "tunnel.stopped"), kind: "idle", trouble: false };
    default:
      return { text: "", kind: "busy", trouble: false };
  }
}

// The home screen's update line for an "update-status" payload; "" hides it.
export function updateLineText(payload) {
  const text = typeof payload === "string" ? payload : String(payload ?? "");
  if (text === "checking") return translate("home.checking");
  if (text === "up-to-date") return "";
  if (text === "installed") return translate("home.update.installed");
  if (text.startsWith("downloading:")) {
    const v = text.split(":")[1] ?? "";
    return translate("home.update.downloading", { v });
  }
  if (text.startsWith("error:")) return translate("home.update.failed", { err: text.slice(6) });
  return text;
}

// "modsync:<code>:<detail>": the code says what went wrong, the detail is shown as it is.
const MODSYNC_ERROR = /^modsync:([a-z_]+):([\s\S]*)$/;

export function modSyncErrorText(error) {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "");
  const m = MODSYNC_ERROR.exec(text);
  const code = m ? m[1] : "unknown";
  // The player's own disk refused the files: no use checking the internet.
  if (code === "disk_full") return translate("home.mods.err.disk_full", { folder: m[2] });
  if (code === "disk_write") return translate("home.mods.err.disk_write", { detail: m[2] });
  // The code names the failure; what happened (the items and the cause, or
  // the back end's whole text) follows for the player to read or report.
  const reason = (m ? m[2] : text).trim();
  const generic = translate("home.mods.err.generic", { code });
  return reason ? `${generic} ${translate("home.mods.err.reason", { reason })}` : generic;
}

// The hint after a successful mod pack synchronisation.
export function modSyncDoneText(result) {
  const count = (list) => (Array.isArray(list) ? list.length : 0);
  const changed = count(result?.updated) + count(result?.removed);
  const v = result?.modpackVersion ?? "";
  let text = translate(changed > 0 ? "home.mods.synced" : "home.mods.uptodate", { v });
  const fallback = count(result?.fallbackUsed);
  if (fallback > 0) text += ` ${translate("home.mods.fallbackNote", { n: fallback })}`;
  return text;
}

// The attempt a progress payload says the back end waits to make ("retrying"
// as its code, or as its stage); 0 when it names none; null when it is
// no retry.
export function retryAttemptOf(payload) {
  if (payload?.code !== "retrying" && payload?.stage !== "retrying") return null;
  const n = Number(payload?.attempt);
  return Number.isInteger(n) && n > 0 ? n : 0;
}

// Download progress: { busy, pct (null when busy), hint }. While the back
// end waits to try again (`retryAttempt` not null) the bar stays where it
// was and the line says why nothing moves.
export function progressView(done, total, retryAttempt = null) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  let view;
  if (d > 0 && t > 0) {
    const pct = Math.min(100, Math.floor((d / t) * 100));
    view = { busy: false, pct, hint: translate("home.dl.line", { pct, done: toMb(d), total: toMb(t) }) };
  } else if (d > 0) view = { busy: true, pct: null, hint: translate("home.dl.line_unknown", { done: toMb(d) }) };
  else view = { busy: true, pct: null, hint: translate("home.dl.preparing") };
  if (retryAttempt !== null) {
    view.hint = retryAttempt > 0 ? translate("home.dl.retrying_n", { n: retryAttempt }) : translate("home.dl.retrying");
  }
  return view;
}

// The hint and report text for a "game-exited" payload.
export function gameExitView(payload) {
  const code = payload?.code ?? null;
  if (code === 0) {
    const reason = payload?.exitReason;
    return {
      hint: reason ? translate("home.game.closedReason", { reason }) : translate("home.game.closed"),
      report: null,
    };
  }
  return {
    hint: translate("home.game.crashed", { code: code ?? "?" }),
    report: `Minecraft exited with code ${code ?? "unknown"}:\n${payload?.logTail ?? ""}`,
  };
}

const GEAR =
  '<svg width="22" height="22" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round">' +
  '<circle cx="12" cy="12" r="3.2"/>' +
  '<path d="M12 2.5l1.6 2.6 3-.8.8 3 2.6 1.6-1.3 2.8 1.3 2.8-2.6 1.6-.8 3-3-.8L12 21.5l-1.6-2.6-3 .8-.8-3-2.6-1.6 1.3-2.8-1.3-2.8 2.6-1.6.8-3 3 .8z"/></svg>';
const SHIRT =
  '<svg width="22" height="22" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round">' +
  '<path d="M8.5 3.5L3 6.5l2 4.2 2.2-1V20.5h9.6V9.7l2.2 1 2-4.2-5.5-3c-.6 1.6-1.9 2.5-3.5 2.5s-2.9-.9-3.5-2.5z"/></svg>';

export const firstLetter = (name) => {
  const first = Array.from(String(name ?? ""))[0];
  return first ? first.toUpperCase() : "?";
};

// The home screen's markup for the configuration and the name to show.
export function homeMarkup(config, session) {
  const b = config.branding ?? {};
  const f = config.features ?? {};
  const shown = accountName(session) ?? session.displayName ?? "";
  const name = escapeHtml(shown);
  const skins = f.skinChanger
    ? `<button type="button" id="open-skins-btn" class="rail-btn" aria-label="${tx("home.skins")}" title="${tx("home.skins")}">${SHIRT}</button>`
    : "";
  const playDisabled = f.modSync || f.runtimeCheck ? " disabled" : "";
  return `
    <section class="screen screen--home screen--full">
      <img class="logo logo--seal logo--corner" src="${escapeHtml(b.logoPath ?? "")}" alt="">
      <div class="home-user">
        <div class="home-user__text">
          <span class="eyebrow">${tx("home.signedin")}</span>
          <span id="home-username" class="username" title="${name}">${name}</span>
        </div>
        <span class="avatar" aria-hidden="true">${escapeHtml(firstLetter(shown))}</span>
      </div>
      <div id="ow-panel" class="ow-panel" hidden></div>
      <nav class="home-rail" aria-label="${tx("home.settings")}">
        <button type="button" id="open-settings-btn" class="rail-btn" aria-label="${tx("home.settings")}" title="${tx("home.settings")}">${GEAR}</button>
        ${skins}
      </nav>
      <div class="home-bar">
        <div class="home-bar__status">
          <p id="server-status" class="server-status" hidden></p>
          <p id="tunnel-chip" class="tunnel-chip" role="status" hidden></p>
          <div class="home-bar__links">
            <button type="button" id="tunnel-retry-btn" class="btn btn--link" hidden>${tx("tunnel.retry")}</button>
            <button type="button" id="tunnel-report-btn" class="btn btn--link" hidden>${tx("tunnel.report")}</button>
          </div>
          <p id="update-status-line" class="update-line" hidden></p>
          <div id="dl-progress" class="dl-progress" hidden><div id="dl-fill" class="dl-progress__fill"></div></div>
          <p id="play-hint" class="hint play-hint" role="status" aria-live="polite"></p>
          <div class="home-bar__links">
            <button type="button" id="runtime-retry-btn" class="btn btn--link" hidden>${tx("home.runtime.retry")}</button>
            <button type="button" id="mod-sync-retry-btn" class="btn btn--link" hidden>${tx("home.mods.retry")}</button>
          </div>
        </div>
        <button type="button" id="play-btn" class="btn btn--play"${playDisabled}>${tx("home.play")}</button>
        <span class="home-bar__server">${escapeHtml(b.shortName ?? "")}</span>
      </div>
    </section>`;
}
