// Starts the whole stack for browser tests: the local world, a recording
// relay in front of it, and the test host (the real back end) inside a
// private session bus with an unlocked keyring of its own. Every folder the
// programs write lives in one temporary folder, removed at the end.
//
// With FULLSTACK_SYSTEM=windows the host is the Windows build's (from
// WINDOWS_BUILD_DIR) run under Wine, in a Wine prefix of its own (wine.js):
// Credential Manager, known folders and processes are Windows'. The world
// and the relay stay the same Linux programs: they are the internet.
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makePrefix, stopPrefix, windowsPath, wineCommand, wineEnv } from "./wine.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "../../..");
export const BUILD = path.resolve(ROOT, process.env.BUILD_DIR || "build");
export const WINDOWS = process.env.FULLSTACK_SYSTEM === "windows";
export const WINDOWS_BUILD = path.resolve(ROOT, process.env.WINDOWS_BUILD_DIR || "build-windows");
const WORLD = path.join(BUILD, "tools/fakeworld/fakeworld");
const HOST_BUILD = WINDOWS ? WINDOWS_BUILD : BUILD;
const TESTHOST = path.join(HOST_BUILD, WINDOWS ? "tools/testhost/testhost.exe" : "tools/testhost/testhost");
const KEYRING_PASSWORD = "fullstack";

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function onPath(program) {
  return spawnSync("sh", ["-c", `command -v ${program}`], { stdio: "ignore" }).status === 0;
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// Polls until `probe` gives a value; a child that ends first fails at once
// with its log, so a broken start is not mistaken for a slow one (and the
// generous bound, for a loaded machine, is waited out only by a hang).
async function waitFor(what, probe, { child, log, timeoutMs = 60_000 }) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    const tail = () => (log && fs.existsSync(log) ? fs.readFileSync(log, "utf8").slice(-4000) : "");
    if (child && child.exitCode !== null) throw new Error(`${what}: the program ended (${child.exitCode}):\n${tail()}`);
    if (Date.now() > deadline) throw new Error(`${what}: not ready after ${timeoutMs} ms:\n${tail()}`);
    await sleep(50);
  }
}

function firstLine(file) {
  if (!fs.existsSync(file)) return null;
  const text = fs.readFileSync(file, "utf8");
  return text.includes("\n") ? text.split("\n")[0].trim() : null;
}

// Ends a child started in its own process group, with everything in that
// group: politely first, then for sure.
async function endGroup(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  const signal = (name) => {
    try {
      process.kill(-child.pid, name);
    } catch {
      // already gone
    }
  };
  signal("SIGTERM");
  const done = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
  if (!done) {
    signal("SIGKILL");
    await exited;
  }
}

// Passes every request on to the world and keeps a record of it, with the
// world's answer status: the world itself keeps its record in memory only.
class Relay {
  constructor(target) {
    this.target = new URL(target);
    this.requests = [];
  }

  async start() {
    this.server = http.createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        const record = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString("utf8"), status: null };
        this.requests.push(record);
        const headers = { ...req.headers, host: this.target.host };
        const upstream = http.request(
          { host: this.target.hostname, port: this.target.port, method: req.method, path: req.url, headers },
          (answer) => {
            record.status = answer.statusCode;
            res.writeHead(answer.statusCode, answer.rawHeaders);
            answer.pipe(res);
          },
        );
        upstream.on("error", () => {
          record.status = 502;
          res.destroy();
        });
        upstream.end(Buffer.concat(chunks));
      });
    });
    this.server.listen(0, "127.0.0.1");
    await once(this.server, "listening");
    this.base = `http://127.0.0.1:${this.server.address().port}`;
  }

  find(method, pathname) {
    return this.requests.filter((r) => r.method === method && new URL(r.url, this.base).pathname === pathname);
  }

  async stop() {
    if (!this.server) return;
    this.server.closeAllConnections();
    this.server.close();
  }
}

export class Stack {
  // Whether the host runs with a Secret Service (a private bus and keyring),
  // so that a sign-in outlives a restart.
  static keyringAvailable() {
    return onPath("dbus-run-session") && onPath("gnome-keyring-daemon");
  }

  // Whether a sign-in can outlive a restart of the host: Credential Manager
  // always keeps it; on Linux it needs the keyring above.
  static credentialsPersist() {
    return WINDOWS || Stack.keyringAvailable();
  }

  // `adjust` may change the run: `scenario(json)` before the world starts,
  // `config(json)` once the world's address and update key are known.
  static async start(adjust = {}) {
    const stack = new Stack();
    stack.adjust = adjust;
    try {
      await stack.#start();
    } catch (e) {
      await stack.stop();
      throw e;
    }
    return stack;
  }

