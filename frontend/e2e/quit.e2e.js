import { SESSION, expect, test } from "./fixtures.js";

test("Ctrl+Q quits at once when no game runs; Ctrl+Shift+Q does nothing", async ({ page, launcher }) => {
  await launcher.open();
  await expect(page.locator(".login-title")).toBeVisible();
  await page.keyboard.press("Control+Shift+KeyQ");
  await page.keyboard.press("Control+Alt+KeyQ");
  await page.waitForTimeout(100);
  expect(launcher.callsOf("game_busy")).toHaveLength(0);
  await page.keyboard.press("Control+KeyQ");
  await expect.poll(() => launcher.callsOf("quit_app")).toHaveLength(1);
  await expect(page.locator(".report-overlay")).toHaveCount(0);
});

test("while a game runs, quitting asks first; Escape cancels", async ({ page, launcher }) => {
  launcher.answer("game_busy", () => true);
  await launcher.open();
  await expect(page.locator(".login-title")).toBeVisible();
  await launcher.emit("quit-requested", null);
  const dialog = page.locator(".report-overlay");
  await expect(dialog).toContainText("Minecraft is running.");
  await expect(dialog.locator("[data-cancel]")).toBeFocused();
  // A second request while asking changes nothing.
  await page.keyboard.press("Control+KeyQ");
  await expect(dialog).toHaveCount(1);
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  expect(launcher.callsOf("quit_app")).toHaveLength(0);
  await page.keyboard.press("Control+KeyQ");
  await dialog.locator('[data-action="quit"]').click();
  await expect(dialog.locator('[data-action="quit"]')).toBeDisabled();
  expect(launcher.callsOf("quit_app")).toHaveLength(1);
});

test("tray texts follow the game, and the exit brings home back", async ({ page, launcher }) => {
  launcher.answer("restore_session", () => SESSION);
  await launcher.open();
  await page.locator("#open-settings-btn").click();
  await expect(page.locator("#settings-back-btn")).toBeVisible();
  await launcher.emit("launcher-hidden", null);
  await launcher.emit("game-exited", { code: 0, logTail: "", exitReason: null });
  await expect(page.locator("#home-username")).toBeVisible();
  await expect.poll(() => launcher.callsOf("set_tray_tooltip")).toEqual([
    { text: "Quarvelin: in game" },
    { text: "Quarvelin" },
  ]);
});

test("Escape runs the back action and Control shows key badges", async ({ page, launcher }) => {
  launcher.answer("restore_session", () => SESSION);
  await launcher.open();
  await expect(page.locator("#home-username")).toBeVisible();
  await page.keyboard.down("Control");
  await expect(page.locator("#open-settings-btn")).toHaveAttribute("data-keybadge", "Esc");
  await expect(page.locator("#open-skins-btn")).toHaveAttribute("data-keybadge", "S");
  await page.keyboard.up("Control");
  await expect(page.locator("[data-keybadge]")).toHaveCount(0);
  await page.keyboard.press("Escape");
  await expect(page.locator("#settings-back-btn")).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(page.locator("#home-username")).toBeVisible();
});
