// The skin editor model: the texture being painted, tools, strokes, undo and
// redo, export, and the 3D view that shows the texture on a player model with
// the outer layer drawn as small popped-out cubes.
import { SkinViewer } from "skinview3d";
import { createFrameLoop } from "../frame-loop.js";
import {
  BoxGeometry,
  Color,
  DynamicDrawUsage,
  InstancedMesh,
  Matrix3,
  Matrix4,
  MeshLambertMaterial,
  MOUSE,
  Raycaster,
  SRGBColorSpace,
  Spherical,
  TOUCH,
  Vector2,
  Vector3,
} from "three";
import { BASE_SKIN, SIZE, blankSkin, convertLegacySkin, floodFill, hexToRgba, mirrorTexel, rgbToHex, skinLayout, texelOwner } from "./layout.js";
import { bytesToBase64, encodePng } from "./png.js";
import { gridLine, screenPath } from "./stroke.js";

export { gridLine };

export const HISTORY_LIMIT = 100;
export const POP_DEPTHS = [0.3, 0.9, 1.8, 3];
export const CUBE_LIMIT = 3000;
export const CUBE_ALPHA_MIN = 8;
export const START_COLOR = "#d9482b";
const DISPLAY_SIZE = 512;
const PARTS = ["head", "body", "rightArm", "leftArm", "rightLeg", "leftLeg"];
export const PART_GROUPS = {
  head: ["head"],
  body: ["body"],
  arms: ["rightArm", "leftArm"],
  legs: ["rightLeg", "leftLeg"],
};
const CLEAR = [0, 0, 0, 0];

function makeCanvas(width, height) {
  const c = document.createElement("canvas");
  c.width = width;
  c.height = height;
  return c;
}

// jsdom and some broken drivers have no 2D context; painting must still work.
function context2d(canvas) {
  try {
    return canvas.getContext("2d", { willReadFrequently: true }) ?? null;
  } catch {
    return null;
  }
}

export class SkinEditor {
  constructor() {
    this.data = new Uint8ClampedArray(SIZE * SIZE * 4);
    this.variant = "classic";
    this.tool = "brush";
    this.color = START_COLOR;
    this.mirror = true;
    this.grid = true;
    this.layer = "body";
    this.brushSize = 1;
    this.spaceRotate = false;
    this.sheet = makeCanvas(SIZE, SIZE);
    this.viewer = null;
    this.onChange = () => {};
    this.onPick = () => {};
    this.undoStack = [];
    this.redoStack = [];
    this.stroke = null;
    this.strokeDirty = false;
    // Where the active stroke was last: a texel on the sheet, a screen point
    // on the model.
    this.strokeLast = null;
    this.strokeScreen = null;
    this.hover = [];
    this.isolated = null;
    this.texels = null;
    this.popStep = 1;
    this.cubes = null;
    this.blank();
    this.undoStack = [];
  }

  get strokeActive() {
    return this.stroke !== null;
  }
  get canUndo() {
    return this.undoStack.length > 1;
  }
  get canRedo() {
    return this.redoStack.length > 0;
  }
  get isolation() {
    return this.isolated;
  }

  editable(x, y) {
    const owner = texelOwner(x, y, this.variant);
    return !!owner && owner.box.outer === (this.layer === "outer");
  }

  blank() {
    this.data.set(blankSkin(this.variant));
    this.afterLoad();
  }

  // Draws any image into 64 pixels of width, keeping its aspect ratio.
  loadImage(image, width, height) {
    const h = Math.round((SIZE * height) / width);
    const surface = makeCanvas(SIZE, SIZE);
    const ctx = context2d(surface);
    if (!ctx) throw new Error("no 2D drawing surface");
    ctx.imageSmoothingEnabled = false;
    ctx.clearRect(0, 0, SIZE, SIZE);
    ctx.drawImage(image, 0, 0, SIZE, h);
    this.loadPixels(ctx.getImageData(0, 0, SIZE, SIZE).data, h);
  }

  // rgba: 64 × 64 pixels of which the top `height` rows hold the image.
  loadPixels(rgba, height = SIZE) {
    this.data.set(rgba.subarray(0, SIZE * SIZE * 4));
    if (height < SIZE) this.data.fill(0, SIZE * height * 4);
    if (height === SIZE / 2) convertLegacySkin(this.data, this.variant);
    this.afterLoad();
  }

