import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";
import { SESSION, SHOTS, deferred, expect, reject, test } from "./fixtures.js";

const here = fileURLToPath(new URL(".", import.meta.url));
const template = (name) => readFileSync(`${here}../public/skins/templates/${name}.png`).toString("base64");

// The RGBA pixels of a PNG the page produced (our encoder: unfiltered rows).
function pixels(b64) {
  const bytes = Buffer.from(b64, "base64");
  let o = 8;
  const idat = [];
  let width = 0;
  while (o < bytes.length) {
    const len = bytes.readUInt32BE(o);
    const type = bytes.toString("latin1", o + 4, o + 8);
    if (type === "IHDR") width = bytes.readUInt32BE(o + 8);
    if (type === "IDAT") idat.push(bytes.subarray(o + 8, o + 8 + len));
    o += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  return (x, y) => [...raw.subarray(y * (width * 4 + 1) + 1 + x * 4, y * (width * 4 + 1) + 1 + x * 4 + 4)];
}

async function openEditor(page, launcher, skin = { hasSkin: true, variant: "classic", imageBase64: template("miner") }) {
  launcher.answer("restore_session", () => SESSION);
  launcher.answer("get_skin", () => skin);
  launcher.answer("open_username_page", () => null);
  launcher.answer("upload_skin", (a) => ({ accountId: "a1", hasSkin: true, variant: a.variant, updatedAt: null, imagePath: "/s.png", minecraftUsername: null }));
  launcher.answer("export_skin_png", () => "/home/bat/Downloads/quarvelin-skin (1).png");
  await launcher.open();
  await page.locator("#open-skins-btn").click();
  await expect(page.locator("#skins-screen")).toBeVisible();
}

// Clicks pixel (x, y) of the flat texture sheet.
async function paintSheet(page, x, y) {
  const sheet = page.locator(".skin-sheet__canvas");
  const box = await sheet.boundingBox();
  await page.mouse.click(box.x + ((x + 0.5) / 64) * box.width, box.y + ((y + 0.5) / 64) * box.height);
}

async function showSheet(page) {
  await page.locator("#skin-adv-btn").click();
  await page.locator("#skin-sheet-check").check();
  await page.locator("#skin-adv-btn").click();
  await expect(page.locator("#skin-sheet-panel")).toBeVisible();
}

// The editor asks in the page's own dialog, never through the browser's.
const question = (page) => page.locator('[role="alertdialog"]', { hasText: "You have unsaved changes. Discard them?" });
function failOnNativeDialogs(page) {
  page.on("dialog", (d) => {
    d.dismiss();
    throw new Error(`the browser's own dialog was used: ${d.message()}`);
  });
}
async function answer(page, discard) {
  await expect(question(page)).toBeVisible();
  await question(page).getByRole("button", { name: discard ? "Continue" : "Cancel" }).click();
  await expect(question(page)).toHaveCount(0);
}

test("opens from home, loads the current skin and paints on the model and the sheet", async ({ page, launcher }) => {
  await openEditor(page, launcher);
  await expect(page.locator("#skins-status")).toHaveText("");
  await expect(page.locator("#skins-name")).toHaveText("BatE");
  expect(launcher.callsOf("get_skin")).toEqual([{ token: "tok-1" }]);
  await expect(page.locator("#skin-undo-btn")).toBeDisabled();
  await expect(page.locator("#skin-template-list button")).toHaveCount(8);

  // A press on the middle of the model paints the body.
  const stage = await page.locator("#skin-canvas").boundingBox();
  await page.mouse.click(stage.x + stage.width / 2, stage.y + stage.height / 2);
  await expect(page.locator("#skin-undo-btn")).toBeEnabled();
  await page.locator("#skin-undo-btn").click();
  await expect(page.locator("#skin-undo-btn")).toBeDisabled();
  await expect(page.locator("#skin-redo-btn")).toBeEnabled();

  await showSheet(page);
  await page.locator("#skin-tones [data-color='#3b2316']").click();
  await paintSheet(page, 8, 8);
  await page.screenshot({ path: `${SHOTS}/skins-en.png` });
  await page.locator("#skin-save-btn").click();
  await expect(page.locator("#skins-status")).toHaveText("Saved. This is your skin now.");
  const [upload] = launcher.callsOf("upload_skin");
  expect(upload.variant).toBe("classic");
  const at = pixels(upload.imageBase64);
  expect(at(8, 8)).toEqual([0x3b, 0x23, 0x16, 255]);
  expect(at(15, 8)).toEqual([0x3b, 0x23, 0x16, 255]); // mirrored
  expect(at(0, 0)).toEqual([0, 0, 0, 0]);

  // "Saved." describes what was saved: new paint ends it.
  await paintSheet(page, 9, 9);
  await expect(page.locator("#skins-status")).toHaveText("");
});

// The skin as the page exports it (Advanced, Export PNG), read pixel by pixel.
async function exported(page, launcher) {
  const before = launcher.callsOf("export_skin_png").length;
  await page.locator("#skin-adv-btn").click();
  await page.locator("#skin-export-btn").click();
  await expect.poll(() => launcher.callsOf("export_skin_png").length).toBe(before + 1);
  return pixels(launcher.callsOf("export_skin_png")[before].imageBase64);
}

const DARK = [0x3b, 0x23, 0x16, 255];
// Every texel of the exported skin in the dark tone, as "x,y", sorted.
function darkTexels(at) {
  const out = [];
  for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) if (at(x, y).join() === DARK.join()) out.push(`${x},${y}`);
  return out.sort();
}

