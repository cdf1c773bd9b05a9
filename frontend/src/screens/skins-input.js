// Keyboard, mouse, pen, touch and wheel input of the skin editor screen.
// Answers a function that removes every listener it added.

const LONG_PRESS_MS = 500;
const TAP_MS = 350;
const MOVE_SLOP = 8;
const STEP = Math.PI / 12;

function leftAloneTarget(el) {
  if (!(el instanceof Element)) return false;
  if (el.tagName === "SELECT" || el.tagName === "TEXTAREA" || el.isContentEditable) return true;
  if (el.tagName === "INPUT") return !["checkbox", "radio", "color", "button"].includes(el.type);
  return false;
}

export function wireSkinInput({ root, editor, stage, sheet, actions, isLive }) {
  const offs = [];
  const on = (target, type, fn, opts) => {
    target.addEventListener(type, fn, opts);
    offs.push(() => target.removeEventListener(type, fn, opts));
  };

  // ---- keyboard
  const keyMap = {
    b: () => actions.setTool("brush"),
    f: () => actions.setTool("fill"),
    e: () => actions.setTool("eraser"),
    i: () => actions.setTool("picker"),
    m: actions.toggleMirror,
    p: actions.cyclePull,
    l: actions.toggleLayer,
    g: () => actions.setGrid(!editor.grid),
    x: actions.swap,
    r: actions.resetView,
    home: actions.resetView,
    1: () => actions.isolate("head"),
    2: () => actions.isolate("body"),
    3: () => actions.isolate("arms"),
    4: () => actions.isolate("legs"),
    0: () => actions.isolate(null),
    "[": () => actions.setBrush(editor.brushSize - 1),
    "]": () => actions.setBrush(editor.brushSize + 1),
    arrowleft: () => editor.orbitBy(-STEP, 0),
    arrowright: () => editor.orbitBy(STEP, 0),
    arrowup: () => editor.orbitBy(0, -STEP),
    arrowdown: () => editor.orbitBy(0, STEP),
    "+": () => editor.zoomBy(0.85),
    "=": () => editor.zoomBy(0.85),
    "-": () => editor.zoomBy(1 / 0.85),
    escape: actions.cancel,
    "?": actions.openHelp,
  };
  on(window, "keydown", (e) => {
    if (!isLive()) return;
    if (leftAloneTarget(e.target)) return;
    // A dialog over the editor has the keys.
    if (document.querySelector(".report-overlay")) return;
    if (e.key === " ") {
      const t = e.target;
      if (t instanceof Element && t.closest('button, a, textarea, [contenteditable="true"]')) return;
      e.preventDefault();
      if (!e.repeat) editor.setSpaceRotate(true);
      return;
    }
    const key = e.key.toLowerCase();
    if (e.ctrlKey || e.metaKey) {
      const ctrl = { z: e.shiftKey ? actions.redo : actions.undo, y: actions.redo, s: actions.save, n: actions.newBlank, o: actions.openFile }[key];
      if (ctrl) {
        e.preventDefault();
        ctrl();
      }
      return;
    }
    if (e.altKey) return;
    // Esc that the page-wide shortcuts already handled through the interceptor.
    if (key === "escape" && e.defaultPrevented) return;
    const fn = keyMap[key];
    if (!fn) return;
    e.preventDefault();
    fn();
  });
  on(window, "keyup", (e) => {
    if (e.key === " ") editor.setSpaceRotate(false);
  });
  on(window, "blur", () => editor.setSpaceRotate(false));

  // ---- pointer on the 3D stage
  const canvas = editor.viewer?.canvas;
  let dragging = null; // {pointerId, last} of a mouse or pen paint drag, last: its last point
  const fingers = new Map(); // pointerId -> {x, y, sx, sy}
  let gesture = null; // {taps, moved, start, pinch, painter, lastDist, lastMid}
  let longPress = null;
  let windowHooked = false;

  const stopLongPress = () => {
    clearTimeout(longPress);
    longPress = null;
  };
  // Paints on the model. A move paints the screen segment from the last
  // point; a drag begun beside the model begins its stroke where the
  // pointer's path first meets the model.
  const strokeAt = (e, begin) => {
    const at = { x: e.clientX, y: e.clientY };
    if (begin) {
      const started = editor.beginStrokeAt(at.x, at.y);
      if (started) pushRecentAfterBegin();
      return started;
    }
    if (editor.strokeActive) editor.continueStrokeAt(at.x, at.y);
    else if (dragging && editor.tool === "picker") editor.beginStrokeAt(at.x, at.y);
    else if (dragging && editor.enterStrokeAlong(dragging.last, at)) pushRecentAfterBegin();
    if (dragging) dragging.last = at;
    return true;
  };
  const pushRecentAfterBegin = () => {
    if (editor.strokeActive && (editor.tool === "brush" || editor.tool === "fill")) actions.pushRecent(editor.color);
  };
  const finish = () => {
    stopLongPress();
    editor.endStroke();
  };

  const onMove = (e) => {
    if (e.pointerType === "touch") {
      const f = fingers.get(e.pointerId);
      if (!f || !gesture) return;
      f.x = e.clientX;
      f.y = e.clientY;
      if (Math.hypot(f.x - f.sx, f.y - f.sy) > MOVE_SLOP) {
        gesture.moved = true;
        stopLongPress();
      }
      if (gesture.pinch && fingers.size === 2) {
        const [a, b] = [...fingers.values()];
        const dist = Math.hypot(a.x - b.x, a.y - b.y);
        const mid = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
        if (gesture.lastDist > 10 && dist > 10) editor.zoomBy(gesture.lastDist / dist);
        if (gesture.lastMid) editor.panBy(mid.x - gesture.lastMid.x, mid.y - gesture.lastMid.y);
        gesture.lastDist = dist;
        gesture.lastMid = mid;
        return;
      }
      if (editor.strokeActive && gesture.painter === e.pointerId) strokeAt(e, false);
      return;
    }
    if (dragging && dragging.pointerId === e.pointerId) strokeAt(e, false);
  };
  const onUp = (e) => {
    if (e.pointerType === "touch") {
      if (!fingers.has(e.pointerId)) return;
      fingers.delete(e.pointerId);
      finish();
      if (fingers.size === 0 && gesture) {
        const g = gesture;
        gesture = null;
        if (e.type === "pointerup" && !g.moved && performance.now() - g.start < TAP_MS) {
          if (g.taps === 2) actions.undo();
          else if (g.taps === 3) actions.redo();
        }
      }
    } else {
      if (!dragging || dragging.pointerId !== e.pointerId) return;
      if (e.type === "pointerup" && e.button !== 0) return;
      dragging = null;
      finish();
    }
    if (!dragging && fingers.size === 0) unhookWindow();
  };
  const hookWindow = () => {
    if (windowHooked) return;
    windowHooked = true;
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onUp);
  };
  function unhookWindow() {
    if (!windowHooked) return;
    windowHooked = false;
    window.removeEventListener("pointermove", onMove);
    window.removeEventListener("pointerup", onUp);
    window.removeEventListener("pointercancel", onUp);
  }
  offs.push(() => {
    unhookWindow();
    stopLongPress();
  });

  const onDown = (e) => {
    if (!isLive() || e.target !== canvas) return;
    if (e.pointerType === "touch") {
      if (e.width > 50 && e.height > 50) {
        e.stopPropagation();
        return;
      }
      if (fingers.size === 0) gesture = { taps: 0, moved: false, start: performance.now(), pinch: false, painter: null };
      fingers.set(e.pointerId, { x: e.clientX, y: e.clientY, sx: e.clientX, sy: e.clientY });
      gesture.taps = Math.max(gesture.taps, fingers.size);
      hookWindow();
      if (fingers.size >= 2) {
        const wasPainting = gesture.painter !== null;
        editor.cancelStroke();
        stopLongPress();
        if (fingers.size === 2 && wasPainting) {
          gesture.pinch = true;
          e.stopPropagation();
        }
        return;
      }
      if (actions.penOnly()) return;
      if (strokeAt(e, true)) {
        e.stopPropagation();
        e.preventDefault();
        gesture.painter = e.pointerId;
        const id = e.pointerId;
        longPress = setTimeout(() => {
          longPress = null;
          const f = fingers.get(id);
          if (fingers.size !== 1 || !f || gesture?.moved) return;
          editor.cancelStroke();
          const p = editor.pick3d(f.x, f.y);
          if (p) actions.pickAt(p.x, p.y);
        }, LONG_PRESS_MS);
      }
      return;
    }
    if (e.button !== 0 || editor.spaceRotate) return;
    e.stopPropagation();
    e.preventDefault();
    dragging = { pointerId: e.pointerId, last: { x: e.clientX, y: e.clientY } };
    editor.setHover(null);
    hookWindow();
    const p = editor.pick3d(e.clientX, e.clientY);
    if (!p) return;
    if (e.altKey) actions.pickAt(p.x, p.y);
    else strokeAt(e, true);
  };

  if (canvas) {
    on(stage, "pointerdown", onDown, true);
    on(canvas, "pointermove", (e) => {
      if (e.pointerType === "touch" || editor.strokeActive) return;
      editor.setHover(e.buttons ? null : editor.pick3d(e.clientX, e.clientY));
    });
    on(canvas, "pointerleave", () => editor.setHover(null));
    on(canvas, "contextmenu", (e) => e.preventDefault());
    on(canvas, "dblclick", (e) => {
      if (e.button === 0 && !editor.pick3d(e.clientX, e.clientY)) editor.resetView();
    });
    on(
      stage,
      "wheel",
      (e) => {
        if (e.target !== canvas || !editor.viewer || e.ctrlKey) return;
        const mode = actions.scrollMode();
        if (mode === "zoom") return;
        const pad = e.deltaX !== 0 || (e.deltaMode === 0 && (Math.abs(e.deltaY) < 40 || !Number.isInteger(e.deltaY)));
        if (mode === "auto" && !pad) return;
        e.preventDefault();
        e.stopPropagation();
        if (e.shiftKey) {
          if (e.deltaX !== 0) editor.panBy(-e.deltaX, -e.deltaY);
          else editor.panBy(-e.deltaY, 0);
        } else {
          editor.orbitBy(-e.deltaX * 0.006, -e.deltaY * 0.006);
        }
      },
      { capture: true, passive: false },
    );
  }

  // ---- pointer on the flat sheet
  let sheetPointer = null;
  const sheetPixel = (e) => {
    const r = sheet.getBoundingClientRect();
    const clamp = (n) => Math.min(63, Math.max(0, n));
    return { x: clamp(Math.floor(((e.clientX - r.left) / r.width) * 64)), y: clamp(Math.floor(((e.clientY - r.top) / r.height) * 64)) };
  };
  on(sheet, "pointerdown", (e) => {
    if (e.button !== 0) return;
    const p = sheetPixel(e);
    if (e.altKey) {
      actions.pickAt(p.x, p.y);
      return;
    }
    if (editor.beginStroke(p.x, p.y)) {
      sheetPointer = e.pointerId;
      sheet.setPointerCapture?.(e.pointerId);
    }
  });
  on(sheet, "pointermove", (e) => {
    if (sheetPointer !== e.pointerId) return;
    const p = sheetPixel(e);
    editor.continueStroke(p.x, p.y);
  });
  const sheetEnd = (e) => {
    if (sheetPointer !== e.pointerId) return;
    sheetPointer = null;
    editor.endStroke();
  };
  on(sheet, "pointerup", sheetEnd);
  on(sheet, "pointercancel", sheetEnd);

  void root;
  return () => {
    for (const off of offs.splice(0)) off();
  };
}
