import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderHome } from "../src/screens/home.js";
import { homeFlags, resetHomeState } from "../src/screens/home-state.js";
import { resetReportState } from "../src/report.js";
import { resetSessionStore, setSession } from "../src/session.js";
import { fakeEventBridge, setLanguage } from "./helpers.js";

const SESSION = { providerId: "ovk", displayName: "Bat", token: "t1", expiresAt: null };
const READY = { state: "ready", natType: "x", timeToP2pMs: 1, via: "direct", latencyMs: 5, localGamePort: 1, localVoicePort: null, voiceUnavailable: false };
const MODS = { modpackVersion: "9", updated: [], upToDate: [], removed: [], fallbackUsed: [], total: 0 };
const ALL_ON = { runtimeCheck: true, modSync: true, skinChanger: true, openWorldNotice: false };

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

let screens = [];

function defaults(handlers) {
  return {
    tunnel_start: () => null,
    tunnel_status: () => READY,
    tunnel_verify: () => null,
    get_account_profile: () => ({ username: "Bat" }),
    ensure_runtime: () => ({}),
    sync_mods: () => MODS,
    play_game: () => ({ launched: true, message: "ok", natType: "x", timeToP2pMs: 10, pid: 1 }),
    focus_game: () => true,
    preview_error_report: () => ({}),
    tunnel_diagnostics: () => "",
    ...handlers,
  };
}

function render(features = ALL_ON) {
  const root = document.createElement("div");
  document.body.append(root);
  const actions = { onOpenSkins: vi.fn(), onOpenSettings: vi.fn(), onSessionExpired: vi.fn(), onReenter: vi.fn() };
  const config = { branding: { shortName: "Q", logoPath: "/l.png" }, features };
  const teardown = renderHome(root, config, SESSION, actions);
  const screen = { root, actions, teardown, $: (id) => root.querySelector(`#${id}`) };
  screens.push(screen);
  return screen;
}

function leave(screen) {
  screen.teardown();
  screen.root.remove();
}

beforeEach(() => {
  vi.useFakeTimers();
  setLanguage("en-US");
  resetHomeState();
  resetSessionStore();
  resetReportState();
  setSession(SESSION);
});

