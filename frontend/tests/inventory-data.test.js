import { afterEach, describe, expect, it, vi } from "vitest";
import {
  CACHE_KEY,
  itemsFor,
  normaliseView,
  readOfflineCopy,
  saveOfflineCopy,
  wornList,
  wornSlots,
} from "../src/screens/inventory-data.js";
import { readChoice, readPref, writePref } from "../src/skin/prefs.js";

const SESSION = { providerId: "ovk", displayName: "Bat", token: "t" };
const hat = { instance_id: 7, equipped: true, item: { name: "Hat", rarity: "rare", type: "head" } };
const cape = { instance_id: 9, equipped: false, item: { name: "Cape", rarity: "odd", type: "back" } };

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("inventory view", () => {
  it.each([
    [null, { items: [], loadout: [] }],
    [{ items: "x", loadout: {} }, { items: [], loadout: [] }],
    [{ items: [hat], loadout: [{ slot: "head", instance_id: 7 }], extra: 1 }, { items: [hat], loadout: [{ slot: "head", instance_id: 7 }] }],
  ])("normalises %j", (answer, view) => {
    expect(normaliseView(answer)).toEqual(view);
  });

  it("lists worn items per slot and ignores slots it does not know", () => {
    const view = normaliseView({ items: [hat, cape], loadout: [{ slot: "head", instance_id: 7 }, { slot: "tail", instance_id: 9 }] });
    const worn = wornList(view);
    expect(worn.map((w) => w.slot)).toEqual(["head", "back", "body", "legs", "feet", "pet", "emote"]);
    expect(worn[0].item).toBe(hat);
    expect(worn.slice(1).every((w) => w.item === null)).toBe(true);
    expect(wornSlots(view)).toEqual(["head"]);
    expect(itemsFor(view, "back")).toEqual([cape]);
    expect(itemsFor(view, "")).toEqual([hat, cape]);
  });
});

describe("offline copy", () => {
  it("reads back this account's copy only", () => {
    const view = normaliseView({ items: [hat] });
    saveOfflineCopy(SESSION, view, 1700000000000);
    expect(JSON.parse(localStorage.getItem(CACHE_KEY))).toEqual({ owner: "ovk:Bat", savedAt: 1700000000000, view });
    expect(readOfflineCopy(SESSION)).toEqual({ view, savedAt: 1700000000000 });
    expect(readOfflineCopy({ ...SESSION, displayName: "Other" })).toBeNull();
    expect(readOfflineCopy({ ...SESSION, providerId: "x" })).toBeNull();
  });

  it.each([["missing", null], ["unreadable", "{not json"], ["not an object", "42"]])("gives nothing when %s", (_, stored) => {
    if (stored !== null) localStorage.setItem(CACHE_KEY, stored);
    expect(readOfflineCopy(SESSION)).toBeNull();
  });

  it("normalises a stored view again and survives a failing storage", () => {
    localStorage.setItem(CACHE_KEY, JSON.stringify({ owner: "ovk:Bat", savedAt: 5, view: { items: null } }));
    expect(readOfflineCopy(SESSION)).toEqual({ view: { items: [], loadout: [] }, savedAt: 5 });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect(() => saveOfflineCopy(SESSION, { items: [], loadout: [] })).not.toThrow();
  });
});

describe("skin view preferences", () => {
  it("reads defaults, stored values and drops values outside the list", () => {
    expect(readPref("grid", "1")).toBe("1");
    writePref("grid", "0");
    expect(localStorage.getItem("skin.grid")).toBe("0");
    expect(readChoice("grid", ["1", "0"], "1")).toBe("0");
    localStorage.setItem("skin.scroll", "sideways");
    expect(readChoice("scroll", ["auto", "zoom", "rotate"], "auto")).toBe("auto");
  });

  it("reads the default when storage fails and drops the write", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("blocked");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("blocked");
    });
    expect(readPref("bg", "dark")).toBe("dark");
    expect(() => writePref("bg", "light")).not.toThrow();
  });
});
