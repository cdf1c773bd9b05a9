// The inventory as the screen sees it, and its offline copy in local storage.

export const SLOTS = ["head", "back", "body", "legs", "feet", "pet", "emote"];
export const RARITIES = ["common", "uncommon", "rare", "epic", "legendary"];
export const CACHE_KEY = "wb.inventory.v1";

// Rectangles (x, y, width, height) on the 64 × 64 skin, drawn per worn slot.
export const PREVIEW_MARKS = {
  head: { color: "#f26b1d", rects: [[40, 0, 16, 8], [32, 8, 32, 3]] },
  body: { color: "#3b82f6", rects: [[20, 32, 8, 4], [28, 32, 8, 4], [16, 36, 24, 12]] },
  legs: { color: "#22a559", rects: [[4, 32, 8, 4], [4, 36, 4, 12], [8, 36, 4, 12], [0, 36, 4, 12], [12, 36, 4, 12]] },
  feet: { color: "#a855f7", rects: [[0, 44, 16, 4]] },
};

export function normaliseView(answer) {
  return {
    items: Array.isArray(answer?.items) ? answer.items : [],
    loadout: Array.isArray(answer?.loadout) ? answer.loadout : [],
  };
}

export const ownerOf = (session) => `${session?.providerId ?? ""}:${session?.displayName ?? ""}`;

export function saveOfflineCopy(session, view, now = Date.now()) {
  try {
    globalThis.localStorage?.setItem(CACHE_KEY, JSON.stringify({ owner: ownerOf(session), savedAt: now, view }));
  } catch {
    // a copy we cannot keep only costs the offline view
  }
}

// {view, savedAt} of this account's copy, or null.
export function readOfflineCopy(session) {
  try {
    const text = globalThis.localStorage?.getItem(CACHE_KEY);
    if (!text) return null;
    const copy = JSON.parse(text);
    if (!copy || typeof copy !== "object" || copy.owner !== ownerOf(session)) return null;
    return { view: normaliseView(copy.view), savedAt: copy.savedAt };
  } catch {
    return null;
  }
}

export const itemsFor = (view, filter) =>
  filter ? view.items.filter((it) => it?.item?.type === filter) : view.items;

// [{slot, item}] in slot order; item is null for an empty slot. Loadout
// entries for slots outside the list are left out.
export function wornList(view) {
  return SLOTS.map((slot) => {
    const entry = view.loadout.find((l) => l?.slot === slot);
    const item = entry ? view.items.find((it) => it?.instance_id === entry.instance_id) : null;
    return { slot, item: item ?? null };
  });
}

export const wornSlots = (view) => view.loadout.map((l) => l?.slot).filter((s) => PREVIEW_MARKS[s]);
