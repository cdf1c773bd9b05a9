// A player's first run, a restart and an error report, with the real back end
// against the local world: nothing in the page is scripted.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test as base, expect } from "@playwright/test";
import { Stack, WINDOWS, stackForTests } from "./stack.js";

const SHOTS = path.join(path.dirname(fileURLToPath(import.meta.url)), "screenshots");
const NAME = "Saraa_7";
const DISPLAY_NAME = "Demo Player"; // the name in the provider's id token
const ACCESS_TOKEN = "demo-token"; // what the local provider hands out
const TUNNEL_READY = /^(Direct connection ready|Connected via Quarvelin relay)/;

// Uncaught errors in the page fail the test that caused them.
const test = base.extend({
  page: async ({ page }, use) => {
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await use(page);
    expect(errors, "uncaught errors in the page").toEqual([]);
  },
});

// Each test has a fresh browser profile, so home asks for the open-world
// notice to be confirmed every time.
async function confirmOpenWorld(page) {
  await page.locator("#ow-check").check();
  await page.locator("#ow-ok-btn").click();
  await expect(page.locator("#ow-title")).toHaveCount(0);
}

test.describe.configure({ mode: "serial" });

test.beforeAll(() => {
  fs.mkdirSync(SHOTS, { recursive: true });
});
const stack = stackForTests(test);

test("a fresh start signs in through the provider, onboards and reaches a ready tunnel", async ({ page }) => {
  await page.goto(stack.url);
  const signIn = page.locator("#sign-in-btn");
  await expect(signIn).toBeVisible();
  await signIn.click();

  // The browser the host opened went to the provider, which sent it back.
  const name = page.locator("#username-input");
  await expect(name).toBeVisible({ timeout: 30_000 });
  const [authorize] = stack.relay.find("GET", "/oauth/authorize");
  const query = new URL(authorize.url, stack.relay.base).searchParams;
  expect(query.get("redirect_uri")).toBe(stack.redirectUri);
  expect(query.get("code_challenge_method")).toBe("S256");
  const [exchange] = stack.relay.find("POST", "/oauth/token");
  expect(new URLSearchParams(exchange.body).get("grant_type")).toBe("authorization_code");
  expect(exchange.status).toBe(200);

  await name.fill(NAME);
  await expect(page.locator("#username-status")).toHaveText(`${NAME} is available.`);
  await page.locator("#username-continue").click();
  await page.locator("#legal-accept").check();
  await page.locator("#legal-submit").click();
  await expect(page.locator(".subtitle")).toContainText(`Welcome, ${NAME}!`);
  await page.locator("#skin-skip").click();

  // Home greets the player by the name just claimed, not by the provider's
  // display name, without waiting for the window to gain focus.
  const shown = page.locator("#home-username");
  await expect(shown).toHaveText(NAME);
  await expect(shown).not.toHaveText(DISPLAY_NAME);
  await confirmOpenWorld(page);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await expect(shown).toHaveText(NAME);
  await expect(page.locator("#tunnel-chip")).toHaveText(TUNNEL_READY, { timeout: 45_000 });
  await page.screenshot({ path: path.join(SHOTS, "fullstack-home.png") });
});

test("a restart on the same data folder and keyring restores the session", async ({ page }) => {
  test.skip(!Stack.credentialsPersist(), "no dbus-run-session or gnome-keyring-daemon here: a sign-in cannot outlive a restart");
  await stack.stopHost();
  const authorizeCalls = stack.relay.find("GET", "/oauth/authorize").length;
  await stack.startHost();
  await page.goto(stack.url);

  // The in-game name as soon as the profile is read, not the provider's
  // display name until the window happens to gain focus.
  await expect(page.locator("#home-username")).toHaveText(NAME, { timeout: 30_000 });
  await expect(page.locator(".home-user .avatar")).toHaveText(NAME[0].toUpperCase());
  await expect(page.locator("#sign-in-btn")).toHaveCount(0);
  expect(stack.relay.find("GET", "/oauth/authorize")).toHaveLength(authorizeCalls);
  // The tokens live in the keyring (Credential Manager on Windows), not in a
  // file or a log of the launcher's.
  expect(stack.filesHolding(stack.home, ACCESS_TOKEN)).toEqual([]);
  expect(stack.hostLogText()).not.toContain(ACCESS_TOKEN);
});

