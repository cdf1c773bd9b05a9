import { defineConfig } from "@playwright/test";
import base from "./playwright.config.js";

// The same full-stack tests with the back end cross-built for Windows and run
// under Wine (stack.js). After a Windows build with its testhost target:
// npx playwright test -c e2e/fullstack/windows.config.js
process.env.FULLSTACK_SYSTEM = "windows";

export default defineConfig({
  ...base,
  globalSetup: "./wine-setup.js",
  outputDir: "../../test-results/fullstack-windows",
});
