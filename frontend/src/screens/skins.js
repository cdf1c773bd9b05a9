import "./skins.css";
import { getAccountProfile, openUsernamePage, watchAccountName } from "../account.js";
import { invokeCommand } from "../bridge.js";
import { errorText } from "../errors.js";
import { translate, uiLanguage } from "../i18n/index.js";
import { mount } from "../mount.js";
import { setEscapeInterceptor } from "../quit.js";
import { sessionToken } from "../session.js";
import { hasWebGL } from "../skin/layout.js";
import { base64ToBytes, pngSize } from "../skin/png.js";
import { writePref } from "../skin/prefs.js";
import { wireSkinInput } from "./skins-input.js";
import {
  MENUS,
  anyMenuOpen,
  chooseColor,
  closeHelp,
  closeMenus as closeSkinMenus,
  confirmDiscard,
  helpOpen,
  openHelp,
  pickAt,
  pushRecent,
  takeColor,
  toggleMenu,
} from "./skins-actions.js";
import { createSkinScreen, readViewPrefs } from "./skins-state.js";
import {
  TOOLS,
  setStatus as setStatusLine,
  showEditorState,
  skinEditorMarkup,
  swatchesMarkup,
  templateListMarkup,
} from "./skins-view.js";
import { renderInventory } from "./inventory.js";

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

