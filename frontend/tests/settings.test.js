import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { gb, hardwareLine, memoryHint, splitBuild } from "../src/screens/settings.js";
import { buildCommit, roleText } from "../src/screens/settings-dev.js";
import { setLanguage } from "./helpers.js";

beforeEach(() => setLanguage("en-US"));
afterEach(() => vi.restoreAllMocks());

describe("build texts", () => {
  it.each([
    ["v0.3.12 (a1b2c3d4e)", { version: "v0.3.12", extra: "(a1b2c3d4e)" }, "a1b2c3d4e"],
    ["  v0.3.12(abc)  ", { version: "v0.3.12", extra: "(abc)" }, "abc"],
    ["0.4.0-beta.1+7", { version: "0.4.0-beta.1+7", extra: "" }, "0.4.0-beta.1+7"],
    ["dev build (x) tail", { version: "dev build (x) tail", extra: "" }, "x"],
    ["", { version: "", extra: "" }, ""],
  ])("%j", (text, split, commit) => {
    expect(splitBuild(text)).toEqual(split);
    expect(buildCommit(text)).toBe(commit);
  });
});

describe("gigabytes", () => {
  it.each([
    [2048, "2"],
    [4608, "4.5"],
    [15_974, "15.6"],
    [1000, "1"],
  ])("%d MiB → %s", (mib, text) => expect(gb(mib)).toBe(text));

  it("memory hint with and without a total", () => {
    const view = { ramMb: 4096, minMb: 2048, maxMb: 6144, stepMb: 512, totalMb: 8192 };
    expect(memoryHint(view)).toBe(
      "Between 2 and 6 GB. 8 GB detected; 2 GB stay free for your system. Applied the next time you press Play.",
    );
    expect(memoryHint({ ...view, totalMb: null })).toMatch(/^Between 2 and 6 GB. We could not detect/);
  });

  it.each([
    [{ ramMb: 8192, cpuCores: 4, gpuModel: "Iris Xe" }, "Detected: 8 GB memory, 4 CPU cores, Iris Xe. Applied the next time you press Play."],
    [{ ramMb: 8192, cpuCores: 4, gpuModel: "" }, "Detected: 8 GB memory, 4 CPU cores, -. Applied the next time you press Play."],
    [{ ramMb: null, cpuCores: 4, gpuModel: "x" }, "We could not read this PC fully, so Auto stays on the safe choice. Applied the next time you press Play."],
    [{ ramMb: 8192, cpuCores: 0, gpuModel: "x" }, "We could not read this PC fully, so Auto stays on the safe choice. Applied the next time you press Play."],
  ])("hardware %j", (profile, text) => expect(hardwareLine(profile)).toBe(text));
});

describe("roleText", () => {
  it.each([
    [{ roles: ["qa", "ops"], isAdmin: true }, "qa, ops"],
    [{ roles: [], isAdmin: true }, "admin"],
    [{ roles: [], isAdmin: false }, "-"],
  ])("%j", (view, text) => expect(roleText(view)).toBe(text));
});