// Holds the left button from `from` to `to`, the pointer moving 20 px at a
// time, or in `steps` equal moves.
async function drag(page, from, to, steps = Math.ceil(Math.hypot(to.x - from.x, to.y - from.y) / 20)) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) {
    await page.mouse.move(from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps);
  }
  await page.mouse.up();
}

async function darkBrushWithoutMirror(page, launcher) {
  await openEditor(page, launcher, { hasSkin: false, variant: "classic", imageBase64: null });
  await page.locator("#skin-mirror-btn").click();
  await page.locator("#skin-tones [data-color='#3b2316']").click();
}

// A quick drag on the sheet across the head's four side faces (x 0..31,
// rows 8..15): every texel on the way is painted, and one undo takes it all.
test("a quick brush stroke on the sheet paints a line across face edges, undone in one step", async ({ page, launcher }) => {
  await darkBrushWithoutMirror(page, launcher);
  await showSheet(page);
  const box = await page.locator(".skin-sheet__canvas").boundingBox();
  const at = (x, y) => ({ x: box.x + ((x + 0.5) / 64) * box.width, y: box.y + ((y + 0.5) / 64) * box.height });
  expect(box.width / 64).toBeLessThan(20 / 4); // each move jumps several texels
  await drag(page, at(0, 10), at(31, 10));
  expect(darkTexels(await exported(page, launcher))).toEqual(Array.from({ length: 32 }, (_, x) => `${x},10`).sort());
  // A slanted one from the head's front down over texture of no box to the body's front.
  await drag(page, at(12, 12), at(23, 23));
  const slant = darkTexels(await exported(page, launcher));
  for (const i of [12, 13, 14, 15, 20, 21, 22, 23]) expect(slant, `${i},${i}`).toContain(`${i},${i}`);
  await page.locator("#skin-undo-btn").click();
  await page.locator("#skin-undo-btn").click();
  expect(darkTexels(await exported(page, launcher))).toEqual([]);
  await expect(page.locator("#skin-undo-btn")).toBeDisabled();
});

