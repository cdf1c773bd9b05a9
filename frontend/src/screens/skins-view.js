import { accountName } from "../account.js";
import { escapeHtml, tx } from "../i18n/index.js";
import { START_COLOR } from "../skin/editor.js";

export const SKIN_TONES = ["#fde7d3", "#f5cfa0", "#e8b27d", "#c98a5a", "#a1673d", "#7a4a2a", "#5a3520", "#3b2316"];
export const TOOLS = [
  ["brush", "B", "✎"],
  ["fill", "F", "▧"],
  ["eraser", "E", "⌫"],
  ["picker", "I", "⊙"],
];

const swatch = (c) =>
  `<button type="button" class="skin-swatch" data-color="${escapeHtml(c)}" style="background:${escapeHtml(c)}" title="${escapeHtml(c)}" aria-label="${escapeHtml(c)}"></button>`;

// Colour buttons: the skin tones and the recent colours.
export const swatchesMarkup = (colors) => colors.map(swatch).join("");

// The New menu's templates, named in the page's language.
export const templateListMarkup = (list, lang) =>
  list
    .map((t, i) => `<button type="button" data-template="${i}">${escapeHtml(t.name?.[lang] ?? t.name?.en ?? t.id ?? "")}</button>`)
    .join("");

// Pressed states, badges and switches after every change of the model.
export function showEditorState(s) {
  if (!s.live) return;
  const { $, editor } = s;
  for (const [id] of TOOLS) $(`skin-tool-${id}`).setAttribute("aria-pressed", String(editor.tool === id));
  $("skin-mirror-btn").setAttribute("aria-pressed", String(editor.mirror));
  $("skin-layer-body").setAttribute("aria-pressed", String(editor.layer === "body"));
  $("skin-layer-outer").setAttribute("aria-pressed", String(editor.layer === "outer"));
  for (const chip of s.root.querySelectorAll("[data-part]")) {
    chip.setAttribute("aria-pressed", String(editor.isolation === chip.dataset.part));
  }
  $("skin-undo-btn").disabled = !editor.canUndo;
  $("skin-redo-btn").disabled = !editor.canRedo;
  $("skin-size-badge").textContent = String(editor.brushSize);
  $("skin-pull-badge").textContent = String(editor.popStep + 1);
  $("skin-grid-check").checked = editor.grid;
  s.screen.classList.toggle("skins--grid", editor.grid);
  $(`skin-arms-${editor.variant}`).checked = true;
}

export function setStatus(s, text, kind) {
  s.status.textContent = text ?? "";
  s.status.dataset.kind = kind ?? "";
}

