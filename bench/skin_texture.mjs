// Cost of the skin editor's per-pixel work that runs on every pointer move
// and every change: owner lookups, mirror lookups, fills and the PNG export
// text that the unsaved-changes check compares.
// Run: node bench/skin_texture.mjs
import { floodFill, mirrorTexel, skinLayout, texelOwner } from "../frontend/src/skin/layout.js";
import { bytesToBase64, encodePng } from "../frontend/src/skin/png.js";

function time(label, rounds, fn) {
  fn();
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) fn();
  const ns = Number(process.hrtime.bigint() - start) / rounds;
  console.log(`${label.padEnd(36)} ${(ns / 1000).toFixed(2).padStart(10)} µs`);
}

skinLayout("classic");
skinLayout("slim");
const data = new Uint8ClampedArray(64 * 64 * 4);

time("owner + mirror of all 4096 pixels", 200, () => {
  for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) if (texelOwner(x, y, "classic")) mirrorTexel(x, y, "classic");
});
time("fill of the 8 × 12 body front", 2000, () => floodFill(data, 20, 20, "classic", [1, 2, 3, 255]));
time("export text (PNG + Base64)", 500, () => bytesToBase64(encodePng(data, 64, 64)));
