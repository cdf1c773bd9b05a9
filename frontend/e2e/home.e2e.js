import { CONFIG, LAUNCHED, SESSION, SHOTS, deferred, expect, reject, test } from "./fixtures.js";

const MiB = 1_048_576;
const CONFIG_OFF = {
  ...CONFIG,
  features: { skinChanger: false, modSync: false, runtimeCheck: false, openWorldNotice: false },
};

async function openHome(page, launcher) {
  launcher.answer("restore_session", () => SESSION);
  await launcher.open();
  await expect(page.locator("#home-username")).toHaveText("BatE");
}

// The provider's display name is not the player's name in the game: home
// shows the in-game name from the first frame it is known, and its avatar
// letter follows any later change.
test("home names the player by the in-game name, after a sign-out and sign-in too", async ({ page, launcher }) => {
  const cfg = { ...CONFIG_OFF, features: { ...CONFIG_OFF.features, skinChanger: true } };
  launcher.answer("get_config", () => cfg);
  launcher.answer("restore_session", () => SESSION);
  launcher.answer("get_account_profile", () => ({ username: "Steppe_Rider" }));
  await launcher.open();
  const name = page.locator("#home-username");
  const avatar = page.locator(".home-user .avatar");
  await expect(name).toHaveText("Steppe_Rider");
  await expect(avatar).toHaveText("S");

  // Renamed on the web site: the next read (focus) renames home, letter included.
  launcher.answer("get_account_profile", () => ({ username: "Zorig" }));
  await page.waitForTimeout(2100);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await expect(name).toHaveText("Zorig");
  await expect(avatar).toHaveText("Z");

  await page.locator("#open-settings-btn").click();
  await page.getByRole("tab", { name: "Account" }).click();
  await page.locator("#settings-signout-btn").click();
  await expect(page.locator("#sign-in-btn")).toBeVisible();
  launcher.answer("begin_sign_in", () => ({ ...SESSION, displayName: "Demo Player", token: "tok-2" }));
  launcher.answer("get_account_profile", () => ({ username: "Naran" }));
  await page.locator("#sign-in-btn").click();
  await expect(name).toHaveText("Naran");
  await expect(avatar).toHaveText("N");
});

// A dead link makes the back end wait between attempts: the frozen bar
// gets a line that says why.
test("a retry of the mod sync is shown while the back end waits", async ({ page, launcher }) => {
  const mods = deferred();
  launcher.answer("sync_mods", () => mods.promise);
  await openHome(page, launcher);
  const hint = page.locator("#play-hint");
  await expect(hint).toHaveText("Syncing mods...");
  const at = { currentIndex: 3, totalCount: 200, bytesDone: 2 * MiB, bytesTotal: 8 * MiB };
  await launcher.emit("mod-sync-progress", { stage: "downloading", code: "downloading", source: null, attempt: 0, ...at });
  await expect(hint).toHaveText("Preparing game files... 25% (2.0 / 8.0 MB)");
  await launcher.emit("mod-sync-progress", { stage: "downloading", code: "retrying", source: "primary", attempt: 2, ...at });
  await expect(hint).toHaveText("No answer from the server yet — trying again (attempt 2)…");
  await expect(page.locator("#dl-fill")).toHaveAttribute("style", /width: 25%/);
  await launcher.emit("mod-sync-progress", { stage: "downloading", code: "downloading", source: null, attempt: 0, ...at, bytesDone: 3 * MiB });
  await expect(hint).toHaveText("Preparing game files... 37% (3.0 / 8.0 MB)");
  mods.resolve({ modpackVersion: "7", updated: [], upToDate: [], removed: [], fallbackUsed: [], total: 0 });
  await expect(hint).toHaveText("Mods up to date — modpack 7.");
});