  afterLoad() {
    this.stroke = null;
    this.strokeDirty = false;
    this.undoStack.push(this.data.slice());
    this.trimHistory();
    this.redoStack = [];
    this.redraw();
    this.onChange();
  }

  trimHistory() {
    while (this.undoStack.length > HISTORY_LIMIT + 1) this.undoStack.shift();
  }

  // ---- painting

  paintColor(x, y) {
    if (this.tool === "eraser") return texelOwner(x, y, this.variant).box.outer ? CLEAR : BASE_SKIN;
    return hexToRgba(this.color);
  }

  paintPixel(x, y) {
    if (!this.editable(x, y)) return;
    this.data.set(this.paintColor(x, y), (y * SIZE + x) * 4);
    this.strokeDirty = true;
  }

  applyBrush(x, y) {
    const owner = texelOwner(x, y, this.variant);
    if (!owner) return;
    const s = this.brushSize;
    const start = -Math.floor((s - 1) / 2);
    for (let dy = start; dy < start + s; dy++) {
      for (let dx = start; dx < start + s; dx++) {
        const px = x + dx;
        const py = y + dy;
        const o = texelOwner(px, py, this.variant);
        if (!o || o.box !== owner.box || o.face !== owner.face) continue;
        this.paintPixel(px, py);
        if (this.mirror) {
          const m = mirrorTexel(px, py, this.variant);
          if (m && (m.x !== px || m.y !== py)) this.paintPixel(m.x, m.y);
        }
      }
    }
  }

  pixelColor(x, y) {
    const i = (y * SIZE + x) * 4;
    return [this.data[i], this.data[i + 1], this.data[i + 2], this.data[i + 3]];
  }

  beginStroke(x, y) {
    if (!this.editable(x, y)) return false;
    if (this.tool === "picker") {
      const [r, g, b, a] = this.pixelColor(x, y);
      if (a === 0) return true;
      this.color = rgbToHex(r, g, b);
      this.onPick(this.color);
      return true;
    }
    this.stroke = this.data.slice();
    this.strokeDirty = false;
    this.strokeLast = { x, y };
    this.strokeScreen = null;
    if (this.tool === "fill") {
      const color = hexToRgba(this.color);
      const starts = [{ x, y }];
      if (this.mirror) {
        const m = mirrorTexel(x, y, this.variant);
        if (m && (m.x !== x || m.y !== y)) starts.push(m);
      }
      for (const s of starts) {
        for (const p of floodFill(this.data, s.x, s.y, this.variant, color)) this.paintPixel(p.x, p.y);
      }
    } else {
      this.applyBrush(x, y);
    }
    this.redraw();
    return true;
  }

  // On the flat sheet: the texels between the last point and this one are
  // painted too, as a line on the texture grid, whatever faces it crosses
  // (texels of no box, or of the other layer, stay as they are).
  continueStroke(x, y) {
    if (!this.stroke || (this.tool !== "brush" && this.tool !== "eraser")) return;
    const last = this.strokeLast ?? { x, y };
    for (const p of gridLine(last.x, last.y, x, y)) this.applyBrush(p.x, p.y);
    this.strokeLast = { x, y };
    this.strokeScreen = null;
    this.redraw();
  }

  // On the model: a stroke begun at a screen point. Further points paint
  // every texel the screen segment from the last one passes over.
  beginStrokeAt(clientX, clientY) {
    const p = this.pick3d(clientX, clientY);
    if (!p) return false;
    const started = this.beginStroke(p.x, p.y);
    if (this.stroke) this.strokeScreen = { x: clientX, y: clientY };
    return started;
  }

  continueStrokeAt(clientX, clientY) {
    if (!this.stroke || (this.tool !== "brush" && this.tool !== "eraser")) return;
    const to = { x: clientX, y: clientY };
    const path = this.strokeScreen ? this.screenPath(this.strokeScreen, to) : [];
    if (!this.strokeScreen) {
      const p = this.pick3d(clientX, clientY);
      if (p) path.push({ texel: p });
    }
    for (const s of path) this.applyBrush(s.texel.x, s.texel.y);
    this.strokeScreen = to;
    this.redraw();
  }

