// The 64 × 64 skin texture: which pixel belongs to which face of which body
// box, which pixel mirrors it, and the pixel-level helpers the editor paints
// with. Pure functions, no drawing.

export const SIZE = 64;
export const BASE_SKIN = [196, 160, 130, 255];

const armWidth = (variant) => (variant === "slim" ? 3 : 4);

export function skinBoxes(variant) {
  const a = armWidth(variant);
  return [
    { id: "head", outer: false, u: 0, v: 0, w: 8, h: 8, d: 8, mirror: "head" },
    { id: "body", outer: false, u: 16, v: 16, w: 8, h: 12, d: 4, mirror: "body" },
    { id: "rightArm", outer: false, u: 40, v: 16, w: a, h: 12, d: 4, mirror: "leftArm" },
    { id: "leftArm", outer: false, u: 32, v: 48, w: a, h: 12, d: 4, mirror: "rightArm" },
    { id: "rightLeg", outer: false, u: 0, v: 16, w: 4, h: 12, d: 4, mirror: "leftLeg" },
    { id: "leftLeg", outer: false, u: 16, v: 48, w: 4, h: 12, d: 4, mirror: "rightLeg" },
    { id: "hat", outer: true, u: 32, v: 0, w: 8, h: 8, d: 8, mirror: "hat" },
    { id: "jacket", outer: true, u: 16, v: 32, w: 8, h: 12, d: 4, mirror: "jacket" },
    { id: "rightSleeve", outer: true, u: 40, v: 32, w: a, h: 12, d: 4, mirror: "leftSleeve" },
    { id: "leftSleeve", outer: true, u: 48, v: 48, w: a, h: 12, d: 4, mirror: "rightSleeve" },
    { id: "rightPants", outer: true, u: 0, v: 32, w: 4, h: 12, d: 4, mirror: "leftPants" },
    { id: "leftPants", outer: true, u: 0, v: 48, w: 4, h: 12, d: 4, mirror: "rightPants" },
  ];
}

export const FACE_NAMES = ["top", "bottom", "right", "front", "left", "back"];
const MIRROR_FACE = { top: "top", bottom: "bottom", front: "front", back: "back", right: "left", left: "right" };

export function boxFaces(box) {
  const { u, v, w, h, d } = box;
  return {
    top: { x: u + d, y: v, w, h: d },
    bottom: { x: u + d + w, y: v, w, h: d },
    right: { x: u, y: v + d, w: d, h },
    front: { x: u + d, y: v + d, w, h },
    left: { x: u + d + w, y: v + d, w: d, h },
    back: { x: u + 2 * d + w, y: v + d, w, h },
  };
}

const layouts = new Map();

// Built once per variant; every pixel lookup afterwards is one table read.
export function skinLayout(variant) {
  const key = variant === "slim" ? "slim" : "classic";
  let layout = layouts.get(key);
  if (layout) return layout;
  const boxes = skinBoxes(key);
  const byId = new Map(boxes.map((b) => [b.id, b]));
  const owners = new Array(SIZE * SIZE).fill(null);
  const faces = new Map();
  for (const box of boxes) {
    const rects = boxFaces(box);
    faces.set(box.id, rects);
    for (const face of FACE_NAMES) {
      const rect = rects[face];
      for (let y = rect.y; y < rect.y + rect.h; y++) {
        for (let x = rect.x; x < rect.x + rect.w; x++) {
          owners[y * SIZE + x] = { box, face, rect };
        }
      }
    }
  }
  layout = { boxes, byId, owners, faces };
  layouts.set(key, layout);
  return layout;
}

// Base colour on every inner-box pixel, everything else clear.
export function blankSkin(variant) {
  const data = new Uint8ClampedArray(SIZE * SIZE * 4);
  const owners = skinLayout(variant).owners;
  for (let i = 0; i < SIZE * SIZE; i++) if (owners[i] && !owners[i].box.outer) data.set(BASE_SKIN, i * 4);
  return data;
}

const inRange = (n) => Number.isInteger(n) && n >= 0 && n < SIZE;

export function texelOwner(x, y, variant) {
  if (!inRange(x) || !inRange(y)) return null;
  return skinLayout(variant).owners[y * SIZE + x];
}

export function mirrorTexel(x, y, variant) {
  const owner = texelOwner(x, y, variant);
  if (!owner) return null;
  const layout = skinLayout(variant);
  const other = layout.faces.get(owner.box.mirror)[MIRROR_FACE[owner.face]];
  return { x: other.x + (other.w - 1 - (x - owner.rect.x)), y: other.y + (y - owner.rect.y) };
}

const offset = (x, y) => (y * SIZE + x) * 4;

function sameBytes(data, i, rgba) {
  return data[i] === rgba[0] && data[i + 1] === rgba[1] && data[i + 2] === rgba[2] && data[i + 3] === rgba[3];
}

// The pixels a fill starting at (x, y) paints: the connected run of the start
// pixel's exact colour, never leaving the start pixel's face.
export function floodFill(data, x, y, variant, color) {
  const owner = texelOwner(x, y, variant);
  if (!owner) return [];
  const start = offset(x, y);
  if (sameBytes(data, start, color)) return [];
  const target = [data[start], data[start + 1], data[start + 2], data[start + 3]];
  const r = owner.rect;
  const seen = new Uint8Array(SIZE * SIZE);
  const found = [];
  const stack = [[x, y]];
  seen[y * SIZE + x] = 1;
  while (stack.length) {
    const [px, py] = stack.pop();
    found.push({ x: px, y: py });
    for (const [nx, ny] of [[px + 1, py], [px - 1, py], [px, py + 1], [px, py - 1]]) {
      if (nx < r.x || nx >= r.x + r.w || ny < r.y || ny >= r.y + r.h) continue;
      if (seen[ny * SIZE + nx]) continue;
      seen[ny * SIZE + nx] = 1;
      if (sameBytes(data, offset(nx, ny), target)) stack.push([nx, ny]);
    }
  }
  return found;
}

// A 64 × 32 skin has no left limbs: make them mirror images of the right ones.
export function convertLegacySkin(data, variant) {
  const layout = skinLayout(variant);
  for (const id of ["rightLeg", "rightArm"]) {
    const rects = layout.faces.get(id);
    for (const face of FACE_NAMES) {
      const rect = rects[face];
      for (let y = rect.y; y < rect.y + rect.h; y++) {
        for (let x = rect.x; x < rect.x + rect.w; x++) {
          const m = mirrorTexel(x, y, variant);
          const from = offset(x, y);
          const to = offset(m.x, m.y);
          for (let k = 0; k < 4; k++) data[to + k] = data[from + k];
        }
      }
    }
  }
}

export function hexToRgba(hex) {
  const m = /^#?([0-9a-f]{6})$/i.exec(String(hex).trim());
  const n = m ? parseInt(m[1], 16) : 0;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255, 255];
}

export function rgbToHex(r, g, b) {
  return `#${[r, g, b].map((c) => (c & 255).toString(16).padStart(2, "0")).join("")}`;
}

export function hasWebGL() {
  try {
    const canvas = document.createElement("canvas");
    return !!(canvas.getContext("webgl2") || canvas.getContext("webgl"));
  } catch {
    return false;
  }
}