test("the report dialog's send reaches the world's error-report endpoint, scrubbed", async ({ page }) => {
  await page.goto(stack.url);
  await expect(page.locator("#home-username")).toBeVisible({ timeout: 30_000 });
  await confirmOpenWorld(page);
  await page.locator("#open-settings-btn").click();
  await page.getByRole("tab", { name: "Diagnostics" }).click();
  await page.locator("#settings-diag-btn").click();
  const dialog = page.locator(".report-overlay");
  await dialog.locator('[data-action="send"]').click();
  await expect(dialog.locator(".report-status")).toHaveText("Report sent. Thank you!", { timeout: 30_000 });

  const sent = stack.relay.find("POST", "/v1/launcher/error-report");
  expect(sent).toHaveLength(1);
  // The world checks the record's shape and answers 204 only to a sound one.
  expect(sent[0].status).toBe(204);
  const report = JSON.parse(sent[0].body);
  expect(report.errorText).toBe("Test error report triggered from Settings (not a real error)");
  expect(report.logLines.length).toBeGreaterThan(0);
  expect(sent[0].body).not.toContain(ACCESS_TOKEN);
  // The home folder as the host writes it, and as JSON text (a Windows path's
  // backslashes come doubled there).
  expect(sent[0].body).not.toContain(stack.homeAsSeen);
  expect(sent[0].body).not.toContain(JSON.stringify(stack.homeAsSeen).slice(1, -1));
});

test("after a Play, a report holds neither the in-game name nor the display name", async ({ page }) => {
  // The stub game is a Java program, and there is no Windows Java here; the
  // scrubber itself is tested under Wine by the shell suite.
  test.skip(WINDOWS, "no Windows Java on this machine: a Play cannot start the game under Wine");
  test.setTimeout(240_000);
  await page.goto(stack.url);
  await expect(page.locator("#home-username")).toBeVisible({ timeout: 30_000 });
  await confirmOpenWorld(page);
  await expect(page.locator("#tunnel-chip")).toHaveText(TUNNEL_READY, { timeout: 45_000 });
  await page.locator("#play-btn").click();
  await expect(page.locator("#play-hint")).toContainText("Minecraft is running", { timeout: 150_000 });
  // The launch line names the player: that is what must not leave.
  expect(stack.hostLogText()).toContain(`as ${NAME} `);

  await page.locator("#open-settings-btn").click();
  await page.getByRole("tab", { name: "Diagnostics" }).click();
  await page.locator("#settings-diag-btn").click();
  const dialog = page.locator(".report-overlay");
  await dialog.locator(".report-details summary").click();
  const preview = dialog.locator(".report-preview");
  await expect(preview).toContainText('"logLines"', { timeout: 30_000 });
  const shown = await preview.textContent();
  expect(shown).toContain("as <player> ");
  for (const name of [NAME, DISPLAY_NAME]) expect(shown).not.toContain(name);

  const before = stack.relay.find("POST", "/v1/launcher/error-report").length;
  await dialog.locator('[data-action="send"]').click();
  await expect(dialog.locator(".report-status")).toHaveText("Report sent. Thank you!", { timeout: 30_000 });
  const sent = stack.relay.find("POST", "/v1/launcher/error-report");
  expect(sent).toHaveLength(before + 1);
  const body = sent.at(-1).body;
  expect(body).toContain("<player>");
  for (const name of [NAME, DISPLAY_NAME]) expect(body).not.toContain(name);
});
