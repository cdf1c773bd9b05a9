import { getAccountProfile, openUsernamePage, watchAccountName } from "../account.js";
import { invokeCommand } from "../bridge.js";
import { errorText } from "../errors.js";
import { translate, uiLanguage } from "../i18n/index.js";
import { setEscapeInterceptor } from "../quit.js";
import { sessionToken } from "../session.js";
import { rgbToHex } from "../skin/layout.js";
import { base64ToBytes, pngSize } from "../skin/png.js";
import { writePref } from "../skin/prefs.js";
import { helpMarkup } from "./skins-help.js";
import { hasUnsaved, templateEntries, withRecent } from "./skins-state.js";
import { confirmDialog } from "./settings-confirm.js";
import { setStatus, showEditorState, swatchesMarkup, templateListMarkup } from "./skins-view.js";

// What the skin editor screen does: colours, menus and help, loading, saving
// and leaving. Each takes the screen `s` that createSkinScreen (skins-state.js)
// made; renderSkinEditor (skins.js) wires them to the controls.

const TEMPLATE_DIR = "/skins/templates/";

// Opens an image from a data address (the page's policy allows data: images).
function loadImageFrom(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("the image could not be read"));
    img.src = src;
  });
}

const pngDataUrl = (b64) => `data:image/png;base64,${b64}`;

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error("unreadable file"));
    r.readAsDataURL(file);
  });
}

// Replacing or leaving the drawing asks first while it has unsaved paint,
// in the page's own dialog (Enter discards, as the question's default;
// Escape keeps painting). One question at a time: a second ask while one is
// open is a no.
export async function confirmDiscard(s) {
  if (!hasUnsaved(s)) return true;
  if (s.asking) return false;
  s.asking = true;
  try {
    return await confirmDialog(translate("skins.confirm.discard"), "confirm.continue", "quit.cancel", { focusConfirm: true });
  } finally {
    s.asking = false;
  }
}

// ---- colours

export function pushRecent(s, c) {
  s.recent = withRecent(s.recent, c);
  s.$("skin-recent").innerHTML = swatchesMarkup(s.recent);
}

// The colour the brush paints with; the one before it stays for the swap key.
export function takeColor(s, c) {
  if (c !== s.shownColor) s.previous = s.shownColor;
  s.shownColor = c;
  s.editor.color = c;
  s.$("skin-color").value = c;
  pushRecent(s, c);
}

