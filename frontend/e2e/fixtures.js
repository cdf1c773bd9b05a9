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

// A marker a script handler returns to make the command reject.
export const reject = (value) => ({ __reject: value });
// A promise a handler can return to keep a command waiting until released.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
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
      open: () => page.goto("/index.html"),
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
