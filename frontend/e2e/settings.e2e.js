import { CHANNEL, GRAPHICS, MEMORY, SESSION, SHOTS, deferred, expect, reject, test } from "./fixtures.js";

async function openSettings(page, launcher) {
  launcher.answer("restore_session", () => SESSION);
  await launcher.open();
  await page.locator("#open-settings-btn").click();
  await expect(page.locator("#settings-back-btn")).toBeVisible();
}

const tab = (page, id) => page.locator(`#settings-tab-${id}`).click();

test("account pane: name, cooldown, change and sign-out", async ({ page, launcher }) => {
  const later = new Date(Date.now() + 5 * 86_400_000).toISOString();
  launcher.answer("get_account_profile", () => ({ username: "BatE", can_change_at: later, tos_version: "draft-0", tos_accepted_at: null }));
  launcher.answer("open_username_page", () => reject({ status: 0, code: "open_failed", message: "no browser", reason: null, availableAt: null }));
  let signOut = () => reject("keyring locked");
  launcher.answer("sign_out", () => signOut());
  await openSettings(page, launcher);
  await expect(page.locator("#settings-username")).toHaveText("BatE");
  await expect(page.locator("#settings-name-status")).toHaveText(/^You can change your username again on .+\.$/);
  await expect(page.locator("#settings-pane-game")).toBeHidden();
  await page.screenshot({ path: `${SHOTS}/settings-account-en.png` });

  await page.locator("#settings-change-name-btn").click();
  await expect(page.locator("#settings-name-status")).toHaveText("Couldn't open the browser. Go to quarvelin.mn/my/username.");
  await expect(page.locator("#settings-change-name-btn")).toBeEnabled();

  await page.locator("#settings-signout-btn").click();
  await expect(page.locator("#settings-status")).toHaveText("Sign-out failed: keyring locked");
  await expect(page.locator("#settings-signout-btn")).toBeEnabled();
  signOut = () => null;
  await page.locator("#settings-signout-btn").click();
  await expect(page.locator(".login-title")).toBeVisible();
  await expect(page.locator("#signin-hint")).toHaveText("");
});

// The player does not wait for a slow sign-out and goes back: once it is
// done there is no session, so no screen of the account may stay.
test("a sign-out that ends after the player left still ends at sign-in", async ({ page, launcher }) => {
  const done = deferred();
  launcher.answer("sign_out", () => done.promise);
  await openSettings(page, launcher);
  await page.locator("#settings-signout-btn").click();
  await expect(page.locator("#settings-status")).toHaveText("Signing out...");
  await page.keyboard.press("Escape");
  await expect(page.locator("#home-username")).toBeVisible();
  done.resolve(null);
  await expect(page.locator(".login-title")).toBeVisible();
  await expect(page.locator("#home-username")).toHaveCount(0);
});

test("game pane: memory slider and graphics choice", async ({ page, launcher }) => {
  await openSettings(page, launcher);
  await tab(page, "game");
  const slider = page.locator("#settings-ram");
  await expect(slider).toBeEnabled();
  await expect(page.locator("#settings-ram-value")).toHaveText("4 GB");
  await expect(page.locator("#settings-ram-hint")).toHaveText(
    "Between 2 and 14 GB. 16 GB detected; 2 GB stay free for your system. Applied the next time you press Play.",
  );
  // The back end rounds what it saves; the screen shows its answer.
  launcher.answer("set_game_settings", () => ({ ...MEMORY, ramMb: 6144 }));
  await slider.focus();
  await page.keyboard.press("ArrowRight");
  await expect.poll(() => launcher.callsOf("set_game_settings")).toEqual([{ ramMb: 4608 }]);
  await expect(page.locator("#settings-ram-value")).toHaveText("6 GB");
  await expect(slider).toHaveValue("6144");
  await expect(page.locator("#settings-status")).toHaveText("Saved.");

  const graphics = page.locator("#settings-graphics");
  await expect(graphics.locator("option")).toHaveText(["Auto (Medium)", "Low", "Medium", "High"]);
  await expect(graphics).toHaveValue("auto");
  await expect(page.locator("#settings-graphics-desc")).toHaveText(
    "A balance: far-away terrain at a medium distance, no shaders.",
  );
  await expect(page.locator("#settings-graphics-hw")).toHaveText(
    "Detected: 16 GB memory, 8 CPU cores, GeForce GTX 1660. Applied the next time you press Play.",
  );
  await page.screenshot({ path: `${SHOTS}/settings-game-en.png` });
  await graphics.selectOption("high");
  await expect(page.locator("#settings-graphics-desc")).toHaveText(/^Best look for strong PCs/);
  expect(launcher.callsOf("set_graphics")).toEqual([{ choice: "high" }]);
  launcher.answer("set_graphics", () => reject("failed to save graphics.json: read-only"));
  await graphics.selectOption("low");
  await expect(page.locator("#settings-graphics-hw")).toHaveText("Could not save the graphics setting.");
  await expect(graphics).toHaveValue("high");
});