// A colour the user chose means painting with it, so the picker and eraser
// give way to the brush.
export function chooseColor(s, c) {
  if (!/^#[0-9a-f]{6}$/i.test(c)) return;
  c = c.toLowerCase();
  takeColor(s, c);
  if (s.editor.tool === "picker" || s.editor.tool === "eraser") s.editor.tool = "brush";
  showEditorState(s);
}

export function pickAt(s, x, y) {
  if (!s.editor.editable(x, y)) return;
  const [r, g, b, a] = s.editor.pixelColor(x, y);
  if (a !== 0) takeColor(s, rgbToHex(r, g, b));
}

// ---- menus and help

// Each menu: its button and its panel.
export const MENUS = [
  ["skin-new-btn", "skin-new-menu"],
  ["skin-adv-btn", "skin-adv-menu"],
  ["skin-view-btn", "skin-view-menu"],
];

export const anyMenuOpen = (s) => MENUS.some(([, m]) => !s.$(m).hidden);

export function closeMenus(s) {
  for (const [b, m] of MENUS) {
    s.$(m).hidden = true;
    s.$(b).setAttribute("aria-expanded", "false");
  }
}

// One menu open at a time.
export function toggleMenu(s, button, panel) {
  const open = s.$(panel).hidden;
  closeMenus(s);
  s.$(panel).hidden = !open;
  s.$(button).setAttribute("aria-expanded", String(open));
}

export const helpOpen = (s) => !s.$("skin-help").hidden;

export function closeHelp(s) {
  s.$("skin-help").hidden = true;
}

export function openHelp(s) {
  const help = s.$("skin-help");
  if (!help.firstChild) {
    help.innerHTML = helpMarkup();
    help.querySelector("#skin-help-close").addEventListener("click", () => closeHelp(s));
    help.addEventListener("click", (e) => {
      if (e.target === help) closeHelp(s);
    });
  }
  help.hidden = false;
  // The close button sits at the end: focusing it must not scroll the
  // sheet past its start.
  help.querySelector("#skin-help-close").focus({ preventScroll: true });
  help.firstElementChild.scrollTop = 0;
}

// ---- loading skins

function applyVariant(s, v) {
  if (v === "classic" || v === "slim") s.editor.setVariant(v);
  showEditorState(s);
}

// What a load from the account brings in counts as saved.
async function loadFromAnswer(s, answer, fresh) {
  if (answer?.variant) applyVariant(s, answer.variant);
  if (answer?.imageBase64) {
    const img = await loadImageFrom(pngDataUrl(answer.imageBase64));
    if (!s.live) return;
    s.editor.loadImage(img, img.naturalWidth, img.naturalHeight);
    s.savedMark = s.editor.toPngBase64();
  } else {
    s.editor.blank();
    s.savedMark = s.editor.toPngBase64();
    if (fresh) setStatus(s, translate("skins.noskin"));
  }
}

// The account's skin: `answer` when the caller already has it, else asked
// for. `fresh` is a load the user asked for.
export async function loadCurrent(s, answer, fresh) {
  const gen = ++s.loadGen;
  try {
    if (!answer) answer = await invokeCommand("get_skin", { token: sessionToken(s.session) });
    if (!s.live || gen !== s.loadGen) return;
    if (fresh) setStatus(s, "");
    await loadFromAnswer(s, answer, fresh);
    if (!fresh && s.live) setStatus(s, "");
  } catch (e) {
    if (s.live && gen === s.loadGen) setStatus(s, translate("skins.load.failed", { err: errorText(e) }), "error");
  }
}

// Start-up load: keep the blank skin and no mark when it fails.
export function loadOnOpen(s) {
  invokeCommand("get_skin", { token: sessionToken(s.session) }).then(
    (answer) => {
      if (s.live) loadCurrent(s, answer, false);
    },
    (e) => {
      if (s.live) setStatus(s, translate("skins.load.failed", { err: errorText(e) }), "error");
    },
  );
}

async function loadTemplate(s, t) {
  const gen = ++s.loadGen;
  try {
    const res = await fetch(TEMPLATE_DIR + encodeURIComponent(t.file));
    if (!res.ok) throw new Error(`status ${res.status}`);
    const bytes = new Uint8Array(await res.arrayBuffer());
    let text = "";
    for (const b of bytes) text += String.fromCharCode(b);
    const img = await loadImageFrom(pngDataUrl(btoa(text)));
    if (!s.live || gen !== s.loadGen) return;
    applyVariant(s, t.variant);
    s.editor.loadImage(img, img.naturalWidth, img.naturalHeight);
    setStatus(s, "");
  } catch {
    if (s.live && gen === s.loadGen) setStatus(s, translate("skins.template.failed"), "error");
  }
}

// Fills the New menu's template list from the templates' manifest; without
// one the list stays hidden.
export function showTemplates(s) {
  fetch(`${TEMPLATE_DIR}manifest.json`)
    .then((r) => (r.ok ? r.json() : null))
    .then((m) => {
      const list = templateEntries(m);
      if (!s.live || list.length === 0) return;
      s.templates = list;
      s.$("skin-template-list").innerHTML = templateListMarkup(list, uiLanguage());
      s.$("skin-templates").hidden = false;
    })
    .catch(() => {});
}

export async function chooseTemplate(s, index) {
  closeMenus(s);
  if (await confirmDiscard(s)) loadTemplate(s, s.templates[index]);
}

export async function newBlank(s) {
  closeMenus(s);
  if (!(await confirmDiscard(s))) return;
  s.loadGen++;
  s.editor.blank();
}

export async function newCurrent(s) {
  closeMenus(s);
  if (!(await confirmDiscard(s))) return;
  setStatus(s, translate("skins.loading"));
  loadCurrent(s, null, true);
}

export async function openFile(s) {
  closeMenus(s);
  if (!(await confirmDiscard(s))) return;
  s.$("skin-file").value = "";
  s.$("skin-file").click();
}

// A PNG file: 64x64, or the old 64x32 that the editor converts.
export async function importFile(s, file) {
  if (!file) return;
  const gen = ++s.loadGen;
  try {
    const url = await readFileAsDataUrl(file);
    const size = pngSize(base64ToBytes(url.slice(url.indexOf(",") + 1)));
    const img = await loadImageFrom(url);
    const w = img.naturalWidth;
    const h = img.naturalHeight;
    if (!size || w !== 64 || (h !== 64 && h !== 32)) throw new Error("bad size");
    if (!s.live || gen !== s.loadGen) return;
    s.editor.loadImage(img, w, h);
    setStatus(s, "");
  } catch {
    if (s.live && gen === s.loadGen) setStatus(s, translate("skins.png.bad"), "error");
  }
}

// ---- saving and exporting

export async function save(s) {
  if (s.saving) return;
  s.saving = true;
  const btn = s.$("skin-save-btn");
  btn.disabled = true;
  setStatus(s, translate("skins.saving"));
  const text = s.editor.toPngBase64();
  try {
    await invokeCommand("upload_skin", { token: sessionToken(s.session), imageBase64: text, variant: s.editor.variant });
    if (s.live) {
      s.savedMark = text;
      setStatus(s, translate("skins.saved"), "ok");
    }
  } catch (e) {
    if (s.live) setStatus(s, translate("skins.save.failed", { err: errorText(e) }), "error");
  } finally {
    s.saving = false;
    btn.disabled = false;
  }
}

export async function exportPng(s) {
  closeMenus(s);
  try {
    const path = await invokeCommand("export_skin_png", { imageBase64: s.editor.toPngBase64() });
    if (s.live) setStatus(s, `${translate("skins.exported")} ${path}`, "ok");
  } catch (e) {
    if (s.live) setStatus(s, errorText(e), "error");
  }
}

// ---- account name

// The name the account has now, then whatever it changes to on the web site.
export function showAccountName(s) {
  const name = s.$("skins-name");
  getAccountProfile(sessionToken(s.session)).then(
    (p) => {
      if (s.live && typeof p?.username === "string" && p.username) name.textContent = p.username;
    },
    () => {},
  );
  watchAccountName(sessionToken(s.session), (n) => (name.textContent = n), () => s.live);
}

export async function openNamePage(s) {
  try {
    await openUsernamePage(sessionToken(s.session));
  } catch {
    if (s.live) setStatus(s, translate("settings.account.open_failed"), "error");
  }
}

// ---- the stage, the tools and the end

// The flat sheet beside the 3D view; without a 3D view it is all there is,
// and that is not a choice worth keeping.
export function setSheet(s, on, store) {
  s.$("skin-sheet-panel").hidden = !on;
  s.$("skin-sheet-check").checked = on;
  if (store && s.editor.viewer) writePref("sheet", on ? "1" : "0");
}

// What the keys, the pointer (skins-input.js) and the rail's buttons ask of
// the screen.
export function editorActions(s) {
  const { $, editor } = s;
  const refresh = () => showEditorState(s);
  return {
    toggleMirror() {
      editor.mirror = !editor.mirror;
      editor.setHover(null);
      refresh();
    },
    cyclePull() {
      editor.cyclePopDepth();
      refresh();
    },
    setLayer: (l) => editor.setLayer(l),
    toggleLayer: () => editor.setLayer(editor.layer === "body" ? "outer" : "body"),
    isolate(part) {
      if (s.flat) return;
      editor.setIsolation(part && editor.isolation !== part ? part : null);
    },
    setGrid(on) {
      editor.setGrid(on);
      writePref("grid", on ? "1" : "0");
      refresh();
    },
    swap: () => chooseColor(s, s.previous),
    resetView: () => editor.resetView(),
    setBrush(n) {
      editor.brushSize = Math.min(3, Math.max(1, n));
      refresh();
    },
    setTool(t) {
      editor.tool = t;
      refresh();
    },
    undo: () => $("skin-undo-btn").click(),
    redo: () => $("skin-redo-btn").click(),
    save: () => save(s),
    newBlank: () => newBlank(s),
    openFile: () => openFile(s),
    openHelp: () => openHelp(s),
    cancel() {
      editor.cancelStroke();
      closeMenus(s);
      closeHelp(s);
    },
    pickAt: (x, y) => pickAt(s, x, y),
    pushRecent: (c) => pushRecent(s, c),
    busyWithEsc: () => editor.strokeActive || helpOpen(s) || anyMenuOpen(s),
    penOnly: () => $("skin-penonly-check").checked,
    scrollMode: () => $("skin-scroll").value,
  };
}

export function teardownSkinEditor(s) {
  if (!s.live) return;
  s.live = false;
  s.loadGen++;
  for (const c of s.cleanups.splice(0)) c();
  setEscapeInterceptor(null);
  s.editor.dispose();
}

// Leaving drops the drawing, so it asks like replacing it does. Answers
// whether the screen ended.
export async function leaveEditor(s) {
  if (!(await confirmDiscard(s))) return false;
  if (!s.live) return false;
  teardownSkinEditor(s);
  return true;
}