  async #start() {
    for (const program of [WORLD, TESTHOST]) {
      if (!fs.existsSync(program)) throw new Error(`${program} is missing: build the project first`);
    }
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "quarvelin-fullstack-"));
    // The Unix home: the host's own on Linux, the stand-in browser's under Wine.
    const unixHome = path.join(this.dir, "home");
    this.dirs = {
      HOME: unixHome,
      XDG_DATA_HOME: path.join(unixHome, ".local/share"),
      XDG_CONFIG_HOME: path.join(unixHome, ".config"),
      XDG_CACHE_HOME: path.join(unixHome, ".cache"),
      XDG_STATE_HOME: path.join(unixHome, ".local/state"),
      XDG_RUNTIME_DIR: path.join(this.dir, "run"),
    };
    for (const d of Object.values(this.dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    // `home` is where the host keeps the user's files, `homeAsSeen` that
    // folder's name as the host itself writes it.
    if (WINDOWS) {
      this.prefix = path.join(this.dir, "wine");
      const profile = makePrefix(path.join(WINDOWS_BUILD, "fullstack-prefix"), this.prefix);
      this.home = profile.profile;
      this.homeAsSeen = profile.profileAsSeen;
    } else {
      this.home = unixHome;
      this.homeAsSeen = unixHome;
    }
    this.#installBrowser();
    this.#placeProgram();

    // The world gets the sign-in's loopback address of this run, so a demo
    // running at the same time keeps its own.
    this.redirectUri = `http://127.0.0.1:${await freePort()}/callback`;
    const scenario = JSON.parse(fs.readFileSync(path.join(ROOT, "tools/fakeworld/scenarios/demo.json"), "utf8"));
    scenario.oauth.redirectUri = this.redirectUri;
    this.adjust.scenario?.(scenario);
    this.scenarioPath = path.join(this.dir, "scenario.json");
    fs.writeFileSync(this.scenarioPath, JSON.stringify(scenario, null, 2));

    await this.#startWorld();
    this.relay = new Relay(this.worldBase);
    await this.relay.start();
    // Not ASCII either: the host reads the name from its environment.
    this.configPath = path.join(this.dir, "launcher.config ü.json");
    const config = this.#config();
    this.adjust.config?.(config, { updateKey: await (await fetch(`${this.worldBase}/launcher/public-key`)).text() });
    fs.writeFileSync(this.configPath, JSON.stringify(config, null, 2));
    await this.startHost();
  }

  // The demo's stand-in browser follows the sign-in page's redirect; xdg-open
  // finds it through the default handler for web addresses, or $BROWSER.
  #installBrowser() {
    const apps = path.join(this.dirs.XDG_DATA_HOME, "applications");
    fs.mkdirSync(apps, { recursive: true });
    this.browser = path.join(ROOT, "scripts/demo-browser");
    fs.writeFileSync(
      path.join(apps, "quarvelin-fullstack-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${this.browser} %u\nNoDisplay=true\n` +
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
    );
    fs.writeFileSync(
      path.join(this.dirs.XDG_CONFIG_HOME, "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/http=quarvelin-fullstack-browser.desktop\n" +
        "x-scheme-handler/https=quarvelin-fullstack-browser.desktop\n",
    );
  }

  // The host looks for its sidecars and icons beside its own file, as the
  // launcher does, so it runs from a folder laid out like an install. The
  // folder's name is not ASCII: the host gets it as text (UTF-16 on Windows)
  // and must find its files by it.
  #placeProgram() {
    const app = path.join(this.dir, "Quarvelin Ünï 啟動");
    fs.mkdirSync(app);
    this.program = path.join(app, path.basename(TESTHOST));
    fs.copyFileSync(TESTHOST, this.program);
    fs.chmodSync(this.program, 0o755);
    fs.cpSync(path.join(HOST_BUILD, "binaries"), path.join(app, "binaries"), { recursive: true });
    fs.cpSync(path.join(ROOT, "icons"), path.join(app, "icons"), { recursive: true });
  }

  // The demo configuration, pointed at this run's world through the relay.
  #config() {
    const config = JSON.parse(fs.readFileSync(path.join(ROOT, "config/demo.config.json"), "utf8"));
    const base = this.relay.base;
    const provider = config.auth.providers.find((p) => p.id === config.auth.activeProvider);
    provider.authorizeUrl = `${base}/oauth/authorize`;
    provider.tokenUrl = `${base}/oauth/token`;
    provider.redirectUri = this.redirectUri;
    config.backend.apiBaseUrl = base;
    // The game's metadata and files come from the same world (a Play needs them).
    for (const [key, value] of Object.entries(config.gameServices ?? {})) {
      config.gameServices[key] = value.replace(/^http:\/\/127\.0\.0\.1:\d+/, base);
    }
    config.update.enabled = false;
    // Java and game files are not part of these runs: the world's mirror
    // serves them to the C++ tests, and a download here would only be slow.
    config.features.runtimeCheck = false;
    config.features.modSync = false;
    config.update.feedUrl = `${base}/update/stable.json`;
    return config;
  }

  async #startWorld() {
    const out = path.join(this.dir, "world.address");
    this.worldLog = path.join(this.dir, "world.log");
    const log = fs.openSync(this.worldLog, "w");
    const outFd = fs.openSync(out, "w");
    this.world = spawn(WORLD, ["--scenario", this.scenarioPath, "--port", "0"], {
      cwd: ROOT,
      detached: true,
      stdio: ["ignore", outFd, log],
    });
    fs.closeSync(log);
    fs.closeSync(outFd);
    this.worldBase = await waitFor("the local world", () => firstLine(out), { child: this.world, log: this.worldLog });
  }

  // Starts the host on the same folders as before (a restart keeps the
  // data folder and the keyring); resolves with the page's address.
  async startHost() {
    this.hostRuns = (this.hostRuns ?? 0) + 1;
    const urlFile = path.join(this.dir, `host-${this.hostRuns}.url`);
    this.hostLog = path.join(this.dir, `host-${this.hostRuns}.log`);
    let command, args, env;
    if (WINDOWS) {
      // Wine opens web addresses with the Unix browser: the XDG folders and
      // BROWSER lead it to the stand-in.
      env = wineEnv(this.prefix, {
        ...this.dirs,
        BROWSER: this.browser,
        LAUNCHER_CONFIG_PATH: windowsPath(this.configPath),
      });
      [command, args] = wineCommand(this.program, ["--url-file", windowsPath(urlFile)]);
    } else {
      env = {
        PATH: process.env.PATH || "/usr/bin:/bin",
        LANG: "C.UTF-8",
        ...this.dirs,
        LAUNCHER_CONFIG_PATH: this.configPath,
        BROWSER: this.browser,
        KEYRING_PASSWORD,
      };
      const hostArgs = [this.program, "--url-file", urlFile];
      [command, args] = Stack.keyringAvailable()
        ? ["dbus-run-session", ["--", "sh", path.join(here, "with-keyring.sh"), ...hostArgs]]
        : [hostArgs[0], hostArgs.slice(1)];
    }
    const log = fs.openSync(this.hostLog, "w");
    this.host = spawn(command, args, { cwd: this.dir, env, detached: true, stdio: ["ignore", log, log] });
    fs.closeSync(log);
    // Under Wine the first program of a fresh prefix also brings up the Wine server and its services.
    const timeoutMs = WINDOWS ? 90_000 : 60_000;
    this.url = await waitFor("the test host", () => firstLine(urlFile), {
      child: this.host,
      log: this.hostLog,
      timeoutMs,
    });
    return this.url;
  }

  async stopHost() {
    await endGroup(this.host);
    this.host = null;
  }

  hostLogText() {
    return this.hostLog && fs.existsSync(this.hostLog) ? fs.readFileSync(this.hostLog, "utf8") : "";
  }

  // Files under the given folder (recursively) whose bytes hold `needle`.
  filesHolding(folder, needle) {
    const found = [];
    const walk = (d) => {
      for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
        const p = path.join(d, entry.name);
        if (entry.isDirectory()) walk(p);
        else if (entry.isFile() && fs.readFileSync(p).includes(needle)) found.push(path.relative(this.dir, p));
      }
    };
    walk(folder);
    return found;
  }

  async stop() {
    await this.stopHost();
    await this.relay?.stop();
    await endGroup(this.world);
    if (this.prefix) stopPrefix(this.prefix);
    if (this.dir && !process.env.FULLSTACK_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// One stack for the tests of a file: started before the first, stopped after
// the last, and the host's log attached to any test that failed. Answers a
// stand-in that reaches the running stack, so test bodies read `stack.url`.
export function stackForTests(test, adjust = {}) {
  let running = null;
  test.beforeAll(async () => {
    running = await Stack.start(adjust);
  });
  test.afterAll(async () => {
    await running?.stop();
  });
  test.afterEach(async ({}, info) => {
    if (info.status !== info.expectedStatus && running) {
      await info.attach("host.log", { body: running.hostLogText(), contentType: "text/plain" });
    }
  });
  return new Proxy(
    {},
    {
      get(_, name) {
        if (!running) throw new Error(`the stack is not running (reading ${String(name)})`);
        const value = running[name];
        return typeof value === "function" ? value.bind(running) : value;
      },
    },
  );
}
