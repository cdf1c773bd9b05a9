import en from "./en.js";
import mn from "./mn.js";

export const TABLES = { en, mn };

// "mn" when the page's language starts with mn (any case), else "en".
// Worked out at every call: there is no stored choice.
export function uiLanguage() {
  const lang = (globalThis.navigator?.language ?? "").toLowerCase();
  return lang.startsWith("mn") ? "mn" : "en";
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// The text of `key` in the current language. With a parameter record every
// {name} that the record has is filled in; others stay as written. A key
// that the table lacks answers undefined, or throws when parameters were
// given, so callers that build keys at run time can fall back.
export function translate(key, params) {
  const table = TABLES[uiLanguage()];
  const text = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  if (params === undefined || params === null) return text;
  if (text === undefined) throw new Error(`no text for ${key}`);
  return text.replace(PLACEHOLDER, (whole, name) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Translated and escaped, ready for a template.
export function tx(key, params) {
  return escapeHtml(translate(key, params) ?? "");
}
