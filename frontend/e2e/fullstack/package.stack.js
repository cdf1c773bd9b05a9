// The release packages as a player meets them: scripts/package packs the
// test host (Linux, or Windows under Wine), the package is unpacked as the
// host's folder, the player keeps files of their own in it, and the next
// version made by the same command is served by the local world. The page
// offers it, the update installs it and the new program starts from the
// same folder; the player's files come through byte for byte and nothing of
// the update is left once the new program has tidied at its start.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { test, expect } from "@playwright/test";
import { BUILD, ROOT, WINDOWS, WINDOWS_BUILD, stackForTests } from "./stack.js";

const FEED = "/update/stable.json";
const OLD = "0.3.12";
const NEXT = "99.0.0";
const SYSTEM = WINDOWS ? "windows" : "linux";
const HOST_BUILD = WINDOWS ? WINDOWS_BUILD : BUILD;
const EXE = WINDOWS ? ".exe" : "";

const THEIRS = {
  "my-notes.txt": "the player's notes",
  "config/my-keys.txt": "keys",
  "screenshots/2026-12-14.png": Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff]),
};

function run(command, args) {
  const r = spawnSync(command, args, { encoding: "utf8", timeout: 120_000 });
  if (r.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${r.error ?? r.stderr}`);
  return r.stdout;
}

function pack(work, version, key) {
  const out = path.join(work, `dist-${version}`);
  run("python3", [
    path.join(ROOT, "scripts/package"),
    "--version", version,
    // The test host keeps its build's version whatever the label.
    "--any-version",
    "--out", out,
    `--${SYSTEM}-build`, HOST_BUILD,
    `--${SYSTEM}-program`, path.join(HOST_BUILD, `tools/testhost/testhost${EXE}`),
    `--${SYSTEM}-core`, path.join(HOST_BUILD, `binaries/easytier-core${EXE}`),
    `--${SYSTEM}-cli`, path.join(HOST_BUILD, `binaries/easytier-cli${EXE}`),
    "--config", path.join(ROOT, "config/demo.config.json"),
    "--marker-tool", path.join(BUILD, "tools/install-marker/install-marker"),
    "--sign-key", key,
    // The world serves the packages at its own address.
    "--base-url", "http://127.0.0.1:1/packages/",
  ]);
  return path.join(out, `quarvelin-launcher-${version}-${SYSTEM}-x86_64.${WINDOWS ? "zip" : "tar.gz"}`);
}

function unpack(archive, into) {
  if (WINDOWS) run("python3", ["-m", "zipfile", "-e", archive, into]);
  else run("tar", ["-xzf", archive, "-C", into]);
}

function marker(folder) {
  return JSON.parse(fs.readFileSync(path.join(folder, ".quarvelin-installation"), "utf8"));
}

// The packages are made before the stack starts, and their folder goes after it stops.
let work, first, next, pubkey;
test.beforeAll(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "quarvelin-package-"));
  const key = path.join(work, "release.key");
  run("minisign", ["-G", "-W", "-f", "-p", path.join(work, "release.pub"), "-s", key]);
  pubkey = fs.readFileSync(path.join(work, "release.pub")).toString("base64");
  first = pack(work, OLD, key);
  next = pack(work, NEXT, key);
});
const stack = stackForTests(test, {
  scenario: (s) => {
    s.update = { feedPath: FEED, releaseDir: path.dirname(next) };
  },
  config: (c) => {
    c.update.enabled = true;
    c.update.pubkey = pubkey;
  },
});
test.afterAll(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test("an unpacked package updates to the next one and keeps the player's files", async ({ page }) => {
  test.setTimeout(300_000);
  // The host's folder becomes the unpacked package (the first install), with
  // the player's files in it.
  await stack.stopHost();
  const folder = path.dirname(stack.program);
  fs.rmSync(folder, { recursive: true });
  const unpacked = path.join(work, "unpacked");
  fs.mkdirSync(unpacked);
  unpack(first, unpacked);
  fs.renameSync(path.join(unpacked, "quarvelin-launcher"), folder);
  if (!WINDOWS) expect(fs.statSync(stack.program).mode & 0o111).toBe(0o111);
  expect(marker(folder).version).toBe(OLD);
  for (const [rel, bytes] of Object.entries(THEIRS)) {
    fs.mkdirSync(path.dirname(path.join(folder, rel)), { recursive: true });
    fs.writeFileSync(path.join(folder, rel), bytes);
  }
  const urlFile = path.join(stack.dir, "host-2.url");
  const oldUrl = await stack.startHost();

  // The page finds the next version at start and applies it; the program
  // relaunches from the same folder and serves again with a new address.
  await page.goto(stack.url);
  await expect(page.locator("#update-title")).toHaveText(`Updating to ${NEXT}`, { timeout: 30_000 });
  await expect
    .poll(() => (fs.existsSync(urlFile) ? fs.readFileSync(urlFile, "utf8").trim() : oldUrl), { timeout: 90_000 })
    .not.toBe(oldUrl);
  const newUrl = fs.readFileSync(urlFile, "utf8").trim();
  expect(newUrl).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/\?token=/);
  // It takes the new token (and would hand the page its cookie). The page
  // is not opened again: the test host keeps its build's version, so the
  // same update would be offered once more.
  const answer = await fetch(newUrl, { redirect: "manual" });
  expect(answer.status).toBe(303);
  expect(answer.headers.get("set-cookie")).toBeTruthy();

  // The new version's list is installed, and it is the package's own.
  const installed = marker(folder);
  expect(installed.version).toBe(NEXT);
  const check = path.join(work, "check");
  fs.mkdirSync(check);
  unpack(path.join(path.dirname(first), "..", `dist-${NEXT}`, path.basename(first).replace(OLD, NEXT)), check);
  expect(installed.files).toEqual(marker(path.join(check, "quarvelin-launcher")).files);

  // The player's files, byte for byte; nothing of the update is left once
  // the new program has tidied at its start.
  for (const [rel, bytes] of Object.entries(THEIRS)) {
    expect(fs.readFileSync(path.join(folder, rel)).equals(Buffer.from(bytes)), rel).toBe(true);
  }
  const leftovers = () => [
    ...fs.readdirSync(stack.dir).filter((n) => n.startsWith(`.${path.basename(folder)}.`)),
    ...fs.readdirSync(folder).filter((n) => n.startsWith(".old-") || n.startsWith(".update-")),
  ];
  await expect.poll(leftovers, { timeout: 30_000 }).toEqual([]);
});