test.describe("game pane edge cases", () => {
  const cases = [
    {
      name: "one possible size disables the slider",
      memory: () => ({ ...MEMORY, ramMb: 2048, maxMb: 2048, totalMb: 4096 }),
      slider: "disabled",
      hint: "Between 2 and 2 GB. 4 GB detected; 2 GB stay free for your system. Applied the next time you press Play.",
    },
    {
      name: "unknown total memory names no total",
      memory: () => ({ ...MEMORY, maxMb: 4096, totalMb: null }),
      slider: "enabled",
      hint: "Between 2 and 4 GB. We could not detect your total memory, so the range is kept small. Applied the next time you press Play.",
    },
    {
      name: "a failed read leaves the slider off",
      memory: () => reject("powershell failed"),
      slider: "disabled",
      hint: "Could not save the memory setting.",
    },
  ];
  for (const c of cases) {
    test(c.name, async ({ page, launcher }) => {
      launcher.answer("get_game_settings", c.memory);
      launcher.answer("get_graphics", () => ({ ...GRAPHICS, profile: { ...GRAPHICS.profile, cpuCores: 0, gpuModel: "" } }));
      await openSettings(page, launcher);
      await tab(page, "game");
      await expect(page.locator("#settings-ram-hint")).toHaveText(c.hint);
      if (c.slider === "disabled") await expect(page.locator("#settings-ram")).toBeDisabled();
      else await expect(page.locator("#settings-ram")).toBeEnabled();
      await expect(page.locator("#settings-graphics-hw")).toHaveText(/^We could not read this PC fully/);
    });
  }

  test("a failed graphics read keeps the list off", async ({ page, launcher }) => {
    launcher.answer("get_graphics", () => reject("task panicked"));
    await openSettings(page, launcher);
    await tab(page, "game");
    await expect(page.locator("#settings-graphics-hw")).toHaveText("Could not save the graphics setting.");
    await expect(page.locator("#settings-graphics")).toBeDisabled();
  });
});

// Without a tray the launcher minimises: no tray words are offered.
for (const [lang, locale, words] of [
  ["English", "en-US", { noTray: "There is no system tray on this desktop: the launcher minimises instead and keeps your connection alive. Bring it back from the taskbar.", options: ["Minimise", "Keep open"], tray: /to tray|tray icon/i }],
  ["Mongolian", "mn-MN", { noTray: "Энэ ширээний орчинд систем трей алга: лаунчер оронд нь жижигэрч, холболтыг тань хадгална. Ажлын самбараас буцааж нээнэ үү.", options: ["Жижигрүүлэх", "Нээлттэй үлдээх"], tray: /трей рүү|трейн дүрс/i }],
]) {
  test.describe(`without a tray, in ${lang}`, () => {
    test.use({ locale });
    test("launcher pane offers what actually happens", async ({ page, launcher }) => {
      launcher.answer("get_launcher_prefs", () => ({ onGameStart: "hide", showOnExit: true, trayAvailable: false }));
      await openSettings(page, launcher);
      await tab(page, "launcher");
      const onStart = page.locator("#settings-on-start");
      await expect(onStart).toBeEnabled();
      await expect(onStart.locator("option")).toHaveText(words.options);
      await expect(onStart).toHaveValue("minimise");
      await expect(page.locator("#settings-launcher-info")).toHaveText(words.noTray);
      await expect(page.locator("#settings-pane-launcher")).not.toContainText(words.tray);
    });
  });
}

