import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  gameExitView,
  modSyncDoneText,
  modSyncErrorText,
  progressView,
  retryAttemptOf,
  tunnelChipView,
  updateLineText,
} from "../src/screens/home-view.js";
import { setLanguage } from "./helpers.js";

beforeEach(() => setLanguage("en-US"));
afterEach(() => vi.restoreAllMocks());

const ready = (over) => ({ state: "ready", natType: "x", timeToP2pMs: 1, via: "direct", latencyMs: 12, localGamePort: 1, localVoicePort: null, voiceUnavailable: false, ...over });

describe("tunnelChipView", () => {
  it.each([
    ["connecting", { state: "connecting" }, null, "Connecting to Q…", "busy", false],
    ["first reconnect", { state: "reconnecting", attempt: 1, message: null }, null, "Connection lost — reconnecting…", "busy", false],
    ["later reconnect", { state: "reconnecting", attempt: 2, message: null }, null, "Connection lost — reconnecting (try 2)…", "busy", false],
    ["direct", ready(), null, "Direct connection ready (12 ms)", "ok", false],
    ["direct without latency", ready({ latencyMs: null }), null, "Direct connection ready", "ok", false],
    ["relay with 0 ms", ready({ via: "relay", latencyMs: 0 }), null, "Connected via Quarvelin relay - 0 ms", "ok", false],
    ["voice off", ready({ voiceUnavailable: true }), null, "Direct connection ready (12 ms) · voice unavailable", "ok", false],
    ["no direct path", { state: "noDirect", natType: "Symmetric", message: "m" }, null, "Could not reach the server (NAT: Symmetric)", "bad", true],
    ["error", { state: "error", message: "refused" }, null, "Connection problem: refused", "bad", true],
    ["idle stop", { state: "stopped", reason: "idle" }, null, "Connection paused while idle — it restarts when you open the launcher or press Play", "idle", false],
    ["other stop", { state: "stopped", reason: "updating" }, null, "Not connected", "idle", false],
    ["unknown state", { state: "warping" }, null, "", "busy", false],
    ["Play waiting, connecting", { state: "connecting" }, 7, "Reconnecting to Q… 7 s", "busy", false],
    ["Play waiting, reconnecting", { state: "reconnecting", attempt: 4 }, 0, "Reconnecting to Q… 0 s", "busy", false],
    ["Play waiting, but ready", ready(), 3, "Direct connection ready (12 ms)", "ok", false],
    ["Play waiting, error", { state: "error", message: "x" }, 3, "Connection problem: x", "bad", true],
  ])("%s", (_, status, wait, text, kind, trouble) => {
    expect(tunnelChipView(status, "Q", wait)).toEqual({ text, kind, trouble });
  });
});

describe("updateLineText", () => {
  it.each([
    ["checking", "Checking for updates..."],
    ["up-to-date", ""],
    ["downloading:0.3.13:4", "Downloading update 0.3.13..."],
    ["downloading:", "Downloading update ..."],
    ["downloading", "downloading"],
    ["error: timed out", "Update check failed:  timed out"],
    ["installing", "installing"],
    ["installed", "Update installed — relaunching..."],
  ])("%j", (payload, text) => {
    expect(updateLineText(payload)).toBe(text);
  });
});

