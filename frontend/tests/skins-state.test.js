import { describe, expect, it } from "vitest";
import { templateEntries, withRecent } from "../src/screens/skins-state.js";

describe("withRecent", () => {
  const eight = ["#000001", "#000002", "#000003", "#000004", "#000005", "#000006", "#000007", "#000008"];
  it.each([
    ["a new colour goes first", ["#111111"], "#222222", ["#222222", "#111111"]],
    ["a known colour moves to the front, once", ["#111111", "#222222", "#333333"], "#333333", ["#333333", "#111111", "#222222"]],
    ["the oldest drops past eight", eight, "#ffffff", ["#ffffff", ...eight.slice(0, 7)]],
    ["a full list keeps all eight when the colour is in it", eight, "#000008", ["#000008", ...eight.slice(0, 7)]],
  ])("%s", (_, recent, c, want) => {
    expect(withRecent(recent, c)).toEqual(want);
  });
});

describe("templateEntries", () => {
  const ok = { id: "miner", file: "miner.png", variant: "classic" };
  it.each([
    ["no manifest", null, []],
    ["templates not a list", { templates: { file: "x.png" } }, []],
    ["entries without a file name are dropped", { templates: [ok, null, { id: "x" }, { file: 7 }] }, [ok]],
  ])("%s", (_, manifest, want) => {
    expect(templateEntries(manifest)).toEqual(want);
  });
});
