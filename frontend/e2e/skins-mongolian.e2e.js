import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { SESSION, SHOTS, expect, reject, test } from "./fixtures.js";

test.use({ locale: "mn-MN" });

const here = fileURLToPath(new URL(".", import.meta.url));
const skin = readFileSync(`${here}../public/skins/templates/steppe-rider.png`).toString("base64");

test("the skin editor and the inventory in Mongolian", async ({ page, launcher }) => {
  launcher.answer("restore_session", () => SESSION);
  launcher.answer("get_skin", () => ({ hasSkin: true, variant: "slim", imageBase64: skin }));
  launcher.answer("upload_skin", () => reject("failed to reach https://api.example/v1/skin: error sending request"));
  launcher.answer("get_entitlements", () => ({
    items: [
      { instance_id: 1, equipped: true, serial: 7, item: { name: "Морин хуур малгай", rarity: "rare", type: "head" } },
      { instance_id: 2, equipped: false, item: { name: "Гутал", rarity: "common", type: "feet" } },
    ],
    loadout: [{ slot: "head", instance_id: 1 }],
  }));
  launcher.answer("put_loadout", () => reject({ status: 403, code: "not_owned", message: "", reason: null, availableAt: null }));
  await launcher.open();
  await page.locator("#open-skins-btn").click();
  await expect(page.locator("#skins-screen h1")).toHaveText("Скин бүтээгч");
  await expect(page.locator("#skin-arms-slim")).toBeChecked();
  await page.locator("#skin-new-btn").click();
  await expect(page.locator("#skin-template-list button").first()).toHaveText("Энгийн цамц");
  await page.locator("#skin-new-btn").click();
  await page.locator("#skin-save-btn").click();
  await expect(page.locator("#skins-status")).toHaveText(/^Хадгалж чадсангүй: failed to reach/);
  await page.screenshot({ path: `${SHOTS}/skins-mn.png` });

  await page.locator("#skins-tab-inventory").click();
  expect(launcher.callsOf("get_entitlements")).toEqual([{ token: "tok-1", lang: "mn" }]);
  await page.locator(".inv-card", { hasText: "Гутал" }).locator("[data-act='equip']").click();
  await expect(page.locator("#inv-hint")).toHaveText("Энэ эд зүйл танд байхаа больсон.");
  expect(launcher.callsOf("put_loadout")[0]).toEqual({ token: "tok-1", lang: "mn", loadout: { feet: 2 } });
  await page.screenshot({ path: `${SHOTS}/inventory-mn.png` });
});

test("the unsaved-paint question is the page's own, in Mongolian", async ({ page, launcher }) => {
  launcher.answer("restore_session", () => SESSION);
  launcher.answer("get_skin", () => ({ hasSkin: true, variant: "slim", imageBase64: skin }));
  const native = [];
  page.on("dialog", (d) => {
    native.push(d.message());
    d.dismiss();
  });
  await launcher.open();
  await page.locator("#open-skins-btn").click();
  const stage = await page.locator("#skin-canvas").boundingBox();
  await page.mouse.click(stage.x + stage.width / 2, stage.y + stage.height / 2);
  await expect(page.locator("#skin-undo-btn")).toBeEnabled();
  await page.locator("#skins-back-btn").click();
  const question = page.locator('[role="alertdialog"]');
  await expect(question.locator("p")).toHaveText("Хадгалаагүй өөрчлөлт байна. Устгах уу?");
  await expect(question.getByRole("button")).toHaveText(["Үргэлжлүүлэх", "Болих"]);
  await page.screenshot({ path: `${SHOTS}/skins-discard-mn.png` });
  await page.keyboard.press("Escape");
  await expect(question).toHaveCount(0);
  await expect(page.locator("#skins-screen")).toBeVisible();
  expect(native).toEqual([]);
});