test("first load: runtime check with progress, then mod sync, then Play", async ({ page, launcher }) => {
  const runtime = deferred();
  const mods = deferred();
  launcher.answer("ensure_runtime", () => runtime.promise);
  launcher.answer("sync_mods", () => mods.promise);
  await openHome(page, launcher);
  const play = page.locator("#play-btn");
  const hint = page.locator("#play-hint");
  const bar = page.locator("#dl-progress");
  await expect(hint).toHaveText("Checking Java & Minecraft...");
  await expect(play).toBeDisabled();
  await expect.poll(() => launcher.callsOf("ensure_runtime")).toEqual([{ token: "tok-1" }]);

  await launcher.emit("runtime-setup-progress", { bytesDone: 0, bytesTotal: 0 });
  await expect(hint).toHaveText("Preparing game files...");
  await expect(bar).toHaveClass(/dl-progress--busy/);
  await launcher.emit("runtime-setup-progress", { bytesDone: 7 * MiB, bytesTotal: 0 });
  await expect(hint).toHaveText("Preparing game files... (7.0 MB)");
  await launcher.emit("runtime-setup-progress", { bytesDone: 5 * MiB + MiB / 4, bytesTotal: 20 * MiB });
  await expect(hint).toHaveText("Preparing game files... 26% (5.3 / 20.0 MB)");
  await expect(bar).not.toHaveClass(/dl-progress--busy/);
  await expect(page.locator("#dl-fill")).toHaveAttribute("style", /width: 26%/);
  await expect(page.locator("#tunnel-chip")).toHaveText("Direct connection ready (23 ms)");
  await page.screenshot({ path: `${SHOTS}/home-preparing-en.png` });

  expect(launcher.callsOf("sync_mods")).toHaveLength(0);
  runtime.resolve();
  await expect(hint).toHaveText("Syncing mods...");
  await expect(bar).toBeHidden();
  await expect(play).toBeDisabled();
  mods.resolve({ modpackVersion: "2024.11.3", updated: ["a.jar"], upToDate: [], removed: ["b.jar"], fallbackUsed: ["a.jar", "c.jar"], total: 3 });
  await expect(hint).toHaveText("Mods synced — modpack 2024.11.3. 2 mod(s) came from the backup source.");
  await expect(play).toBeEnabled();
  // No back end answers the server status, so the line stays hidden.
  await expect(page.locator("#server-status")).toBeHidden();
  await expect(page.locator(".report-overlay")).toHaveCount(0);
  await page.screenshot({ path: `${SHOTS}/home-idle-en.png` });
});

test("Play launches the game; a second press brings it forward; the exit is shown", async ({ page, launcher }) => {
  await openHome(page, launcher);
  const play = page.locator("#play-btn");
  const hint = page.locator("#play-hint");
  await expect(play).toBeEnabled();
  const game = deferred();
  launcher.answer("play_game", () => game.promise);
  await play.click();
  // The tunnel is ready, so the button simply waits.
  await expect(play).toBeDisabled();
  await expect(hint).toHaveText("Finishing the connection to the server…");
  game.resolve({ ...LAUNCHED, timeToP2pMs: null });
  await expect(hint).toHaveText("Minecraft is running (NAT: FullCone, ?ms to connect).");
  await expect(play).toBeEnabled();
  await expect(play).toHaveText("Play");
  await page.screenshot({ path: `${SHOTS}/home-playing-en.png` });

  await play.click();
  await expect(hint).toHaveText("Minecraft is already running.");
  expect(launcher.callsOf("focus_game")).toHaveLength(1);
  // The Space shortcut takes the same road: forward, never a second game.
  await page.keyboard.press("Space");
  await expect.poll(() => launcher.callsOf("focus_game")).toHaveLength(2);
  expect(launcher.callsOf("play_game")).toEqual([{ token: "tok-1" }]);
  // The name check runs before every Play.
  expect(launcher.callsOf("get_account_profile").length).toBeGreaterThanOrEqual(2);

  await launcher.emit("game-exited", { code: 0, logTail: "", exitReason: "server closed" });
  await expect(hint).toHaveText("Minecraft closed: server closed");
  await expect(page.locator(".report-overlay")).toHaveCount(0);
  launcher.answer("play_game", () => LAUNCHED);
  await play.click();
  await expect.poll(() => launcher.callsOf("play_game")).toHaveLength(2);
  await expect(hint).toHaveText("Minecraft is running (NAT: FullCone, 850ms to connect).");
  await launcher.emit("game-exited", { code: null, logTail: "<b>Exception</b> in thread main", exitReason: null });
  await expect(hint).toHaveText("Minecraft stopped unexpectedly (code ?).");
  const dialog = page.locator(".report-overlay");
  await dialog.locator("summary").click();
  await expect(dialog.locator(".report-preview")).toContainText(
    '"errorText": "Minecraft exited with code unknown:\\n<b>Exception</b> in thread main"',
  );
  await expect(dialog.locator(".report-preview b")).toHaveCount(0);
});