// From the body's front across to the right arm's front and off the model,
// 20 px at a time. Seen from the front both faces lie in one plane facing
// the camera, so the stroke stays on one texture row: the body's front
// (x 20..27) from where it began to its edge at 20, then the whole arm's
// front (x 47 down to 44).
test("a quick stroke on the model paints every texel from the body across to the arm", async ({ page, launcher }) => {
  await darkBrushWithoutMirror(page, launcher);
  const stage = await page.locator("#skin-canvas").boundingBox();
  const start = { x: stage.x + stage.width / 2 + 8, y: stage.y + stage.height / 2 + 20 };
  // Four moves, as a quick hand gives, each far across the model: what is
  // painted depends on the path, not on how many events a busy page gets
  // (each one picks and draws the model, slow on a loaded machine).
  await drag(page, start, { x: stage.x + 10, y: start.y }, 4);
  await page.screenshot({ path: `${SHOTS}/skins-model-stroke.png` });
  const dark = darkTexels(await exported(page, launcher));
  const rows = new Set(dark.map((t) => t.split(",")[1]));
  expect(rows.size, dark.join(" ")).toBe(1);
  const row = [...rows][0];
  const xs = dark.map((t) => Number(t.split(",")[0])).sort((a, b) => a - b);
  const body = xs.filter((x) => x < 28);
  expect(body.length, dark.join(" ")).toBeGreaterThanOrEqual(3);
  expect(xs, `row ${row}`).toEqual([...Array.from({ length: body.length }, (_, i) => 20 + i), 44, 45, 46, 47]);
  expect(Number(row)).toBeGreaterThanOrEqual(20);
  expect(Number(row)).toBeLessThan(32);
  await page.locator("#skin-undo-btn").click();
  expect(darkTexels(await exported(page, launcher))).toEqual([]);
});

async function pickFile(page, name, bytes) {
  const chooser = page.waitForEvent("filechooser");
  await page.locator("#skin-new-btn").click();
  await page.locator("#skin-import-btn").click();
  await (await chooser).setFiles({ name, mimeType: "image/png", buffer: Buffer.from(bytes) });
}

test("the unsaved-changes guard asks only after a change, and stays quiet after saving", async ({ page, launcher }) => {
  await openEditor(page, launcher);
  failOnNativeDialogs(page);
  // Nothing changed: a template loads without asking.
  await page.locator("#skin-new-btn").click();
  await page.getByRole("button", { name: "Space cadet" }).click();
  await expect(page.locator("#skin-arms-slim")).toBeChecked();
  await expect(question(page)).toHaveCount(0);
  // A template counts as unsaved against the saved skin: Blank asks, declining keeps it.
  await page.locator("#skin-new-btn").click();
  await page.locator("#skin-blank-btn").click();
  await answer(page, false);
  await expect(page.locator("#skin-undo-btn")).toBeEnabled();
  await page.keyboard.press("Control+s");
  await expect(page.locator("#skins-status")).toHaveText("Saved. This is your skin now.");
  expect(launcher.callsOf("upload_skin").map((a) => a.variant)).toEqual(["slim"]);
  await page.locator("#skin-new-btn").click();
  await page.locator("#skin-current-btn").click();
  await expect.poll(() => launcher.callsOf("get_skin").length).toBe(2);
  await expect(question(page)).toHaveCount(0);
});

test("opening PNG files: 64x32 converted, 128x128 and junk refused", async ({ page, launcher }) => {
  const { encodePng } = await import("../src/skin/png.js");
  await openEditor(page, launcher, { hasSkin: false, variant: "classic", imageBase64: null });
  await showSheet(page);
  const legacy = new Uint8Array(64 * 32 * 4);
  for (let i = 0; i < legacy.length; i += 4) legacy.set([10, 200, 30, 255], i);
  await pickFile(page, "old.png", encodePng(legacy, 64, 32));
  await expect(page.locator("#skin-undo-btn")).toBeEnabled();
  await expect(page.locator("#skins-status")).toHaveText("");
  await page.locator("#skin-save-btn").click();
  await expect(page.locator("#skins-status")).toHaveText("Saved. This is your skin now.");
  const at = pixels(launcher.callsOf("upload_skin")[0].imageBase64);
  expect(at(36, 52)).toEqual([10, 200, 30, 255]); // left arm, copied from the right one
  expect(at(20, 52)).toEqual([10, 200, 30, 255]); // left leg
  expect(at(1, 40)).toEqual([0, 0, 0, 0]); // lower outer area stays clear

  for (const [name, bytes] of [
    ["big.png", encodePng(new Uint8Array(128 * 128 * 4), 128, 128)],
    ["notes.png", new TextEncoder().encode("not a picture at all")],
  ]) {
    await pickFile(page, name, bytes);
    await expect(page.locator("#skins-status")).toHaveText("That file is not a 64x64 (or old 64x32) PNG.");
  }
});

