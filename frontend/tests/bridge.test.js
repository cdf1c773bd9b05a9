// @vitest-environment node
import { readFileSync, readdirSync } from "node:fs";
import { afterEach, describe, expect, it } from "vitest";
import { invokeCommand, listenEvent } from "../src/bridge.js";
import { fakeBridge } from "./helpers.js";

const table = JSON.parse(readFileSync(new URL("../../app/src/commands/command_table.json", import.meta.url), "utf8"));

afterEach(() => {
  delete globalThis.__QUARVELIN_BRIDGE__;
});

describe("invokeCommand", () => {
  it("sends an empty record when no arguments are given", async () => {
    const bridge = fakeBridge({ build_info: () => "0.3.12" });
    expect(await invokeCommand("build_info")).toBe("0.3.12");
    expect(bridge.invoke).toHaveBeenCalledWith("build_info", {});
  });

  it("rejects with the command's own error value", async () => {
    const apiError = { status: 409, code: "taken", message: "m", reason: null, availableAt: null };
    fakeBridge({ claim_username: () => Promise.reject(apiError) });
    await expect(invokeCommand("claim_username", {})).rejects.toBe(apiError);
    await expect(invokeCommand("get_server_status", { token: "t" })).rejects.toBe("unknown command get_server_status");
  });

  it("rejects instead of throwing when there is no bridge", async () => {
    await expect(invokeCommand("get_config")).rejects.toThrow(/bridge/);
  });
});

describe("listenEvent", () => {
  it("listens for any target and unlistens with the answered id", async () => {
    const bridge = fakeBridge({ "plugin:event|listen": () => 42, "plugin:event|unlisten": () => null });
    const unsubscribe = await listenEvent("game-exited", () => {});
    expect(bridge.calls("plugin:event|listen")).toEqual([{ event: "game-exited", target: { kind: "Any" }, handler: 7 }]);
    await unsubscribe();
    await unsubscribe();
    expect(bridge.calls("plugin:event|unlisten")).toEqual([{ event: "game-exited", eventId: 42 }]);
    expect(globalThis.__QUARVELIN_BRIDGE__.event.unregisterListener).toHaveBeenCalledWith("game-exited", 42);
  });

  it("drops the callback when listening fails", async () => {
    fakeBridge({ "plugin:event|listen": () => Promise.reject("denied") });
    await expect(listenEvent("x", () => {})).rejects.toBe("denied");
    expect(globalThis.__QUARVELIN_BRIDGE__.unregisterCallback).toHaveBeenCalledWith(7);
  });
});

describe("command table", () => {
  it("has 53 unique commands: 26 inline, 10 failing with ApiError", () => {
    const names = table.map((c) => c.name);
    expect(new Set(names).size).toBe(53);
    expect(table.filter((c) => c.run === "inline")).toHaveLength(26);
    expect(table.filter((c) => c.error === "ApiError").map((c) => c.name).sort()).toEqual(
      [
        "accept_legal", "check_username", "claim_username", "get_account_profile", "get_channel",
        "get_entitlements", "open_market_page", "open_username_page", "put_loadout", "set_channel",
      ].sort(),
    );
    const types = new Set(table.flatMap((c) => c.args.map((a) => a.type)));
    expect([...types].sort()).toEqual(["boolean", "object", "string", "string-or-null", "unsigned"]);
    expect(table.flatMap((c) => c.args.filter((a) => a.optional).map((a) => `${c.name}.${a.key}`))).toEqual([
      "refresh_session.staleToken",
    ]);
  });

  it("knows every command the front end's source invokes", () => {
    const names = new Set(table.map((c) => c.name));
    const srcDir = new URL("../src/", import.meta.url);
    const files = readdirSync(srcDir, { recursive: true }).filter((f) => f.endsWith(".js"));
    const invoked = new Set();
    for (const f of files) {
      const text = readFileSync(new URL(f, srcDir), "utf8");
      for (const m of text.matchAll(/invokeCommand\("([a-z_]+)"/g)) invoked.add(m[1]);
    }
    expect(invoked.size).toBeGreaterThan(10);
    // get_server_status is called on purpose and rejects (no handler knows it).
    expect([...invoked].filter((n) => !names.has(n) && n !== "get_server_status")).toEqual([]);
  });
});
