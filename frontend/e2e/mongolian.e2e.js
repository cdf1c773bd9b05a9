import { SHOTS, expect, reject, test } from "./fixtures.js";

test.use({ locale: "mn-MN" });

test("the whole flow in Mongolian", async ({ page, launcher }) => {
  launcher.answer("get_account_profile", () => ({ username: null }));
  await launcher.open();
  const button = page.locator("#sign-in-btn");
  await expect(button).toHaveText("OVK ID-аар нэвтрэх");
  await expect(page.locator(".disclaimer")).toHaveText(/албан ёсны бүтээгдэхүүн биш/);
  await page.screenshot({ path: `${SHOTS}/signin-mn.png` });

  await button.click();
  await expect(page.locator(".step-line")).toHaveText("3-ийн 1-р алхам");
  await page.locator("#username-input").fill("Тэмүүжин");
  await expect(page.locator("#username-status")).toHaveText("Тэмүүжин нэр чөлөөтэй байна.");
  expect(launcher.callsOf("check_username")).toEqual([{ token: "tok-1", name: "Тэмүүжин", lang: "mn" }]);
  await page.screenshot({ path: `${SHOTS}/onboarding-1-mn.png` });
  await page.locator("#username-continue").click();

  await page.locator("#legal-accept").check();
  await page.screenshot({ path: `${SHOTS}/onboarding-2-mn.png` });
  await page.locator("#legal-submit").click();
  await expect(page.locator(".step-line")).toHaveText("3-ийн 3-р алхам");
  expect(launcher.callsOf("claim_username")).toEqual([{ token: "tok-1", name: "Тэмүүжин", lang: "mn" }]);
  await page.screenshot({ path: `${SHOTS}/onboarding-3-mn.png` });
  await page.locator("#skin-skip").click();
  await expect(page.locator("#home-username")).toHaveText("Тэмүүжин");
  await expect(page.locator(".home-user .avatar")).toHaveText("Т");
});

test("the report dialog keeps its English texts, the copy button is Mongolian", async ({ page, launcher }) => {
  launcher.answer("begin_sign_in", () => reject("холболт тасарлаа"));
  await launcher.open();
  await page.locator("#sign-in-btn").click();
  const dialog = page.locator(".report-overlay");
  await expect(dialog.locator("h2")).toHaveText("Something went wrong");
  await expect(dialog.locator('[data-action="copy"]')).toHaveText("Дэлгэрэнгүйг хуулах");
  await expect(page.locator("#signin-hint")).toHaveText("Нэвтэрч чадсангүй: холболт тасарлаа");
  await dialog.locator("summary").click();
  await page.screenshot({ path: `${SHOTS}/report-mn.png` });
});
