import { SESSION, SHOTS, deferred, expect, installClock, reject, stopClock, test } from "./fixtures.js";

const HAT = { instance_id: 11, equipped: true, serial: 42, item: { name: "Steppe hat", rarity: "legendary", type: "head" } };
const WINGS = { instance_id: 12, equipped: false, item: { name: "Eagle wings", rarity: "epic", type: "back" } };
const BOOTS = { instance_id: 13, equipped: false, item: { name: "Felt boots <b>", rarity: "shiny", type: "feet" } };
const INVENTORY = { items: [HAT, WINGS, BOOTS], loadout: [{ slot: "head", instance_id: 11 }, { slot: "tail", instance_id: 12 }] };
const apiError = (status, code, message = "") => reject({ status, code, message, reason: null, availableAt: null });

async function openInventory(page, launcher, answer = () => INVENTORY) {
  launcher.answer("restore_session", () => SESSION);
  launcher.answer("get_skin", () => ({ hasSkin: false, variant: "classic", imageBase64: null }));
  launcher.answer("get_entitlements", answer);
  await launcher.open();
  await page.locator("#open-skins-btn").click();
  await page.locator("#skins-tab-inventory").click();
  await expect(page.locator("#inventory-screen")).toBeVisible();
}

const card = (page, name) => page.locator(".inv-card", { hasText: name });

test("lists items, wears and takes off one slot at a time", async ({ page, launcher }) => {
  await openInventory(page, launcher);
  await expect(page.locator(".inv-card")).toHaveCount(3);
  expect(launcher.callsOf("get_entitlements")).toEqual([{ token: "tok-1", lang: "en" }]);
  await expect(card(page, "Steppe hat")).toHaveClass(/inv-card--worn/);
  await expect(card(page, "Steppe hat").locator(".inv-card__type")).toHaveText("Head · No. 42");
  await expect(card(page, "Steppe hat").locator(".inv-rarity")).toHaveCSS("text-transform", "uppercase");
  await expect(card(page, "Felt boots <b>").locator(".inv-rarity")).toHaveText("shiny");
  // The slot the backend does not know is not listed as worn.
  await expect(page.locator("#inv-worn li")).toHaveText([
    "HeadSteppe hat", "Back / wingsEmpty", "BodyEmpty", "LegsEmpty", "FeetEmpty", "PetEmpty", "EmoteEmpty",
  ]);
  await page.screenshot({ path: `${SHOTS}/inventory-en.png` });

  const held = deferred();
  launcher.answer("put_loadout", () => held.promise);
  await card(page, "Eagle wings").getByRole("button", { name: "Equip" }).click();
  await expect(page.locator("#inv-hint")).toHaveText("Working…");
  await expect(card(page, "Steppe hat").getByRole("button", { name: "Unequip" })).toBeDisabled();
  held.resolve({ items: [HAT, { ...WINGS, equipped: true }, BOOTS], loadout: [{ slot: "head", instance_id: 11 }, { slot: "back", instance_id: 12 }] });
  await expect(page.locator("#inv-hint")).toHaveText("Saved.");
  await expect(card(page, "Eagle wings")).toHaveClass(/inv-card--worn/);
  launcher.answer("put_loadout", () => ({ items: [{ ...HAT, equipped: false }, WINGS, BOOTS], loadout: [] }));
  await card(page, "Steppe hat").getByRole("button", { name: "Unequip" }).click();
  await expect(card(page, "Steppe hat")).not.toHaveClass(/inv-card--worn/);
  expect(launcher.callsOf("put_loadout")).toEqual([
    { token: "tok-1", lang: "en", loadout: { back: 12 } },
    { token: "tok-1", lang: "en", loadout: { head: null } },
  ]);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("wb.inventory.v1")));
  expect(stored.owner).toBe("ovk:Bat-Erdene");
  expect(stored.view.loadout).toEqual([]);

  await page.locator("#inv-filter").selectOption("pet");
  await expect(page.locator("#inv-grid")).toHaveText("You have no items of this type.");
  await page.locator("#inv-tab-skins").click();
  await expect(page.locator("#skins-screen")).toBeVisible();
});

