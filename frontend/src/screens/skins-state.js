import { translate } from "../i18n/index.js";
import { SkinEditor, START_COLOR } from "../skin/editor.js";
import { readChoice } from "../skin/prefs.js";

// The skin editor screen while it is shown: its model, its elements and what
// it remembers between clicks. renderSkinEditor (skins.js) makes one; the
// actions (skins-actions.js) work on it.
export function createSkinScreen(root, session) {
  const $ = (id) => root.querySelector(`#${id}`);
  const editor = new SkinEditor();
  const s = {
    root,
    session,
    $,
    editor,
    screen: $("skins-screen"),
    live: true,
    savedMark: null, // the PNG last loaded or saved; null until a skin is in
    cachedSkin: null,
    saving: false,
    recent: [START_COLOR],
    previous: START_COLOR,
    shownColor: START_COLOR,
    flat: false, // no 3D view: the flat sheet only
    loadGen: 0, // a newer load wins over an older one still in flight
    cleanups: [],
    setStatus(text, kind) {
      const status = $("skins-status");
      status.textContent = text ?? "";
      status.dataset.kind = kind ?? "";
    },
    hasUnsaved: () => s.savedMark !== null && editor.toPngBase64() !== s.savedMark,
    // Replacing or leaving the drawing asks first when it has unsaved paint.
    guard: () => !s.hasUnsaved() || window.confirm(translate("skins.confirm.discard")),
  };
  return s;
}

export function readViewPrefs() {
  return {
    grid: readChoice("grid", ["1", "0"], "1") === "1",
    light: readChoice("bg", ["light", "dark"], "dark") === "light",
    scroll: readChoice("scroll", ["auto", "zoom", "rotate"], "auto"),
    penOnly: readChoice("penonly", ["1", "0"], "0") === "1",
    sheet: readChoice("sheet", ["1", "0"], "0") === "1",
  };
}
