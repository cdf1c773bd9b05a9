import { CONFIG, SESSION, SHOTS, expect, test } from "./fixtures.js";

const stored = (page) => page.evaluate(() => localStorage.getItem("openworld.ack"));

async function openHome(page, launcher, seed) {
  launcher.seed = seed;
  launcher.answer("restore_session", () => SESSION);
  await launcher.open();
  await expect(page.locator("#home-username")).toBeVisible();
}

test("a new account confirms once with the tick box; afterwards the panel reads again", async ({ page, launcher }) => {
  await openHome(page, launcher, { "openworld.ack": JSON.stringify({ "other:Someone": 1, note: "kept" }) });
  const dialog = page.locator(".report-overlay");
  await expect(dialog.locator("#ow-title")).toHaveText("Quarvelin is an open world");
  await expect(dialog.locator(".ow-list li")).toHaveText([
    "No land claims.",
    "Hide your home.",
    "Cheating is not allowed: x-ray and hacked clients are banned.",
  ]);
  const check = page.locator("#ow-check");
  const ok = page.locator("#ow-ok-btn");
  await expect(check).toBeFocused();
  await expect(ok).toBeDisabled();
  await page.screenshot({ path: `${SHOTS}/openworld-en.png` });
  // No way out without the tick: Escape does nothing, not even the back action.
  await page.keyboard.press("Escape");
  await expect(dialog).toBeVisible();
  await expect(page.locator("#settings-back-btn")).toHaveCount(0);
  await check.check();
  await expect(ok).toBeEnabled();
  await check.uncheck();
  await expect(ok).toBeDisabled();
  await check.check();
  await ok.click();
  await expect(dialog).toHaveCount(0);
  expect(JSON.parse(await stored(page))).toEqual({ "other:Someone": 1, note: "kept", "ovk:Bat-Erdene": 1 });

  const panel = page.locator("#ow-panel");
  await expect(panel).toHaveClass("ow-panel ow-panel--acked");
  await expect(panel.locator(".ow-panel__text")).toHaveText("Open world: builds can be raided.");
  await page.reload();
  await expect(page.locator("#home-username")).toBeVisible();
  await expect(page.locator("#ow-open-btn")).toHaveText("Read again");
  await expect(dialog).toHaveCount(0);
  await page.locator("#ow-open-btn").click();
  await expect(page.locator("#ow-check")).toHaveCount(0);
  await expect(page.locator("#ow-ok-btn")).toHaveText("Close");
  await expect(page.locator("#ow-ok-btn")).toBeFocused();
  // Escape closes a confirmed notice and goes no further.
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
  await expect(page.locator("#home-username")).toBeVisible();
});

test.describe("what counts as confirmed", () => {
  const cases = [
    ["another display name", JSON.stringify({ "ovk:Old Name": 1 })],
    ["a value other than the number 1", JSON.stringify({ "ovk:Bat-Erdene": "1" })],
    ["true", JSON.stringify({ "ovk:Bat-Erdene": true })],
    ["unreadable data", "{not json"],
    ["an array", JSON.stringify([["ovk:Bat-Erdene", 1]])],
  ];
  for (const [name, value] of cases) {
    test(`${name} asks again`, async ({ page, launcher }) => {
      await openHome(page, launcher, { "openworld.ack": value });
      await expect(page.locator("#ow-check")).toBeVisible();
      await expect(page.locator("#ow-open-btn")).toHaveText("Read and confirm");
    });
  }

  test("unreadable data is replaced by a fresh object on confirming", async ({ page, launcher }) => {
    await openHome(page, launcher, { "openworld.ack": "[1,2" });
    await page.locator("#ow-check").check();
    await page.locator("#ow-ok-btn").click();
    expect(JSON.parse(await stored(page))).toEqual({ "ovk:Bat-Erdene": 1 });
  });
});

test("with the notice switched off there is neither panel nor dialog", async ({ page, launcher }) => {
  launcher.answer("get_config", () => ({ ...CONFIG, features: { ...CONFIG.features, openWorldNotice: false } }));
  await openHome(page, launcher, {});
  await expect(page.locator("#ow-panel")).toBeHidden();
  await expect(page.locator(".report-overlay")).toHaveCount(0);
});

test.describe("in Mongolian", () => {
  test.use({ locale: "mn-MN" });
  test("the notice writes the name in Cyrillic", async ({ page, launcher }) => {
    await openHome(page, launcher, {});
    await expect(page.locator("#ow-title")).toHaveText("Кварвелин бол нээлттэй ертөнц");
    await page.screenshot({ path: `${SHOTS}/openworld-mn.png` });
  });
});

test("the keyboard cannot leave an unconfirmed notice to reach Play behind it", async ({ page, launcher }) => {
  await openHome(page, launcher, {});
  const dialog = page.locator(".report-overlay");
  await expect(page.locator("#ow-check")).toBeFocused();
  const focusInDialog = () => page.evaluate(() => !!document.activeElement?.closest(".report-overlay"));
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press(key);
      expect(await focusInDialog(), `${key} #${i + 1}`).toBe(true);
    }
  }
  await page.keyboard.press("Enter");
  await page.keyboard.press(" ");
  await page.keyboard.press("Enter");
  await page.waitForTimeout(300);
  await page.screenshot({ path: `${SHOTS}/openworld-keyboard-kept.png` });
  await expect(dialog).toBeVisible();
  expect(launcher.callsOf("play_game")).toHaveLength(0);
  // Ticked, Tab reaches the confirm button and Enter confirms.
  await expect(page.locator("#ow-check")).toBeChecked();
  await page.keyboard.press("Tab");
  await expect(page.locator("#ow-ok-btn")).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(dialog).toHaveCount(0);
});
