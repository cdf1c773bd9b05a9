import { invokeCommand } from "./bridge.js";

let cached = null;

// The launcher configuration, read once per page life. Calls made while the
// first read is still waiting each ask the back end themselves.
export async function loadConfig() {
  if (cached) return cached;
  const config = await invokeCommand("get_config");
  cached = config;
  return config;
}

export function resetConfigCache() {
  cached = null;
}

function channel(c) {
  return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
}

export function relativeLuminance(hex) {
  const digits = String(hex).replace(/^#/, "");
  const pairs = digits.match(/.{2}/g) ?? [];
  const [r, g, b] = [0, 1, 2].map((i) => channel((parseInt(pairs[i] ?? "0", 16) || 0) / 255));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [hi, lo] = a > b ? [a, b] : [b, a];
  return (hi + 0.05) / (lo + 0.05);
}

const PAGE_BG = "#0f1115";

// Text colour on accent-coloured surfaces: the dark page colour when it
// contrasts strictly better than white, else white.
export function accentForeground(accent) {
  const l = relativeLuminance(accent);
  return contrast(l, relativeLuminance(PAGE_BG)) > contrast(l, 1) ? PAGE_BG : "#ffffff";
}

export function applyBranding(config) {
  const b = config?.branding ?? {};
  const root = document.documentElement;
  if (b.accentColor) {
    root.style.setProperty("--accent", b.accentColor);
    root.style.setProperty("--accent-foreground", accentForeground(b.accentColor));
  }
  if (b.theme !== undefined) root.dataset.theme = b.theme;
  if (b.appName) document.title = b.appName;
}