test("save and export failures, export path and the name link", async ({ page, launcher }) => {
  await openEditor(page, launcher);
  const slow = deferred();
  launcher.answer("upload_skin", () => slow.promise);
  await page.locator("#skin-save-btn").click();
  await expect(page.locator("#skins-status")).toHaveText("Saving…");
  await expect(page.locator("#skin-save-btn")).toBeDisabled();
  await page.keyboard.press("Control+s"); // ignored while saving
  slow.resolve({ __reject: "server rejected skin upload: HTTP status client error (413 Payload Too Large)" });
  await expect(page.locator("#skins-status")).toHaveText(
    "Save failed: server rejected skin upload: HTTP status client error (413 Payload Too Large)",
  );
  await expect(page.locator("#skin-save-btn")).toBeEnabled();
  expect(launcher.callsOf("upload_skin")).toHaveLength(1);

  await page.locator("#skin-adv-btn").click();
  await page.locator("#skin-export-btn").click();
  await expect(page.locator("#skins-status")).toHaveText("PNG exported. /home/bat/Downloads/quarvelin-skin (1).png");
  await expect(page.locator("#skin-adv-menu")).toBeHidden();
  launcher.answer("export_skin_png", () => reject("skin must be a 64x64 (or legacy 64x32) PNG, got 64x48"));
  await page.locator("#skin-adv-btn").click();
  await page.locator("#skin-export-btn").click();
  await expect(page.locator("#skins-status")).toHaveText("skin must be a 64x64 (or legacy 64x32) PNG, got 64x48");

  launcher.answer("open_username_page", () => reject({ status: 0, code: "open_failed", message: "no browser", reason: null, availableAt: null }));
  await page.locator("#skins-name-btn").click();
  await expect(page.locator("#skins-status")).toHaveText("Couldn't open the browser. Go to quarvelin.mn/my/username.");
});

test("a failed skin load keeps the blank skin and nothing counts as unsaved", async ({ page, launcher }) => {
  await openEditor(page, launcher);
  launcher.answer("get_skin", () => reject("failed to reach https://api.example/v1/skin: error sending request"));
  await page.locator("#skins-back-btn").click();
  await page.locator("#open-skins-btn").click();
  await expect(page.locator("#skins-status")).toHaveText(
    "Could not load your current skin: failed to reach https://api.example/v1/skin: error sending request",
  );
  const stage = await page.locator("#skin-canvas").boundingBox();
  await page.mouse.click(stage.x + stage.width / 2, stage.y + stage.height / 2);
  await expect(page.locator("#skin-undo-btn")).toBeEnabled(); // even the first stroke
  failOnNativeDialogs(page);
  await page.locator("#skin-new-btn").click();
  await page.locator("#skin-blank-btn").click();
  await page.waitForTimeout(200);
  await expect(question(page)).toHaveCount(0);
});