test("with a tray the launcher pane offers hiding to it", async ({ page, launcher }) => {
  launcher.answer("get_launcher_prefs", () => ({ onGameStart: "hide", showOnExit: true, trayAvailable: true }));
  await openSettings(page, launcher);
  await tab(page, "launcher");
  await expect(page.locator("#settings-on-start")).toBeEnabled();
  await expect(page.locator("#settings-on-start option")).toHaveText(["Hide to tray", "Minimise", "Keep open"]);
  await expect(page.locator("#settings-on-start")).toHaveValue("hide");
  await expect(page.locator("#settings-launcher-info")).toHaveText(
    "The launcher keeps your connection alive in the tray. Click the tray icon to bring it back.",
  );
});

test("launcher pane: both values go with every change", async ({ page, launcher }) => {
  launcher.answer("get_launcher_prefs", () => ({ onGameStart: "minimise", showOnExit: false }));
  await openSettings(page, launcher);
  await tab(page, "launcher");
  const onStart = page.locator("#settings-on-start");
  const showOnExit = page.locator("#settings-show-on-exit");
  await expect(onStart).toHaveValue("minimise");
  await expect(showOnExit).not.toBeChecked();
  await onStart.selectOption("keep");
  await expect(page.locator("#settings-status")).toHaveText("Saved.");
  launcher.answer("set_launcher_prefs", () => reject("failed to save launcher_prefs.json: disk full"));
  // click, not check: the failed save puts the tick back at once.
  await showOnExit.click();
  await expect(page.locator("#settings-status")).toHaveText("Could not save the launcher setting.");
  await expect(showOnExit).not.toBeChecked();
  expect(launcher.callsOf("set_launcher_prefs")).toEqual([
    { prefs: { onGameStart: "keep", showOnExit: false } },
    { prefs: { onGameStart: "keep", showOnExit: true } },
  ]);
});

test("launcher pane: a failed read leaves the controls off", async ({ page, launcher }) => {
  launcher.answer("get_launcher_prefs", () => reject("no app data dir"));
  await openSettings(page, launcher);
  await expect(page.locator("#settings-status")).toHaveText("Could not save the launcher setting.");
  await tab(page, "launcher");
  await expect(page.locator("#settings-on-start")).toBeDisabled();
  await expect(page.locator("#settings-show-on-exit")).toBeDisabled();
});

test("about, skin and diagnostics panes", async ({ page, launcher }) => {
  await openSettings(page, launcher);
  await tab(page, "about");
  await expect(page.locator("#settings-build")).toHaveText("v0.3.12 · Stable (a1b2c3d4e)");
  await expect(page.locator("#settings-build .channel-badge--stable")).toHaveCount(1);
  await expect(page.locator("#settings-modpack")).toHaveText("Modpack 2024.11.3 · Stable");
  await tab(page, "diagnostics");
  await page.locator("#settings-diag-btn").click();
  await expect.poll(() => launcher.callsOf("preview_error_report")).toEqual([
    { errorText: "Test error report triggered from Settings (not a real error)" },
  ]);
  // Forced: a second press offers it again.
  await page.locator(".report-overlay [data-cancel]").click();
  await page.locator("#settings-diag-btn").click();
  await expect(page.locator(".report-overlay")).toHaveCount(1);
  await page.locator(".report-overlay [data-cancel]").click();
  await tab(page, "skin");
  await page.locator("#settings-skin-btn").click();
  await expect(page.locator(".step-line")).toHaveText("Step 3 of 3");
  await page.locator("#skin-skip").click();
  await expect(page.locator("#home-username")).toBeVisible();
});

test("a build text without parentheses is shown whole", async ({ page, launcher }) => {
  launcher.answer("build_info", () => "v0.3.12-dev");
  launcher.answer("get_account_status", () => ({ accountId: "a", isAdmin: true }));
  launcher.answer("get_channel", () => ({ ...CHANNEL, channel: "beta", modpackVersion: null }));
  await openSettings(page, launcher);
  await tab(page, "about");
  await expect(page.locator("#settings-build")).toHaveText("v0.3.12-dev · Beta");
  await expect(page.locator("#settings-modpack")).toBeHidden();
  await expect(page.locator("#settings-dev-build")).toHaveText("v0.3.12-dev");
});

