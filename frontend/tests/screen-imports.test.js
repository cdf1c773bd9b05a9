// The router is the one module that knows every screen: a screen that
// imported another would tie the two together and, both ways round, make an
// import circle whose load order decides which one sees the other undefined.
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = join(dirname(fileURLToPath(import.meta.url)), "..", "src");
const SCREENS = join(SRC, "screens");

// Relative JavaScript modules a file imports (static, bare and dynamic forms).
function localImports(file) {
  const text = readFileSync(file, "utf8");
  const found = new Set();
  const forms = [/\bfrom\s*["'](\.{1,2}\/[^"']+\.js)["']/g, /\bimport\s*\(?\s*["'](\.{1,2}\/[^"']+\.js)["']/g];
  for (const form of forms) {
    for (const m of text.matchAll(form)) found.add(normalize(join(dirname(file), m[1])));
  }
  return [...found];
}

// Every module under screens/ a file reaches through screens/ alone.
function reachable(start) {
  const seen = new Set();
  const stack = localImports(start);
  while (stack.length) {
    const next = stack.pop();
    if (dirname(next) !== SCREENS || seen.has(next)) continue;
    seen.add(next);
    stack.push(...localImports(next));
  }
  return seen;
}

const screenFiles = readdirSync(SCREENS)
  .filter((n) => n.endsWith(".js"))
  .map((n) => join(SCREENS, n));
const routedScreens = localImports(join(SRC, "router.js")).filter((f) => dirname(f) === SCREENS);
const name = (f) => f.slice(SCREENS.length + 1);

describe("screen modules", () => {
  it("the router imports the screens it mounts", () => {
    expect(routedScreens.map(name)).toEqual(expect.arrayContaining(["skins.js", "inventory.js", "home.js"]));
  });

  it.each(routedScreens.map((f) => [name(f), f]))("%s reaches no other screen", (_, file) => {
    const others = [...reachable(file)].filter((f) => f !== file && routedScreens.includes(f));
    expect(others.map(name)).toEqual([]);
  });

  it.each(screenFiles.map((f) => [name(f), f]))("%s is in no import circle", (_, file) => {
    expect(reachable(file).has(file)).toBe(false);
  });
});
