import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { needsOnboarding, toApiError, usernameErrorText, watchAccountName } from "../src/account.js";
import { fakeBridge, setLanguage } from "./helpers.js";

beforeEach(() => setLanguage("en-US"));
afterEach(() => vi.restoreAllMocks());

describe("toApiError", () => {
  const record = { status: 409, code: "taken", message: "taken", reason: null, availableAt: null };
  it.each([
    ["an account error record, unchanged", record, record],
    ["a record with a code but nothing else", { code: "x" }, { code: "x" }],
    ["a text", "error sending request", { status: 0, code: "network", message: "error sending request" }],
    ["an Error", new Error("boom"), { status: 0, code: "network", message: "boom" }],
    ["null", null, { status: 0, code: "network", message: "null" }],
    ["an object without code", { message: "odd" }, { status: 0, code: "network", message: "odd" }],
  ])("%s", (_, input, expected) => {
    const out = toApiError(input);
    expect(out).toEqual(expected);
    if (input === record) expect(out).toBe(record);
  });
});

describe("usernameErrorText", () => {
  it.each([
    [{ code: "invalid", reason: "reserved", message: "m" }, "This username is reserved. Pick another one."],
    [{ code: "invalid", reason: null, message: "m" }, "Use 3–16 letters, numbers or underscores."],
    [{ code: "cooldown", availableAt: null, message: "m" }, "You changed your username recently. You can change it again on ."],
    [{ code: "rate_limited", message: "m" }, "Too many checks. Wait a minute and try again."],
    [{ code: "brand_new_code", message: "Backend text" }, "Backend text"],
  ])("%j", (err, expected) => {
    expect(usernameErrorText(err)).toBe(expected);
  });

  it("shows a cooldown date as a local date", () => {
    const text = usernameErrorText({ code: "cooldown", availableAt: "2031-05-04T00:00:00Z" });
    expect(text).toMatch(/2031/);
    expect(text).not.toMatch(/T00:00/);
  });
});

describe("needsOnboarding", () => {
  it.each([
    ["a name", () => ({ username: "Bat" }), null],
    ["no name", () => ({ username: null }), { username: null }],
    ["an empty name", () => ({ username: "" }), { username: "" }],
    ["an unreachable backend", () => Promise.reject({ status: 0, code: "network", message: "x" }), null],
    ["a text failure", () => Promise.reject("HTTP status client error (401 Unauthorized)"), null],
  ])("%s", async (_, answer, expected) => {
    fakeBridge({ get_account_profile: answer });
    expect(await needsOnboarding("t")).toEqual(expected);
  });

  it("passes a refused session on", async () => {
    const refused = { status: 401, code: "invalid_token", message: "expired", reason: null, availableAt: null };
    fakeBridge({ get_account_profile: () => Promise.reject(refused) });
    await expect(needsOnboarding("t")).rejects.toEqual(refused);
  });
});

describe("watchAccountName", () => {
  it("reads at most once per 2 s and hands names only to the live latest subscriber", async () => {
    vi.useFakeTimers();
    try {
      const bridge = fakeBridge({ get_account_profile: () => ({ username: "NewName" }) });
      const old = vi.fn();
      const current = vi.fn();
      watchAccountName("t", old, () => true);
      watchAccountName("t", current, () => true);
      window.dispatchEvent(new Event("focus"));
      await vi.advanceTimersByTimeAsync(1000);
      window.dispatchEvent(new Event("focus"));
      await vi.advanceTimersByTimeAsync(0);
      expect(bridge.calls("get_account_profile")).toHaveLength(1);
      expect(current).toHaveBeenCalledWith("NewName");
      expect(old).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1000);
      let alive = false;
      const gone = vi.fn();
      watchAccountName("t", gone, () => alive);
      window.dispatchEvent(new Event("focus"));
      await vi.advanceTimersByTimeAsync(0);
      expect(bridge.calls("get_account_profile")).toHaveLength(2);
      expect(gone).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});
