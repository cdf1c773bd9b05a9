// Drawing on demand. A view asks for a frame when something it shows has
// changed; the loop draws once at the next animation frame and then rests,
// so a page where nothing changes costs no frames at all. While the window
// is hidden or minimised (WebKitGTK reports both through Page Visibility)
// nothing is drawn; the last request is drawn when the window shows again.

export function createFrameLoop(draw, win = globalThis.window) {
  const doc = win.document;
  let frameId = null;
  let wanted = false;
  let stopped = false;

  const hidden = () => doc.visibilityState === "hidden";

  const tick = () => {
    frameId = null;
    if (stopped || !wanted) return;
    if (hidden()) return; // drawn on the way back
    wanted = false;
    try {
      draw();
    } catch (e) {
      console.error("frame failed", e);
    }
  };

  const schedule = () => {
    if (stopped || frameId !== null || hidden()) return;
    frameId = win.requestAnimationFrame(tick);
  };

  const onVisibility = () => {
    if (hidden()) {
      if (frameId !== null) win.cancelAnimationFrame(frameId);
      frameId = null;
    } else if (wanted) {
      schedule();
    }
  };
  doc.addEventListener("visibilitychange", onVisibility);

  return {
    request() {
      wanted = true;
      schedule();
    },
    stop() {
      stopped = true;
      wanted = false;
      if (frameId !== null) win.cancelAnimationFrame(frameId);
      frameId = null;
      doc.removeEventListener("visibilitychange", onVisibility);
    },
  };
}

// Page-wide: CSS animations (the busy progress bar, the connecting chip)
// rest while the window is hidden, minimised or not focused. The style sheet
// also drops them for `prefers-reduced-motion`.
export function installMotionPause(win = globalThis.window) {
  const doc = win.document;
  let focused = doc.hasFocus();
  const update = () => {
    doc.documentElement.classList.toggle("motion-paused", doc.visibilityState === "hidden" || !focused);
  };
  doc.addEventListener("visibilitychange", update);
  win.addEventListener("focus", () => {
    focused = true;
    update();
  });
  win.addEventListener("blur", () => {
    focused = false;
    update();
  });
  update();
}