test.describe("Play failures", () => {
  test("a failed Play reports with the tunnel diagnostics at once", async ({ page, launcher }) => {
    launcher.answer("play_game", () => reject("Java exited: <img src=x onerror=alert(1)>"));
    await openHome(page, launcher);
    await page.locator("#play-btn").click();
    await expect(page.locator("#play-hint")).toHaveText(
      "Could not start Minecraft. Check your internet and try again, or send a report.",
    );
    const dialog = page.locator(".report-overlay");
    await expect(dialog).toBeVisible();
    await expect
      .poll(() => launcher.callsOf("preview_error_report"))
      .toEqual([
        {
          errorText:
            "Play failed: Java exited: <img src=x onerror=alert(1)>\ntunnel: state=Ready, idle=0s, game_running=false, reconnect_attempts=0, nat=FullCone\nhistory (seconds ago):\n",
        },
      ]);
    await dialog.locator("[data-cancel]").click();
    await expect(page.locator("#tunnel-retry-btn")).toBeVisible();
    await expect(page.locator("#tunnel-report-btn")).toBeVisible();
    await expect(page.locator("#play-btn")).toBeEnabled();
    // The report button offers the same text again, forced.
    await page.locator("#tunnel-report-btn").click();
    await expect(dialog).toBeVisible();
    await dialog.locator("[data-cancel]").click();
    // Retry after a failed Play is a new Play.
    launcher.answer("play_game", () => LAUNCHED);
    await page.locator("#tunnel-retry-btn").click();
    await expect(page.locator("#play-hint")).toHaveText(/Minecraft is running/);
    await expect(page.locator("#tunnel-retry-btn")).toBeHidden();
  });

  test("a Play the tunnel refused shows its message as text, reported only on request", async ({ page, launcher }) => {
    launcher.answer("play_game", () => ({ launched: false, message: "Timed out <after 60 s>", natType: "Symmetric", timeToP2pMs: null, pid: null }));
    await openHome(page, launcher);
    await page.locator("#play-btn").click();
    await expect(page.locator("#play-hint")).toHaveText("Timed out <after 60 s>");
    await expect(page.locator(".report-overlay")).toHaveCount(0);
    await page.locator("#tunnel-report-btn").click();
    await expect.poll(() => launcher.callsOf("preview_error_report")).toEqual([
      { errorText: expect.stringMatching(/^Play: Timed out <after 60 s>\ntunnel: state=Ready/) },
    ]);
  });
});

test("an empty hint draws no box; it shows again with the next text", async ({ page, launcher }) => {
  launcher.answer("play_game", () => ({ launched: false, message: "", natType: null, timeToP2pMs: null, pid: null }));
  await openHome(page, launcher);
  const hint = page.locator("#play-hint");
  await page.locator("#play-btn").click();
  await expect(page.locator("#tunnel-report-btn")).toBeVisible();
  await expect(hint).toHaveText("");
  await expect(hint).toHaveCSS("display", "none");
  await launcher.emit("game-exited", { code: 0, logTail: "", exitReason: null });
  await expect(hint).toHaveText("Minecraft closed.");
  await expect(hint).toBeVisible();
});