  // A drag begun beside the model: the stroke begins where the segment
  // between two pointer points first meets the model, and goes on to the
  // second point. False when the segment misses the model.
  enterStrokeAlong(from, to) {
    const first = this.screenPath(from, to)[0];
    if (!first || !this.beginStrokeAt(first.x, first.y)) return false;
    if (this.stroke) this.continueStrokeAt(to.x, to.y);
    return true;
  }

  // The texels a screen segment passes over on the model (stroke.js).
  screenPath(from, to) {
    if (!this.viewer) return [];
    const pick = this.picker();
    return pick ? screenPath(from, to, pick, this.variant) : [];
  }

  endStroke() {
    this.strokeLast = null;
    this.strokeScreen = null;
    if (!this.stroke) return;
    const dirty = this.strokeDirty;
    const snapshot = this.stroke;
    this.stroke = null;
    this.strokeDirty = false;
    if (!dirty) return;
    // A fresh editor has no state yet: keep the one before the stroke, so
    // the first stroke can be undone even when no skin was ever loaded.
    if (this.undoStack.length === 0) this.undoStack.push(snapshot);
    this.undoStack.push(this.data.slice());
    this.trimHistory();
    this.redoStack = [];
    this.onChange();
  }

  cancelStroke() {
    this.strokeLast = null;
    this.strokeScreen = null;
    if (!this.stroke) return;
    this.data.set(this.stroke);
    this.stroke = null;
    this.strokeDirty = false;
    this.redraw();
  }

  undo() {
    if (!this.canUndo) return;
    this.redoStack.push(this.undoStack.pop());
    this.data.set(this.undoStack[this.undoStack.length - 1]);
    this.redraw();
    this.onChange();
  }

  redo() {
    if (!this.canRedo) return;
    const state = this.redoStack.pop();
    this.undoStack.push(state);
    this.data.set(state);
    this.redraw();
    this.onChange();
  }

  setLayer(layer) {
    this.layer = layer === "outer" ? "outer" : "body";
    this.setHoverList([]);
    this.onChange();
  }

  setVariant(variant) {
    const next = variant === "slim" ? "slim" : "classic";
    if (next === this.variant) return;
    this.variant = next;
    this.texels = null;
    this.redraw(true);
    this.onChange();
  }

  setGrid(on) {
    this.grid = !!on;
    this.redraw();
  }

  setHover(pixel) {
    const list = [];
    if (pixel && this.editable(pixel.x, pixel.y)) {
      list.push({ x: pixel.x, y: pixel.y });
      if (this.mirror) {
        const m = mirrorTexel(pixel.x, pixel.y, this.variant);
        if (m && (m.x !== pixel.x || m.y !== pixel.y)) list.push(m);
      }
    }
    this.setHoverList(list);
  }

  setHoverList(list) {
    const same = list.length === this.hover.length && list.every((p, i) => p.x === this.hover[i].x && p.y === this.hover[i].y);
    if (same) return;
    this.hover = list;
    this.redraw();
  }

  // The texture with every pixel outside the boxes cleared, as PNG in Base64.
  toPngBase64() {
    const out = this.data.slice();
    const owners = skinLayout(this.variant).owners;
    for (let i = 0; i < SIZE * SIZE; i++) if (!owners[i]) out.fill(0, i * 4, i * 4 + 4);
    return bytesToBase64(encodePng(out, SIZE, SIZE));
  }

  // ---- the 3D view

