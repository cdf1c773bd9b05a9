import { afterEach, describe, expect, it, vi } from "vitest";
import en from "../src/i18n/en.js";
import mn from "../src/i18n/mn.js";
import { escapeHtml, translate, uiLanguage } from "../src/i18n/index.js";
import { setLanguage } from "./helpers.js";
import published from "./english-texts.json";

afterEach(() => vi.restoreAllMocks());

const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]).sort();

describe("text tables", () => {
  it("hold the same 340 keys in the same order", () => {
    expect(Object.keys(en)).toHaveLength(340);
    expect(Object.keys(mn)).toEqual(Object.keys(en));
  });

  it("use the same placeholders per key", () => {
    const mismatched = Object.keys(en).filter(
      (k) => placeholders(en[k]).join() !== placeholders(mn[k]).join(),
    );
    expect(mismatched).toEqual([]);
  });

  it("have no empty text and Mongolian is Cyrillic where it differs", () => {
    expect(Object.entries(en).filter(([, v]) => !v)).toEqual([]);
    expect(Object.entries(mn).filter(([, v]) => !v)).toEqual([]);
    const sameAsEnglish = Object.keys(en).filter((k) => en[k] === mn[k]);
    expect(sameAsEnglish).toEqual(["tray.idle", "settings.about.modpack"]);
  });
});

describe("the English table", () => {
  // The published texts, word for word; "{host}" stands for the account web
  // site's host, which is a deployment value.
  const HOST = "[a-z0-9-]+(?:\\.[a-z0-9-]+)+";
  const pattern = (text) =>
    new RegExp(`^${text.split("{host}").map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join(`(${HOST})`)}$`);

  // Texts the launcher has beyond the published ones, each where it belongs.
  const ADDED = {
    "home.dl.line_unknown": ["home.dl.retrying", "home.dl.retrying_n"],
    "home.mods.err.generic": ["home.mods.err.disk_full", "home.mods.err.disk_write", "home.mods.err.reason"],
    "settings.launcher.info": ["settings.launcher.info.noTray"],
  };

  it("holds exactly the published keys, in their order, and the added ones after theirs", () => {
    const expected = Object.keys(published).flatMap((k) => [k, ...(ADDED[k] ?? [])]);
    expect(Object.keys(en)).toEqual(expected);
  });

  it("holds the published texts", () => {
    const differing = Object.keys(published)
      .filter((k) => !pattern(published[k]).test(en[k] ?? ""))
      .map((k) => ({ key: k, published: published[k], table: en[k] }));
    expect(differing).toEqual([]);
  });

  it("names one web site host everywhere", () => {
    const hosts = Object.keys(published)
      .filter((k) => published[k].includes("{host}"))
      .map((k) => pattern(published[k]).exec(en[k])?.[1]);
    expect(hosts).toHaveLength(3);
    expect(new Set(hosts).size).toBe(1);
    expect(hosts[0]).toBeTruthy();
  });
});

describe("uiLanguage", () => {
  it.each([
    ["mn-MN", "mn"],
    ["MN", "mn"],
    ["mn", "mn"],
    ["en-US", "en"],
    ["ru", "en"],
    ["", "en"],
  ])("%s gives %s", (lang, expected) => {
    setLanguage(lang);
    expect(uiLanguage()).toBe(expected);
  });
});

describe("translate", () => {
  it.each([
    ["username.available", { name: "Bat" }, "Bat is available."],
    ["username.available", {}, "{name} is available."],
    ["username.available", undefined, "{name} is available."],
    ["home.server.online", { n: 0 }, "SERVER ONLINE · 0 players"],
    ["home.dl.line", { pct: 5, done: 1 }, "Preparing game files... 5% (1 / {total} MB)"],
    // A value that looks like a placeholder is not filled in again.
    ["onboard.step", { n: "{total}", total: 3 }, "Step {total} of 3"],
    // Inherited properties do not count as parameters.
    ["username.available", Object.create({ name: "proto" }), "{name} is available."],
  ])("%s with %j", (key, params, expected) => {
    setLanguage("en-US");
    expect(translate(key, params)).toBe(expected);
  });

  it("picks the Mongolian table by page language, with no fallback", () => {
    setLanguage("mn-MN");
    expect(translate("onboard.step", { n: 1, total: 3 })).toBe("3-ийн 1-р алхам");
    expect(translate("no.such.key")).toBeUndefined();
    expect(() => translate("no.such.key", { a: 1 })).toThrow();
  });
});

describe("escapeHtml", () => {
  it("escapes the five special characters", () => {
    expect(escapeHtml(`<b a="1">Tom & Jerry's</b>`)).toBe(
      "&lt;b a=&quot;1&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;",
    );
  });

  it("shows a hostile display name literally once inserted", () => {
    const el = document.createElement("p");
    const name = `<img src=x onerror="alert(1)">'`;
    el.innerHTML = `Hi ${escapeHtml(name)}`;
    expect(el.textContent).toBe(`Hi ${name}`);
    expect(el.querySelector("img")).toBeNull();
  });
});
