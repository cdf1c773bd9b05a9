import { beforeAll, describe, expect, it, vi } from "vitest";
import { SkinEditor } from "../src/skin/editor.js";
import { BASE_SKIN } from "../src/skin/layout.js";
import { screenPath, touching } from "../src/skin/stroke.js";

beforeAll(() => {
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
});

// A flat stand-in for the model seen from the front, 7 screen pixels a
// texel: the right arm's front (texture x 44..47) at screen x 72..100, the
// body's front (x 20..27) at 100..156, both from screen y 100 (texture row
// 20) down. Everything else is off the model.
const T = 7;
function frontView(sx, sy) {
  if (sy < 100 || sy >= 100 + 12 * T) return null;
  const y = 20 + Math.floor((sy - 100) / T);
  if (sx >= 72 && sx < 100) return { x: 44 + Math.floor((sx - 72) / T), y };
  if (sx >= 100 && sx < 156) return { x: 20 + Math.floor((sx - 100) / T), y };
  return null;
}

const key = (t) => `${t.x},${t.y}`;
// What a pointer moving in 20 px steps from `start` to `end` paints, every
// step's segment in turn.
function strokeTexels(start, end, pick) {
  const seen = new Set();
  const first = pick(start.x, start.y);
  if (first) seen.add(key(first));
  const n = Math.ceil(Math.hypot(end.x - start.x, end.y - start.y) / 20);
  let from = start;
  for (let i = 1; i <= n; i++) {
    const to = { x: start.x + ((end.x - start.x) * i) / n, y: start.y + ((end.y - start.y) * i) / n };
    for (const s of screenPath(from, to, pick, "classic")) seen.add(key(s.texel));
    from = to;
  }
  return seen;
}

describe("screenPath", () => {
  it("hits every texel from the body across to the arm, and nothing off the model", () => {
    const got = strokeTexels({ x: 150, y: 130 }, { x: 40, y: 130 }, frontView);
    // Row 20 + ⌊30 / 7⌋ = 24: body 27 down to 20, then the arm 47 down to 44.
    const want = [27, 26, 25, 24, 23, 22, 21, 20, 47, 46, 45, 44].map((x) => `${x},24`);
    expect([...got].sort()).toEqual(want.sort());
  });

  // A slanted stroke over one face: the texels it crosses, worked out by
  // stepping a thousandth of a pixel at a time.
  it("crosses a face on a slant without jumping a texel", () => {
    const face = (sx, sy) => (sx >= 0 && sx < 40 && sy >= 0 && sy < 40 ? { x: 8 + Math.floor(sx / 5), y: 8 + Math.floor(sy / 5) } : null);
    const cases = [
      [{ x: 1, y: 1 }, { x: 38, y: 23 }],
      [{ x: 39, y: 2 }, { x: 3, y: 37 }],
      [{ x: 2.5, y: 0.5 }, { x: 2.5, y: 39.5 }],
    ];
    for (const [a, b] of cases) {
      const want = new Set();
      for (let t = 0; t <= 1; t += 1e-5) want.add(key(face(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t)));
      const got = strokeTexels(a, b, face);
      expect([...got].sort(), JSON.stringify([a, b])).toEqual([...want].sort());
    }
  });

  it("leaves a gap only where the segment is off the model", () => {
    // The body front with a hole where screen x is 121..135 (a part hidden
    // behind nothing: the ray misses).
    const holed = (sx, sy) => (sx >= 121 && sx < 135 ? null : frontView(sx, sy));
    const got = strokeTexels({ x: 101, y: 101 }, { x: 155, y: 101 }, holed);
    expect([...got].sort()).toEqual(["20,20", "21,20", "22,20", "25,20", "26,20", "27,20"].sort());
    // A segment entirely beside the model finds nothing.
    expect(screenPath({ x: 0, y: 0 }, { x: 60, y: 90 }, frontView, "classic")).toEqual([]);
  });

  it("tells texels side by side on one face from texels apart on the texture", () => {
    expect(touching({ x: 20, y: 24 }, { x: 21, y: 24 }, "classic")).toBe(true);
    expect(touching({ x: 20, y: 24 }, { x: 21, y: 25 }, "classic")).toBe(false); // a corner: one of two lies between
    expect(touching({ x: 19, y: 24 }, { x: 20, y: 24 }, "classic")).toBe(false); // body's right face beside its front
    expect(touching({ x: 47, y: 24 }, { x: 20, y: 24 }, "classic")).toBe(false);
  });
});

// The editor on the model, with the stand-in view in place of the 3D one.
function editorOnFrontView() {
  const ed = new SkinEditor();
  ed.viewer = {};
  ed.picker = () => frontView;
  ed.mirror = false;
  return ed;
}
const RED = [0xd9, 0x48, 0x2b, 255];
const px = (ed, x, y) => Array.from(ed.data.subarray((y * 64 + x) * 4, (y * 64 + x) * 4 + 4));
const paintedTexels = (ed) => {
  const out = [];
  for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) if (px(ed, x, y).join() === RED.join()) out.push(`${x},${y}`);
  return out.sort();
};

describe("a stroke on the model", () => {
  it("paints the body and the arm along 20 px pointer steps, undone in one step", () => {
    const ed = editorOnFrontView();
    expect(ed.beginStrokeAt(150, 130)).toBe(true);
    for (let x = 130; x >= 30; x -= 20) ed.continueStrokeAt(x, 130);
    ed.endStroke();
    expect(paintedTexels(ed)).toEqual([20, 21, 22, 23, 24, 25, 26, 27, 44, 45, 46, 47].map((x) => `${x},24`).sort());
    ed.undo();
    expect(paintedTexels(ed)).toEqual([]);
    expect(px(ed, 44, 24)).toEqual(BASE_SKIN);
  });

  it("begins a drag from beside the model where the pointer's path first meets it", () => {
    const ed = editorOnFrontView();
    expect(ed.beginStrokeAt(40, 130)).toBe(false);
    expect(ed.enterStrokeAlong({ x: 40, y: 130 }, { x: 90, y: 130 })).toBe(true);
    ed.continueStrokeAt(110, 130);
    ed.endStroke();
    expect(paintedTexels(ed)).toEqual([44, 45, 46, 47, 20, 21].map((x) => `${x},24`).sort());
    expect(ed.enterStrokeAlong({ x: 0, y: 0 }, { x: 20, y: 20 })).toBe(false);
    expect(ed.strokeActive).toBe(false);
  });

  it("cancelling forgets where the stroke was", () => {
    const ed = editorOnFrontView();
    ed.beginStrokeAt(150, 130);
    ed.cancelStroke();
    ed.beginStrokeAt(101, 101);
    ed.continueStrokeAt(101, 101);
    ed.endStroke();
    expect(paintedTexels(ed)).toEqual(["20,20"]);
  });
});
