import { REPORT, SHOTS, expect, reject, test } from "./fixtures.js";

// The report dialog opened the way a screen opens it: a failed sign-in.
async function openDialog(page, launcher, error = "token endpoint said no") {
  launcher.answer("begin_sign_in", () => reject(error));
  await launcher.open();
  await page.locator("#sign-in-btn").click();
  await expect(page.locator(".report-overlay")).toBeVisible();
  return `Sign-in failed: ${error}`;
}

test("preview shows exactly the record, send thanks and turns Cancel into Close", async ({ page, launcher, context }) => {
  const text = await openDialog(page, launcher);
  const dialog = page.locator(".report-overlay");
  await expect(dialog).toHaveAttribute("aria-label", "Send error report");
  await expect(dialog.locator('[data-action="send"]')).toBeFocused();
  await dialog.locator("summary").click();
  const preview = JSON.parse(await dialog.locator(".report-preview").textContent());
  expect(preview).toEqual({ ...REPORT, errorText: text });
  await page.screenshot({ path: `${SHOTS}/report-en.png` });

  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await dialog.locator('[data-action="copy"]').click();
  await expect(dialog.locator(".report-status")).toHaveText("Copied. Paste it into your message to support.");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  expect(copied).toBe(
    `${text}\n\n--- launcher 0.3.12 / Windows 11 (26100) / Java 21.0.5 ---\n1700000000 INFO start\n1700000001 ERROR it broke`,
  );

  await dialog.locator('[data-action="send"]').click();
  await expect(dialog.locator(".report-status")).toHaveText("Report sent. Thank you!");
  await expect(dialog.locator('[data-action="send"]')).toBeHidden();
  await expect(dialog.locator('[data-action="cancel"]')).toHaveText("Close");
  expect(launcher.callsOf("send_error_report")).toEqual([{ errorText: text }]);
  await page.keyboard.press("Escape");
  await expect(dialog).toHaveCount(0);
});

test("a failed send can be retried; a failed preview still lets Copy and Send work", async ({ page, launcher }) => {
  launcher.answer("preview_error_report", () => reject("could not read the log <tail>"));
  let sends = 0;
  launcher.answer("send_error_report", () => (++sends === 1 ? reject("report server answered 502 Bad Gateway") : null));
  await openDialog(page, launcher);
  const dialog = page.locator(".report-overlay");
  await dialog.locator("summary").click();
  await expect(dialog.locator(".report-preview")).toHaveText("Could not build preview: could not read the log <tail>");
  const send = dialog.locator('[data-action="send"]');
  await send.click();
  await expect(dialog.locator(".report-status")).toHaveText("Report server answered 502 Bad Gateway");
  await expect(send).toBeEnabled();
  await send.click();
  await expect(dialog.locator(".report-status")).toHaveText("Report sent. Thank you!");
});

// The back end's failure texts name the step themselves: the cause is said once.
test("a send that gets no answer says so once", async ({ page, launcher }) => {
  const cause = "could not send report: error sending request for url (http://127.0.0.1:9/v1/launcher/error-report)";
  launcher.answer("send_error_report", () => reject(cause));
  await openDialog(page, launcher);
  const dialog = page.locator(".report-overlay");
  await dialog.locator('[data-action="send"]').click();
  const status = dialog.locator(".report-status");
  await expect(status).toHaveText(`C${cause.slice(1)}`);
  expect((await status.textContent()).toLowerCase().split("could not send report").length).toBe(2);
});

test("the same text is offered once per page life; other requests are dropped while open", async ({ page, launcher }) => {
  launcher.allowedErrors.push(/late failure/);
  await openDialog(page, launcher);
  // A second failure while the dialog is open is dropped, not queued.
  await page.evaluate(() => setTimeout(() => Promise.reject(new Error("late failure")), 0));
  await page.waitForTimeout(100);
  await page.locator('.report-overlay [data-action="cancel"]').click();
  await expect(page.locator(".report-overlay")).toHaveCount(0);
  await page.waitForTimeout(100);
  await expect(page.locator(".report-overlay")).toHaveCount(0);
  // Same sign-in failure again: no second dialog.
  await page.locator("#sign-in-btn").click();
  await expect(page.locator("#signin-hint")).toHaveText(/Sign-in failed/);
  await page.waitForTimeout(100);
  await expect(page.locator(".report-overlay")).toHaveCount(0);
  expect(launcher.callsOf("preview_error_report")).toHaveLength(1);
});

test("uncaught errors and rejections are offered once each", async ({ page, launcher }) => {
  launcher.allowedErrors.push(/lost <promise>/);
  await launcher.open();
  await expect(page.locator(".login-title")).toBeVisible();
  for (let i = 0; i < 2; i++) {
    await page.evaluate(() => setTimeout(() => Promise.reject("lost <promise>"), 0));
    await expect(page.locator(".report-overlay")).toHaveCount(i === 0 ? 1 : 0);
    if (i === 0) await page.keyboard.press("Escape");
  }
  expect(launcher.callsOf("preview_error_report")).toEqual([{ errorText: "Unhandled rejection: lost <promise>" }]);
});
