import { describe, expect, it } from "vitest";
import { accentForeground, applyBranding } from "../src/config.js";

describe("accentForeground", () => {
  it.each([
    ["#ffffff", "#0f1115"],
    ["#000000", "#ffffff"],
    ["#5865f2", "#ffffff"],
    ["#E16539", "#0f1115"],
    ["#", "#ffffff"],
  ])("%s → %s", (accent, expected) => {
    expect(accentForeground(accent)).toBe(expected);
  });
});

describe("applyBranding", () => {
  it("sets accent, foreground, theme and title", () => {
    applyBranding({ branding: { appName: "Q <L>", accentColor: "#E16539", theme: "auto" } });
    const root = document.documentElement;
    expect(root.style.getPropertyValue("--accent")).toBe("#E16539");
    expect(root.style.getPropertyValue("--accent-foreground")).toBe("#0f1115");
    expect(root.dataset.theme).toBe("auto");
    expect(document.title).toBe("Q <L>");
  });
});
