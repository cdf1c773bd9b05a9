import { readFileSync } from "node:fs";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { test as base, expect } from "@playwright/test";
import { installFakeBridge } from "./fake-bridge.js";

const here = fileURLToPath(new URL(".", import.meta.url));
const table = JSON.parse(readFileSync(`${here}../../app/src/commands/command_table.json`, "utf8"));
export const SHOTS = `${here}screenshots`;
mkdirSync(SHOTS, { recursive: true });

export const CONFIG = {
  branding: {
    appName: "Quarvelin Launcher",
    shortName: "Quarvelin",
    logoPath: "/branding/logo.png",
    accentColor: "#E16539",
    theme: "dark",
  },
  auth: {
    activeProvider: "ovk",
    providers: [{ id: "ovk", displayName: "OVK ID", authorizeUrl: "https://id.example/a", redirectUri: "http://127.0.0.1:53682/cb" }],
  },
  backend: { apiBaseUrl: "https://api.example", tunnel: { bootstrapPath: "/v1/tunnel" } },
  features: { skinChanger: true, modSync: true, runtimeCheck: true, openWorldNotice: true },
  update: {},
};

export const SESSION = { providerId: "ovk", displayName: "Bat-Erdene", token: "tok-1", expiresAt: null };

export const REPORT = {
  installId: "5f0c3a52-6a1e-4d7b-9a59-0d5a3f1e2c11",
  launcherVersion: "0.3.12",
  os: "Windows",
  osVersion: "11 (26100)",
  arch: "x86_64",
  cpu: "AMD Ryzen 5 5600",
  ramMb: 16384,
  gpu: "NVIDIA GeForce RTX 3060",
  javaVersion: "21.0.5",
  errorText: "placeholder",
  logLines: ["1700000000 INFO start", "1700000001 ERROR it broke"],
};

export const READY = {
  state: "ready",
  natType: "FullCone",
  timeToP2pMs: 850,
  via: "direct",
  latencyMs: 23,
  localGamePort: 25565,
  localVoicePort: 24454,
  voiceUnavailable: false,
};

export const RUNTIME = {
  javaSource: "bundled",
  javaMajorVersion: 21,
  javaBinary: "C:/Quarvelin/java/bin/javaw.exe",
  minecraftVersion: "1.21.1",
  minecraftInstalled: true,
  minecraftClientJar: "C:/Quarvelin/minecraft/versions/1.21.1/1.21.1.jar",
};

export const MODS = { modpackVersion: "2024.11.3", updated: [], upToDate: ["sodium.jar"], removed: [], fallbackUsed: [], total: 1 };

export const LAUNCHED = { launched: true, message: "Minecraft 1.21.1 started.", natType: "FullCone", timeToP2pMs: 850, pid: 4242 };

export const MEMORY = { ramMb: 4096, minMb: 2048, maxMb: 14336, stepMb: 512, totalMb: 16384 };

export const GRAPHICS = {
  choice: "auto",
  autoPreset: "medium",
  effective: "medium",
  xmxMb: 4096,
  profile: { ramMb: 16384, cpuCores: 8, gpuVendor: "NVIDIA", gpuModel: "GeForce GTX 1660", vramMb: 6144, integrated: false, software: false },
};

export const CHANNEL = {
  channel: "stable",
  canSwitchChannel: true,
  roles: ["tester"],
  isAdmin: true,
  updateFeedUrl: "https://updates.example/stable.json",
  modpackManifestPath: "/v1/modpack/stable",
  modpackVersion: "2024.11.3",
  modpackManifestUrl: "https://api.example/v1/modpack/stable",
};

// The open-world notice as confirmed by the standard account; a test that
// wants the first-time notice sets launcher.seed to {}.
export const ACKED = { "openworld.ack": JSON.stringify({ "ovk:Bat-Erdene": 1 }) };

// A marker a script handler returns to make the command reject.
export const reject = (value) => ({ __reject: value });
// A promise a handler can return to keep a command waiting until released.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

// The page's clock for tests that count what a delay lets through:
// installed before the page opens (it runs on as usual while the page
// loads), then stopped where the counting starts, so that only clock.runFor
// moves it and how fast the machine types or clicks does not matter.
export const CLOCK_START = Date.UTC(2026, 2, 2, 9, 0, 0);
export async function installClock(page) {
  await page.clock.install({ time: CLOCK_START });
}
export async function stopClock(page) {
  // Half a second past the page's now, as if that much time went by. A
  // machine slow enough to be there already gets another go (the clock
  // stands still from the first one).
  for (;;) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 500);
      return;
    } catch (e) {
      if (!/past/.test(String(e))) throw e;
    }
  }
}

