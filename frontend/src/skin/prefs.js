// View preferences of the skin editor, kept in local storage under "skin.".
// A storage that fails reads as the default and drops writes.

export function readPref(name, fallback) {
  try {
    const v = globalThis.localStorage?.getItem(`skin.${name}`);
    return v === null || v === undefined ? fallback : v;
  } catch {
    return fallback;
  }
}

export function writePref(name, value) {
  try {
    globalThis.localStorage?.setItem(`skin.${name}`, String(value));
  } catch {
    // storage full or blocked: the choice lasts for this page only
  }
}

// Stored values outside their list read as the default.
export function readChoice(name, choices, fallback) {
  const v = readPref(name, fallback);
  return choices.includes(v) ? v : fallback;
}