test("while the tunnel connects, Play waits with a counter and a second press cancels", async ({ page, launcher }) => {
  launcher.answer("tunnel_status", () => ({ state: "connecting" }));
  const game = deferred();
  launcher.answer("play_game", () => game.promise);
  await openHome(page, launcher);
  const chip = page.locator("#tunnel-chip");
  await expect(chip).toHaveText("Connecting to Quarvelin…");
  await expect(chip).toHaveClass("tunnel-chip tunnel-chip--busy");
  const play = page.locator("#play-btn");
  await expect(play).toBeEnabled();
  await play.click();
  await expect(play).toHaveText("Connecting… (cancel)");
  await expect(play).toBeEnabled();
  await expect(chip).toHaveText("Reconnecting to Quarvelin… 0 s");
  await expect(chip).toHaveText("Reconnecting to Quarvelin… 1 s");
  await play.click();
  await expect.poll(() => launcher.callsOf("tunnel_cancel_play")).toHaveLength(1);
  game.resolve({ launched: false, message: "Connecting was cancelled.", natType: "unknown", timeToP2pMs: null, pid: null });
  await expect(page.locator("#play-hint")).toHaveText("Connecting cancelled.");
  await expect(play).toHaveText("Play");
  await expect(chip).toHaveText("Connecting to Quarvelin…");
  await expect(page.locator("#tunnel-retry-btn")).toBeHidden();
});

test("a double click on Play starts it and does not cancel it", async ({ page, launcher }) => {
  launcher.answer("tunnel_status", () => ({ state: "connecting" }));
  const game = deferred();
  launcher.answer("play_game", () => game.promise);
  await openHome(page, launcher);
  const play = page.locator("#play-btn");
  await expect(play).toBeEnabled();
  await play.dblclick();
  await expect(play).toHaveText("Connecting… (cancel)");
  await expect.poll(() => launcher.callsOf("play_game")).toHaveLength(1);
  await page.waitForTimeout(200);
  expect(launcher.callsOf("tunnel_cancel_play")).toHaveLength(0);
  // A deliberate press afterwards still cancels.
  await play.click();
  await expect.poll(() => launcher.callsOf("tunnel_cancel_play")).toHaveLength(1);
  game.resolve(LAUNCHED);
  await expect(play).toHaveText("Play");
});

test("the connection line follows the tunnel's states", async ({ page, launcher }) => {
  await openHome(page, launcher);
  const chip = page.locator("#tunnel-chip");
  const retry = page.locator("#tunnel-retry-btn");
  await expect(chip).toHaveText("Direct connection ready (23 ms)");
  await page.waitForFunction(() => window.__fakeListeners().includes("tunnel-status"));
  const cases = [
    [{ state: "reconnecting", attempt: 1, message: null }, "Connection lost — reconnecting…", "busy", false],
    [{ state: "reconnecting", attempt: 3, message: "lost" }, "Connection lost — reconnecting (try 3)…", "busy", false],
    [
      { state: "ready", natType: "x", timeToP2pMs: 1, via: "relay", latencyMs: null, localGamePort: 1, localVoicePort: null, voiceUnavailable: true },
      "Connected via Quarvelin relay · voice unavailable",
      "ok",
      false,
    ],
    [{ state: "noDirect", natType: "Symmetric", message: "no path" }, "Could not reach the server (NAT: Symmetric)", "bad", true],
    [{ state: "error", message: "<i>backend</i> refused" }, "Connection problem: <i>backend</i> refused", "bad", true],
    [{ state: "stopped", reason: "idle" }, "Connection paused while idle — it restarts when you open the launcher or press Play", "idle", false],
    [{ state: "stopped", reason: "signout" }, "Not connected", "idle", false],
  ];
  for (const [status, text, kind, trouble] of cases) {
    await launcher.emit("tunnel-status", status);
    await expect(chip).toHaveText(text);
    await expect(chip).toHaveClass(`tunnel-chip tunnel-chip--${kind}`);
    await expect(retry).toBeVisible({ visible: trouble });
  }
  await launcher.emit("tunnel-status", { state: "noDirect", natType: "Symmetric", message: "no path" });
  await retry.click();
  await expect.poll(() => launcher.callsOf("tunnel_start").at(-1)).toEqual({ token: "tok-1", force: true });
  await page.locator("#tunnel-report-btn").click();
  await expect.poll(() => launcher.callsOf("preview_error_report")).toEqual([
    { errorText: expect.stringMatching(/^Tunnel problem \(noDirect\)\ntunnel: /) },
  ]);
});