// The second press of a double click lands on the button the first one
// turned into "Unequip": it must not take the item off again.
test("a double click on Equip wears the item once", async ({ page, launcher }) => {
  // The clicks land within the settling time however slowly they come.
  await installClock(page);
  await openInventory(page, launcher);
  await stopClock(page);
  let worn = false;
  launcher.answer("put_loadout", (a) => {
    worn = a.loadout.back === 12;
    return { items: [HAT, { ...WINGS, equipped: worn }, BOOTS], loadout: worn ? [{ slot: "back", instance_id: 12 }] : [] };
  });
  const button = card(page, "Eagle wings").getByRole("button", { name: "Equip" });
  const box = await button.boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.click(x, y);
  await expect(card(page, "Eagle wings").getByRole("button", { name: "Unequip" })).toBeEnabled();
  await page.mouse.click(x, y, { clickCount: 2 });
  // (Real time for a wrongly sent call to arrive; the page's stays put.)
  await page.waitForTimeout(300);
  expect(launcher.callsOf("put_loadout")).toEqual([{ token: "tok-1", lang: "en", loadout: { back: 12 } }]);
  expect(worn).toBe(true);
  await expect(card(page, "Eagle wings")).toHaveClass(/inv-card--worn/);
  await expect(page.locator("#inv-hint")).toHaveText("Saved.");
  // A moment later the button means what it says.
  await page.clock.runFor(700);
  await card(page, "Eagle wings").getByRole("button", { name: "Unequip" }).click();
  await expect(card(page, "Eagle wings")).not.toHaveClass(/inv-card--worn/);
});

test("change errors: texts per code, the view stays as it was", async ({ page, launcher }) => {
  await openInventory(page, launcher);
  const warnings = [];
  page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
  const cases = [
    [apiError(403, "not_owned"), "You don't own this item any more."],
    [apiError(422, "wrong_slot"), "This item doesn't fit that slot."],
    [apiError(429, "rate_limited"), "Too many changes. Wait a minute and try again."],
    [apiError(0, "network", "error sending request"), "Couldn't reach the Quarvelin server. Nothing was changed."],
    [apiError(500, "exploded"), "The server couldn't save that change. Nothing was changed."],
    [reject("a plain text error"), "Couldn't reach the Quarvelin server. Nothing was changed."],
  ];
  for (const [answer, text] of cases) {
    launcher.answer("put_loadout", () => answer);
    await card(page, "Eagle wings").getByRole("button", { name: "Equip" }).click();
    await expect(page.locator("#inv-hint")).toHaveText(text);
    await expect(card(page, "Eagle wings")).not.toHaveClass(/inv-card--worn/);
    await expect(card(page, "Eagle wings").getByRole("button", { name: "Equip" })).toBeEnabled();
  }
  expect(warnings[0]).toBe("[inventory] PUT /v1/account/loadout failed slot=back instance=12 code=not_owned status=403");

  launcher.answer("open_market_page", () => apiError(502, "server_error", "bad gateway"));
  await card(page, "Eagle wings").getByRole("button", { name: "Sell on market" }).click();
  await expect(page.locator("#inv-hint")).toHaveText("Couldn't open the market page: bad gateway");
  launcher.answer("open_market_page", () => apiError(401, "invalid_token", "session expired"));
  await card(page, "Eagle wings").getByRole("button", { name: "Sell on market" }).click();
  await expect(page.locator("#inv-hint")).toHaveText("Your session has expired. Go back and sign in again.");
});

test("offline: the last copy of this account, read-only, until Try again works", async ({ page, launcher }) => {
  await openInventory(page, launcher);
  await expect(page.locator(".inv-card")).toHaveCount(3);
  launcher.answer("get_entitlements", () => apiError(0, "network", "error sending request"));
  await page.locator("#inv-tab-skins").click();
  await page.locator("#skins-tab-inventory").click();
  await expect(page.locator("#inv-banner")).toContainText("Can't reach the Quarvelin server. Showing your last known items from");
  for (const name of ["Equip", "Unequip", "Sell on market"]) {
    await expect(page.locator(".inv-card").getByRole("button", { name, exact: true }).first()).toBeDisabled();
  }
  launcher.answer("get_entitlements", () => INVENTORY);
  await page.locator("#inv-retry-btn").click();
  await expect(page.locator("#inv-banner")).toBeHidden();
  await expect(card(page, "Eagle wings").getByRole("button", { name: "Equip" })).toBeEnabled();
});

test("another account's copy is never shown; an expired session shows only that", async ({ page, launcher }) => {
  await page.addInitScript(() => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.setItem(
      "wb.inventory.v1",
      JSON.stringify({ owner: "ovk:Someone else", savedAt: 1, view: { items: [{ instance_id: 1, item: { name: "Not mine", type: "head" } }], loadout: [] } }),
    );
  });
  await openInventory(page, launcher, () => apiError(503, "server_error"));
  await expect(page.locator("#inv-banner")).toHaveText(/Couldn't load your items\. This does not mean you own nothing/);
  await expect(page.locator(".inv-card")).toHaveCount(0);
  launcher.answer("get_entitlements", () => apiError(401, "invalid_token"));
  await page.locator("#inv-retry-btn").click();
  await expect(page.locator("#inv-grid")).toHaveText("Your session has expired. Go back and sign in again.");
  await expect(page.locator("#inv-banner")).toBeHidden();
  launcher.answer("get_entitlements", () => ({ items: "none" }));
  await page.locator("#inv-back-btn").click();
  await page.locator("#open-skins-btn").click();
  await page.locator("#skins-tab-inventory").click();
  await expect(page.locator("#inv-grid")).toHaveText(/You don't own any items yet/);
});
