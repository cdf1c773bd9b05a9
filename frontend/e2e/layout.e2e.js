import { SESSION, SHOTS, deferred, expect, reject, test } from "./fixtures.js";
import { layoutProblems } from "./layout-check.js";

// Every screen at the smallest window the launcher allows, in both
// languages: no text cut, overlapping or squeezed out of shape.

const SMALLEST = { width: 760, height: 520 };

async function expectSound(page, what, scope = null) {
  const problems = await page.evaluate(layoutProblems, scope);
  expect(problems, what).toEqual([]);
}

for (const [lang, locale, name] of [
  ["en", "en-US", "Temuujin"],
  ["mn", "mn-MN", "Тэмүүжин"],
]) {
  test.describe(`at 760×520 (${lang})`, () => {
    test.use({ locale, viewport: SMALLEST });

    test("sign-in and the onboarding steps", async ({ page, launcher }) => {
      launcher.answer("get_account_profile", () => ({ username: null }));
      await launcher.open();
      await expect(page.locator("#sign-in-btn")).toBeEnabled();
      await expectSound(page, "sign-in");
      await page.locator("#sign-in-btn").click();
      await page.locator("#username-input").fill(name);
      await expect(page.locator("#username-status")).toHaveClass(/field-status--ok/);
      await expectSound(page, "onboarding step 1");
      await page.locator("#username-continue").click();
      await page.locator("#legal-accept").check();
      await expectSound(page, "onboarding step 2");
      await page.locator("#legal-submit").click();
      await expect(page.locator("#skin-skip")).toBeVisible();
      await expectSound(page, "onboarding step 3");
    });

    test("home idle, Play waiting for the tunnel, and the report dialog", async ({ page, launcher }) => {
      launcher.answer("restore_session", () => SESSION);
      launcher.answer("tunnel_status", () => ({ state: "connecting" }));
      const game = deferred();
      launcher.answer("play_game", () => game.promise);
      await launcher.open();
      const play = page.locator("#play-btn");
      await expect(play).toBeEnabled();
      await expect(page.locator("#tunnel-chip")).toBeVisible();
      await expectSound(page, "home");

      await play.click();
      await expect(page.locator("#tunnel-chip")).toHaveClass(/tunnel-chip--busy/);
      await expect(play).not.toHaveText(lang === "en" ? "Play" : "Тоглох");
      await expect(page.locator("#tunnel-chip")).toContainText(/[1-9]/);
      await page.screenshot({ path: `${SHOTS}/layout-home-connecting-${lang}.png` });
      await expectSound(page, "home while Play waits for the tunnel");

      game.resolve(reject("play: java exited early"));
      const dialog = page.locator(".report-overlay");
      await expect(dialog).toBeVisible();
      await dialog.locator("summary").click();
      await expect(dialog.locator(".report-preview")).toContainText("installId");
      await page.screenshot({ path: `${SHOTS}/layout-report-${lang}.png` });
      await expectSound(page, "report dialog", ".report-overlay");
      await dialog.locator("[data-cancel]").click();
      await expect(page.locator("#tunnel-retry-btn")).toBeVisible();
      await expectSound(page, "home after a failed Play");
    });

    test("settings, skin editor, its help and the inventory", async ({ page, launcher }) => {
      test.slow(); // five screens in one walk
      launcher.answer("restore_session", () => SESSION);
      launcher.answer("get_skin", () => ({ hasSkin: false, variant: "classic", imageBase64: null }));
      launcher.answer("get_entitlements", () => ({
        items: [{ instance_id: 1, equipped: true, serial: 7, item: { name: "Морин хуур малгай", rarity: "rare", type: "head" } }],
        loadout: [{ slot: "head", instance_id: 1 }],
      }));
      await launcher.open();
      await page.locator("#open-settings-btn").click();
      for (const tab of await page.locator(".settings-tab").all()) {
        await tab.click();
        await expectSound(page, `settings: ${await tab.textContent()}`);
      }
      await page.locator("#settings-back-btn").click();

      await page.locator("#open-skins-btn").click();
      await expect(page.locator("#skins-status")).toHaveText("");
      await page.screenshot({ path: `${SHOTS}/layout-skins-${lang}.png` });
      await expectSound(page, "skin editor");
      await page.locator("#skin-help-btn").click();
      await expect(page.locator("#skin-help")).toBeVisible();
      await expectSound(page, "skin editor help", "#skin-help");
      // Taller than the window, it opens at its start.
      const sheet = await page.locator(".skin-help__box").evaluate((b) => ({ top: b.scrollTop, scrolls: b.scrollHeight > b.clientHeight }));
      expect(sheet).toEqual({ top: 0, scrolls: true });
      await expect(page.locator("#skin-help-close")).toBeFocused();
      await page.keyboard.press("Escape");
      await page.locator("#skins-tab-inventory").click();
      await expect(page.locator("#inventory-screen .inv-card").first()).toBeVisible();
      await expectSound(page, "inventory");
    });

    test("the open-world notice and the update screen", async ({ page, launcher }) => {
      launcher.seed = {};
      launcher.answer("restore_session", () => SESSION);
      await launcher.open();
      await expect(page.locator("#ow-ok-btn")).toBeVisible();
      await expectSound(page, "open-world notice", ".report-overlay");

      launcher.answer("startup_update_check", () => ({ version: "0.3.13", notes: "fixes" }));
      launcher.answer("apply_update", () => reject("update install failed: disk full"));
      await page.reload();
      await expect(page.locator("#update-title")).toBeVisible();
      await expect(page.locator(".report-overlay")).toBeVisible();
      await page.locator(".report-overlay [data-cancel]").click();
      await expectSound(page, "update screen");
    });
  });
}

// The art is drawn as the page draws it (cover, centred); no moon-coloured
// pixel may sit around the avatar and the name.
test("the background's moon stays clear of the user block", async ({ page, launcher }) => {
  launcher.answer("restore_session", () => SESSION);
  await launcher.open();
  for (const size of [SMALLEST, { width: 900, height: 620 }, { width: 1280, height: 720 }, { width: 1100, height: 620 }]) {
    await page.setViewportSize(size);
    await expect(page.locator(".home-user .avatar")).toBeVisible();
    const moonPixels = await page.evaluate(async () => {
      const img = new Image();
      img.src = "/art/bg.webp";
      await img.decode();
      const w = innerWidth;
      const h = innerHeight;
      const scale = Math.max(w / img.naturalWidth, h / img.naturalHeight);
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const g = canvas.getContext("2d");
      g.drawImage(img, (w - img.naturalWidth * scale) / 2, (h - img.naturalHeight * scale) / 2, img.naturalWidth * scale, img.naturalHeight * scale);
      const r = document.querySelector(".home-user").getBoundingClientRect();
      const x = Math.max(0, Math.floor(r.left - 20));
      const y = Math.max(0, Math.floor(r.top - 20));
      const data = g.getImageData(x, y, Math.min(w - x, Math.ceil(r.width + 40)), Math.min(h - y, Math.ceil(r.height + 40))).data;
      let n = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] > 200 && data[i + 1] > 180 && data[i + 2] > 140) n++;
      return n;
    });
    expect(moonPixels, `${size.width}×${size.height}`).toBeLessThan(20);
  }
});