test("update status lines on the home screen", async ({ page, launcher }) => {
  await openHome(page, launcher);
  const line = page.locator("#update-status-line");
  await expect(line).toBeHidden();
  for (const [payload, text] of [
    ["checking", "Checking for updates..."],
    ["downloading:0.3.13:12", "Downloading update 0.3.13..."],
    ["error: feed unreachable", "Update check failed:  feed unreachable"],
    ["installing", "installing"],
  ]) {
    await launcher.emit("update-status", payload);
    await expect(line).toHaveText(text);
  }
  await launcher.emit("update-status", "up-to-date");
  await expect(line).toBeHidden();
});

test.describe("preparation failures", () => {
  test("a failed runtime check leaves mods alone; retry runs both", async ({ page, launcher }) => {
    let fail = true;
    launcher.answer("ensure_runtime", () => (fail ? reject("download failed: 503") : null));
    await openHome(page, launcher);
    await expect(page.locator("#play-hint")).toHaveText(
      "Could not set up the game files. Check your internet and try again, or send a report.",
    );
    const dialog = page.locator(".report-overlay");
    await dialog.locator("summary").click();
    await expect(dialog.locator(".report-preview")).toContainText("Java/Minecraft setup failed: download failed: 503");
    await dialog.locator("[data-cancel]").click();
    expect(launcher.callsOf("sync_mods")).toHaveLength(0);
    await expect(page.locator("#play-btn")).toBeDisabled();
    fail = false;
    // R presses the visible retry button.
    await page.keyboard.press("r");
    await expect(page.locator("#play-hint")).toHaveText("Mods up to date — modpack 2024.11.3.");
    await expect(page.locator("#runtime-retry-btn")).toBeHidden();
    expect(launcher.callsOf("ensure_runtime")).toHaveLength(2);
    expect(launcher.callsOf("sync_mods")).toHaveLength(1);
    await expect(page.locator("#play-btn")).toBeEnabled();
  });

  test("a failed mod sync shows its code and what happened, and survives a visit to the settings", async ({ page, launcher }) => {
    let fail = true;
    launcher.answer("sync_mods", () => (fail ? reject("modsync:bad_dir: C:/mods is not a folder") : undefined));
    await openHome(page, launcher);
    const hint = page.locator("#play-hint");
    await expect(hint).toHaveText(/\(Code: bad_dir\) What happened: C:\/mods is not a folder$/);
    await page.locator(".report-overlay [data-cancel]").click();
    await page.locator("#open-settings-btn").click();
    await page.locator("#settings-back-btn").click();
    await expect(hint).toHaveText(/\(Code: bad_dir\) What happened: C:\/mods is not a folder$/);
    await expect(page.locator("#mod-sync-retry-btn")).toBeVisible();
    expect(launcher.callsOf("sync_mods")).toHaveLength(1);
    fail = false;
    launcher.answer("sync_mods", () => ({ modpackVersion: "2024.11.4", updated: [], upToDate: [], removed: [], fallbackUsed: [], total: 0 }));
    await page.locator("#mod-sync-retry-btn").click();
    await expect(hint).toHaveText("Mods up to date — modpack 2024.11.4.");
    expect(launcher.callsOf("ensure_runtime")).toHaveLength(1);
  });

  test("a full disk is said as such, with its folder, and Retry runs the sync again", async ({ page, launcher }) => {
    let fail = true;
    launcher.answer("sync_mods", () =>
      fail
        ? reject("modsync:disk_full:/home/player/.local/share/quarvelin/mods")
        : { modpackVersion: "2024.11.4", updated: ["a.jar"], upToDate: [], removed: [], fallbackUsed: [], total: 1 },
    );
    await openHome(page, launcher);
    const hint = page.locator("#play-hint");
    await expect(hint).toHaveText(
      "The disk is full: there is no room for the mods in /home/player/.local/share/quarvelin/mods. Free some space, then press Retry.",
    );
    await expect(page.locator(".report-overlay .report-preview")).toContainText(
      "Mod sync failed: modsync:disk_full:/home/player/.local/share/quarvelin/mods",
    );
    await page.locator(".report-overlay [data-cancel]").click();
    await expect(page.locator("#play-btn")).toBeDisabled();
    fail = false;
    await page.locator("#mod-sync-retry-btn").click();
    await expect(hint).toHaveText("Mods synced — modpack 2024.11.4.");
    await expect(page.locator("#play-btn")).toBeEnabled();
  });
});

