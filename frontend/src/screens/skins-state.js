import { SkinEditor, START_COLOR } from "../skin/editor.js";
import { readChoice } from "../skin/prefs.js";

// The skin editor screen while it is shown: its model, its elements and what
// it keeps between clicks. renderSkinEditor (skins.js) makes one and the
// actions (skins-actions.js) work on it; it ends with the screen.
export function createSkinScreen(root, session) {
  const $ = (id) => root.querySelector(`#${id}`);
  return {
    root,
    session,
    $,
    editor: new SkinEditor(),
    screen: $("skins-screen"),
    status: $("skins-status"),
    live: true,
    // The PNG text of the skin last loaded or saved; null until one is, so a
    // failed start-up load leaves nothing to lose.
    savedMark: null,
    saving: false,
    recent: [START_COLOR],
    previous: START_COLOR,
    shownColor: START_COLOR,
    // No 3D view: only the flat sheet.
    flat: false,
    // Each load takes a number; only the newest may land.
    loadGen: 0,
    // The New menu's templates, once their manifest is in.
    templates: [],
    cleanups: [],
  };
}

// The view choices kept between visits.
export function readViewPrefs() {
  return {
    grid: readChoice("grid", ["1", "0"], "1") === "1",
    light: readChoice("bg", ["light", "dark"], "dark") === "light",
    scroll: readChoice("scroll", ["auto", "zoom", "rotate"], "auto"),
    penOnly: readChoice("penonly", ["1", "0"], "0") === "1",
    sheet: readChoice("sheet", ["1", "0"], "0") === "1",
  };
}

export const hasUnsaved = (s) => s.savedMark !== null && s.editor.toPngBase64() !== s.savedMark;

const RECENT_MAX = 8;

// The recent colours with `c` first, each once.
export const withRecent = (recent, c) => [c, ...recent.filter((x) => x !== c)].slice(0, RECENT_MAX);

// The templates' manifest entries that name a file.
export const templateEntries = (manifest) =>
  Array.isArray(manifest?.templates) ? manifest.templates.filter((t) => t && typeof t.file === "string") : [];