// The skin editor's markup; the screen wires it up.
export function skinEditorMarkup(session) {
  const tool = ([id, key, icon]) => `
    <button type="button" class="skin-rail__btn" id="skin-tool-${id}" data-tool="${id}" aria-pressed="false"
      title="${tx(`skins.tool.${id}`)} (${key})">
      <span class="skin-rail__icon" aria-hidden="true">${icon}</span><span class="skin-rail__label">${tx(`skins.tool.${id}`)}</span>
      <kbd>${key}</kbd>${id === "brush" ? '<span class="skin-badge" id="skin-size-badge">1</span>' : ""}
    </button>`;
  const part = (p, n) =>
    `<button type="button" class="skin-chip" data-part="${p}" aria-pressed="false" title="${n}">${tx(`skins.part.${p}`)}</button>`;
  return `
  <section class="screen screen--full screen--skins" id="skins-screen">
    <header class="skins-head">
      <button type="button" id="skins-back-btn" class="btn btn--ghost skins-back"><span aria-hidden="true">←</span> ${tx("skins.back")}</button>
      <h1>${tx("skins.title")}</h1>
      <p class="skins-account">${tx("skins.account.name")} <strong id="skins-name">${escapeHtml(accountName(session) ?? session.displayName ?? "")}</strong>
        <button type="button" id="skins-name-btn" class="btn btn--link">${tx("skins.account.change")}</button></p>
    </header>
    <nav class="skins-tabs" role="tablist">
      <button type="button" role="tab" id="skins-tab-skins" class="skins-tab" aria-selected="true">${tx("inv.tab.skins")}</button>
      <button type="button" role="tab" id="skins-tab-inventory" class="skins-tab" aria-selected="false">${tx("inv.tab.inventory")}</button>
    </nav>
    <div class="skins-topbar">
      <div class="skin-menu">
        <button type="button" class="btn btn--ghost" id="skin-new-btn" aria-haspopup="true" aria-expanded="false">${tx("skins.menu.new")} ▾</button>
        <div class="skin-menu__panel" id="skin-new-menu" hidden>
          <button type="button" id="skin-blank-btn">${tx("skins.blank")}</button>
          <button type="button" id="skin-current-btn">${tx("skins.current")}</button>
          <div id="skin-templates" hidden>
            <p class="skin-menu__heading">${tx("skins.templates.more")}</p>
            <div id="skin-template-list" class="skin-menu__list"></div>
          </div>
          <button type="button" id="skin-import-btn">${tx("skins.import")} <kbd>Ctrl+O</kbd></button>
        </div>
      </div>
      <button type="button" class="btn btn--primary skins-save" id="skin-save-btn">${tx("skins.save")} <kbd>Ctrl+S</kbd></button>
      <button type="button" class="btn btn--ghost" id="skin-undo-btn" disabled title="${tx("skins.undo")} (Ctrl+Z)">↶ <span class="skins-lbl">${tx("skins.undo")}</span></button>
      <button type="button" class="btn btn--ghost" id="skin-redo-btn" disabled title="${tx("skins.redo")} (Ctrl+Y)">↷ <span class="skins-lbl">${tx("skins.redo")}</span></button>
      <button type="button" class="btn btn--ghost" id="skin-help-btn" title="${tx("skins.keys.help")}" aria-label="${tx("skins.keys.help")}">?</button>
      <div class="skin-menu">
        <button type="button" class="btn btn--ghost" id="skin-adv-btn" aria-haspopup="true" aria-expanded="false">${tx("skins.advanced")} ▾</button>
        <div class="skin-menu__panel skin-menu__panel--end" id="skin-adv-menu" hidden>
          <label class="skin-check" id="skin-sheet-row"><input type="checkbox" id="skin-sheet-check"> ${tx("skins.adv.sheet")}</label>
          <button type="button" id="skin-export-btn">${tx("skins.export")}</button>
        </div>
      </div>
      <p id="skins-status" class="hint skins-status" role="status">${tx("skins.loading")}</p>
    </div>
    <div class="skins-work">
      <div class="skin-rail" role="toolbar" aria-label="${tx("skins.tools")}">
        ${TOOLS.map(tool).join("")}
        <button type="button" class="skin-rail__btn" id="skin-mirror-btn" aria-pressed="true" title="${tx("skins.mirror")} (M)">
          <span class="skin-rail__icon" aria-hidden="true">⇋</span><span class="skin-rail__label">${tx("skins.mirror")}</span><kbd>M</kbd></button>
        <button type="button" class="skin-rail__btn" id="skin-pull-btn" title="${tx("skins.pull")} (P)">
          <span class="skin-rail__icon" aria-hidden="true">⧉</span><span class="skin-rail__label">${tx("skins.pull")}</span><kbd>P</kbd>
          <span class="skin-badge" id="skin-pull-badge">2</span></button>
      </div>
      <div class="skin-stagecol">
        <div class="skin-stage" id="skin-stage">
          <canvas id="skin-canvas" width="560" height="560"></canvas>
          <p class="skin-stage__note" id="skin-nowebgl" hidden>${tx("skins.nowebgl")}</p>
          <div class="skin-sheet" id="skin-sheet-panel" hidden>
            <button type="button" class="skin-sheet__close" id="skin-sheet-close" aria-label="${tx("skins.keys.close")}">×</button>
            <div class="skin-sheet__board" id="skin-sheet-board"></div>
          </div>
        </div>
        <div class="skin-under">
          <div class="skin-seg" role="group" aria-label="${tx("skins.layer.label")}">
            <span class="skin-seg__label">${tx("skins.layer.label")}</span>
            <button type="button" id="skin-layer-body" data-layer="body" aria-pressed="true">${tx("skins.layer.body")}</button>
            <button type="button" id="skin-layer-outer" data-layer="outer" aria-pressed="false">${tx("skins.layer.outer")}</button>
          </div>
          <div class="skin-seg" id="skin-parts" role="group" aria-label="${tx("skins.parts")}">
            <span class="skin-seg__label">${tx("skins.parts")}</span>
            ${part("head", 1)}${part("body", 2)}${part("arms", 3)}${part("legs", 4)}
          </div>
        </div>
        <p class="hint" id="skin-hint">${tx("skins.hint.mouse")}</p>
      </div>
      <aside class="skin-side">
        <label class="skin-side__label" for="skin-color">${tx("skins.colour")}</label>
        <input type="color" id="skin-color" value="${START_COLOR}">
        <p class="skin-side__label">${tx("skins.colour.recent")}</p>
        <div class="skin-swatches" id="skin-recent"></div>
        <p class="skin-side__label">${tx("skins.colour.tones")}</p>
        <div class="skin-swatches" id="skin-tones">
          ${swatchesMarkup(SKIN_TONES)}
        </div>
        <div class="skin-menu skin-menu--up">
          <button type="button" class="btn btn--ghost" id="skin-view-btn" aria-haspopup="true" aria-expanded="false">${tx("skins.view")} ▴</button>
          <div class="skin-menu__panel" id="skin-view-menu" hidden>
            <label class="skin-check"><input type="checkbox" id="skin-grid-check"> ${tx("skins.grid")} <kbd>G</kbd></label>
            <fieldset class="skin-arms"><legend>${tx("skins.arms")}</legend>
              <label class="skin-check"><input type="radio" name="skin-arms" id="skin-arms-classic" value="classic" checked> ${tx("skins.arms.classic")}</label>
              <label class="skin-check"><input type="radio" name="skin-arms" id="skin-arms-slim" value="slim"> ${tx("skins.arms.slim")}</label>
            </fieldset>
            <label class="skin-check"><input type="checkbox" id="skin-bg-check"> ${tx("skins.view.bg")}</label>
            <label class="skin-field">${tx("skins.view.scroll")}
              <select id="skin-scroll">
                <option value="auto">${tx("skins.scroll.auto")}</option>
                <option value="zoom">${tx("skins.scroll.zoom")}</option>
                <option value="rotate">${tx("skins.scroll.rotate")}</option>
              </select></label>
            <label class="skin-check"><input type="checkbox" id="skin-penonly-check"> ${tx("skins.view.penonly")}</label>
            <button type="button" id="skin-reset-btn">${tx("skins.resetview")} <kbd>R</kbd></button>
          </div>
        </div>
      </aside>
    </div>
    <div class="skin-help" id="skin-help" hidden></div>
    <input type="file" id="skin-file" accept="image/png" hidden>
  </section>`;
}
