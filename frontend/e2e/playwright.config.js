import { defineConfig } from "@playwright/test";
import { chromiumLaunchOptions } from "./chromium.js";
import { createHash } from "node:crypto";

// A port derived from the checkout's folder, so two checkouts testing at the
// same time do not collide; E2E_PORT overrides it.
function defaultPort() {
  const digest = createHash("sha256").update(process.cwd()).digest();
  return 20000 + (digest.readUInt16BE(0) % 30000);
}
const PORT = Number(process.env.E2E_PORT || defaultPort());
process.env.E2E_PORT = String(PORT);

export default defineConfig({
  testDir: ".",
  testMatch: "*.e2e.js",
  workers: 2,
  retries: 0,
  // Upper bounds only, for a small machine that builds beside the tests
  // (scripts/test runs the Windows build alongside): what a test asserts on
  // time runs on the page's clock (fixtures.js), never on these.
  timeout: 60_000,
  expect: { timeout: 15_000 },
  reporter: [["list"]],
  outputDir: "../test-results",
  use: {
    baseURL: `http://127.0.0.1:${PORT}/`,
    viewport: { width: 900, height: 620 },
    launchOptions: chromiumLaunchOptions,
  },
  webServer: {
    command: `node e2e/server.js dist ${PORT}`,
    cwd: "..",
    url: `http://127.0.0.1:${PORT}/index.html`,
    reuseExistingServer: false,
    timeout: 60_000,
  },
});