function defaults() {
  return {
    get_config: () => CONFIG,
    take_pending_crash: () => null,
    startup_update_check: () => null,
    restore_session: () => null,
    begin_sign_in: () => SESSION,
    refresh_session: () => SESSION,
    sign_out: () => null,
    tunnel_start: () => null,
    get_account_profile: () => ({ username: "BatE" }),
    check_username: () => ({ available: true, code: null, message: null, reason: null }),
    accept_legal: () => ({ username: null }),
    claim_username: (args) => ({ username: args.name }),
    preview_error_report: (args) => ({ ...REPORT, errorText: args.errorText }),
    send_error_report: () => null,
    game_busy: () => false,
    quit_app: () => null,
    set_tray_tooltip: () => null,
    ensure_runtime: () => RUNTIME,
    sync_mods: () => MODS,
    tunnel_status: () => READY,
    tunnel_verify: () => null,
    tunnel_diagnostics: () => "tunnel: state=Ready, idle=0s, game_running=false, reconnect_attempts=0, nat=FullCone\nhistory (seconds ago):\n",
    tunnel_cancel_play: () => null,
    play_game: () => LAUNCHED,
    focus_game: () => true,
    manual_update: () => null,
    pending_update: () => null,
    update_safe: () => true,
    install_update_now: () => null,
    open_download_page: () => null,
    apply_update: () => new Promise(() => {}),
    get_game_settings: () => MEMORY,
    set_game_settings: (args) => ({ ...MEMORY, ramMb: args.ramMb }),
    get_graphics: () => GRAPHICS,
    set_graphics: (args) => ({ ...GRAPHICS, choice: args.choice, effective: args.choice === "auto" ? GRAPHICS.autoPreset : args.choice }),
    get_launcher_prefs: () => ({ onGameStart: "hide", showOnExit: true }),
    set_launcher_prefs: (args) => args.prefs,
    build_info: () => "v0.3.12 (a1b2c3d4e)",
    get_account_status: () => ({ accountId: "acc-1", isAdmin: false }),
    get_channel: () => CHANNEL,
    get_update_channel: () => ({ channel: "stable", feedUrl: "https://updates.example/stable.json", lastCheckAt: null }),
    set_channel: (args) => ({ ...CHANNEL, channel: args.channel }),
    reinstall_stable: () => new Promise(() => {}),
    open_username_page: () => null,
  };
}

export const test = base.extend({
  launcher: async ({ page }, use) => {
    const handlers = defaults();
    const calls = [];
    await page.addInitScript(installFakeBridge, table);

    await page.exposeFunction("__fakeAnswer", async (cmd, args) => {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) return { err: `no scripted answer for ${cmd}` };
      const value = await handler(args);
      if (value && typeof value === "object" && "__reject" in value) return { err: value.__reject };
      return { ok: value ?? null };
    });
    const launcher = {
      handlers,
      calls,
      answer(cmd, fn) {
        handlers[cmd] = fn;
      },
      callsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
      names: () => calls.map((c) => c.cmd),
      emit: (event, payload) => page.evaluate(([e, p]) => window.__fakeEmit(e, p), [event, payload]),
      // Local storage entries written before the first page load of the
      // test; a reload keeps what the page wrote since.
      seed: { ...ACKED },
      async open() {
        await page.addInitScript((entries) => {
          if (sessionStorage.getItem("__seeded")) return;
          sessionStorage.setItem("__seeded", "1");
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        }, launcher.seed);
        return page.goto("/index.html");
      },
      // Page errors a test provokes on purpose.
      allowedErrors: [],
    };
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    page.on("console", (m) => {
      if (/Content Security Policy|Refused to/i.test(m.text())) pageErrors.push(`policy: ${m.text()}`);
    });
    await use(launcher);
    const violations = await page.evaluate(() => window.__fakeViolations ?? []).catch(() => []);
    expect(violations, "calls that break the command table").toEqual([]);
    const unexpected = pageErrors.filter((e) => !launcher.allowedErrors.some((re) => re.test(e)));
    expect(unexpected, "uncaught page errors").toEqual([]);
  },
});

export { expect };