describe("mod sync texts", () => {
  const generic = (code) =>
    `Could not finish setting up the mods. Check your internet and press Retry, or send a report. (Code: ${code})`;
  // The code decides; what happened follows it for people.
  it.each([
    ["modsync:bad_dir: C:/x is a file", "bad_dir", "C:/x is a file"],
    ["modsync:manifest_sig:", "manifest_sig", ""],
    ["modsync:Bad:x", "unknown", "modsync:Bad:x"],
    ["modsync:bad_dir", "unknown", "modsync:bad_dir"],
    ["error sending request", "unknown", "error sending request"],
    [new Error("modsync:prune_blocked:2/3"), "prune_blocked", "2/3"],
    [
      "modsync:all_sources_failed:ab12.jar (download of ab12.jar via fallback refused: the answer announces 9 bytes, the file has 3)",
      "all_sources_failed",
      "ab12.jar (download of ab12.jar via fallback refused: the answer announces 9 bytes, the file has 3)",
    ],
  ])("%s → %s", (error, code, reason) => {
    expect(modSyncErrorText(error)).toBe(reason ? `${generic(code)} What happened: ${reason}` : generic(code));
  });

  // The player's disk is no network trouble: the folder (or the system's
  // reason) is shown, whatever it holds, in either language.
  it.each([
    ["en-US", "modsync:disk_full:/home/p/.local/share/q/mods",
     "The disk is full: there is no room for the mods in /home/p/.local/share/q/mods. Free some space, then press Retry."],
    ["en-US", new Error("modsync:disk_full:C:\\Users\\Ө {code}\\mods"),
     "The disk is full: there is no room for the mods in C:\\Users\\Ө {code}\\mods. Free some space, then press Retry."],
    ["en-US", "modsync:disk_write:/g/mods: Read-only file system",
     "Could not save the mods on this computer: /g/mods: Read-only file system. Check that folder, then press Retry."],
    ["mn-MN", "modsync:disk_full:/g/mods",
     "Диск дүүрсэн байна: /g/mods хавтаст мод хадгалах зай алга. Зай чөлөөлөөд «Дахин оролдох» дарна уу."],
    ["mn-MN", "modsync:disk_write:/g/mods: File too large",
     "Модыг энэ компьютерт хадгалж чадсангүй: /g/mods: File too large. Тэр хавтсыг шалгаад «Дахин оролдох» дарна уу."],
  ])("%s %s", (lang, error, text) => {
    setLanguage(lang);
    expect(modSyncErrorText(error)).toBe(text);
  });

  it.each([
    [{ modpackVersion: "7", updated: [], removed: [], fallbackUsed: [] }, "Mods up to date — modpack 7."],
    [{ modpackVersion: "7", updated: [], removed: ["a"], fallbackUsed: [] }, "Mods synced — modpack 7."],
    [
      { modpackVersion: "7", updated: ["a", "b"], removed: [], fallbackUsed: ["a", "b"] },
      "Mods synced — modpack 7. 2 mod(s) came from the backup source.",
    ],
  ])("%j", (result, text) => {
    expect(modSyncDoneText(result)).toBe(text);
  });
});

describe("progressView", () => {
  const MiB = 1_048_576;
  it.each([
    [0, 0, { busy: true, pct: null, hint: "Preparing game files..." }],
    [3 * MiB, 0, { busy: true, pct: null, hint: "Preparing game files... (3.0 MB)" }],
    [0, 10 * MiB, { busy: true, pct: null, hint: "Preparing game files..." }],
    [MiB * 0.999, MiB, { busy: false, pct: 99, hint: "Preparing game files... 99% (1.0 / 1.0 MB)" }],
    [12 * MiB, 10 * MiB, { busy: false, pct: 100, hint: "Preparing game files... 100% (12.0 / 10.0 MB)" }],
  ])("%d of %d", (done, total, view) => {
    expect(progressView(done, total)).toEqual(view);
  });

  // While the back end waits between attempts the bar holds still: the
  // line says why.
  it.each([
    ["a mod's next attempt", { stage: "downloading", code: "retrying", source: "primary", attempt: 2, bytesDone: 3 * MiB, bytesTotal: 6 * MiB },
      { busy: false, pct: 50, hint: "No answer from the server yet — trying again (attempt 2)…" }],
    ["the manifest's next attempt", { stage: "checking", code: "retrying", source: "manifest", attempt: 3, bytesDone: 0, bytesTotal: 0 },
      { busy: true, pct: null, hint: "No answer from the server yet — trying again (attempt 3)…" }],
    ["a retry stage without a number", { stage: "retrying", bytesDone: 0, bytesTotal: 0 },
      { busy: true, pct: null, hint: "No answer from the server yet — trying again…" }],
    ["bytes again", { stage: "downloading", code: "downloading", source: null, attempt: 0, bytesDone: 3 * MiB, bytesTotal: 6 * MiB },
      { busy: false, pct: 50, hint: "Preparing game files... 50% (3.0 / 6.0 MB)" }],
    ["a runtime payload", { stage: "installing-java", bytesDone: 0, bytesTotal: 0 },
      { busy: true, pct: null, hint: "Preparing game files..." }],
  ])("%s", (_, payload, view) => {
    expect(progressView(payload.bytesDone, payload.bytesTotal, retryAttemptOf(payload))).toEqual(view);
  });
});

describe("gameExitView", () => {
  it.each([
    [{ code: 0, logTail: "x", exitReason: null }, "Minecraft closed.", null],
    [{ code: 0, logTail: "", exitReason: "kicked" }, "Minecraft closed: kicked", null],
    [{ code: 1, logTail: "boom", exitReason: "ignored" }, "Minecraft stopped unexpectedly (code 1).", "Minecraft exited with code 1:\nboom"],
    [{ code: null, logTail: "t", exitReason: null }, "Minecraft stopped unexpectedly (code ?).", "Minecraft exited with code unknown:\nt"],
    [{ code: -1073741819, logTail: null, exitReason: null }, "Minecraft stopped unexpectedly (code -1073741819).", "Minecraft exited with code -1073741819:\n"],
  ])("%j", (payload, hint, report) => {
    expect(gameExitView(payload)).toEqual({ hint, report });
  });
});
