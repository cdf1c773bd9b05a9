import { afterAll, beforeAll, expect, it } from "vitest";
import { installShortcuts } from "../src/quit.js";

// Mutation observers report in a microtask.
const settle = () => new Promise((r) => setTimeout(r, 0));
const hover = (el) => el.dispatchEvent(new Event("pointerover", { bubbles: true }));

beforeAll(() => installShortcuts());
// Leave nothing for the observer to report while the page is torn down.
afterAll(async () => {
  document.body.replaceChildren();
  await settle();
});

it("a shortcut's tooltip is there before the pointer arrives, once", async () => {
  document.body.innerHTML = `<button id="play-btn">PLAY</button><button id="open-settings-btn" title="Settings">⚙</button>`;
  await settle();
  expect(document.getElementById("play-btn").title).toBe("PLAY (Space)");
  expect(document.getElementById("open-settings-btn").title).toBe("Settings (Esc)");
  hover(document.getElementById("play-btn"));
  expect(document.getElementById("play-btn").title).toBe("PLAY (Space)");
});

it.each([
  ["hidden", (el) => (el.hidden = true), (el) => (el.hidden = false)],
  ["disabled", (el) => (el.disabled = true), (el) => (el.disabled = false)],
  ["inside a hidden box", (el) => (el.parentElement.hidden = true), (el) => (el.parentElement.hidden = false)],
])("a target that becomes %s after a hover keeps no tooltip, and gets it back", async (_, off, on) => {
  document.body.innerHTML = `<div><button id="tunnel-retry-btn">Retry connection</button></div>`;
  const retry = document.getElementById("tunnel-retry-btn");
  await settle();
  hover(retry);
  off(retry);
  await settle();
  expect(retry.hasAttribute("title")).toBe(false);
  on(retry);
  await settle();
  expect(retry.title).toBe("Retry connection (R)");
});
