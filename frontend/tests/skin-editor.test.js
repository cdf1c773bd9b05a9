import { inflateSync } from "node:zlib";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { HISTORY_LIMIT, SkinEditor, gridLine } from "../src/skin/editor.js";
import {
  BASE_SKIN,
  convertLegacySkin,
  floodFill,
  hexToRgba,
  mirrorTexel,
  rgbToHex,
  skinLayout,
  texelOwner,
} from "../src/skin/layout.js";
import { base64ToBytes, pngSize } from "../src/skin/png.js";

// jsdom draws nothing; the model must work without a 2D surface.
beforeAll(() => {
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
});

const px = (ed, x, y) => Array.from(ed.data.subarray((y * 64 + x) * 4, (y * 64 + x) * 4 + 4));
const RED = [0xd9, 0x48, 0x2b, 255];

// Reads our PNG back with zlib, as an independent check of the encoding.
function decodePng(b64) {
  const bytes = base64ToBytes(b64);
  const view = new DataView(bytes.buffer);
  let o = 8;
  const idat = [];
  let header;
  while (o < bytes.length) {
    const len = view.getUint32(o);
    const type = String.fromCharCode(...bytes.subarray(o + 4, o + 8));
    const data = bytes.subarray(o + 8, o + 8 + len);
    if (type === "IHDR") header = { width: view.getUint32(o + 8), height: view.getUint32(o + 12), depth: data[8], color: data[9] };
    if (type === "IDAT") idat.push(data);
    o += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const rgba = new Uint8Array(header.width * header.height * 4);
  for (let y = 0; y < header.height; y++) {
    expect(raw[y * (header.width * 4 + 1)]).toBe(0);
    rgba.set(raw.subarray(y * (header.width * 4 + 1) + 1, (y + 1) * (header.width * 4 + 1)), y * header.width * 4);
  }
  return { ...header, rgba };
}

describe("layout", () => {
  it.each([
    // pixel, variant, box, face, mirror pixel
    [[8, 8], "classic", "head", "front", [15, 8]],
    [[0, 8], "classic", "head", "right", [23, 8]],
    [[44, 20], "classic", "rightArm", "front", [39, 52]],
    [[40, 20], "classic", "rightArm", "right", [43, 52]],
  ])("%j %s belongs to %s %s and mirrors to %j", ([x, y], variant, box, face, mirror) => {
    const owner = texelOwner(x, y, variant);
    expect(owner.box.id).toBe(box);
    expect(owner.face).toBe(face);
    expect(mirrorTexel(x, y, variant)).toEqual({ x: mirror[0], y: mirror[1] });
    expect(mirrorTexel(mirror[0], mirror[1], variant)).toEqual({ x, y });
  });

  it("leaves pixels between boxes and outside the sheet unowned", () => {
    for (const [x, y] of [[0, 0], [60, 16], [56, 16], [-1, 5], [64, 0], [3.5, 9]]) {
      expect(texelOwner(x, y, "classic")).toBeNull();
      expect(mirrorTexel(x, y, "classic")).toBeNull();
    }
  });

  it("no pixel is its own mirror and mirroring twice returns, in both variants", () => {
    for (const variant of ["classic", "slim"]) {
      for (let y = 0; y < 64; y++) {
        for (let x = 0; x < 64; x++) {
          const m = mirrorTexel(x, y, variant);
          if (!m) continue;
          expect(m.x !== x || m.y !== y).toBe(true);
          expect(mirrorTexel(m.x, m.y, variant)).toEqual({ x, y });
        }
      }
    }
  });

  it("slim arms are three pixels wide and shift the faces after them", () => {
    expect(texelOwner(47, 20, "classic").face).toBe("front");
    expect(texelOwner(47, 20, "slim").face).toBe("left");
    expect(texelOwner(54, 20, "slim")).toBeNull();
    expect(texelOwner(54, 20, "classic").face).toBe("back");
    const owned = (v) => skinLayout(v).owners.filter(Boolean).length;
    expect(owned("classic") - owned("slim")).toBe(4 * (2 * 12 + 2 * 4));
  });

  it("converts hex colours both ways", () => {
    expect(hexToRgba("#D9482B")).toEqual([217, 72, 43, 255]);
    expect(rgbToHex(0, 10, 255)).toBe("#000aff");
  });
});

describe("flood fill", () => {
  it("stays inside the face of the start pixel", () => {
    const data = new Uint8ClampedArray(64 * 64 * 4); // all clear: one colour everywhere
    const found = floodFill(data, 8, 8, "classic", [1, 2, 3, 255]);
    expect(found).toHaveLength(64); // the 8 × 8 head front only
    expect(found.every((p) => p.x >= 8 && p.x < 16 && p.y >= 8 && p.y < 16)).toBe(true);
  });

  it("stops at other colours and finds nothing when the colour is already there", () => {
    const data = new Uint8ClampedArray(64 * 64 * 4);
    for (let y = 8; y < 16; y++) data.set([9, 9, 9, 255], (y * 64 + 11) * 4); // a wall at x = 11
    expect(floodFill(data, 8, 8, "classic", [1, 2, 3, 255])).toHaveLength(3 * 8);
    expect(floodFill(data, 11, 8, "classic", [9, 9, 9, 255])).toEqual([]);
  });
});

describe("SkinEditor", () => {
  it("starts blank, with base colour on inner boxes, clear elsewhere, and nothing to undo", () => {
    const ed = new SkinEditor();
    expect(px(ed, 8, 8)).toEqual(BASE_SKIN);
    expect(px(ed, 40, 8)).toEqual([0, 0, 0, 0]); // hat
    expect(px(ed, 0, 0)).toEqual([0, 0, 0, 0]); // no box
    expect(ed.canUndo).toBe(false);
    ed.blank();
    expect(ed.canUndo).toBe(false);
  });

  it("paints the mirror pixel of the other arm, and face right onto face left", () => {
    const ed = new SkinEditor();
    expect(ed.beginStroke(40, 20)).toBe(true); // rightArm, right face
    ed.endStroke();
    expect(px(ed, 40, 20)).toEqual(RED);
    expect(texelOwner(43, 52, "classic")).toMatchObject({ face: "left" });
    expect(px(ed, 43, 52)).toEqual(RED);
    ed.mirror = false;
    ed.beginStroke(44, 20);
    ed.endStroke();
    expect(px(ed, 39, 52)).toEqual(BASE_SKIN);
  });

  it("edits only the chosen layer", () => {
    const ed = new SkinEditor();
    expect(ed.beginStroke(40, 8)).toBe(false); // hat pixel, body layer
    ed.setHover({ x: 40, y: 8 });
    expect(ed.hover).toEqual([]);
    ed.setLayer("outer");
    expect(ed.beginStroke(40, 8)).toBe(true);
    ed.endStroke();
    expect(px(ed, 40, 8)).toEqual(RED);
    expect(ed.beginStroke(8, 8)).toBe(false);
    ed.setHover({ x: 40, y: 8 });
    expect(ed.hover).toEqual([{ x: 40, y: 8 }, { x: 47, y: 8 }]);
  });

  // A quick stroke: pointer events land texels apart, the stroke is a line.
  it("fills the texels between a stroke's points, as one undo step", () => {
    const ed = new SkinEditor();
    ed.mirror = false;
    ed.beginStroke(8, 8); // head front spans 8..15 × 8..15
    ed.continueStroke(15, 11);
    ed.continueStroke(15, 15);
    ed.endStroke();
    const painted = [];
    for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) if (px(ed, x, y)[0] === RED[0]) painted.push([x, y]);
    // Worked by hand: 8,8 to 15,11 steps right every texel and down every other; then straight down.
    expect(painted).toEqual([
      [8, 8], [9, 8], [10, 9], [11, 9], [12, 10], [13, 10], [14, 11], [15, 11], [15, 12], [15, 13], [15, 14], [15, 15],
    ].sort((a, b) => a[1] - b[1] || a[0] - b[0]));
    ed.undo();
    expect(px(ed, 12, 10)).toEqual(BASE_SKIN);
    expect(px(ed, 8, 8)).toEqual(BASE_SKIN);
    expect(ed.canUndo).toBe(false);
  });

  // The case: a quick horizontal stroke over the head's four side
  // faces (x 0..31 on rows 8..15), pointer events 6 texels apart.
  it("draws the line on the sheet across face edges, texels of no box left alone", () => {
    const ed = new SkinEditor();
    ed.mirror = false;
    ed.beginStroke(0, 10);
    for (const x of [6, 12, 18, 24, 30, 31]) ed.continueStroke(x, 10);
    ed.endStroke();
    const painted = [];
    for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) if (px(ed, x, y)[0] === RED[0]) painted.push([x, y]);
    expect(painted).toEqual(Array.from({ length: 32 }, (_, x) => [x, 10]));
    ed.undo();
    expect(px(ed, 20, 10)).toEqual(BASE_SKIN);
    expect(ed.canUndo).toBe(false);

    // Head front to body front: the line passes texture of no box (16..19),
    // which stays clear.
    ed.beginStroke(14, 14);
    ed.continueStroke(21, 21);
    ed.endStroke();
    for (const i of [14, 15, 20, 21]) expect(px(ed, i, i), `${i},${i}`).toEqual(RED);
    for (const i of [16, 17, 18, 19]) expect(px(ed, i, i), `${i},${i}`).toEqual([0, 0, 0, 0]);
  });

  it("gridLine steps from neighbour to neighbour, both ends included", () => {
    expect(gridLine(3, 3, 3, 3)).toEqual([{ x: 3, y: 3 }]);
    expect(gridLine(5, 2, 2, 2).map((p) => p.x)).toEqual([5, 4, 3, 2]);
    const steep = gridLine(0, 0, 2, 6);
    expect(steep).toHaveLength(7);
    for (let i = 1; i < steep.length; i++) {
      expect(Math.abs(steep[i].x - steep[i - 1].x)).toBeLessThanOrEqual(1);
      expect(Math.abs(steep[i].y - steep[i - 1].y)).toBe(1);
    }
  });

  it("keeps a size-3 brush on the pointed face", () => {
    const ed = new SkinEditor();
    ed.mirror = false;
    ed.brushSize = 3;
    ed.beginStroke(8, 8); // top-left corner of the head front
    ed.endStroke();
    const painted = [];
    for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) if (px(ed, x, y)[0] === RED[0]) painted.push([x, y]);
    expect(painted).toEqual([[8, 8], [9, 8], [8, 9], [9, 9]]);
    ed.brushSize = 2; // grows right and down
    ed.beginStroke(20, 20);
    ed.endStroke();
    expect([px(ed, 20, 20), px(ed, 21, 21), px(ed, 22, 22), px(ed, 19, 21)]).toEqual([RED, RED, BASE_SKIN, BASE_SKIN]);
  });

  it("erases to base colour on inner boxes and to clear on outer ones", () => {
    const ed = new SkinEditor();
    ed.beginStroke(8, 8);
    ed.endStroke();
    ed.setLayer("outer");
    ed.beginStroke(40, 8);
    ed.endStroke();
    ed.tool = "eraser";
    ed.beginStroke(40, 8);
    ed.endStroke();
    ed.setLayer("body");
    ed.beginStroke(8, 8);
    ed.endStroke();
    expect([px(ed, 8, 8), px(ed, 40, 8)]).toEqual([BASE_SKIN, [0, 0, 0, 0]]);
  });

  it("leaves no undo state for a fill that changes nothing", () => {
    const ed = new SkinEditor();
    ed.tool = "fill";
    ed.beginStroke(8, 8);
    ed.endStroke();
    expect(ed.canUndo).toBe(true);
    ed.undo();
    ed.color = "#c4a082"; // the base colour
    ed.beginStroke(8, 8);
    ed.endStroke();
    expect(ed.canUndo).toBe(false);
    expect(ed.canRedo).toBe(true);
  });

  it("picks a colour, but not from a clear pixel, and keeps the texture", () => {
    const ed = new SkinEditor();
    const picked = [];
    ed.onPick = (c) => picked.push(c);
    ed.tool = "picker";
    expect(ed.beginStroke(8, 8)).toBe(true);
    ed.setLayer("outer");
    ed.beginStroke(40, 8);
    expect(picked).toEqual(["#c4a082"]);
    expect(ed.color).toBe("#c4a082");
    expect(ed.strokeActive).toBe(false);
    expect(ed.canUndo).toBe(false);
  });

  it("restores the exact bytes through undo and redo", () => {
    const ed = new SkinEditor();
    const states = [ed.data.slice()];
    for (const [color, x] of [["#112233", 8], ["#445566", 9], ["#778899", 10]]) {
      ed.color = color;
      ed.beginStroke(x, 8);
      ed.continueStroke(x, 9);
      ed.endStroke();
      states.push(ed.data.slice());
    }
    ed.undo();
    ed.undo();
    expect(ed.data).toEqual(states[1]);
    ed.redo();
    expect(ed.data).toEqual(states[2]);
    ed.undo();
    ed.undo();
    expect(ed.data).toEqual(states[0]); // even the first stroke of a fresh editor
    expect(ed.canUndo).toBe(false);
    ed.redo();
    ed.redo();
    ed.redo();
    expect(ed.data).toEqual(states[3]);
    ed.undo();
    ed.beginStroke(12, 12);
    ed.endStroke();
    expect(ed.canRedo).toBe(false);
  });

  it("keeps at most 100 undos", () => {
    const ed = new SkinEditor();
    for (let i = 0; i < HISTORY_LIMIT + 5; i++) {
      ed.color = rgbToHex(i, 0, 0);
      ed.beginStroke(8 + (i % 8), 8 + ((i >> 3) % 8));
      ed.endStroke();
    }
    let undos = 0;
    while (ed.canUndo) {
      ed.undo();
      undos++;
    }
    expect(undos).toBe(HISTORY_LIMIT);
  });

  it("cancels a stroke back to the texture it started from", () => {
    const ed = new SkinEditor();
    const before = ed.data.slice();
    ed.beginStroke(8, 8);
    ed.continueStroke(9, 9);
    ed.cancelStroke();
    expect(ed.data).toEqual(before);
    expect(ed.strokeActive).toBe(false);
    expect(ed.canUndo).toBe(false);
  });

  it("loads a 64 × 32 skin with mirrored left limbs and a clear lower half", () => {
    const ed = new SkinEditor();
    const rgba = new Uint8ClampedArray(64 * 64 * 4).fill(255); // lower half must not survive
    for (let y = 16; y < 32; y++) for (let x = 0; x < 56; x++) rgba.set([x * 4, y * 8, 7, 255], (y * 64 + x) * 4);
    ed.loadPixels(rgba, 32);
    expect(ed.canUndo).toBe(false);
    for (const [x, y] of [[4, 20], [0, 22], [44, 20], [45, 18], [48, 17]]) {
      const m = mirrorTexel(x, y, "classic");
      expect(px(ed, m.x, m.y)).toEqual(px(ed, x, y));
    }
    expect(px(ed, 1, 36)).toEqual([0, 0, 0, 0]); // rightPants, lower outer area
    expect(px(ed, 50, 52)).toEqual([0, 0, 0, 0]); // leftSleeve
  });

  it("converts in place with convertLegacySkin for the slim arms too", () => {
    const data = new Uint8ClampedArray(64 * 64 * 4);
    data.set([1, 2, 3, 255], (20 * 64 + 44) * 4); // rightArm front, first column
    convertLegacySkin(data, "slim");
    expect(Array.from(data.subarray((52 * 64 + 38) * 4, (52 * 64 + 38) * 4 + 4))).toEqual([1, 2, 3, 255]);
  });
});

