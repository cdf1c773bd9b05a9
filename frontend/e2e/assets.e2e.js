import { expect, test } from "./fixtures.js";

const FIXED = [
  "/art/bg.webp", "/branding/logo.png", "/branding/source-icon.png", "/fonts/inter.ttf", "/fonts/exo2.ttf",
  "/fonts/OFL-inter.txt", "/fonts/OFL-exo2.txt", "/guides/mac-open-guide.html", "/skins/templates/manifest.json",
  "/skins/templates/README.md", "/skins/templates/contact-sheet.png",
];

test("the entry page loads one script and one style sheet, and the fonts load under the policy", async ({ page, launcher }) => {
  await launcher.open();
  await expect(page.locator(".login-title")).toBeVisible();
  const refs = await page.evaluate(() => ({
    scripts: [...document.querySelectorAll("script")].map((s) => s.getAttribute("src")),
    styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
  }));
  expect(refs.scripts).toEqual([expect.stringMatching(/^\/assets\/index-[\w-]+\.js$/)]);
  expect(refs.styles).toEqual([expect.stringMatching(/^\/assets\/index-[\w-]+\.css$/)]);
  const fonts = await page.evaluate(async () => {
    await Promise.all(["Inter", "Exo 2"].map((f) => document.fonts.load(`16px "${f}"`, "Aa Өө")));
    return [...document.fonts].map((f) => `${f.family} ${f.status}`).sort();
  });
  expect(fonts).toEqual(["Exo 2 loaded", "Inter loaded"]);
  for (const path of FIXED) {
    const res = await page.request.get(path);
    expect(res.status(), path).toBe(200);
  }
  const manifest = await (await page.request.get("/skins/templates/manifest.json")).json();
  expect(manifest.templates).toHaveLength(8);
  for (const t of manifest.templates) {
    expect((await page.request.get(`/skins/templates/${encodeURIComponent(t.file)}`)).status()).toBe(200);
  }
});

test("the Mac guide shows the app name and takes only a valid accent", async ({ page }) => {
  const cases = [
    ["?app=%3Cb%3EQ%3C%2Fb%3E&accent=%23123456", "<b>Q</b>", "#123456"],
    ["?accent=red;background:url(x)", "the launcher", "#E16539"],
  ];
  for (const [query, name, accent] of cases) {
    await page.goto(`/guides/mac-open-guide.html${query}`);
    await expect(page.locator("#app-name")).toHaveText(name);
    const value = await page.evaluate(() =>
      getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(),
    );
    expect(value).toBe(accent);
  }
});