test("a session the back end refuses during the runtime check ends at sign-in", async ({ page, launcher }) => {
  launcher.answer("ensure_runtime", () =>
    reject("server rejected runtime manifest request: HTTP status client error (401 Unauthorized) for url (https://api.example/v1/runtime)"),
  );
  launcher.answer("refresh_session", () => null);
  launcher.answer("restore_session", () => SESSION);
  await launcher.open();
  await expect(page.locator("#signin-hint")).toHaveText("Your session has expired. Please sign in again.");
  await expect(page.locator(".report-overlay")).toHaveCount(0);
  expect(launcher.callsOf("sign_out")).toContainEqual({ providerId: "ovk" });
});

test("a Play for an account without a name goes back to onboarding", async ({ page, launcher }) => {
  await openHome(page, launcher);
  launcher.answer("get_account_profile", () => ({ username: null }));
  await page.locator("#play-btn").click();
  await expect(page.locator("#username-input")).toBeVisible();
  expect(launcher.callsOf("play_game")).toHaveLength(0);
  // Once the name is claimed, home has nothing in progress to talk about.
  await page.locator("#username-input").fill("Naran");
  await expect(page.locator("#username-status")).toHaveText("Naran is available.");
  await page.locator("#username-continue").click();
  await page.locator("#legal-accept").check();
  await page.locator("#legal-submit").click();
  await page.locator("#skin-skip").click();
  await expect(page.locator("#home-username")).toHaveText("Naran");
  await expect(page.locator("#play-hint")).toHaveText("");
});

// A status line speaks of its state: a game that closed before a sign-out
// is nothing to tell the next sign-in.
test("the last game's line does not survive a sign-out and a sign-in", async ({ page, launcher }) => {
  launcher.answer("get_config", () => CONFIG_OFF);
  await openHome(page, launcher);
  await page.locator("#play-btn").click();
  await expect(page.locator("#play-hint")).toHaveText(/Minecraft is running/);
  await launcher.emit("game-exited", { code: 0, logTail: "", exitReason: null });
  await expect(page.locator("#play-hint")).toHaveText("Minecraft closed.");
  await page.locator("#open-settings-btn").click();
  await page.locator("#settings-back-btn").click();
  await expect(page.locator("#play-hint")).toHaveText("Minecraft closed.");
  await page.locator("#open-settings-btn").click();
  await page.locator("#settings-signout-btn").click();
  await page.locator("#sign-in-btn").click();
  await expect(page.locator("#home-username")).toHaveText("BatE");
  await expect(page.locator("#play-hint")).toHaveText("");
});

