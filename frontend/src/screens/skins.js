import "./skins.css";
import { translate } from "../i18n/index.js";
import { setEscapeInterceptor } from "../quit.js";
import { hasWebGL } from "../skin/layout.js";
import { writePref } from "../skin/prefs.js";
import {
  MENUS,
  chooseColor,
  chooseTemplate,
  closeMenus,
  editorActions,
  exportPng,
  importFile,
  leaveEditor,
  loadOnOpen,
  newBlank,
  newCurrent,
  openFile,
  openHelp,
  openNamePage,
  save,
  setSheet,
  showAccountName,
  showTemplates,
  takeColor,
  teardownSkinEditor,
  toggleMenu,
} from "./skins-actions.js";
import { wireSkinInput } from "./skins-input.js";
import { createSkinScreen, hasUnsaved, readViewPrefs } from "./skins-state.js";
import { TOOLS, setStatus, showEditorState, skinEditorMarkup, swatchesMarkup } from "./skins-view.js";

// The editor on screen, if any: a return to home that nobody asked for (a
// game's exit) must not throw its unsaved paint away.
let shown = null;
export const skinEditorHasUnsaved = () => shown !== null && shown.live && hasUnsaved(shown);

// Fills `root` with the skin editor for `session`; answers its teardown. The
// screen's parts: its state (skins-state.js), its markup and pressed states
// (skins-view.js), what it does (skins-actions.js) and the pointer and keys
// (skins-input.js); this wires them together. The router mounts it and says
// where Back and the Inventory tab lead.
export function renderSkinEditor(root, session, { onBack, onOpenInventory }) {
  root.innerHTML = skinEditorMarkup(session);
  const s = createSkinScreen(root, session);
  shown = s;
  const { $, editor, screen, cleanups } = s;

  // ---- view preferences
  const prefs = readViewPrefs();
  editor.grid = prefs.grid;
  $("skin-grid-check").checked = prefs.grid;
  $("skin-bg-check").checked = prefs.light;
  screen.classList.toggle("skins--light", prefs.light);
  $("skin-scroll").value = prefs.scroll;
  $("skin-penonly-check").checked = prefs.penOnly;

  // ---- the 3D stage or the flat sheet
  const stage = $("skin-stage");
  $("skin-sheet-board").appendChild(editor.sheet);
  editor.sheet.className = "skin-sheet__canvas";
  if (hasWebGL()) {
    try {
      editor.attachViewer($("skin-canvas"), 560, 560);
    } catch (e) {
      console.warn("[skins] 3D view failed", e);
      editor.dispose();
    }
  }
  if (editor.viewer) {
    setSheet(s, prefs.sheet, false);
    if (typeof ResizeObserver === "function") {
      const ro = new ResizeObserver(() => {
        const r = stage.getBoundingClientRect();
        if (r.width > 40 && r.height > 40) editor.resize(r.width, r.height);
      });
      ro.observe(stage);
      cleanups.push(() => ro.disconnect());
    }
  } else {
    s.flat = true;
    screen.classList.add("skins--flat");
    $("skin-canvas").hidden = true;
    $("skin-nowebgl").hidden = false;
    for (const id of ["skin-hint", "skin-parts", "skin-reset-btn", "skin-sheet-row", "skin-sheet-close"]) $(id).hidden = true;
    setSheet(s, true, false);
  }
  if (window.matchMedia?.("(pointer: coarse)").matches) {
    screen.classList.add("skins--touch");
    $("skin-hint").textContent = translate("skins.hint.touch");
  }

  // ---- pressed states after every change
  // "Saved." speaks of the skin as it was saved: new paint ends it.
  editor.onChange = () => {
    showEditorState(s);
    if (s.status.dataset.kind === "ok" && hasUnsaved(s)) setStatus(s, "");
  };

  // ---- colours
  editor.onPick = (c) => takeColor(s, c);
  $("skin-recent").innerHTML = swatchesMarkup(s.recent);
  $("skin-color").addEventListener("input", (e) => chooseColor(s, e.target.value));
  for (const id of ["skin-recent", "skin-tones"]) {
    $(id).addEventListener("click", (e) => {
      const b = e.target.closest("[data-color]");
      if (b) chooseColor(s, b.dataset.color);
    });
  }

  // ---- menus and help
  for (const [b, m] of MENUS) $(b).addEventListener("click", () => toggleMenu(s, b, m));
  const outside = (e) => {
    if (!(e.target instanceof Element) || !e.target.closest(".skin-menu")) closeMenus(s);
  };
  document.addEventListener("pointerdown", outside, true);
  cleanups.push(() => document.removeEventListener("pointerdown", outside, true));
  $("skin-help-btn").addEventListener("click", () => openHelp(s));

  // ---- loading, saving and exporting
  $("skin-blank-btn").addEventListener("click", () => newBlank(s));
  $("skin-current-btn").addEventListener("click", () => newCurrent(s));
  $("skin-import-btn").addEventListener("click", () => openFile(s));
  $("skin-file").addEventListener("change", (e) => importFile(s, e.target.files?.[0]));
  $("skin-template-list").addEventListener("click", (e) => {
    const b = e.target.closest("[data-template]");
    if (b) chooseTemplate(s, Number(b.dataset.template));
  });
  showTemplates(s);
  $("skin-save-btn").addEventListener("click", () => save(s));
  $("skin-export-btn").addEventListener("click", () => exportPng(s));

  // ---- account name
  showAccountName(s);
  $("skins-name-btn").addEventListener("click", () => openNamePage(s));

  // ---- buttons and switches
  const actions = editorActions(s);
  for (const [id] of TOOLS) $(`skin-tool-${id}`).addEventListener("click", () => actions.setTool(id));
  $("skin-mirror-btn").addEventListener("click", actions.toggleMirror);
  $("skin-pull-btn").addEventListener("click", actions.cyclePull);
  $("skin-layer-body").addEventListener("click", () => actions.setLayer("body"));
  $("skin-layer-outer").addEventListener("click", () => actions.setLayer("outer"));
  for (const chip of root.querySelectorAll("[data-part]")) {
    chip.addEventListener("click", () => actions.isolate(chip.dataset.part));
  }
  $("skin-undo-btn").addEventListener("click", () => editor.undo());
  $("skin-redo-btn").addEventListener("click", () => editor.redo());
  $("skin-grid-check").addEventListener("change", (e) => actions.setGrid(e.target.checked));
  $("skin-bg-check").addEventListener("change", (e) => {
    screen.classList.toggle("skins--light", e.target.checked);
    writePref("bg", e.target.checked ? "light" : "dark");
  });
  $("skin-scroll").addEventListener("change", (e) => writePref("scroll", e.target.value));
  $("skin-penonly-check").addEventListener("change", (e) => writePref("penonly", e.target.checked ? "1" : "0"));
  for (const v of ["classic", "slim"]) {
    $(`skin-arms-${v}`).addEventListener("change", (e) => {
      if (e.target.checked) editor.setVariant(v);
    });
  }
  $("skin-reset-btn").addEventListener("click", () => editor.resetView());
  $("skin-sheet-check").addEventListener("change", (e) => setSheet(s, e.target.checked, true));
  $("skin-sheet-close").addEventListener("click", () => setSheet(s, false, true));

  cleanups.push(wireSkinInput({ root, editor, stage, sheet: editor.sheet, actions, isLive: () => s.live }));
  setEscapeInterceptor(() => {
    if (!s.live || !actions.busyWithEsc()) return false;
    actions.cancel();
    return true;
  });

  // Esc reaches the back button too: the global shortcut clicks it.
  $("skins-back-btn").addEventListener("click", async () => {
    if (await leaveEditor(s)) onBack();
  });
  $("skins-tab-inventory").addEventListener("click", async () => {
    if (await leaveEditor(s)) onOpenInventory();
  });

  showEditorState(s);
  loadOnOpen(s);
  return () => teardownSkinEditor(s);
}
