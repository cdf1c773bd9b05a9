import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ackOpenWorld, closeOpenWorldDialog, isOpenWorldAcked, openOpenWorldDialog } from "../src/screens/openworld.js";
import { setLanguage } from "./helpers.js";

const SESSION = { providerId: "ovk", displayName: "Bat", token: "t" };

beforeEach(() => {
  setLanguage("en-US");
  localStorage.clear();
});
afterEach(() => {
  closeOpenWorldDialog();
  vi.restoreAllMocks();
});

describe("isOpenWorldAcked", () => {
  it.each([
    ["nothing stored", null, false],
    ["this account", '{"ovk:Bat":1}', true],
    ["another display name", '{"ovk:Old":1}', false],
    ["another provider", '{"x:Bat":1}', false],
    ["the text 1", '{"ovk:Bat":"1"}', false],
    ["2", '{"ovk:Bat":2}', false],
    ["not JSON", "{", false],
    ["an array", '["ovk:Bat"]', false],
    ["null", "null", false],
    ["a number", "1", false],
  ])("%s", (_, raw, acked) => {
    if (raw !== null) localStorage.setItem("openworld.ack", raw);
    expect(isOpenWorldAcked(SESSION)).toBe(acked);
  });
});

describe("ackOpenWorld", () => {
  it("keeps other entries as they are", () => {
    localStorage.setItem("openworld.ack", '{"a:b":1,"odd":[1,2]}');
    ackOpenWorld(SESSION);
    expect(JSON.parse(localStorage.getItem("openworld.ack"))).toEqual({ "a:b": 1, odd: [1, 2], "ovk:Bat": 1 });
  });

  it("a storage that refuses writes still closes the notice, which asks again next time", async () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    const closed = openOpenWorldDialog(SESSION);
    document.querySelector("#ow-check").click();
    document.querySelector("#ow-ok-btn").click();
    await closed;
    expect(document.querySelector(".report-overlay")).toBeNull();
    expect(isOpenWorldAcked(SESSION)).toBe(false);
  });
});