test.describe("developer mode", () => {
  test("hidden for players who are not administrators", async ({ page, launcher }) => {
    await openSettings(page, launcher);
    await expect.poll(() => launcher.callsOf("get_account_status")).toEqual([{ token: "tok-1" }]);
    await expect(page.locator("#settings-dev-mode-section")).toBeHidden();
    expect(launcher.callsOf("get_update_channel")).toHaveLength(0);
  });

  test("hidden when the channel cannot be read", async ({ page, launcher }) => {
    launcher.answer("get_account_status", () => ({ accountId: "a", isAdmin: true }));
    launcher.answer("get_channel", () => reject({ status: 0, code: "network", message: "offline", reason: null, availableAt: null }));
    await openSettings(page, launcher);
    await expect.poll(() => launcher.callsOf("get_channel").length).toBe(2);
    await expect(page.locator("#settings-dev-mode-section")).toBeHidden();
    await expect(page.locator("#settings-status")).toHaveText("");
  });

  test("beta switch asks first, stable offers the reinstall", async ({ page, launcher }) => {
    launcher.answer("get_account_status", () => ({ accountId: "a", isAdmin: true }));
    launcher.answer("get_update_channel", () => ({ channel: "stable", feedUrl: "https://feed.example/s.json", lastCheckAt: null }));
    launcher.answer("get_channel", () => ({ ...CHANNEL, roles: [], updateFeedUrl: null }));
    let reinstall = () => reject("busy");
    launcher.answer("reinstall_stable", () => reinstall());
    await openSettings(page, launcher);
    const section = page.locator("#settings-dev-mode-section");
    await expect(section).toBeVisible();
    const toggle = page.locator("#settings-beta-switch");
    await expect(toggle).not.toBeChecked();
    await expect(page.locator("#settings-dev-channel")).toHaveText("Stable");
    await expect(page.locator("#settings-dev-role")).toHaveText("admin");
    await expect(page.locator("#settings-dev-feed")).toHaveText("https://feed.example/s.json");
    await expect(page.locator("#settings-dev-manifest")).toHaveText("https://api.example/v1/modpack/stable");
    await expect(page.locator("#settings-dev-build")).toHaveText("a1b2c3d4e");
    await expect(page.locator("#settings-dev-lastcheck")).toHaveText("not yet this session");
    await launcher.emit("update-channel", { channel: "stable", feedUrl: "https://feed.example/s.json", lastCheckAt: 1_700_000_000 });
    await expect(page.locator("#settings-dev-lastcheck")).not.toHaveText("not yet this session");
    await section.scrollIntoViewIfNeeded();
    await page.screenshot({ path: `${SHOTS}/settings-dev-en.png` });

    // Escape refuses and keeps the screen.
    await toggle.check();
    await expect(page.locator("#confirm-dialog-text")).toHaveText("Beta versions can be unstable. Continue?");
    await expect(page.locator(".report-overlay [data-cancel]")).toBeFocused();
    await page.keyboard.press("Escape");
    await expect(page.locator("#confirm-dialog-text")).toHaveCount(0);
    await expect(toggle).not.toBeChecked();
    await expect(page.locator("#settings-back-btn")).toBeVisible();
    await toggle.check();
    await page.locator(".report-overlay [data-cancel]").click();
    await expect(toggle).not.toBeChecked();
    expect(launcher.callsOf("set_channel")).toHaveLength(0);

    await toggle.check();
    await page.locator(".report-overlay [data-ok]").click();
    await expect(page.locator("#settings-dev-channel")).toHaveText("Beta");
    await expect(toggle).toBeChecked();
    await expect(toggle).toBeEnabled();
    await expect(page.locator("#settings-reinstall-btn")).toBeHidden();

    // Back to stable: no question.
    await toggle.uncheck();
    await expect(page.locator("#settings-reinstall-btn")).toBeVisible();
    await expect(page.locator("#settings-beta-off-note")).toBeVisible();
    await expect(page.locator(".report-overlay")).toHaveCount(0);
    expect(launcher.callsOf("set_channel")).toEqual([
      { token: "tok-1", channel: "beta" },
      { token: "tok-1", channel: "stable" },
    ]);

    await page.locator("#settings-reinstall-btn").click();
    await expect(page.locator("#settings-dev-status")).toHaveText("Close the game and sign-in first, then try again.");
    await expect(page.locator("#settings-reinstall-btn")).toBeEnabled();
    reinstall = () => reject("0.3.12 already is the current stable");
    await page.locator("#settings-reinstall-btn").click();
    await expect(page.locator("#settings-dev-status")).toHaveText("This build already is the current stable.");
    const going = deferred();
    reinstall = () => going.promise;
    await page.locator("#settings-reinstall-btn").click();
    await expect(page.locator("#settings-reinstall-btn")).toBeDisabled();
    await expect.poll(() => launcher.callsOf("reinstall_stable")).toHaveLength(3);
    await launcher.emit("reinstall-stable", "0.3.11");
    await expect(page.locator("#settings-dev-status")).toHaveText("Installing stable 0.3.11...");

    await page.locator("#settings-feedback-btn").click();
    await expect.poll(() => launcher.callsOf("preview_error_report")).toEqual([
      { errorText: "Beta feedback from Dev mode (v0.3.12 (a1b2c3d4e))" },
    ]);
  });

  test("an account that may not switch sees no switch; a refused switch says so", async ({ page, launcher }) => {
    launcher.answer("get_account_status", () => ({ accountId: "a", isAdmin: true }));
    let canSwitch = false;
    launcher.answer("get_channel", () => ({ ...CHANNEL, canSwitchChannel: canSwitch }));
    await openSettings(page, launcher);
    await expect(page.locator("#settings-dev-mode-section")).toBeVisible();
    await expect(page.locator("#settings-beta-row")).toBeHidden();
    await expect(page.locator("#settings-dev-status")).toHaveText("Your account cannot use beta.");
    await expect(page.locator("#settings-dev-role")).toHaveText("tester");

    canSwitch = true;
    launcher.answer("set_channel", () => reject({ status: 403, code: "forbidden", message: "no", reason: null, availableAt: null }));
    await page.locator("#settings-back-btn").click();
    await page.locator("#open-settings-btn").click();
    await page.locator("#settings-beta-switch").check();
    await page.locator(".report-overlay [data-ok]").click();
    await expect(page.locator("#settings-dev-status")).toHaveText("Your account cannot use beta.");
    await expect(page.locator("#settings-beta-switch")).not.toBeChecked();
    await expect(page.locator("#settings-beta-switch")).toBeEnabled();
    launcher.answer("set_channel", () => reject({ status: 500, code: "server_error", message: "boom", reason: null, availableAt: null }));
    await page.locator("#settings-beta-switch").check();
    await page.locator(".report-overlay [data-ok]").click();
    await expect(page.locator("#settings-dev-status")).toHaveText(
      "Could not change the channel: Something went wrong on our side. Please try again.",
    );
  });

  test("leaving the screen drops its event listeners", async ({ page, launcher }) => {
    launcher.answer("get_account_status", () => ({ accountId: "a", isAdmin: true }));
    await openSettings(page, launcher);
    await expect(page.locator("#settings-dev-mode-section")).toBeVisible();
    await page.locator("#settings-back-btn").click();
    await page.locator("#open-settings-btn").click();
    await expect(page.locator("#settings-dev-mode-section")).toBeVisible();
    await page.locator("#settings-back-btn").click();
    await expect(page.locator("#home-username")).toBeVisible();
    const events = await page.evaluate(() => window.__fakeListeners());
    expect(events.filter((e) => e === "update-channel")).toEqual([]);
  });
});

