import { translate } from "../i18n/index.js";
import { rgbToHex } from "../skin/layout.js";
import { helpMarkup } from "./skins-help.js";
import { hasUnsaved, withRecent } from "./skins-state.js";
import { showEditorState, swatchesMarkup } from "./skins-view.js";

// What the skin editor screen does: colours, menus and help, loading, saving
// and leaving. Each takes the screen `s` that createSkinScreen (skins-state.js)
// made; renderSkinEditor (skins.js) wires them to the controls.

// Replacing or leaving the drawing asks first while it has unsaved paint.
export const confirmDiscard = (s) => !hasUnsaved(s) || window.confirm(translate("skins.confirm.discard"));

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