test("keys: Esc closes the menu first, then goes back; Ctrl+Z, Ctrl+Shift+Z; tool keys", async ({ page, launcher }) => {
  await openEditor(page, launcher);
  const stage = await page.locator("#skin-canvas").boundingBox();
  await page.mouse.click(stage.x + stage.width / 2, stage.y + stage.height / 2);
  await page.keyboard.press("Control+z");
  await expect(page.locator("#skin-redo-btn")).toBeEnabled();
  await page.keyboard.press("Control+Shift+Z");
  await expect(page.locator("#skin-redo-btn")).toBeDisabled();
  await page.keyboard.press("f");
  await expect(page.locator("#skin-tool-fill")).toHaveAttribute("aria-pressed", "true");
  await page.keyboard.press("]");
  await page.keyboard.press("]");
  await page.keyboard.press("]");
  await expect(page.locator("#skin-size-badge")).toHaveText("3");
  await page.keyboard.press("p");
  await expect(page.locator("#skin-pull-badge")).toHaveText("3");
  // Keys typed into the wheel-mode list stay with the list.
  await page.locator("#skin-view-btn").click();
  await page.locator("#skin-scroll").focus();
  await page.keyboard.press("b");
  await expect(page.locator("#skin-tool-fill")).toHaveAttribute("aria-pressed", "true");
  await page.locator("#skin-scroll").selectOption("rotate");
  expect(await page.evaluate(() => localStorage.getItem("skin.scroll"))).toBe("rotate");
  await page.locator("#skin-undo-btn").focus();
  await page.keyboard.press("Escape");
  await expect(page.locator("#skin-view-menu")).toBeHidden();
  await expect(page.locator("#skins-screen")).toBeVisible();
  await page.keyboard.press("?");
  await expect(page.locator("#skin-help")).toBeVisible();
  await expect(page.locator("#skin-help")).toContainText("Brush / Fill / Eraser / Colour picker");
  await page.keyboard.press("Escape");
  await expect(page.locator("#skin-help")).toBeHidden();
  // The redone stroke is unsaved, so leaving asks first: while the question
  // is up the editor's keys rest, Escape keeps painting, Enter discards.
  failOnNativeDialogs(page);
  await page.keyboard.press("Escape");
  await expect(question(page)).toBeVisible();
  await expect(question(page).getByRole("button", { name: "Continue" })).toBeFocused();
  await page.keyboard.press("b");
  await expect(page.locator("#skin-tool-fill")).toHaveAttribute("aria-pressed", "true");
  await page.keyboard.press("Escape");
  await expect(question(page)).toHaveCount(0);
  await expect(page.locator("#skins-screen")).toBeVisible();
  await page.keyboard.press("Escape");
  await expect(question(page)).toBeVisible();
  await page.keyboard.press("Enter");
  await expect(page.locator("#open-skins-btn")).toBeVisible();
});

// Every way out of the editor drops the drawing, so each one asks.
for (const [road, leave, left] of [
  ["Back", (page) => page.locator("#skins-back-btn").click(), "#open-skins-btn"],
  ["Esc", (page) => page.keyboard.press("Escape"), "#open-skins-btn"],
  ["the Inventory tab", (page) => page.locator("#skins-tab-inventory").click(), "#inventory-screen"],
]) {
  test(`leaving by ${road} with unsaved paint asks; declining stays`, async ({ page, launcher }) => {
    launcher.answer("get_entitlements", () => ({ items: [], loadout: [] }));
    await openEditor(page, launcher);
    failOnNativeDialogs(page);
    const stage = await page.locator("#skin-canvas").boundingBox();
    await page.mouse.click(stage.x + stage.width / 2, stage.y + stage.height / 2);
    await expect(page.locator("#skin-undo-btn")).toBeEnabled();
    await leave(page);
    await answer(page, false);
    await expect(page.locator("#skins-screen")).toBeVisible();
    await leave(page);
    await answer(page, true);
    await expect(page.locator("#skins-screen")).toBeHidden();
    await expect(page.locator(left).first()).toBeVisible();
  });
}

// Every road that replaces the drawing asks first too; declining keeps it.
for (const [road, replace] of [
  ["Blank", (page) => page.locator("#skin-blank-btn").click()],
  ["Current skin", (page) => page.locator("#skin-current-btn").click()],
  ["a template", (page) => page.getByRole("button", { name: "Space cadet" }).click()],
  ["Import", (page) => page.locator("#skin-import-btn").click()],
]) {
  test(`replacing the drawing by ${road} with unsaved paint asks; declining keeps it`, async ({ page, launcher }) => {
    await openEditor(page, launcher);
    await showSheet(page);
    await page.locator("#skin-tones [data-color='#3b2316']").click();
    await paintSheet(page, 8, 8);
    await paintSheet(page, 9, 10);
    await page.locator("#skin-undo-btn").click();
    // Every load empties the redo list: Redo still on means nothing was replaced.
    await expect(page.locator("#skin-redo-btn")).toBeEnabled();
    failOnNativeDialogs(page);
    let chooser = false;
    page.on("filechooser", () => (chooser = true));
    await page.locator("#skin-new-btn").click();
    await replace(page);
    await answer(page, false);
    await expect(page.locator("#skin-new-menu")).toBeHidden();
    await expect(page.locator("#skin-redo-btn")).toBeEnabled();
    expect(chooser).toBe(false);
    expect(launcher.callsOf("get_skin")).toHaveLength(1);
  });
}

