// Wine for the full-stack run on the Windows back end: one booted prefix per
// build folder serves as a template, and every stack runs in a copy of it,
// so each starts as a fresh Windows user (own profile, own Credential
// Manager, own registry) in well under a second instead of a 20 s boot.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const WINE = ["/usr/bin/wine64", "/usr/lib/wine/wine64"].find((p) => fs.existsSync(p)) ?? "wine64";
const WINESERVER = ["/usr/bin/wineserver", "/usr/lib/wine/wineserver"].find((p) => fs.existsSync(p)) ?? "wineserver";

export function wineEnv(prefix, extra = {}) {
  return {
    PATH: process.env.PATH || "/usr/bin:/bin",
    LANG: "C.UTF-8",
    WINEPREFIX: prefix,
    WINEDEBUG: "-all",
    // No Mono or Gecko install prompts: nothing here uses .NET or the HTML engine.
    WINEDLLOVERRIDES: "mscoree,mshtml=",
    ...extra,
  };
}

// A Unix path as the Windows program sees it (Wine maps / to Z:).
export function windowsPath(unixPath) {
  return `Z:${path.resolve(unixPath).replaceAll("/", "\\")}`;
}

export function wineCommand(program, args) {
  return [WINE, [program, ...args]];
}

function run(command, args, env, what) {
  const r = spawnSync(command, args, { env, stdio: "ignore", timeout: 180_000 });
  if (r.status !== 0) throw new Error(`${what} failed (${r.error ?? `status ${r.status}`})`);
}

// Boots the template prefix of a build folder once; later runs reuse it.
// Wine links the profile's Desktop, Documents, Downloads... to the Unix home:
// here they become plain folders, so nothing a test does reaches that home.
export function ensureTemplate(buildDir) {
  const template = path.join(buildDir, "fullstack-prefix");
  const ready = path.join(template, ".fullstack-ready");
  if (fs.existsSync(ready)) return template;
  fs.rmSync(template, { recursive: true, force: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quarvelin-wine-home-"));
  try {
    const env = wineEnv(template, { HOME: home });
    run(WINE, ["wineboot", "-i"], env, "wineboot");
    run(WINESERVER, ["-w"], env, "waiting for the Wine server");
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
  for (const user of fs.readdirSync(path.join(template, "drive_c/users"), { withFileTypes: true })) {
    const profile = path.join(template, "drive_c/users", user.name);
    for (const entry of fs.readdirSync(profile, { withFileTypes: true })) {
      if (!entry.isSymbolicLink()) continue;
      fs.unlinkSync(path.join(profile, entry.name));
      fs.mkdirSync(path.join(profile, entry.name));
    }
  }
  fs.writeFileSync(ready, "");
  return template;
}

// A fresh copy of the template for one stack; returns the copy's Windows
// profile folder (the user's home as the program sees it, and on disk).
export function makePrefix(template, prefix) {
  fs.cpSync(template, prefix, { recursive: true, verbatimSymlinks: true });
  const user = os.userInfo().username;
  return { profile: path.join(prefix, "drive_c/users", user), profileAsSeen: `C:\\users\\${user}` };
}

// Ends every Windows process of the prefix and its Wine server.
export function stopPrefix(prefix) {
  const env = wineEnv(prefix);
  spawnSync(WINESERVER, ["-k"], { env, stdio: "ignore", timeout: 30_000 });
  spawnSync(WINESERVER, ["-w"], { env, stdio: "ignore", timeout: 30_000 });
}
