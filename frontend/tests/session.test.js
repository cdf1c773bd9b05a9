import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  currentSession,
  currentToken,
  isAuthError,
  refreshIfDue,
  renewSession,
  resetSessionStore,
  restoreSession,
  setSession,
  signOutSession,
  startSessionRefresher,
} from "../src/session.js";
import { fakeBridge } from "./helpers.js";

const NOW = 1_700_000_000;
const session = (over = {}) => ({ providerId: "ovk", displayName: "Bat", token: "t1", expiresAt: null, ...over });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW * 1000);
  resetSessionStore();
});
afterEach(() => {
  resetSessionStore();
  vi.useRealTimers();
});

describe("refresher timing", () => {
  it.each([
    ["1000 s ahead", NOW + 1000, 0],
    ["299 s ahead", NOW + 299, 1],
    ["exactly at the margin", NOW + 300, 1],
    ["already expired", NOW - 5, 1],
    ["no expiry", null, 0],
  ])("%s", async (_, expiresAt, refreshes) => {
    const bridge = fakeBridge({ refresh_session: () => session({ token: "t2", expiresAt: NOW + 3600 }) });
    setSession(session({ expiresAt }));
    await refreshIfDue();
    expect(bridge.calls("refresh_session")).toHaveLength(refreshes);
  });

  it("refreshes on the 30 s tick once the margin is reached", async () => {
    const bridge = fakeBridge({ refresh_session: () => session({ token: "t2", expiresAt: NOW + 3600 }) });
    setSession(session({ expiresAt: NOW + 330 }));
    startSessionRefresher(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.calls("refresh_session")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(bridge.calls("refresh_session")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.calls("refresh_session")).toEqual([{ providerId: "ovk", staleToken: "t1" }]);
    expect(currentToken()).toBe("t2");
  });

  it("a rejected refresh stops the timer, drops the session and calls the expiry action", async () => {
    const bridge = fakeBridge({ refresh_session: () => null, sign_out: () => null });
    const expired = vi.fn();
    setSession(session({ expiresAt: NOW + 10 }));
    startSessionRefresher(expired);
    await vi.advanceTimersByTimeAsync(0);
    expect(expired).toHaveBeenCalledTimes(1);
    expect(currentSession()).toBeNull();
    expect(bridge.calls("sign_out")).toEqual([{ providerId: "ovk" }]);
    setSession(session({ expiresAt: NOW + 10 }));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(bridge.calls("refresh_session")).toHaveLength(1);
  });

  it("a failed refresh keeps the session and tries again at the next tick", async () => {
    const bridge = fakeBridge({
      refresh_session: () => {
        throw "error sending request";
      },
    });
    const expired = vi.fn();
    setSession(session({ expiresAt: NOW + 10 }));
    startSessionRefresher(expired);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(bridge.calls("refresh_session")).toHaveLength(2);
    expect(currentToken()).toBe("t1");
    expect(expired).not.toHaveBeenCalled();
  });

  it("a second start only replaces the expiry action", async () => {
    const bridge = fakeBridge({ refresh_session: () => null, sign_out: () => null });
    const first = vi.fn();
    const second = vi.fn();
    startSessionRefresher(first);
    startSessionRefresher(second);
    setSession(session({ expiresAt: NOW }));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(bridge.calls("refresh_session")).toHaveLength(1);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});

describe("store operations", () => {
  it("merges a same-provider record into the held one, replaces another provider's", () => {
    const held = setSession(session());
    setSession(session({ token: "t2", expiresAt: NOW + 60 }));
    expect(currentSession()).toBe(held);
    expect(held.token).toBe("t2");
    setSession(session({ providerId: "other", token: "x" }));
    expect(currentSession()).not.toBe(held);
    expect(currentToken("fallback")).toBe("x");
    setSession(null);
    expect(currentToken("fallback")).toBe("fallback");
  });

  it.each([
    ["null answer", () => null, "rejected", null],
    ["new token", () => session({ token: "t2" }), "renewed", "t2"],
    ["same token", () => session(), "transient", "t1"],
    ["failed call", () => Promise.reject("offline"), "transient", "t1"],
  ])("renewSession: %s", async (_, answer, outcome, token) => {
    fakeBridge({ refresh_session: answer });
    setSession(session());
    expect(await renewSession()).toBe(outcome);
    expect(currentSession()?.token ?? null).toBe(token);
  });

  it("a failed restore counts as no session", async () => {
    fakeBridge({ restore_session: () => Promise.reject("keyring locked") });
    setSession(session());
    expect(await restoreSession()).toBeNull();
    expect(currentSession()).toBeNull();
  });

  it("a failed sign-out keeps the session but stops the refresher", async () => {
    const bridge = fakeBridge({ sign_out: () => Promise.reject("keyring locked"), refresh_session: () => session({ token: "t2" }) });
    setSession(session({ expiresAt: NOW }));
    startSessionRefresher(() => {});
    await vi.advanceTimersByTimeAsync(0);
    setSession(session({ expiresAt: NOW }));
    await expect(signOutSession("ovk")).rejects.toBe("keyring locked");
    expect(currentSession()).not.toBeNull();
    const before = bridge.calls("refresh_session").length;
    await vi.advanceTimersByTimeAsync(90_000);
    expect(bridge.calls("refresh_session")).toHaveLength(before);
  });
});

describe("isAuthError", () => {
  const url = "for url (https://api.example/v1/runtime)";
  it.each([
    // The back end's refusals of the token, as its commands word them.
    [`server rejected runtime manifest request: HTTP status client error (401 Unauthorized) ${url}`, true],
    [`server rejected runtime manifest request: HTTP status client error (403 Forbidden) ${url}`, true],
    ["server rejected tunnel session request: HTTP status client error (401 Unauthorized) for url (http://x/)", true],
    ["server rejected mod manifest request: 401 Unauthorized for https://api.example/v1/mods (gave up after 1 attempt; attempt 1: …)", true],
    ["could not read your account: server answered 401 Unauthorized", true],
    [{ code: "invalid_token", message: "" }, true],
    [{ status: 401, code: "invalid_token", message: "expired" }, true],
    // Other refusals and failures.
    [`server rejected runtime manifest request: HTTP status server error (500 Internal Server Error) ${url}`, false],
    [`server rejected runtime manifest request: HTTP status client error (404 Not Found) ${url}`, false],
    ["could not read your account: server answered 500 Internal Server Error", false],
    [{ code: "network", message: "HTTP status client error (401 Unauthorized)" }, false],
    // The game's output and addresses hold such digits and words anywhere.
    ["Minecraft exited right after starting (exit code 1):\n\tat net.minecraft.client.Minecraft.run(Minecraft.java:403)", false],
    ["Minecraft exited right after starting (exit code 1):\nserver rejected runtime manifest request: HTTP status client error (401 Unauthorized)", false],
    ["Minecraft exited right after starting (exit code 1):\nUnauthorizedException: invalid_token", false],
    ["failed to reach http://127.0.0.1:4010/v1/tunnel: error sending request for url (http://127.0.0.1:4010/v1/tunnel)", false],
    ["could not read your account: server answered 401 Unauthorized, then more", false],
    ["HTTP status client error (401 Unauthorized)", false],
    [new Error("unauthorized"), false],
  ])("%j → %s", (error, expected) => {
    expect(isAuthError(error)).toBe(expected);
  });
});
