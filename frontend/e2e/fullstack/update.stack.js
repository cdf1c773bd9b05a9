// A signed update whose program cannot run, offered at start-up to a host
// running from a real installation folder: the page's update flow must show
// the refusal and leave the old program in place and runnable. On Linux the
// program lacks the exec bit; on Windows it is a script, not a Windows program.
import fs from "node:fs";
import path from "node:path";
import { test, expect } from "@playwright/test";
import { WINDOWS, stackForTests } from "./stack.js";

const FEED = "/update/stable.json";
const VERSION = "99.0.0";
const PROGRAM = WINDOWS ? "testhost.exe" : "testhost";

const stack = stackForTests(test, {
  // Signed with the world's key, so only the program itself is wrong.
  scenario: (s) => {
    s.update = {
      feedPath: FEED,
      version: VERSION,
      files: [
        { path: PROGRAM, text: "#!/bin/sh\nexit 0\n", mode: 0o644 },
        { path: ".quarvelin-installation", text: "" },
      ],
    };
  },
  config: (c, { updateKey }) => {
    c.update.enabled = true;
    c.update.pubkey = updateKey;
  },
});

test("a signed package whose program cannot run is refused, shown, and the old program still runs", async ({ page }) => {
  const folder = path.dirname(stack.program);
  // Only a marked folder is ever replaced; without the marker the install
  // would be refused for another reason.
  fs.writeFileSync(path.join(folder, ".quarvelin-installation"), "");
  const before = fs.readFileSync(stack.program);

  await page.goto(stack.url);
  await expect(page.locator("#update-title")).toHaveText(`Updating to ${VERSION}`, { timeout: 30_000 });
  const status = page.locator("#update-status");
  // The refusal itself: a swapped-in program would fail to start and be put
  // back, with another message.
  await expect(status).toContainText(`update install failed: the package's ${PROGRAM} is not an executable program`, {
    timeout: 30_000,
  });
  await expect(status).toContainText("Your current version still works.");
  await expect(page.locator("#update-retry-btn")).toBeVisible();
  expect(stack.relay.find("GET", FEED).length).toBeGreaterThan(0);

  // Refused before the swap: nothing was installed or relaunched, and the
  // folder holds the same program, still executable, with no leftovers.
  expect(stack.hostLogText()).not.toContain("installed, relaunching");
  expect(fs.readFileSync(stack.program).equals(before)).toBe(true);
  if (!WINDOWS) expect(fs.statSync(stack.program).mode & 0o111).toBe(0o111);
  expect(fs.readdirSync(stack.dir).filter((n) => n.startsWith(".app."))).toEqual([]);

  // The flag is cleared: a second try meets the same refusal, not "already being applied".
  await page.locator('.report-overlay [data-action="cancel"]').click();
  await page.locator("#update-retry-btn").click();
  await expect(status).toContainText("is not an executable program", { timeout: 30_000 });
  await expect(status).not.toContainText("already being applied");

  // And the old program starts again from the same folder and serves the page.
  await stack.stopHost();
  await stack.startHost();
  await page.goto(stack.url);
  await expect(page.locator("#update-title")).toHaveText(`Updating to ${VERSION}`, { timeout: 30_000 });
});