// Fills `root` with the skin editor for `session`; answers its teardown.
export function renderSkinEditor(root, session, onBack) {
  root.innerHTML = skinEditorMarkup(session);
  const s = createSkinScreen(root, session);
  const { $, editor, screen, cleanups } = s;
  const setStatus = (text, kind) => setStatusLine(s, text, kind);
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
  const closeMenus = () => closeSkinMenus(s);
  for (const [b, m] of MENUS) $(b).addEventListener("click", () => toggleMenu(s, b, m));
  const outside = (e) => {
    if (!(e.target instanceof Element) || !e.target.closest(".skin-menu")) closeMenus();
  };
  document.addEventListener("pointerdown", outside, true);
  cleanups.push(() => document.removeEventListener("pointerdown", outside, true));
  $("skin-help-btn").addEventListener("click", () => openHelp(s));

  // ---- loading skins
  const applyVariant = (v) => {
    if (v === "classic" || v === "slim") editor.setVariant(v);
    refresh();
  };
  const loadFromAnswer = async (answer, fresh) => {
    if (answer?.variant) applyVariant(answer.variant);
    if (answer?.imageBase64) {
      const img = await loadImageFrom(pngDataUrl(answer.imageBase64));
      if (!s.live) return;
      editor.loadImage(img, img.naturalWidth, img.naturalHeight);
      s.savedMark = editor.toPngBase64();
    } else {
      editor.blank();
      s.savedMark = editor.toPngBase64();
      if (fresh) setStatus(translate("skins.noskin"));
    }
  };
  const loadCurrent = async (answer, fresh) => {
    const gen = ++s.loadGen;
    try {
      if (!answer) answer = await invokeCommand("get_skin", { token: sessionToken(session) });
      if (!s.live || gen !== s.loadGen) return;
      if (fresh) setStatus("");
      await loadFromAnswer(answer, fresh);
      if (!fresh && s.live) setStatus("");
    } catch (e) {
      if (s.live && gen === s.loadGen) setStatus(translate("skins.load.failed", { err: errorText(e) }), "error");
    }
  };
  const loadTemplate = async (t) => {
    const gen = ++s.loadGen;
    try {
      const res = await fetch(TEMPLATE_DIR + encodeURIComponent(t.file));
      if (!res.ok) throw new Error(`status ${res.status}`);
      const bytes = new Uint8Array(await res.arrayBuffer());
      let text = "";
      for (const b of bytes) text += String.fromCharCode(b);
      const img = await loadImageFrom(pngDataUrl(btoa(text)));
      if (!s.live || gen !== s.loadGen) return;
      applyVariant(t.variant);
      editor.loadImage(img, img.naturalWidth, img.naturalHeight);
      setStatus("");
    } catch {
      if (s.live && gen === s.loadGen) setStatus(translate("skins.template.failed"), "error");
    }
  };
  const newBlank = () => {
    closeMenus();
    if (!guard()) return;
    s.loadGen++;
    editor.blank();
  };
  const newCurrent = () => {
    closeMenus();
    if (!guard()) return;
    setStatus(translate("skins.loading"));
    loadCurrent(null, true);
  };
  const openFile = () => {
    closeMenus();
    if (!guard()) return;
    $("skin-file").value = "";
    $("skin-file").click();
  };
  $("skin-blank-btn").addEventListener("click", newBlank);
  $("skin-current-btn").addEventListener("click", newCurrent);
  $("skin-import-btn").addEventListener("click", openFile);
  $("skin-file").addEventListener("change", async (e) => {
    const file = e.target.files?.[0];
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
      editor.loadImage(img, w, h);
      setStatus("");
    } catch {
      if (s.live && gen === s.loadGen) setStatus(translate("skins.png.bad"), "error");
    }
  });

  fetch(`${TEMPLATE_DIR}manifest.json`)
    .then((r) => (r.ok ? r.json() : null))
    .then((m) => {
      const list = Array.isArray(m?.templates) ? m.templates.filter((t) => t && typeof t.file === "string") : [];
      if (!s.live || list.length === 0) return;
      const lang = uiLanguage();
      const box = $("skin-template-list");
      box.innerHTML = templateListMarkup(list, lang);
      box.addEventListener("click", (e) => {
        const b = e.target.closest("[data-template]");
        if (!b) return;
        closeMenus();
        if (guard()) loadTemplate(list[Number(b.dataset.template)]);
      });
      $("skin-templates").hidden = false;
    })
    .catch(() => {});

  // ---- saving and exporting
  const save = async () => {
    if (s.saving) return;
    s.saving = true;
    const btn = $("skin-save-btn");
    btn.disabled = true;
    setStatus(translate("skins.saving"));
    const text = editor.toPngBase64();
    try {
      await invokeCommand("upload_skin", { token: sessionToken(session), imageBase64: text, variant: editor.variant });
      if (s.live) {
        s.savedMark = text;
        setStatus(translate("skins.saved"), "ok");
      }
    } catch (e) {
      if (s.live) setStatus(translate("skins.save.failed", { err: errorText(e) }), "error");
    } finally {
      s.saving = false;
      btn.disabled = false;
    }
  };
  $("skin-save-btn").addEventListener("click", save);
  $("skin-export-btn").addEventListener("click", async () => {
    closeMenus();
    try {
      const path = await invokeCommand("export_skin_png", { imageBase64: editor.toPngBase64() });
      if (s.live) setStatus(`${translate("skins.exported")} ${path}`, "ok");
    } catch (e) {
      if (s.live) setStatus(errorText(e), "error");
    }
  });

  // ---- account name
  getProfileName();
  function getProfileName() {
    getAccountProfile(sessionToken(session)).then(
      (p) => {
        if (s.live && typeof p?.username === "string" && p.username) $("skins-name").textContent = p.username;
      },
      () => {},
    );
    watchAccountName(sessionToken(session), (name) => ($("skins-name").textContent = name), () => s.live);
  }
  $("skins-name-btn").addEventListener("click", async () => {
    try {
      await openUsernamePage(sessionToken(session));
    } catch {
      if (s.live) setStatus(translate("settings.account.open_failed"), "error");
    }
  });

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
    save,
    newBlank,
    openFile,
    openHelp: () => openHelp(s),
    cancel() {
      editor.cancelStroke();
      closeMenus();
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
  // Start-up load: keep the blank skin and no mark when it fails.
  invokeCommand("get_skin", { token: sessionToken(session) }).then(
    (answer) => {
      if (s.live) loadCurrent(answer, false);
    },
    (e) => {
      if (s.live) setStatus(translate("skins.load.failed", { err: errorText(e) }), "error");
    },
  );
  return teardown;
}

// Routes call this through mount() so the previous screen is torn down.
export function openSkinEditor(root, session, onBack) {
  return renderSkinEditor(root, session, onBack);
}
