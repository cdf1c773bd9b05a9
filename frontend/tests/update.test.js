import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetUpdateBanner, startUpdateBanner } from "../src/screens/update-banner.js";
import { updateProgressView } from "../src/screens/update.js";
import { fakeEventBridge, setLanguage } from "./helpers.js";

const MiB = 1_048_576;

beforeEach(() => {
  vi.useFakeTimers();
  setLanguage("en-US");
});
afterEach(() => {
  resetUpdateBanner();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("updateProgressView", () => {
  it.each([
    [{ downloaded: 3 * MiB, total: 12 * MiB }, { pct: 25, text: "Downloading 3.0 MB of 12.0 MB" }],
    [{ downloaded: MiB * 0.995, total: MiB }, { pct: 100, text: "Downloading 1.0 MB of 1.0 MB" }],
    [{ downloaded: 20 * MiB, total: 10 * MiB }, { pct: 100, text: "Downloading 20.0 MB of 10.0 MB" }],
    [{ downloaded: 5 * MiB, total: null }, { pct: null, text: "Downloading 5.0 MB" }],
    [{ downloaded: 5 * MiB }, { pct: null, text: "Downloading 5.0 MB" }],
    [{ downloaded: 0, total: 0 }, { pct: null, text: "Downloading 0.0 MB" }],
  ])("%j", (payload, view) => expect(updateProgressView(payload)).toEqual(view));
});

describe("update banner", () => {
  const flush = () => vi.advanceTimersByTimeAsync(0);

  it("shows only while a downloaded update is safe to install", async () => {
    let pending = null;
    let safe = true;
    const bridge = fakeEventBridge({
      manual_update: () => null,
      pending_update: () => pending,
      update_safe: () => safe,
    });
    const banner = startUpdateBanner();
    await flush();
    expect(banner.bar.hidden).toBe(true);
    expect(bridge.calls("update_safe")).toEqual([]);
    pending = "0.3.13";
    safe = false;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(banner.bar.hidden).toBe(true);
    safe = true;
    bridge.emit("game-exited", { code: 0, logTail: "", exitReason: null });
    await flush();
    expect(banner.bar.hidden).toBe(false);
    expect(banner.text.textContent).toBe("Update 0.3.13 ready");
    bridge.handlers.pending_update = () => Promise.reject("lock poisoned");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(banner.bar.hidden).toBe(true);
  });

  it("an older refresh that answers late does not overwrite a newer one", async () => {
    const slow = [];
    const answers = ["0.3.13", null];
    const bridge = fakeEventBridge({
      manual_update: () => null,
      pending_update: () => {
        const value = answers.shift();
        if (value === "0.3.13") return new Promise((r) => slow.push(() => r(value)));
        return value;
      },
      update_safe: () => true,
    });
    const banner = startUpdateBanner();
    await flush();
    bridge.emit("update-ready", null);
    await flush();
    expect(banner.bar.hidden).toBe(true);
    slow.forEach((release) => release());
    await flush();
    expect(banner.bar.hidden).toBe(true);
  });

  it("a busy install says why and gives the button back", async () => {
    fakeEventBridge({
      manual_update: () => null,
      pending_update: () => "0.3.13",
      update_safe: () => true,
      install_update_now: () => Promise.reject("busy"),
    });
    const banner = startUpdateBanner();
    await flush();
    banner.button.click();
    expect(banner.button.disabled).toBe(true);
    await flush();
    expect(banner.text.textContent).toBe("Finish what you are doing first - Minecraft, sign-in or a download is running.");
    expect(banner.button.disabled).toBe(false);
  });

  it("is added to the page once", () => {
    fakeEventBridge({ manual_update: () => null, pending_update: () => null });
    expect(startUpdateBanner()).toBe(startUpdateBanner());
    expect(document.querySelectorAll(".update-banner")).toHaveLength(1);
  });
});
