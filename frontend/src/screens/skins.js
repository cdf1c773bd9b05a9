import "./skins.css";
import { mount } from "../mount.js";
import { setEscapeInterceptor } from "../quit.js";
import { translate } from "../i18n/index.js";
import { hasWebGL } from "../skin/layout.js";
import { writePref } from "../skin/prefs.js";
import {
  MENUS,
  anyMenuOpen,
  chooseColor,
  chooseTemplate,
  closeHelp,
  closeMenus,
  confirmDiscard,
  exportPng,
  helpOpen,
  importFile,
  loadOnOpen,
  newBlank,
  newCurrent,
  openFile,
  openHelp,
  openNamePage,
  pickAt,
  pushRecent,
  save,
  showAccountName,
  showTemplates,
  takeColor,
  toggleMenu,
} from "./skins-actions.js";
import { wireSkinInput } from "./skins-input.js";
import { createSkinScreen, readViewPrefs } from "./skins-state.js";
import { TOOLS, showEditorState, skinEditorMarkup, swatchesMarkup } from "./skins-view.js";
import { renderInventory } from "./inventory.js";

// Fills `root` with the skin editor for `session`; answers its teardown.
export function renderSkinEditor(root, session, onBack) {
  root.innerHTML = skinEditorMarkup(session);
  const s = createSkinScreen(root, session);
  const { $, editor, screen, cleanups } = s;
  const guard = () => confirmDiscard(s);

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
  const sheetPanel = $("skin-sheet-panel");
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
  const setSheet = (on, store) => {
    sheetPanel.hidden = !on;
    $("skin-sheet-check").checked = on;
    if (store && editor.viewer) writePref("sheet", on ? "1" : "0");
  };
  if (editor.viewer) {
    setSheet(prefs.sheet, false);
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
    setSheet(true, false);
  }
  if (window.matchMedia?.("(pointer: coarse)").matches) {
    screen.classList.add("skins--touch");
    $("skin-hint").textContent = translate("skins.hint.touch");
  }

  // ---- pressed states after every change
  const refresh = () => showEditorState(s);
  editor.onChange = refresh;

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
  for (const [id] of TOOLS) {
    $(`skin-tool-${id}`).addEventListener("click", () => {
      editor.tool = id;
      refresh();
    });
  }
  const actions = {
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
  $("skin-sheet-check").addEventListener("change", (e) => setSheet(e.target.checked, true));
  $("skin-sheet-close").addEventListener("click", () => setSheet(false, true));

  cleanups.push(wireSkinInput({ root, editor, stage, sheet: editor.sheet, actions, isLive: () => s.live }));
  setEscapeInterceptor(() => {
    if (!s.live || !actions.busyWithEsc()) return false;
    actions.cancel();
    return true;
  });

  const teardown = () => {
    if (!s.live) return;
    s.live = false;
    s.loadGen++;
    for (const c of cleanups.splice(0)) c();
    setEscapeInterceptor(null);
    editor.dispose();
  };
  // Leaving drops the drawing, so it asks like replacing it does (Esc
  // reaches here too: the global shortcut clicks the back button).
  $("skins-back-btn").addEventListener("click", () => {
    if (!guard()) return;
    teardown();
    onBack();
  });
  $("skins-tab-inventory").addEventListener("click", () => {
    if (!guard()) return;
    teardown();
    mount((r) => renderInventory(r, session, onBack));
  });

  refresh();
  loadOnOpen(s);
  return teardown;
}

// Routes call this through mount() so the previous screen is torn down.
export function openSkinEditor(root, session, onBack) {
  return renderSkinEditor(root, session, onBack);
}
