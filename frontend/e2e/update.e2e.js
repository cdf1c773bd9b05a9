import { SESSION, SHOTS, deferred, expect, installClock, reject, test } from "./fixtures.js";

const MiB = 1_048_576;

test("an offered update: progress, installing, and a failure with retry, report and skip", async ({ page, launcher }) => {
  launcher.answer("startup_update_check", () => ({ version: "0.3.13", notes: "fixes" }));
  let apply = deferred();
  launcher.answer("apply_update", () => apply.promise);
  await launcher.open();
  await expect(page.locator("#update-title")).toHaveText("Updating to 0.3.13");
  await expect(page.locator("#update-title")).toBeFocused();
  const status = page.locator("#update-status");
  const bar = page.locator("#update-bar");
  await expect(status).toHaveText("Checking for updates...");
  await expect(page.locator("#update-actions")).toBeHidden();
  await expect.poll(() => launcher.callsOf("apply_update")).toHaveLength(1);

  await launcher.emit("update-progress", { downloaded: 3 * MiB, total: 12 * MiB });
  await expect(status).toHaveText("Downloading 3.0 MB of 12.0 MB");
  await expect(bar).toHaveAttribute("aria-valuenow", "25");
  await expect(bar).not.toHaveClass(/dl-progress--busy/);
  await page.screenshot({ path: `${SHOTS}/update-en.png` });
  await launcher.emit("update-progress", { downloaded: 5 * MiB + MiB / 2, total: null });
  await expect(status).toHaveText("Downloading 5.5 MB");
  await expect(bar).toHaveClass(/dl-progress--busy/);
  await launcher.emit("update-status", "installing");
  await expect(status).toHaveText("Installing - the launcher restarts by itself...");
  await expect(page.locator("#update-fill")).toHaveAttribute("style", /width: 100%/);

  apply.resolve(reject("update install failed: <disk> full"));
  await expect(status).toHaveText("Update failed: update install failed: <disk> full Your current version still works.");
  const dialog = page.locator(".report-overlay");
  await expect(dialog).toBeVisible();
  await expect.poll(() => launcher.callsOf("preview_error_report")).toEqual([
    { errorText: "Update failed: update install failed: <disk> full" },
  ]);
  await dialog.locator("[data-cancel]").click();

  // Retry runs it again; a second failure offers no unforced report twice.
  apply = deferred();
  await page.locator("#update-retry-btn").click();
  await expect(page.locator("#update-actions")).toBeHidden();
  await expect(status).toHaveText("Checking for updates...");
  apply.resolve(reject("update install failed: <disk> full"));
  await expect(page.locator("#update-actions")).toBeVisible();
  await expect(dialog).toHaveCount(0);
  await page.locator("#update-report-btn").click();
  await expect(dialog).toBeVisible();
  await dialog.locator("[data-cancel]").click();
  expect(launcher.names()).not.toContain("restore_session");
  await page.locator("#update-skip-btn").click();
  await expect(page.locator(".login-title")).toBeVisible();
});

test("a required update has no skip, not even after a failure, and outlives a game's exit", async ({ page, launcher }) => {
  launcher.answer("restore_session", () => SESSION);
  launcher.answer("apply_update", () => reject("error sending request"));
  await launcher.open();
  await expect(page.locator("#home-username")).toBeVisible();
  await launcher.emit("launcher-hidden", null);
  await launcher.emit("update-required", null);
  await expect(page.locator("#update-title")).toHaveText("Update required");
  await expect(page.locator(".screen--update .subtitle")).toHaveText(
    "This version of the launcher is too old for the server. Update to keep playing.",
  );
  await expect(page.locator("#update-actions")).toBeVisible();
  await expect(page.locator("#update-skip-btn")).toHaveCount(0);
  await page.locator(".report-overlay [data-cancel]").click();
  await page.screenshot({ path: `${SHOTS}/update-required-en.png` });
  await launcher.emit("game-exited", { code: 0, logTail: "", exitReason: null });
  await page.waitForTimeout(200);
  await expect(page.locator("#update-title")).toHaveText("Update required");
  await launcher.emit("update-required", null);
  expect(launcher.callsOf("apply_update")).toHaveLength(1);
});

test.describe("update banner", () => {
  test("a downloaded update shows once it is safe; a busy install shows why", async ({ page, launcher }) => {
    let safe = false;
    launcher.answer("pending_update", () => "0.3.13");
    launcher.answer("update_safe", () => safe);
    let install = () => reject("busy");
    launcher.answer("install_update_now", () => install());
    launcher.answer("restore_session", () => SESSION);
    await installClock(page);
    await launcher.open();
    await expect(page.locator("#home-username")).toBeVisible();
    const banner = page.locator(".update-banner");
    await expect.poll(() => launcher.callsOf("update_safe").length).toBeGreaterThan(0);
    await expect(banner).toBeHidden();
    safe = true;
    await launcher.emit("game-exited", { code: 0, logTail: "", exitReason: null });
    await expect(banner).toBeVisible();
    await expect(banner.locator(".update-banner__text")).toHaveText("Update 0.3.13 ready");
    await expect(banner.locator("button")).toHaveText("Restart now");
    await page.screenshot({ path: `${SHOTS}/update-banner-en.png` });
    await banner.locator("button").click();
    await expect(banner.locator(".update-banner__text")).toHaveText(
      "Finish what you are doing first - Minecraft, sign-in or a download is running.",
    );
    await expect(banner.locator("button")).toBeEnabled();
    install = () => reject("update install failed: access denied");
    await banner.locator("button").click();
    await expect(banner.locator(".update-banner__text")).toHaveText("Update failed: update install failed: access denied");
    // Not safe any more: the next refresh hides it (within 5 s).
    safe = false;
    await page.clock.runFor(5_000);
    await expect(banner).toBeHidden();
    expect(launcher.names()).not.toContain("open_download_page");
  });

  test("a manual download offer opens the download page", async ({ page, launcher }) => {
    launcher.answer("manual_update", () => ({ version: "0.4.0", url: "https://example.invalid/dl" }));
    launcher.answer("open_download_page", () => reject("failed to open https://x/downloads: no browser"));
    await launcher.open();
    const banner = page.locator(".update-banner");
    await expect(banner.locator(".update-banner__text")).toHaveText("New version 0.4.0 available");
    await banner.locator("button").click();
    await expect(banner.locator(".update-banner__text")).toHaveText("Update failed: failed to open https://x/downloads: no browser");
    expect(launcher.names()).not.toContain("install_update_now");
    expect(launcher.names()).not.toContain("pending_update");
  });
});

test.describe("in Mongolian", () => {
  test.use({ locale: "mn-MN" });
  test("the update screen", async ({ page, launcher }) => {
    launcher.answer("startup_update_check", () => ({ version: "0.3.13", notes: "" }));
    await launcher.open();
    await expect(page.locator("#update-title")).toHaveText("0.3.13 хувилбар руу шинэчилж байна");
    await launcher.emit("update-progress", { downloaded: 3 * MiB, total: 12 * MiB });
    await expect(page.locator("#update-status")).toHaveText("12.0 MB-аас 3.0 MB татлаа");
    await page.screenshot({ path: `${SHOTS}/update-mn.png` });
  });
});
