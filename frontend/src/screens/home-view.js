import { translate } from "../i18n/index.js";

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

const MODSYNC_CODE = /^modsync:([a-z_]+):/;

export function modSyncErrorText(error) {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "");
  const m = MODSYNC_CODE.exec(text);
  return translate("home.mods.err.generic", { code: m ? m[1] : "unknown" });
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

// Download progress: { busy, pct (null when busy), hint }.
export function progressView(done, total) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  if (d > 0 && t > 0) {
    const pct = Math.min(100, Math.floor((d / t) * 100));
    return { busy: false, pct, hint: translate("home.dl.line", { pct, done: toMb(d), total: toMb(t) }) };
  }
  if (d > 0) return { busy: true, pct: null, hint: translate("home.dl.line_unknown", { done: toMb(d) }) };
  return { busy: true, pct: null, hint: translate("home.dl.preparing") };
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