test("leaving without changes does not ask", async ({ page, launcher }) => {
  await openEditor(page, launcher);
  let asked = false;
  page.on("dialog", (d) => {
    asked = true;
    d.accept();
  });
  await page.keyboard.press("Escape");
  await expect(page.locator("#open-skins-btn")).toBeVisible();
  expect(asked).toBe(false);
});

test("view preferences are kept between visits", async ({ page, launcher }) => {
  await openEditor(page, launcher);
  await page.locator("#skin-view-btn").click();
  await page.locator("#skin-grid-check").uncheck();
  await page.locator("#skin-bg-check").check();
  await expect(page.locator("#skin-stage")).toHaveCSS("background-color", "rgb(232, 234, 239)");
  await showSheet(page);
  await page.locator("#skins-back-btn").click();
  await page.locator("#open-skins-btn").click();
  await expect(page.locator("#skin-sheet-panel")).toBeVisible();
  await page.locator("#skin-view-btn").click();
  await expect(page.locator("#skin-grid-check")).not.toBeChecked();
  await expect(page.locator("#skin-bg-check")).toBeChecked();
  const stored = await page.evaluate(() => ["grid", "bg", "sheet"].map((k) => localStorage.getItem(`skin.${k}`)));
  expect(stored).toEqual(["0", "light", "1"]);
});

// The 3D view is drawn on demand: an idle editor asks for no animation
// frames, and a hidden window draws nothing until it shows again.
test("the 3D view draws only when it changes, and never while the window is hidden", async ({ page, launcher }) => {
  await page.addInitScript(() => {
    window.__frames = 0;
    window.__hidden = false;
    Object.defineProperty(document, "visibilityState", { get: () => (window.__hidden ? "hidden" : "visible") });
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (fn) =>
      raf((t) => {
        window.__frames++;
        fn(t);
      });
  });
  await openEditor(page, launcher);
  const stage = await page.locator("#skin-canvas").boundingBox();
  await page.mouse.move(stage.x + stage.width / 2, stage.y + stage.height / 2);
  const framesOver = async (ms) => {
    await page.evaluate(() => (window.__frames = 0));
    await page.waitForTimeout(ms);
    return page.evaluate(() => window.__frames);
  };
  await page.waitForTimeout(300);
  expect(await framesOver(1000)).toBe(0);

  // A zoom draws a frame.
  await page.mouse.wheel(0, -200);
  await expect.poll(() => page.evaluate(() => window.__frames)).toBeGreaterThan(0);

  await page.evaluate(() => {
    window.__hidden = true;
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.evaluate(() => (window.__frames = 0));
  await page.mouse.wheel(0, 200);
  await page.keyboard.press("Control+z");
  expect(await framesOver(500)).toBe(0);

  await page.evaluate(() => {
    window.__hidden = false;
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await expect.poll(() => page.evaluate(() => window.__frames)).toBeGreaterThan(0);
});

// A game that ends while the player paints (the launcher was hidden for it and
// brought back) goes back to home only when nothing would be lost.
test("a game's exit leaves unsaved paint alone, and goes home once it is saved", async ({ page, launcher }) => {
  await openEditor(page, launcher);
  page.on("dialog", (d) => d.dismiss());
  const gameEnds = async () => {
    await launcher.emit("launcher-hidden", null);
    await launcher.emit("game-exited", { code: 0, logTail: "", exitReason: null });
    await expect.poll(() => launcher.callsOf("set_tray_tooltip").length % 2).toBe(0);
  };
  const stage = await page.locator("#skin-canvas").boundingBox();
  await page.mouse.click(stage.x + stage.width / 2, stage.y + stage.height / 2);
  await expect(page.locator("#skin-undo-btn")).toBeEnabled();
  await gameEnds();
  await expect(page.locator("#skins-screen")).toBeVisible();
  await expect(page.locator("#skin-undo-btn")).toBeEnabled();

  await page.locator("#skin-save-btn").click();
  await expect(page.locator("#skins-status")).toHaveText("Saved. This is your skin now.");
  await gameEnds();
  await expect(page.locator("#open-skins-btn")).toBeVisible();
});
