import { CONFIG, SESSION, deferred, expect, reject, test } from "./fixtures.js";

test("boot without a session shows the sign-in screen in order", async ({ page, launcher }) => {
  await launcher.open();
  await expect(page.locator(".login-title")).toHaveText("Quarvelin Launcher");
  await expect(page).toHaveTitle("Quarvelin Launcher");
  const order = launcher.names().filter((n) =>
    ["take_pending_crash", "get_config", "startup_update_check", "restore_session"].includes(n),
  );
  expect(order).toEqual(["take_pending_crash", "get_config", "startup_update_check", "restore_session"]);
  await expect(page.locator(".report-overlay")).toHaveCount(0);
  // Orange accent gets dark text on it.
  const fg = await page.evaluate(() => document.documentElement.style.getPropertyValue("--accent-foreground"));
  expect(fg).toBe("#0f1115");
  const events = await page.evaluate(() => window.__fakeListeners());
  // The page-wide ones first, in order; then the update banner's.
  expect(events).toEqual([
    "quit-requested",
    "launcher-hidden",
    "game-exited",
    "update-required",
    "update-ready",
    "update-manual",
    "game-exited",
  ]);
});

test("a pending crash is offered once, before anything else", async ({ page, launcher }) => {
  let crash = "thread 'main' panicked at src/lib.rs:10: <boom>";
  launcher.answer("take_pending_crash", () => {
    const text = crash;
    crash = null;
    return text;
  });
  await launcher.open();
  expect(launcher.names()[0]).toBe("take_pending_crash");
  const dialog = page.locator(".report-overlay");
  await expect(dialog).toBeVisible();
  await page.locator(".report-details summary").click();
  await expect(dialog.locator(".report-preview")).toContainText("Launcher crashed last time: thread 'main' panicked at src/lib.rs:10: <boom>");
  await expect(page.locator(".login-title")).toBeVisible();
  await page.reload();
  await expect(page.locator(".login-title")).toBeVisible();
  await expect(page.locator(".report-overlay")).toHaveCount(0);
});

test("a restored session goes straight home and starts the tunnel quietly", async ({ page, launcher }) => {
  launcher.answer("restore_session", () => SESSION);
  launcher.answer("tunnel_start", () => reject("tunnel is not configured"));
  await launcher.open();
  await expect(page.locator("#home-username")).toHaveText("BatE");
  // The quiet start comes before the name check; the home screen starts it again itself.
  expect(launcher.names().indexOf("tunnel_start")).toBeLessThan(launcher.names().indexOf("get_account_profile"));
  await expect.poll(() => launcher.callsOf("tunnel_start")).toEqual([
    { token: "tok-1", force: false },
    { token: "tok-1", force: false },
  ]);
  expect(launcher.callsOf("get_account_profile")).toEqual([{ token: "tok-1" }]);
  await expect(page.locator(".report-overlay")).toHaveCount(0);
});

test("a refused session that cannot be renewed is dropped", async ({ page, launcher }) => {
  launcher.answer("restore_session", () => SESSION);
  launcher.answer("get_account_profile", () =>
    reject({ status: 401, code: "invalid_token", message: "token expired", reason: null, availableAt: null }),
  );
  launcher.answer("refresh_session", () => null);
  await launcher.open();
  await expect(page.locator("#signin-hint")).toHaveText("Your session has expired. Please sign in again.");
  expect(launcher.callsOf("refresh_session")).toEqual([{ providerId: "ovk", staleToken: "tok-1" }]);
  expect(launcher.callsOf("sign_out")).toEqual([{ providerId: "ovk" }]);
});

test("an offered update holds the boot until it is skipped", async ({ page, launcher }) => {
  launcher.answer("startup_update_check", () => ({ version: "0.3.13", notes: "fixes" }));
  // Skipping is offered once the update has failed.
  launcher.answer("apply_update", () => reject("signature mismatch"));
  await launcher.open();
  await expect(page.getByRole("heading", { name: "Updating to 0.3.13" })).toBeVisible();
  expect(launcher.names()).not.toContain("restore_session");
  // update-required while the start-up update screen shows changes nothing
  await launcher.emit("update-required", null);
  await expect(page.getByRole("heading", { name: "Updating to 0.3.13" })).toBeVisible();
  await page.locator(".report-overlay [data-cancel]").click();
  await page.locator("#update-skip-btn").click();
  await expect(page.locator(".login-title")).toBeVisible();
});

test("a failed update check counts as no update", async ({ page, launcher }) => {
  launcher.answer("startup_update_check", () => reject("error sending request"));
  await launcher.open();
  await expect(page.locator(".login-title")).toBeVisible();
  await expect(page.locator(".report-overlay")).toHaveCount(0);
});

test("update-required before the configuration is loaded is ignored, after it shows the screen", async ({ page, launcher }) => {
  const config = deferred();
  launcher.answer("get_config", () => config.promise);
  await launcher.open();
  await page.waitForFunction(() => window.__fakeListeners().includes("update-required"));
  await launcher.emit("update-required", null);
  config.resolve(CONFIG);
  await expect(page.locator(".login-title")).toBeVisible();
  await launcher.emit("update-required", null);
  await expect(page.getByRole("heading", { name: "Update required" })).toBeVisible();
});

test("a failed configuration read shows the error screen and one report", async ({ page, launcher }) => {
  launcher.answer("get_config", () => reject("config: missing field `branding` at line 1 column 2 <x>"));
  await launcher.open();
  await expect(page.locator(".screen--error h1")).toHaveText("Failed to start");
  await expect(page.locator("#bootstrap-error-message")).toHaveText("config: missing field `branding` at line 1 column 2 <x>");
  await expect(page.locator(".report-overlay")).toHaveCount(1);
  await page.locator(".report-details summary").click();
  await expect(page.locator(".report-preview")).toContainText('"errorText": "Failed to start: config: missing field');
  expect(launcher.callsOf("preview_error_report")).toHaveLength(1);
});
