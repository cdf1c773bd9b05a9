import { SESSION, SHOTS, deferred, expect, installClock, reject, stopClock, test } from "./fixtures.js";

async function toStepOne(page, launcher) {
  launcher.answer("restore_session", () => SESSION);
  launcher.answer("get_account_profile", () => ({ username: "" }));
  await launcher.open();
  await expect(page.locator("#username-input")).toBeVisible();
}

test("the three onboarding steps lead home", async ({ page, launcher }) => {
  await installClock(page);
  await toStepOne(page, launcher);
  await expect(page.locator(".step-line")).toHaveText("Step 1 of 3");
  // Typing within the wait sends a single check, for the whole name: the
  // page's time moves only as told, however long the typing takes.
  await stopClock(page);
  await page.locator("#username-input").pressSequentially("Bat");
  await page.clock.runFor(300);
  await page.locator("#username-input").press("E");
  await expect(page.locator("#username-status")).toHaveText("Checking…");
  expect(launcher.callsOf("check_username")).toEqual([]);
  await page.clock.runFor(1000);
  await expect(page.locator("#username-status")).toHaveText("BatE is available.");
  expect(launcher.callsOf("check_username")).toEqual([{ token: "tok-1", name: "BatE", lang: "en" }]);
  await page.clock.resume();
  await expect(page.locator("#username-status")).toHaveClass("field-status field-status--ok");
  await page.screenshot({ path: `${SHOTS}/onboarding-1-en.png` });
  await page.locator("#username-continue").click();

  await expect(page.locator(".step-line")).toHaveText("Step 2 of 3");
  const submit = page.locator("#legal-submit");
  await expect(submit).toHaveText("Accept and claim BatE");
  await expect(submit).toBeDisabled();
  await page.locator("#legal-accept").check();
  await expect(submit).toBeEnabled();
  await page.screenshot({ path: `${SHOTS}/onboarding-2-en.png` });
  await submit.click();

  await expect(page.locator(".step-line")).toHaveText("Step 3 of 3");
  await expect(page.locator(".subtitle")).toHaveText(/Welcome, BatE!/);
  const order = launcher.names().filter((n) => n === "accept_legal" || n === "claim_username");
  expect(order).toEqual(["accept_legal", "claim_username"]);
  expect(launcher.callsOf("accept_legal")).toEqual([{ token: "tok-1", tosVersion: "draft-0" }]);
  expect(launcher.callsOf("claim_username")).toEqual([{ token: "tok-1", name: "BatE", lang: "en" }]);
  await page.screenshot({ path: `${SHOTS}/onboarding-3-en.png` });
  await page.locator("#skin-skip").click();
  // The name just claimed, not the provider's display name, and without
  // waiting for the window to regain focus.
  await expect(page.locator("#home-username")).toHaveText("BatE");
});

test("name check answers: errors, spaces, stale answers", async ({ page, launcher }) => {
  const answers = {
    Admin: { available: false, code: "invalid", message: "reserved", reason: "reserved" },
    Taken1: { available: false, code: "taken", message: "taken" },
    NoCode: { available: false },
    Weird: { available: false, code: "new_backend_code", message: "Backend says <no>" },
  };
  launcher.answer("check_username", (args) => answers[args.name] ?? { available: true });
  await installClock(page);
  await toStepOne(page, launcher);
  const input = page.locator("#username-input");
  const status = page.locator("#username-status");
  const cases = [
    ["Admin", "This username is reserved. Pick another one."],
    ["Taken1", "This username is already taken."],
    ["NoCode", "Use 3–16 letters, numbers or underscores."],
    ["Weird", "Backend says <no>"],
  ];
  for (const [name, text] of cases) {
    await input.fill(name);
    await expect(status).toHaveText(text);
    await expect(status).toHaveClass(/field-status--error/);
    await expect(page.locator("#username-continue")).toBeDisabled();
  }
  await input.fill("   ");
  await expect(status).toHaveText("");
  await expect(page.locator("#username-continue")).toBeDisabled();

  // An answer for older text never overwrites the newer one.
  const slow = deferred();
  launcher.answer("check_username", (args) => (args.name === "Slow1" ? slow.promise : { available: true }));
  await input.fill("Slow1");
  await expect.poll(() => launcher.callsOf("check_username").at(-1)?.name).toBe("Slow1");
  await input.fill("Fast1");
  await expect(status).toHaveText("Fast1 is available.");
  slow.resolve({ available: false, code: "taken" });
  await page.waitForTimeout(100);
  await expect(status).toHaveText("Fast1 is available.");
  // One changed character disables Continue until its check answers.
  await stopClock(page);
  await input.press("2");
  await expect(page.locator("#username-continue")).toBeDisabled();
  await page.clock.runFor(1000);
  await expect(status).toHaveText("Fast12 is available.");
  await expect(page.locator("#username-continue")).toBeEnabled();
});

