import { CONFIG, SESSION, SHOTS, deferred, expect, reject, test } from "./fixtures.js";

test("sign-in success enters the signed-in flow", async ({ page, launcher }) => {
  await launcher.open();
  const button = page.locator("#sign-in-btn");
  await expect(button).toHaveText("Sign in with OVK ID");
  await expect(page.locator(".login-title")).toBeFocused();
  await page.screenshot({ path: `${SHOTS}/signin-en.png` });
  await button.click();
  await expect(page.locator("#home-username")).toHaveText("BatE");
  expect(launcher.callsOf("begin_sign_in")).toEqual([{ providerId: "ovk" }]);
  // The quiet start comes before the name check; the home screen starts it again itself.
  expect(launcher.names().indexOf("tunnel_start")).toBeLessThan(launcher.names().indexOf("get_account_profile"));
  await expect.poll(() => launcher.callsOf("tunnel_start")).toEqual([
    { token: "tok-1", force: false },
    { token: "tok-1", force: false },
  ]);
});

test("sign-in failure shows the error as text and offers a report", async ({ page, launcher }) => {
  launcher.answer("begin_sign_in", () => reject("OAuth error: <img src=x onerror=alert(1)>"));
  await launcher.open();
  await page.locator("#sign-in-btn").click();
  const text = "Sign-in failed: OAuth error: <img src=x onerror=alert(1)>";
  await expect(page.locator("#signin-hint")).toHaveText(text);
  await expect(page.locator("#signin-hint img")).toHaveCount(0);
  await expect(page.locator(".report-overlay")).toBeVisible();
  await expect.poll(() => launcher.callsOf("preview_error_report")).toEqual([{ errorText: text }]);
});

test("only the latest of two clicks counts", async ({ page, launcher }) => {
  const first = deferred();
  const second = deferred();
  const queue = [first, second];
  launcher.answer("begin_sign_in", () => queue.shift().promise);
  await launcher.open();
  await page.locator("#sign-in-btn").click();
  await expect(page.locator("#signin-hint")).toHaveText(/Waiting for your browser/);
  await page.locator("#sign-in-btn").click();
  await expect.poll(() => launcher.callsOf("begin_sign_in").length).toBe(2);
  // The first attempt fails late: no message, no report.
  first.resolve({ __reject: "sign-in was replaced" });
  await page.waitForTimeout(100);
  await expect(page.locator("#signin-hint")).toHaveText(/Waiting for your browser/);
  await expect(page.locator(".report-overlay")).toHaveCount(0);
  second.resolve(SESSION);
  await expect(page.locator("#home-username")).toHaveText("BatE");
});

// A double click is one request: its second click must not start the
// sign-in again (a second browser tab whose first one then fails).
test("a double click signs in once", async ({ page, launcher }) => {
  const waiting = deferred();
  launcher.answer("begin_sign_in", () => waiting.promise);
  await launcher.open();
  await page.locator("#sign-in-btn").dblclick();
  await expect(page.locator("#signin-hint")).toHaveText(/Waiting for your browser/);
  await page.waitForTimeout(200);
  expect(launcher.callsOf("begin_sign_in")).toHaveLength(1);
  waiting.resolve(SESSION);
  await expect(page.locator("#home-username")).toHaveText("BatE");
});

const providerCases = [
  { name: "an unknown active provider falls back to the first", auth: { activeProvider: "nope", providers: [{ id: "a", displayName: "Alpha" }, { id: "b", displayName: "Beta" }] }, label: "Sign in with Alpha", disabled: false },
  { name: "no providers disables the button", auth: { activeProvider: "x", providers: [] }, label: "No auth provider configured", disabled: true },
];
for (const c of providerCases) {
  test(`provider choice: ${c.name}`, async ({ page, launcher }) => {
    launcher.answer("get_config", () => ({ ...CONFIG, auth: c.auth }));
    await launcher.open();
    const button = page.locator("#sign-in-btn");
    await expect(button).toHaveText(c.label);
    if (c.disabled) await expect(button).toBeDisabled();
    else await expect(button).toBeEnabled();
  });
}

test("configured names are shown as text", async ({ page, launcher }) => {
  launcher.answer("get_config", () => ({
    ...CONFIG,
    branding: { ...CONFIG.branding, appName: "<b>Q</b> & 'co'" },
    auth: { activeProvider: "p", providers: [{ id: "p", displayName: '<i>"ID"</i>' }] },
  }));
  await launcher.open();
  await expect(page.locator(".login-title")).toHaveText("<b>Q</b> & 'co'");
  await expect(page.locator("#sign-in-btn")).toHaveText('Sign in with <i>"ID"</i>');
  await expect(page.locator(".login-title b, #sign-in-btn i")).toHaveCount(0);
  await expect(page.locator(".logo")).toHaveAttribute("alt", "<b>Q</b> & 'co' logo");
});