test.describe("in Mongolian", () => {
  test.use({ locale: "mn-MN" });
  test("settings screens", async ({ page, launcher }) => {
    launcher.answer("get_account_status", () => ({ accountId: "a", isAdmin: true }));
    await openSettings(page, launcher);
    await expect(page.locator("#settings-back-btn")).toHaveText("Болсон");
    await page.screenshot({ path: `${SHOTS}/settings-account-mn.png` });
    await tab(page, "game");
    await expect(page.locator("#settings-graphics option").first()).toHaveText(/\(/);
    await page.screenshot({ path: `${SHOTS}/settings-game-mn.png` });
  });
});

// A pane read down to its end does not hand its scroll offset to the next.
test("each settings pane opens at its top", async ({ page, launcher }) => {
  await page.setViewportSize({ width: 760, height: 360 });
  await openSettings(page, launcher);
  const content = page.locator(".settings-content");
  for (const [from, to] of [["Game", "Launcher"], ["Account", "Game"]]) {
    await page.getByRole("tab", { name: from }).click();
    await content.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    expect(await content.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await page.getByRole("tab", { name: to }).click();
    expect(await content.evaluate((el) => el.scrollTop)).toBe(0);
    await expect(page.locator(`#settings-pane-${to.toLowerCase()} h2`)).toBeInViewport();
  }
});

test("a setting that could not be saved goes back to the one still in force", async ({ page, launcher }) => {
  launcher.answer("get_launcher_prefs", () => ({ onGameStart: "minimise", showOnExit: true }));
  launcher.answer("set_game_settings", () => reject("failed to save game_settings.json: disk full"));
  launcher.answer("set_launcher_prefs", () => reject("failed to save launcher_prefs.json: disk full"));
  await openSettings(page, launcher);
  await tab(page, "game");
  const slider = page.locator("#settings-ram");
  await expect(slider).toBeEnabled();
  await slider.focus();
  await page.keyboard.press("ArrowRight");
  await expect(page.locator("#settings-status")).toHaveText("Could not save the memory setting.");
  await expect(slider).toHaveValue("4096");
  await expect(page.locator("#settings-ram-value")).toHaveText("4 GB");

  await tab(page, "launcher");
  const onStart = page.locator("#settings-on-start");
  const showOnExit = page.locator("#settings-show-on-exit");
  await expect(onStart).toBeEnabled();
  await onStart.selectOption("keep");
  await expect(page.locator("#settings-status")).toHaveText("Could not save the launcher setting.");
  await expect(onStart).toHaveValue("minimise");
  await showOnExit.click();
  await expect.poll(() => launcher.callsOf("set_launcher_prefs")).toHaveLength(2);
  await expect(showOnExit).toBeChecked();
  await page.screenshot({ path: `${SHOTS}/settings-unsaved-reverted.png` });
  // What was last saved is what the next change sends along.
  launcher.answer("set_launcher_prefs", (args) => args.prefs);
  await onStart.selectOption("keep");
  await expect(page.locator("#settings-status")).toHaveText("Saved.");
  expect(launcher.callsOf("set_launcher_prefs").at(-1)).toEqual({ prefs: { onGameStart: "keep", showOnExit: true } });
});

test.describe("closing a dialog gives the keyboard focus back to the button that opened it", () => {
  const cases = [
    ["the report dialog, by Escape", "diagnostics", "#settings-diag-btn", "Escape"],
    ["the report dialog, by Don't send", "diagnostics", "#settings-diag-btn", "cancel"],
    ["the quit confirmation, by Escape", "account", "#settings-quit-btn", "Escape"],
  ];
  for (const [name, pane, opener, how] of cases) {
    test(name, async ({ page, launcher }) => {
      launcher.answer("game_busy", () => true);
      await openSettings(page, launcher);
      await tab(page, pane);
      await page.locator(opener).focus();
      await page.keyboard.press("Enter");
      const dialog = page.locator(".report-overlay");
      await expect(dialog).toHaveCount(1);
      if (how === "Escape") await page.keyboard.press("Escape");
      else await dialog.locator("[data-cancel]").press("Enter");
      await expect(dialog).toHaveCount(0);
      await expect(page.locator(opener)).toBeFocused();
    });
  }
});

// The status line sits below every pane (and the dev section under it): a
// player who changes the memory at the top of a long pane still reads it.
test("the status of a change stays in sight on a long pane", async ({ page, launcher }) => {
  launcher.answer("get_account_status", () => ({ accountId: "a", isAdmin: true }));
  launcher.answer("get_channel", () => ({ ...CHANNEL, roles: [], updateFeedUrl: null }));
  await openSettings(page, launcher);
  await expect(page.locator("#settings-dev-mode-section")).toBeVisible();
  await tab(page, "game");
  const slider = page.locator("#settings-ram");
  await expect(slider).toBeEnabled();
  await slider.focus();
  await page.keyboard.press("ArrowRight");
  const status = page.locator("#settings-status");
  await expect(status).toHaveText("Saved.");
  await expect(status).toBeInViewport({ ratio: 1 });
  await expect(slider).toBeInViewport();
  await page.screenshot({ path: `${SHOTS}/settings-status-in-sight.png` });
});