afterEach(() => {
  for (const s of screens.splice(0)) leave(s);
  resetReportState();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("preparations", () => {
  it("check the runtime, then the mods, then enable Play", async () => {
    const runtime = deferred();
    const bridge = fakeEventBridge(defaults({ ensure_runtime: () => runtime.promise }));
    const s = render();
    await flush();
    expect(bridge.calls("ensure_runtime")).toEqual([{ token: "t1" }]);
    expect(bridge.calls("sync_mods")).toEqual([]);
    expect(s.$("play-btn").disabled).toBe(true);
    expect(s.$("play-hint").textContent).toBe("Checking Java & Minecraft...");
    runtime.resolve({});
    await flush();
    expect(bridge.calls("sync_mods")).toEqual([{ token: "t1" }]);
    expect(s.$("play-btn").disabled).toBe(false);
    expect(s.$("play-hint").textContent).toBe("Mods up to date — modpack 9.");
    expect(bridge.listening("runtime-setup-progress") + bridge.listening("mod-sync-progress")).toBe(0);
  });

  it("run once across screens: a new screen shows the running one and its outcome", async () => {
    const runtime = deferred();
    const bridge = fakeEventBridge(defaults({ ensure_runtime: () => runtime.promise }));
    const first = render();
    await flush();
    leave(first);
    const second = render();
    await flush();
    expect(bridge.calls("ensure_runtime")).toHaveLength(1);
    expect(second.$("play-btn").disabled).toBe(true);
    expect(second.$("play-hint").textContent).toBe("Checking Java & Minecraft...");
    runtime.resolve({});
    await flush();
    expect(second.$("play-btn").disabled).toBe(false);
    expect(bridge.calls("sync_mods")).toHaveLength(1);
    // A third screen starts nothing new.
    leave(second);
    render();
    await flush();
    expect(bridge.calls("ensure_runtime")).toHaveLength(1);
  });

  it("a refused token is renewed and the step runs once more, not twice", async () => {
    const bridge = fakeEventBridge(
      defaults({
        ensure_runtime: () => Promise.reject("server rejected runtime manifest request: HTTP status client error (401 Unauthorized) for url (x)"),
        refresh_session: () => ({ ...SESSION, token: "t2" }),
      }),
    );
    const s = render();
    await flush();
    expect(bridge.calls("ensure_runtime")).toEqual([{ token: "t1" }, { token: "t2" }]);
    expect(bridge.calls("refresh_session")).toHaveLength(2);
    expect(s.$("runtime-retry-btn").hidden).toBe(false);
    expect(s.$("play-hint").textContent).toMatch(/^Could not set up the game files/);
    expect(bridge.calls("sync_mods")).toEqual([]);
    expect(bridge.calls("preview_error_report")).toEqual([
      { errorText: "Java/Minecraft setup failed: server rejected runtime manifest request: HTTP status client error (401 Unauthorized) for url (x)" },
    ]);
  });

  it("a session the back end drops ends the screen quietly", async () => {
    const bridge = fakeEventBridge(
      defaults({
        ensure_runtime: () => Promise.reject("server rejected runtime manifest request: HTTP status client error (401 Unauthorized) for url (x)"),
        tunnel_start: () => Promise.reject("server rejected tunnel session request: HTTP status client error (401 Unauthorized) for url (x)"),
        refresh_session: () => null,
        sign_out: () => null,
      }),
    );
    const s = render();
    await flush();
    expect(s.actions.onSessionExpired).toHaveBeenCalledTimes(1);
    expect(bridge.calls("sign_out")).toEqual([{ providerId: "ovk" }]);
    expect(bridge.calls("preview_error_report")).toEqual([]);
    expect(bridge.listening("tunnel-status")).toBe(0);
  });

  it("with both checks off, Play is enabled at once and nothing runs", async () => {
    const bridge = fakeEventBridge(defaults());
    const s = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    expect(s.$("play-btn").disabled).toBe(false);
    await flush();
    expect(bridge.calls("ensure_runtime")).toEqual([]);
    expect(bridge.calls("sync_mods")).toEqual([]);
  });

  it("re-syncs the mods every 10 minutes, but not while a game runs", async () => {
    const bridge = fakeEventBridge(defaults());
    const s = render({ ...ALL_ON, runtimeCheck: false });
    await flush();
    expect(bridge.calls("sync_mods")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(bridge.calls("sync_mods")).toHaveLength(2);
    s.$("play-btn").click();
    await flush();
    expect(homeFlags.gameRunning).toBe(true);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(bridge.calls("sync_mods")).toHaveLength(2);
    bridge.emit("game-exited", { code: 0, logTail: "", exitReason: null });
    await vi.advanceTimersByTimeAsync(600_000);
    expect(bridge.calls("sync_mods")).toHaveLength(3);
  });
});

describe("Play and the game's exit", () => {
  it("launch, bring forward, exit, launch again", async () => {
    const bridge = fakeEventBridge(defaults());
    const s = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    s.$("play-btn").click();
    await flush();
    expect(s.$("play-hint").textContent).toBe("Minecraft is running (NAT: x, 10ms to connect).");
    s.$("play-btn").click();
    await flush();
    expect(bridge.calls("focus_game")).toHaveLength(1);
    expect(bridge.calls("play_game")).toHaveLength(1);
    bridge.emit("game-exited", { code: 0, logTail: "", exitReason: null });
    expect(s.$("play-hint").textContent).toBe("Minecraft closed.");
    s.$("play-btn").click();
    await flush();
    expect(bridge.calls("play_game")).toHaveLength(2);
  });

  it("a game crash whose output holds 403 is a Play failure, not a refused session", async () => {
    const crash = "Minecraft exited right after starting (exit code 1):\n\tat net.minecraft.client.Minecraft.run(Minecraft.java:403)";
    const bridge = fakeEventBridge(defaults({ play_game: () => Promise.reject(crash), refresh_session: () => null }));
    const s = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    s.$("play-btn").click();
    await flush();
    expect(bridge.calls("refresh_session")).toEqual([]);
    expect(bridge.calls("sign_out")).toEqual([]);
    expect(s.actions.onSessionExpired).not.toHaveBeenCalled();
    expect(bridge.calls("play_game")).toHaveLength(1);
    expect(s.$("play-hint").textContent).toMatch(/^Could not start Minecraft\./);
    expect(bridge.calls("preview_error_report")).toEqual([{ errorText: `Play failed: ${crash}` }]);
  });

  it("Play refused by the backend's tunnel session renews the session and plays once more", async () => {
    let plays = 0;
    const refused = "server rejected tunnel session request: HTTP status client error (401 Unauthorized) for url (http://x/)";
    const bridge = fakeEventBridge(
      defaults({
        play_game: () => (++plays === 1 ? Promise.reject(refused) : { launched: true, message: "ok", natType: "x", timeToP2pMs: 10, pid: 1 }),
        refresh_session: () => ({ ...SESSION, token: "t2" }),
      }),
    );
    const s = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    s.$("play-btn").click();
    await flush();
    expect(bridge.calls("play_game")).toEqual([{ token: "t1" }, { token: "t2" }]);
    expect(s.$("play-hint").textContent).toBe("Minecraft is running (NAT: x, 10ms to connect).");
  });

  it("a cancel pressed while Play still reads the account is not lost (Play clears the flag when it starts)", async () => {
    const profile = deferred();
    const bridge = fakeEventBridge(
      defaults({
        tunnel_status: () => ({ state: "connecting" }),
        get_account_profile: () => profile.promise,
        play_game: () => ({ launched: true, message: "ok", natType: "x", timeToP2pMs: 10, pid: 1 }),
      }),
    );
    const s = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    s.$("play-btn").click(); // a double click: Play, then cancel
    s.$("play-btn").click();
    await flush();
    profile.resolve({ username: "Bat" });
    await flush();
    expect(bridge.calls("play_game")).toEqual([]);
    expect(s.$("play-hint").textContent).toBe("Connecting cancelled.");
    expect(s.$("play-btn").textContent).toBe("Play");
    expect(s.$("play-btn").disabled).toBe(false);
  });

  it("a Play still waiting when the screen is left is shown, and not doubled, on the next one", async () => {
    const game = deferred();
    const bridge = fakeEventBridge(defaults({ tunnel_status: () => ({ state: "connecting" }), play_game: () => game.promise }));
    const first = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    first.$("play-btn").click();
    await flush();
    leave(first);
    const second = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    expect(second.$("play-btn").textContent).toBe("Connecting… (cancel)");
    second.$("play-btn").click();
    await flush();
    expect(bridge.calls("tunnel_cancel_play")).toHaveLength(1);
    expect(bridge.calls("play_game")).toHaveLength(1);
    game.resolve({ launched: false, message: "Connecting was cancelled.", natType: "x", timeToP2pMs: null, pid: null });
    await flush();
    expect(second.$("play-hint").textContent).toBe("Connecting cancelled.");
    expect(second.$("play-btn").textContent).toBe("Play");
    expect(second.$("play-btn").disabled).toBe(false);
  });
});

describe("one-second ticker", () => {
  it("runs only while a Play waits for the tunnel, on the screen shown then", async () => {
    const game = deferred();
    fakeEventBridge(defaults({ tunnel_status: () => ({ state: "connecting" }), play_game: () => game.promise }));
    const first = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    const idle = vi.getTimerCount();
    first.$("play-btn").click();
    await flush();
    expect(vi.getTimerCount()).toBe(idle + 1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(first.$("tunnel-chip").textContent).toBe("Reconnecting to Q… 1 s");
    // A screen rendered while the wait goes on counts on.
    leave(first);
    const second = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(second.$("tunnel-chip").textContent).toBe("Reconnecting to Q… 2 s");
    game.resolve({ launched: false, message: "Connecting was cancelled.", natType: "x", timeToP2pMs: null, pid: null });
    await flush();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(vi.getTimerCount()).toBe(idle);
  });
});

describe("connection and server lines", () => {
  it("focus events 2 s apart re-check once; a wake-up re-checks at once", async () => {
    const bridge = fakeEventBridge(defaults());
    render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    const forced = () => bridge.calls("tunnel_start").filter((a) => a.force).length;
    window.dispatchEvent(new Event("focus"));
    await flush();
    expect(forced()).toBe(1);
    expect(bridge.calls("tunnel_verify")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2_000);
    window.dispatchEvent(new Event("focus"));
    await flush();
    expect(forced()).toBe(1);
    // The computer slept for a minute: the next tick sees the gap.
    vi.setSystemTime(Date.now() + 60_000);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(forced()).toBe(2);
  });

  it("an event newer than a status request wins over its answer", async () => {
    const status = deferred();
    const bridge = fakeEventBridge(defaults({ tunnel_status: () => status.promise }));
    const s = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    bridge.emit("tunnel-status", { state: "error", message: "gone" });
    status.resolve(READY);
    await flush();
    expect(s.$("tunnel-chip").textContent).toBe("Connection problem: gone");
    expect(s.$("tunnel-retry-btn").hidden).toBe(false);
  });

  it("the server line shows an answer and hides on a failure", async () => {
    let answer = () => Promise.reject("unknown command get_server_status");
    const bridge = fakeEventBridge(defaults({ get_server_status: () => answer() }));
    const s = render({ ...ALL_ON, runtimeCheck: false, modSync: false });
    await flush();
    expect(s.$("server-status").hidden).toBe(true);
    answer = () => ({ online: true, players: 3 });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(s.$("server-status").hidden).toBe(false);
    expect(s.$("server-status").textContent).toBe("SERVER ONLINE · 3 players");
    expect(s.$("server-status").className).toBe("server-status server-status--on");
    answer = () => Promise.reject("offline");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(s.$("server-status").hidden).toBe(true);
    expect(bridge.calls("get_server_status")).toEqual([{ token: "t1" }, { token: "t1" }, { token: "t1" }]);
  });

  it("leaving stops the polls and drops the listeners", async () => {
    const bridge = fakeEventBridge(defaults());
    const s = render({ ...ALL_ON, runtimeCheck: false, modSync: true });
    await flush();
    leave(s);
    const before = bridge.invoke.mock.calls.length;
    await vi.advanceTimersByTimeAsync(700_000);
    window.dispatchEvent(new Event("focus"));
    await flush();
    const after = bridge.invoke.mock.calls.slice(before).map((c) => c[0]);
    expect(after.filter((c) => c !== "get_account_profile")).toEqual([]);
    expect(bridge.listening("tunnel-status")).toBe(0);
    expect(bridge.listening("update-status")).toBe(0);
    // The page-wide exit watcher stays.
    expect(bridge.listening("game-exited")).toBe(1);
  });
});
