import { afterEach, describe, expect, it } from "vitest";
import { createFrameLoop, installMotionPause } from "../src/frame-loop.js";

// A window whose animation frames run only when the test says so.
function fakeWindow() {
  const queue = new Map();
  let next = 1;
  let visibility = "visible";
  const doc = document.implementation.createHTMLDocument("t");
  Object.defineProperty(doc, "visibilityState", { get: () => visibility });
  const win = new EventTarget();
  Object.assign(win, {
    document: doc,
    requestAnimationFrame: (fn) => {
      queue.set(next, fn);
      return next++;
    },
    cancelAnimationFrame: (id) => queue.delete(id),
  });
  return {
    win,
    pending: () => queue.size,
    runFrames() {
      const due = [...queue.values()];
      queue.clear();
      due.forEach((fn) => fn(0));
    },
    setVisibility(v) {
      visibility = v;
      doc.dispatchEvent(new Event("visibilitychange"));
    },
  };
}

describe("frame loop", () => {
  let loop;
  afterEach(() => loop?.stop());

  it("draws once per burst of requests and then rests", () => {
    const w = fakeWindow();
    let drawn = 0;
    loop = createFrameLoop(() => drawn++, w.win);
    expect(w.pending()).toBe(0);
    loop.request();
    loop.request();
    loop.request();
    w.runFrames();
    expect(drawn).toBe(1);
    // Nothing changed since: no frame is even asked for.
    expect(w.pending()).toBe(0);
    w.runFrames();
    expect(drawn).toBe(1);
  });

  it.each([
    ["requested while hidden", (w, l) => (w.setVisibility("hidden"), l.request())],
    ["hidden with a frame already asked for", (w, l) => (l.request(), w.setVisibility("hidden"))],
  ])("%s: no frame until the window shows, then one", (_, hide) => {
    const w = fakeWindow();
    let drawn = 0;
    loop = createFrameLoop(() => drawn++, w.win);
    hide(w, loop);
    for (let i = 0; i < 5; i++) {
      loop.request();
      w.runFrames();
    }
    expect(drawn).toBe(0);
    expect(w.pending()).toBe(0);
    w.setVisibility("visible");
    w.runFrames();
    expect(drawn).toBe(1);
  });

  it("draws nothing after stop, even when shown again", () => {
    const w = fakeWindow();
    let drawn = 0;
    loop = createFrameLoop(() => drawn++, w.win);
    loop.request();
    loop.stop();
    w.runFrames();
    w.setVisibility("hidden");
    w.setVisibility("visible");
    loop.request();
    w.runFrames();
    expect(drawn).toBe(0);
  });

  it("keeps going after a failed frame", () => {
    const w = fakeWindow();
    let calls = 0;
    loop = createFrameLoop(() => {
      calls++;
      if (calls === 1) throw new Error("lost context");
    }, w.win);
    const quiet = console.error;
    console.error = () => {};
    try {
      loop.request();
      w.runFrames();
    } finally {
      console.error = quiet;
    }
    loop.request();
    w.runFrames();
    expect(calls).toBe(2);
  });
});

describe("motion pause", () => {
  it.each([
    // event, visibility, paused
    ["blur", "visible", true],
    ["focus", "visible", false],
    ["focus", "hidden", true],
  ])("after %s with the page %s, animations paused: %s", (event, visibility, paused) => {
    const w = fakeWindow();
    w.win.document.hasFocus = () => true;
    installMotionPause(w.win);
    w.setVisibility(visibility);
    w.win.dispatchEvent(new Event(event));
    expect(w.win.document.documentElement.classList.contains("motion-paused")).toBe(paused);
  });
});