describe("export", () => {
  it("writes a 64 × 64 RGBA PNG that zlib reads back, with pixels outside the boxes cleared", () => {
    const ed = new SkinEditor();
    const rgba = new Uint8ClampedArray(64 * 64 * 4).fill(200);
    ed.loadPixels(rgba);
    const text = ed.toPngBase64();
    expect(text).toMatch(/^[A-Za-z0-9+/]+=*$/);
    const png = decodePng(text);
    expect(png).toMatchObject({ width: 64, height: 64, depth: 8, color: 6 });
    const at = (x, y) => Array.from(png.rgba.subarray((y * 64 + x) * 4, (y * 64 + x) * 4 + 4));
    expect(at(8, 8)).toEqual([200, 200, 200, 200]);
    expect(at(0, 0)).toEqual([0, 0, 0, 0]);
    expect(base64ToBytes(text).length).toBeLessThanOrEqual(65536);
    expect(pngSize(base64ToBytes(text))).toEqual({ width: 64, height: 64 });
  });

  it("clears the columns that the slim arms leave out, and is the same text for the same texture", () => {
    const ed = new SkinEditor();
    ed.loadPixels(new Uint8ClampedArray(64 * 64 * 4).fill(255));
    const classic = decodePng(ed.toPngBase64()).rgba;
    ed.setVariant("slim");
    const slimText = ed.toPngBase64();
    const slim = decodePng(slimText).rgba;
    const alpha = (rgba, x, y) => rgba[(y * 64 + x) * 4 + 3];
    expect([alpha(classic, 54, 20), alpha(slim, 54, 20)]).toEqual([255, 0]);
    expect(ed.toPngBase64()).toBe(slimText);
  });

  it("answers null for bytes that are not a PNG", () => {
    expect(pngSize(new Uint8Array(30))).toBeNull();
    expect(pngSize(new Uint8Array(8))).toBeNull();
  });
});

describe("templates", () => {
  it("lists eight whole 64 × 64 skins, four per arm model, each file present", async () => {
    const { readFileSync } = await import("node:fs");
    const dir = `${process.cwd()}/public/skins/templates/`;
    const manifest = JSON.parse(readFileSync(`${dir}manifest.json`, "utf8"));
    const list = manifest.templates;
    expect(list).toHaveLength(8);
    expect(list.filter((t) => t.variant === "slim")).toHaveLength(4);
    for (const t of list) {
      expect(t.file).toBe(`${t.id}.png`);
      expect(typeof t.name.en === "string" && typeof t.name.mn === "string").toBe(true);
      expect(pngSize(new Uint8Array(readFileSync(dir + t.file)))).toEqual({ width: 64, height: 64 });
    }
  });
});
