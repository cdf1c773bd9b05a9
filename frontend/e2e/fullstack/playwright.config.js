import { defineConfig } from "@playwright/test";
import { chromiumLaunchOptions } from "../chromium.js";

// The built page served by the real back end (tools/testhost) against the
// local world; the programs are started by the tests themselves (stack.js).
// After a build: npx playwright test -c e2e/fullstack/playwright.config.js
// (BUILD_DIR names another build folder; FULLSTACK_KEEP=1 keeps the run's
// temporary folder with the programs' logs).
export default defineConfig({
  testDir: ".",
  testMatch: "*.stack.js",
  workers: 1,
  retries: 0,
  // Upper bounds for a small, loaded machine (scripts/test builds for
  // Windows beside these tests); nothing asserts on how long a step takes.
  timeout: 120_000,
  expect: { timeout: 30_000 },
  reporter: [["list"]],
  outputDir: "../../test-results/fullstack",
  use: {
    viewport: { width: 900, height: 620 },
    screenshot: "only-on-failure",
    launchOptions: chromiumLaunchOptions,
  },
});
