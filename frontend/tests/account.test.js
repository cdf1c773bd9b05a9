import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  accountName,
  claimUsername,
  localDate,
  needsOnboarding,
  toApiError,
  usernameErrorText,
  watchAccountName,
} from "../src/account.js";
import { currentSession, resetSessionStore, setSession } from "../src/session.js";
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

describe("after a token renewal", () => {
  afterEach(() => resetSessionStore());

  it("the name watcher reads with the renewed token, not the one it was given", async () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(Date.now() + 60_000); // clear of the other tests' last read
      const bridge = fakeBridge({ get_account_profile: () => ({ username: "Renamed" }) });
      setSession({ providerId: "ovk", displayName: "Bat", token: "old", expiresAt: null });
      const onName = vi.fn();
      watchAccountName("old", onName, () => true);
      setSession({ providerId: "ovk", displayName: "Bat", token: "new", expiresAt: null });
      window.dispatchEvent(new Event("focus"));
      await vi.advanceTimersByTimeAsync(0);
      expect(bridge.calls("get_account_profile")).toEqual([{ token: "new" }]);
      expect(onName).toHaveBeenCalledWith("Renamed");
      expect(accountName(currentSession())).toBe("Renamed");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("accountName", () => {
  afterEach(() => resetSessionStore());

  it("is the claimed name for the held session, and nothing for another account", async () => {
    fakeBridge({ claim_username: (a) => ({ username: a.name }) });
    setSession({ providerId: "ovk", displayName: "Demo Player", token: "t", expiresAt: null });
    expect(accountName(currentSession())).toBeNull();
    await claimUsername("t", "Temuujin");
    expect(accountName(currentSession())).toBe("Temuujin");
    setSession({ providerId: "ovk", displayName: "Demo Player", token: "t2", expiresAt: null });
    expect(accountName(currentSession())).toBe("Temuujin");
    setSession({ providerId: "other", displayName: "Someone", token: "t3", expiresAt: null });
    expect(accountName(currentSession())).toBeNull();
  });

  it("a failed claim learns nothing", async () => {
    fakeBridge({ claim_username: () => Promise.reject({ status: 409, code: "taken", message: "" }) });
    setSession({ providerId: "ovk", displayName: "Demo Player", token: "t", expiresAt: null });
    await expect(claimUsername("t", "Taken")).rejects.toMatchObject({ code: "taken" });
    expect(accountName(currentSession())).toBeNull();
  });
});

describe("localDate", () => {
  it.each([
    ["", ""],
    [null, ""],
    [undefined, ""],
    ["not a date", "not a date"],
  ])("%j gives %j", (input, expected) => {
    expect(localDate(input)).toBe(expected);
  });
});