  attachViewer(canvas, width, height) {
    // The view is drawn only when something in it changes (see requestFrame).
    const viewer = new SkinViewer({ canvas, width, height, enableControls: true, zoom: 0.9, fov: 50, renderPaused: true });
    this.frames = createFrameLoop(() => viewer.render());
    viewer.controls.addEventListener("change", () => this.frames.request());
    canvas.addEventListener("webglcontextrestored", () => this.frames.request());
    viewer.autoRotate = false;
    viewer.animation = null;
    const c = viewer.controls;
    c.enableZoom = true;
    c.enablePan = true;
    c.enableDamping = false;
    c.zoomToCursor = true;
    c.enableRotate = true;
    c.zoomSpeed = Math.log(0.85) / Math.log(0.95);
    c.mouseButtons = { LEFT: -1, MIDDLE: MOUSE.PAN, RIGHT: MOUSE.ROTATE };
    c.touches = { ONE: TOUCH.ROTATE, TWO: TOUCH.DOLLY_PAN };
    c.minDistance = 12;
    c.maxDistance = 140;
    this.viewer = viewer;
    this.setSpaceRotate(this.spaceRotate);
    const skin = viewer.playerObject.skin;
    // The outer layer shows as cubes; its flat meshes stay only for picking.
    skin.layer2Material.visible = false;
    skin.layer2MaterialBiased.visible = false;
    for (const part of PARTS) skin[part].outerLayer.visible = true;
    viewer.playerObject.cape.visible = false;
    const cubes = new InstancedMesh(new BoxGeometry(1, 1, 1), new MeshLambertMaterial({ color: 0xffffff }), CUBE_LIMIT);
    cubes.instanceMatrix.setUsage(DynamicDrawUsage);
    cubes.frustumCulled = false;
    cubes.count = 0;
    viewer.scene.add(cubes);
    this.cubes = cubes;
    this.texels = null;
    this.applyIsolation();
    this.redraw(true);
  }

  setSpaceRotate(on) {
    this.spaceRotate = !!on;
    if (this.viewer) this.viewer.controls.mouseButtons.LEFT = this.spaceRotate ? MOUSE.ROTATE : -1;
  }

  orbitBy(dAzimuth, dPolar) {
    if (!this.viewer) return;
    const { camera, controls } = this.viewer;
    const offset = camera.position.clone().sub(controls.target);
    const s = new Spherical().setFromVector3(offset);
    s.theta += dAzimuth;
    s.phi = Math.min(Math.PI - 0.05, Math.max(0.05, s.phi + dPolar));
    offset.setFromSpherical(s);
    camera.position.copy(controls.target).add(offset);
    camera.lookAt(controls.target);
    controls.update();
  }

  panBy(dx, dy) {
    if (!this.viewer) return;
    const { camera, controls } = this.viewer;
    const k = 0.0015 * camera.position.distanceTo(controls.target);
    camera.updateMatrixWorld();
    const right = new Vector3().setFromMatrixColumn(camera.matrixWorld, 0);
    const up = new Vector3().setFromMatrixColumn(camera.matrixWorld, 1);
    const move = right.multiplyScalar(-dx * k).add(up.multiplyScalar(dy * k));
    camera.position.add(move);
    controls.target.add(move);
    controls.update();
  }

  zoomBy(factor) {
    if (!this.viewer) return;
    const { camera, controls } = this.viewer;
    const offset = camera.position.clone().sub(controls.target);
    const d = Math.min(controls.maxDistance, Math.max(controls.minDistance, offset.length() * factor));
    camera.position.copy(controls.target).add(offset.setLength(d));
    controls.update();
  }

  resetView() {
    if (!this.viewer) return;
    this.viewer.controls.target.set(0, 0, 0);
    this.viewer.resetCameraPose();
    this.viewer.camera.lookAt(0, 0, 0);
    this.viewer.controls.update();
  }

  resize(width, height) {
    if (!this.viewer || !(width > 40 && height > 40)) return;
    this.viewer.setSize(Math.round(width), Math.round(height));
    this.requestFrame();
  }

  cyclePopDepth() {
    this.popStep = (this.popStep + 1) % POP_DEPTHS.length;
    this.texels = null;
    this.redraw();
    return this.popStep;
  }

  setIsolation(group) {
    this.isolated = group && PART_GROUPS[group] ? group : null;
    this.applyIsolation();
    this.texels = null;
    this.redraw();
    this.onChange();
  }

  applyIsolation() {
    if (!this.viewer) return;
    const shown = this.isolated ? PART_GROUPS[this.isolated] : PARTS;
    for (const part of PARTS) this.viewer.playerObject.skin[part].visible = shown.includes(part);
    this.requestFrame();
  }

  requestFrame() {
    this.frames?.request();
  }

  // The meshes a ray may hit: visible ones, outer layer only when editing it.
  pickMeshes() {
    const skin = this.viewer.playerObject.skin;
    const out = [];
    for (const part of PARTS) {
      const bp = skin[part];
      if (!bp.visible) continue;
      if (bp.innerLayer.visible) out.push(bp.innerLayer);
      if (this.layer === "outer" && bp.outerLayer.visible) out.push(bp.outerLayer);
    }
    return out;
  }

