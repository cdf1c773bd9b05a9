import { invokeCommand } from "../bridge.js";
import { errorText } from "../errors.js";
import { translate } from "../i18n/index.js";
import { sessionToken } from "../session.js";
import { rgbToHex } from "../skin/layout.js";
import { base64ToBytes, pngSize } from "../skin/png.js";
import { helpMarkup } from "./skins-help.js";
import { refreshSkinControls, renderRecentColors } from "./skins-view.js";

// What the skin editor screen does: colours, menus and help, loading skins,
// saving and exporting. Each takes the screen `s` from createSkinScreen
// (skins-state.js).

const RECENT_MAX = 8;
export const TEMPLATE_DIR = "/skins/templates/";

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

// ---- colours

export function pushRecent(s, c) {
  s.recent = [c, ...s.recent.filter((x) => x !== c)].slice(0, RECENT_MAX);
  renderRecentColors(s);
}

export function takeColor(s, c) {
  if (c !== s.shownColor) s.previous = s.shownColor;
  s.shownColor = c;
  s.editor.color = c;
  s.$("skin-color").value = c;
  pushRecent(s, c);
}

export function chooseColor(s, c) {
  if (!/^#[0-9a-f]{6}$/i.test(c)) return;
  c = c.toLowerCase();
  takeColor(s, c);
  if (s.editor.tool === "picker" || s.editor.tool === "eraser") s.editor.tool = "brush";
  refreshSkinControls(s);
}

export function pickAt(s, x, y) {
  if (!s.editor.editable(x, y)) return;
  const [r, g, b, a] = s.editor.pixelColor(x, y);
  if (a !== 0) takeColor(s, rgbToHex(r, g, b));
}

// ---- menus and help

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

export function applyVariant(s, v) {
  if (v === "classic" || v === "slim") s.editor.setVariant(v);
  refreshSkinControls(s);
}

async function loadFromAnswer(s, answer, fresh) {
  s.cachedSkin = answer;
  if (answer?.variant) applyVariant(s, answer.variant);
  if (answer?.imageBase64) {
    const img = await loadImageFrom(pngDataUrl(answer.imageBase64));
    if (!s.live) return;
    s.editor.loadImage(img, img.naturalWidth, img.naturalHeight);
    s.savedMark = s.editor.toPngBase64();
  } else {
    s.editor.blank();
    s.savedMark = s.editor.toPngBase64();
    if (fresh) s.setStatus(translate("skins.noskin"));
  }
}

export async function loadCurrent(s, answer, fresh) {
  const gen = ++s.loadGen;
  try {
    if (!answer) answer = await invokeCommand("get_skin", { token: sessionToken(s.session) });
    if (!s.live || gen !== s.loadGen) return;
    if (fresh) s.setStatus("");
    await loadFromAnswer(s, answer, fresh);
    if (!fresh && s.live) s.setStatus("");
  } catch (e) {
    if (s.live && gen === s.loadGen) s.setStatus(translate("skins.load.failed", { err: errorText(e) }), "error");
  }
}

export async function loadTemplate(s, t) {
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
    s.setStatus("");
  } catch {
    if (s.live && gen === s.loadGen) s.setStatus(translate("skins.template.failed"), "error");
  }
}

export function newBlank(s) {
  closeMenus(s);
  if (!s.guard()) return;
  s.loadGen++;
  s.editor.blank();
}

export function newCurrent(s) {
  closeMenus(s);
  if (!s.guard()) return;
  s.setStatus(translate("skins.loading"));
  loadCurrent(s, null, true);
}

export function openFile(s) {
  closeMenus(s);
  if (!s.guard()) return;
  s.$("skin-file").value = "";
  s.$("skin-file").click();
}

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
    s.setStatus("");
  } catch {
    if (s.live && gen === s.loadGen) s.setStatus(translate("skins.png.bad"), "error");
  }
}

// ---- saving and exporting

export async function save(s) {
  if (s.saving) return;
  s.saving = true;
  const btn = s.$("skin-save-btn");
  btn.disabled = true;
  s.setStatus(translate("skins.saving"));
  const text = s.editor.toPngBase64();
  try {
    await invokeCommand("upload_skin", { token: sessionToken(s.session), imageBase64: text, variant: s.editor.variant });
    if (s.live) {
      s.savedMark = text;
      s.setStatus(translate("skins.saved"), "ok");
    }
  } catch (e) {
    if (s.live) s.setStatus(translate("skins.save.failed", { err: errorText(e) }), "error");
  } finally {
    s.saving = false;
    btn.disabled = false;
  }
}

export async function exportPng(s) {
  closeMenus(s);
  try {
    const path = await invokeCommand("export_skin_png", { imageBase64: s.editor.toPngBase64() });
    if (s.live) s.setStatus(`${translate("skins.exported")} ${path}`, "ok");
  } catch (e) {
    if (s.live) s.setStatus(errorText(e), "error");
  }
}