test("features off: no preparations, Play at once, no skins button", async ({ page, launcher }) => {
  launcher.answer("get_config", () => CONFIG_OFF);
  await openHome(page, launcher);
  await expect(page.locator("#play-btn")).toBeEnabled();
  await expect(page.locator("#open-skins-btn")).toHaveCount(0);
  await expect(page.locator("#ow-panel")).toBeHidden();
  await expect(page.locator(".report-overlay")).toHaveCount(0);
  expect(launcher.names()).not.toContain("ensure_runtime");
  expect(launcher.names()).not.toContain("sync_mods");
});

test("keys: Space plays, but presses a focused button instead; badges name the keys", async ({ page, launcher }) => {
  launcher.answer("tunnel_status", () => ({ state: "error", message: "down" }));
  await openHome(page, launcher);
  await expect(page.locator("#play-btn")).toBeEnabled();
  await page.keyboard.down("Control");
  await expect(page.locator("#play-btn")).toHaveAttribute("data-keybadge", "Space");
  await expect(page.locator("#tunnel-retry-btn")).toHaveAttribute("data-keybadge", "R");
  await page.keyboard.up("Control");
  await page.keyboard.press("Space");
  await expect.poll(() => launcher.callsOf("play_game")).toHaveLength(1);
  await launcher.emit("game-exited", { code: 0, logTail: "", exitReason: null });
  await page.locator("#open-settings-btn").focus();
  await page.keyboard.press("Space");
  await expect(page.locator("#settings-back-btn")).toBeVisible();
  expect(launcher.callsOf("play_game")).toHaveLength(1);
});

test.describe("in Mongolian", () => {
  test.use({ locale: "mn-MN" });

  test("home: preparing, idle and playing", async ({ page, launcher }) => {
    const runtime = deferred();
    launcher.answer("ensure_runtime", () => runtime.promise);
    launcher.answer("tunnel_status", () => ({ state: "reconnecting", attempt: 2, message: null }));
    await openHome(page, launcher);
    await expect(page.locator(".eyebrow")).toHaveText("Нэвтэрсэн:");
    await launcher.emit("runtime-setup-progress", { stage: "retrying", bytesDone: 0, bytesTotal: 0 });
    await expect(page.locator("#play-hint")).toHaveText("Серверээс хариу ирсэнгүй — дахин оролдож байна…");
    await expect(page.locator("#play-btn")).toHaveText("Тоглох");
    await expect(page.locator("#tunnel-chip")).toHaveText("Холболт тасарлаа — дахин холбогдож байна (2-р оролдлого)…");
    await expect.poll(() => launcher.callsOf("ensure_runtime")).toHaveLength(1);
    await launcher.emit("runtime-setup-progress", { bytesDone: 150 * MiB, bytesTotal: 300 * MiB });
    await expect(page.locator("#play-hint")).toHaveText("Тоглоомын файлуудыг бэлтгэж байна... 50% (150.0 / 300.0 МБ)");
    await page.screenshot({ path: `${SHOTS}/home-preparing-mn.png` });

    runtime.resolve();
    await expect(page.locator("#play-hint")).toHaveText("Мод шинэ байна — modpack 2024.11.3.");
    await launcher.emit("tunnel-status", { state: "ready", natType: "FullCone", timeToP2pMs: 900, via: "relay", latencyMs: 41, localGamePort: 1, localVoicePort: null, voiceUnavailable: false });
    await expect(page.locator("#tunnel-chip")).toHaveText("Quarvelin серверээр дамжин холбогдсон - 41 мс");
    await page.screenshot({ path: `${SHOTS}/home-idle-mn.png` });

    await page.locator("#play-btn").click();
    await expect(page.locator("#play-hint")).toHaveText("Minecraft ажиллаж байна (NAT: FullCone, холбогдоход 850мс).");
    await page.mouse.move(10, 10);
    await page.screenshot({ path: `${SHOTS}/home-playing-mn.png` });
    await launcher.emit("game-exited", { code: 1, logTail: "crash", exitReason: null });
    await expect(page.locator("#play-hint")).toHaveText("Minecraft гэнэт зогслоо (код 1).");
  });
});