  pick3d(clientX, clientY) {
    const pick = this.picker();
    return pick ? pick(clientX, clientY) : null;
  }

  // A picker for screen points in the view as it is now: the canvas box,
  // the world matrices and the meshes are read once for many points.
  picker() {
    if (!this.viewer) return null;
    const rect = this.viewer.canvas.getBoundingClientRect();
    if (rect.width <= 0 || rect.height <= 0) return null;
    this.viewer.scene.updateMatrixWorld();
    const meshes = this.pickMeshes();
    const camera = this.viewer.camera;
    const ray = new Raycaster();
    const ndc = new Vector2();
    const clamp = (n) => Math.min(SIZE - 1, Math.max(0, n));
    return (clientX, clientY) => {
      // Outside the canvas nothing of the model shows, whatever a ray hits.
      if (clientX < rect.left || clientX >= rect.right || clientY < rect.top || clientY >= rect.bottom) return null;
      ndc.set(((clientX - rect.left) / rect.width) * 2 - 1, -((clientY - rect.top) / rect.height) * 2 + 1);
      ray.setFromCamera(ndc, camera);
      const hit = ray.intersectObjects(meshes, false).find((h) => h.uv);
      if (!hit) return null;
      return { x: clamp(Math.floor(hit.uv.x * SIZE)), y: clamp(Math.floor((1 - hit.uv.y) * SIZE)) };
    };
  }

  // Where each outer-layer pixel's cube sits, in world space.
  buildTexels() {
    const texels = [];
    const skin = this.viewer.playerObject.skin;
    this.viewer.scene.updateMatrixWorld(true);
    const depth = POP_DEPTHS[this.popStep];
    for (const part of PARTS) {
      const bp = skin[part];
      const mesh = bp.outerLayer;
      if (!bp.visible || !mesh.visible) continue;
      const pos = mesh.geometry.attributes.position;
      const uv = mesh.geometry.attributes.uv;
      const nor = mesh.geometry.attributes.normal;
      const world = mesh.matrixWorld;
      const normalMatrix = new Matrix3().getNormalMatrix(world);
      for (let q0 = 0; q0 + 3 < pos.count; q0 += 4) {
        const p = [0, 1, 2].map((k) => new Vector3().fromBufferAttribute(pos, q0 + k).applyMatrix4(world));
        const t = [0, 1, 2, 3].map((k) => new Vector2().fromBufferAttribute(uv, q0 + k));
        const du1 = t[1].x - t[0].x;
        const dv1 = t[1].y - t[0].y;
        const du2 = t[2].x - t[0].x;
        const dv2 = t[2].y - t[0].y;
        const det = du1 * dv2 - du2 * dv1;
        if (Math.abs(det) < 1e-9) continue;
        const e1 = p[1].clone().sub(p[0]);
        const e2 = p[2].clone().sub(p[0]);
        const perU = e1.clone().multiplyScalar(dv2).sub(e2.clone().multiplyScalar(dv1)).divideScalar(det);
        const perV = e2.clone().multiplyScalar(du1).sub(e1.clone().multiplyScalar(du2)).divideScalar(det);
        const normal = new Vector3().fromBufferAttribute(nor, q0).applyMatrix3(normalMatrix).normalize();
        const us = t.map((v) => v.x * SIZE);
        const vs = t.map((v) => (1 - v.y) * SIZE);
        const x0 = Math.round(Math.min(...us));
        const x1 = Math.round(Math.max(...us));
        const y0 = Math.round(Math.min(...vs));
        const y1 = Math.round(Math.max(...vs));
        const q = perU.clone().divideScalar(SIZE);
        const r = perV.clone().divideScalar(-SIZE);
        const n = new Vector3().crossVectors(q, r);
        if (n.dot(normal) < 0) n.negate();
        n.setLength(Math.min(q.length(), r.length()) * depth);
        // Keep the basis right-handed so the cube's faces are not turned inside out.
        const qa = new Vector3().crossVectors(q, r).dot(n) < 0 ? q.clone().negate() : q;
        for (let y = y0; y < y1; y++) {
          for (let x = x0; x < x1; x++) {
            const uc = (x + 0.5) / SIZE;
            const vc = 1 - (y + 0.5) / SIZE;
            const centre = p[0]
              .clone()
              .add(perU.clone().multiplyScalar(uc - t[0].x))
              .add(perV.clone().multiplyScalar(vc - t[0].y))
              .add(n.clone().multiplyScalar(0.5));
            const m = new Matrix4().makeBasis(qa, r, n).setPosition(centre);
            texels.push({ x, y, matrix: m });
          }
        }
      }
    }
    return texels;
  }

