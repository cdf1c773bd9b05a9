import { escapeHtml, translate } from "../i18n/index.js";

const KEYS = [
  ["B, F, E, I", () => ["skins.tool.brush", "skins.tool.fill", "skins.tool.eraser", "skins.tool.picker"].map((k) => translate(k)).join(" / ")],
  ["M", "skins.k.mirror"],
  ["P", "skins.k.pull"],
  ["L", "skins.k.layer"],
  ["1, 2, 3, 4, 0", "skins.k.parts"],
  ["[, ]", "skins.k.size"],
  ["X", "skins.k.swap"],
  ["G", "skins.k.grid"],
  ["R, Home", "skins.k.reset"],
  ["←, →, ↑, ↓", "skins.k.rotate"],
  ["+, -", "skins.k.zoom"],
  ["Ctrl+Z, Ctrl+Y", "skins.k.undo"],
  ["Ctrl+S, Ctrl+N, Ctrl+O", "skins.k.file"],
  ["Esc", "skins.k.esc"],
  ["?", "skins.k.help"],
];
const GESTURES = ["left", "right", "middle", "wheel", "alt", "space", "pad", "touch"];

// The cheat sheet of keys and gestures, written into `host` on first use.
export function helpMarkup() {
  const rows = KEYS.map(([keys, text]) => {
    const label = typeof text === "function" ? text() : translate(text);
    return `<tr><th scope="row"><kbd>${escapeHtml(keys)}</kbd></th><td>${escapeHtml(label)}</td></tr>`;
  }).join("");
  const gestures = GESTURES.map((g) => `<li>${escapeHtml(translate(`skins.g.${g}`))}</li>`).join("");
  return `
    <div class="report-box skin-help__box" role="dialog" aria-modal="true" aria-labelledby="skin-help-title">
      <h2 id="skin-help-title">${escapeHtml(translate("skins.keys.title"))}</h2>
      <table class="skin-help__keys"><tbody>${rows}</tbody></table>
      <ul class="skin-help__gestures">${gestures}</ul>
      <div class="report-actions">
        <button type="button" id="skin-help-close" class="btn btn--ghost">${escapeHtml(translate("skins.keys.close"))}</button>
      </div>
    </div>`;
}
