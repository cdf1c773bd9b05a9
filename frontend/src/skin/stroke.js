// The paths a stroke paints between two pointer points. Pointer events come
// many texels apart on a quick stroke, and every texel in between belongs to
// the stroke as in any paint program.
import { texelOwner } from "./layout.js";

// The texels of a line from (x0, y0) to (x1, y1) on the texture grid, both
// ends included, each step moving to a neighbour (Bresenham).
export function gridLine(x0, y0, x1, y1) {
  const points = [];
  const dx = Math.abs(x1 - x0);
  const dy = -Math.abs(y1 - y0);
  const sx = x0 < x1 ? 1 : -1;
  const sy = y0 < y1 ? 1 : -1;
  let err = dx + dy;
  let x = x0;
  let y = y0;
  for (;;) {
    points.push({ x, y });
    if (x === x1 && y === y1) return points;
    const e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

// Screen pixels between samples along a segment on the model. A texel on
// screen is at least a couple of pixels wide at the farthest zoom.
export const SAMPLE_STEP = 1;
// Samples closer than this are not split further: what lies between them is
// a sliver no pointer could aim at.
export const MIN_SPLIT = 1 / 8;

// Two texels with nothing between them on the model: the same one, or side
// by side on one face.
export function touching(a, b, variant) {
  if (a.x === b.x && a.y === b.y) return true;
  if (Math.abs(a.x - b.x) + Math.abs(a.y - b.y) !== 1) return false;
  const oa = texelOwner(a.x, a.y, variant);
  const ob = texelOwner(b.x, b.y, variant);
  return !!oa && !!ob && oa.box === ob.box && oa.face === ob.face;
}

// The texels a screen segment passes over on the model, in order from
// `from` (left out) to `to`, as {x, y, texel} with the screen point each was
// picked at. `pick(x, y)` answers the texel under a screen point or null off
// the model. The segment is sampled every SAMPLE_STEP pixels, and split
// further between two samples whose texels do not touch, so a texel the
// segment crosses is not jumped over, whatever faces or parts it goes
// across. Where the segment leaves the model there is nothing to paint.
export function screenPath(from, to, pick, variant) {
  const dx = to.x - from.x;
  const dy = to.y - from.y;
  const length = Math.hypot(dx, dy);
  const sample = (t) => {
    const x = from.x + dx * t;
    const y = from.y + dy * t;
    return { t, x, y, texel: pick(x, y) };
  };
  const out = [];
  const keep = (s) => {
    if (!s.texel) return;
    const last = out[out.length - 1];
    if (last && last.texel.x === s.texel.x && last.texel.y === s.texel.y) return;
    out.push({ x: s.x, y: s.y, texel: s.texel });
  };
  const between = (a, b) => {
    if ((b.t - a.t) * length <= MIN_SPLIT) return;
    if (!a.texel && !b.texel) return;
    if (a.texel && b.texel && touching(a.texel, b.texel, variant)) return;
    const mid = sample((a.t + b.t) / 2);
    between(a, mid);
    keep(mid);
    between(mid, b);
  };
  if (length === 0) return out;
  const steps = Math.max(1, Math.ceil(length / SAMPLE_STEP));
  let previous = sample(0);
  // The start point is where the last stroke step ended: it is painted.
  if (previous.texel) out.push({ x: previous.x, y: previous.y, texel: previous.texel });
  const start = out.length;
  for (let i = 1; i <= steps; i++) {
    const next = sample(i / steps);
    between(previous, next);
    keep(next);
    previous = next;
  }
  return out.slice(start);
}