  drawCubes() {
    if (!this.cubes) return;
    if (!this.texels) this.texels = this.buildTexels();
    const color = new Color();
    const hovered = new Set(this.layer === "outer" ? this.hover.map((p) => p.y * SIZE + p.x) : []);
    let n = 0;
    for (const t of this.texels) {
      if (n >= CUBE_LIMIT) break;
      const i = (t.y * SIZE + t.x) * 4;
      if (this.data[i + 3] < CUBE_ALPHA_MIN) continue;
      this.cubes.setMatrixAt(n, t.matrix);
      if (hovered.has(t.y * SIZE + t.x)) color.setRGB(1, 1, 1, SRGBColorSpace);
      else color.setRGB(this.data[i] / 255, this.data[i + 1] / 255, this.data[i + 2] / 255, SRGBColorSpace);
      this.cubes.setColorAt(n, color);
      n++;
    }
    this.cubes.count = n;
    this.cubes.instanceMatrix.needsUpdate = true;
    if (this.cubes.instanceColor) this.cubes.instanceColor.needsUpdate = true;
  }

  redraw(full = false) {
    const sheetCtx = context2d(this.sheet);
    if (sheetCtx) sheetCtx.putImageData(new ImageData(this.data.slice(), SIZE, SIZE), 0, 0);
    if (!this.viewer) return;
    if (full && sheetCtx) {
      const big = makeCanvas(DISPLAY_SIZE, DISPLAY_SIZE);
      const ctx = context2d(big);
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(this.sheet, 0, 0, DISPLAY_SIZE, DISPLAY_SIZE);
      this.viewer.loadSkin(big, { model: this.variant === "slim" ? "slim" : "default" });
    }
    // After a full reload the grid, hover and cubes are drawn as well, so a
    // freshly loaded skin never shows stale cubes.
    this.drawSurface(sheetCtx);
    this.drawCubes();
    this.requestFrame();
  }

  drawSurface(sheetCtx) {
    const surface = this.viewer.skinCanvas;
    const ctx = sheetCtx ? context2d(surface) : null;
    if (!ctx) return;
    const s = surface.width / SIZE;
    ctx.imageSmoothingEnabled = false;
    ctx.clearRect(0, 0, surface.width, surface.height);
    ctx.drawImage(this.sheet, 0, 0, surface.width, surface.width);
    if (this.grid) {
      for (let n = 0; n < SIZE; n++) {
        ctx.fillStyle = "rgba(0,0,0,0.14)";
        ctx.fillRect(n * s, 0, 1, surface.width);
        ctx.fillRect(0, n * s, surface.width, 1);
        ctx.fillStyle = "rgba(255,255,255,0.07)";
        ctx.fillRect(n * s + 1, 0, 1, surface.width);
        ctx.fillRect(0, n * s + 1, surface.width, 1);
      }
    }
    for (const p of this.hover) {
      const outer = Math.max(2, s / 4);
      const inner = Math.max(1, s / 8);
      ctx.lineWidth = outer;
      ctx.strokeStyle = "#000";
      ctx.strokeRect(p.x * s + 1, p.y * s + 1, s - 2, s - 2);
      ctx.lineWidth = inner;
      ctx.strokeStyle = "#fff";
      ctx.strokeRect(p.x * s + 2, p.y * s + 2, s - 4, s - 4);
    }
    const map = this.viewer.playerObject.skin.map;
    if (map) map.needsUpdate = true;
  }

  dispose() {
    this.frames?.stop();
    this.frames = null;
    if (this.cubes) {
      this.cubes.geometry.dispose();
      this.cubes.material.dispose();
      this.cubes.removeFromParent();
      this.cubes.dispose?.();
      this.cubes = null;
    }
    if (this.viewer) {
      try {
        this.viewer.dispose();
      } catch {
        // already gone with its context
      }
      this.viewer = null;
    }
    this.texels = null;
  }
}