test("cooldown without a date shows the text with an empty date", async ({ page, launcher }) => {
  launcher.answer("check_username", () =>
    reject({ status: 429, code: "cooldown", message: "wait", reason: null, availableAt: null }),
  );
  await toStepOne(page, launcher);
  await page.locator("#username-input").fill("Later");
  await expect(page.locator("#username-status")).toHaveText("You changed your username recently. You can change it again on .");
});

test("back from the terms re-checks the name before Continue", async ({ page, launcher }) => {
  await installClock(page);
  await toStepOne(page, launcher);
  await page.locator("#username-input").fill("Steppe");
  await expect(page.locator("#username-continue")).toBeEnabled();
  await page.locator("#username-continue").click();
  // The re-check waits on the page's clock: Continue stays disabled until told.
  await stopClock(page);
  await page.locator("#legal-back").click();
  await expect(page.locator("#username-input")).toHaveValue("Steppe");
  await expect(page.locator("#username-continue")).toBeDisabled();
  await page.clock.runFor(1000);
  await expect(page.locator("#username-status")).toHaveText("Steppe is available.");
  await expect(page.locator("#username-continue")).toBeEnabled();
  expect(launcher.callsOf("check_username").map((a) => a.name)).toEqual(["Steppe", "Steppe"]);
});

const claimFailures = [
  {
    name: "taken",
    error: { status: 409, code: "taken", message: "taken", reason: null, availableAt: null },
    text: "Someone just took Steppe. Go back and choose another username.",
    report: false,
  },
  {
    name: "server error",
    error: { status: 500, code: "server_error", message: "HTTP 500", reason: null, availableAt: null },
    text: "Something went wrong on our side. Please try again.",
    report: "Username claim failed: server_error HTTP 500",
  },
  {
    name: "plain text failure",
    error: "error sending request",
    text: "Can't reach the Quarvelin server. Check your connection.",
    report: false,
  },
];
for (const c of claimFailures) {
  test(`claim failure: ${c.name}`, async ({ page, launcher }) => {
    launcher.answer("claim_username", () => reject(c.error));
    await toStepOne(page, launcher);
    await page.locator("#username-input").fill("Steppe");
    await page.locator("#username-continue").click();
    await page.locator("#legal-accept").check();
    await page.locator("#legal-submit").click();
    await expect(page.locator("#legal-status")).toHaveText(c.text);
    await expect(page.locator("#legal-submit")).toBeEnabled();
    await expect(page.locator("#legal-back")).toBeEnabled();
    if (c.report) {
      await expect(page.locator(".report-overlay")).toBeVisible();
      await expect.poll(() => launcher.callsOf("preview_error_report")).toEqual([{ errorText: c.report }]);
    } else {
      await expect(page.locator(".report-overlay")).toHaveCount(0);
    }
  });
}

test("a refused session during onboarding returns to sign-in", async ({ page, launcher }) => {
  launcher.answer("check_username", () =>
    reject({ status: 401, code: "invalid_token", message: "expired", reason: null, availableAt: null }),
  );
  await toStepOne(page, launcher);
  await page.locator("#username-input").fill("Steppe");
  await expect(page.locator("#signin-hint")).toHaveText("Your session has expired. Please sign in again.");
  expect(launcher.callsOf("sign_out")).toEqual([{ providerId: "ovk" }]);
});

test("Escape in the name field leaves the field", async ({ page, launcher }) => {
  await toStepOne(page, launcher);
  const input = page.locator("#username-input");
  await input.focus();
  await page.keyboard.press("Escape");
  await expect(input).not.toBeFocused();
  await expect(input).toBeVisible();
});

test("Enter in the name field continues once the name is available", async ({ page, launcher }) => {
  const answer = deferred();
  launcher.answer("check_username", () => answer.promise);
  await toStepOne(page, launcher);
  const input = page.locator("#username-input");
  await input.fill("Steppe");
  await input.press("Enter");
  await expect(page.locator("#username-status")).toHaveText("Checking…");
  answer.resolve({ available: true, code: null, message: null, reason: null });
  await expect(page.locator("#username-status")).toHaveText("Steppe is available.");
  await input.press("Enter");
  await expect(page.locator(".step-line")).toHaveText("Step 2 of 3");
});
