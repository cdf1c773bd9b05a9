import "./settings.css";
import { getAccountProfile, localDate, openUsernamePage, toApiError, watchAccountName } from "../account.js";
import { invokeCommand } from "../bridge.js";
import { errorText } from "../errors.js";
import { escapeHtml, translate, tx } from "../i18n/index.js";
import { requestQuit } from "../quit.js";
import { openReportDialog } from "../report.js";
import { sessionToken, signOutSession } from "../session.js";
import { startDevSection } from "./settings-dev.js";

const MIB_PER_GB = 1024;
export const gb = (mib) => String(Math.round((Number(mib) / MIB_PER_GB) * 10) / 10);

const GRAPHICS_CHOICES = ["auto", "low", "medium", "high"];
const PRESETS = new Set(["low", "medium", "high"]);
const ON_START = ["hide", "minimise", "keep"];
const BUILD_PATTERN = /^(v?[\w.+-]+)\s*(\(.*\))?$/;

// Version and the parenthesised build part of a build text.
export function splitBuild(text) {
  const trimmed = String(text ?? "").trim();
  const m = BUILD_PATTERN.exec(trimmed);
  return m ? { version: m[1], extra: m[2] ?? "" } : { version: trimmed, extra: "" };
}

export function memoryHint(view) {
  const params = { min: gb(view.minMb), max: gb(view.maxMb) };
  if (view.totalMb === null || view.totalMb === undefined) return translate("settings.game.ram.hint_unknown", params);
  return translate("settings.game.ram.hint", { ...params, total: gb(view.totalMb), headroom: "2" });
}

export function hardwareLine(profile) {
  if (profile?.ramMb === null || profile?.ramMb === undefined || !profile?.cpuCores) {
    return translate("settings.game.graphics.detected_unknown");
  }
  return translate("settings.game.graphics.detected", {
    gb: gb(profile.ramMb),
    cores: profile.cpuCores,
    gpu: profile.gpuModel || "-",
  });
}

const presetName = (preset) => translate(`settings.game.graphics.${PRESETS.has(preset) ? preset : "low"}`);

const TABS = [
  ["account", "settings.nav.account"],
  ["game", "settings.nav.game"],
  ["launcher", "settings.nav.launcher"],
  ["skin", "settings.nav.skin"],
  ["about", "settings.nav.about"],
  ["diagnostics", "settings.nav.diagnostics"],
];

const paneHead = (area) =>
  `<h2>${tx(`settings.${area}.title`)}</h2><p class="subtitle">${tx(`settings.${area}.subtitle`)}</p>`;

function template(config, session, tabs) {
  const nav = tabs
    .map(
      ([id, key], i) =>
        `<button type="button" id="settings-tab-${id}" class="settings-tab${i === 0 ? " is-active" : ""}" data-tab="${id}"
           role="tab" aria-selected="${i === 0}" aria-controls="settings-pane-${id}">${tx(key)}</button>`,
    )
    .join("");
  const hasSkin = tabs.some(([id]) => id === "skin");
  return `
    <section class="screen screen--settings">
      <aside class="settings-side">
        <h1 class="settings-title">${tx("settings.title")}</h1>
        <nav class="settings-tabs" role="tablist">${nav}</nav>
        <hr class="settings-sep">
        <button type="button" id="settings-back-btn" class="btn btn--ghost">${tx("settings.done")}</button>
      </aside>
      <div class="settings-content">
        <section id="settings-pane-account" class="settings-pane" role="tabpanel">
          ${paneHead("account")}
          <div class="settings-field">
            <span class="settings-label">${tx("settings.account.username")}</span>
            <strong id="settings-username" class="settings-value">${escapeHtml(session.displayName ?? "")}</strong>
          </div>
          <p class="hint">${tx("settings.account.web_only")}</p>
          <div class="settings-buttons">
            <button type="button" id="settings-change-name-btn" class="btn btn--ghost">${tx("settings.account.change")}</button>
          </div>
          <p id="settings-name-status" class="field-status" role="status"></p>
          <div class="settings-buttons">
            <button type="button" id="settings-signout-btn" class="btn btn--ghost">${tx("settings.account.signout")}</button>
            <button type="button" id="settings-quit-btn" class="btn btn--ghost">${tx("settings.account.quit")}</button>
          </div>
        </section>
        <section id="settings-pane-game" class="settings-pane" role="tabpanel" hidden>
          ${paneHead("game")}
          <div class="settings-field">
            <label class="settings-label" for="settings-ram">${tx("settings.game.ram")}</label>
            <span id="settings-ram-value" class="settings-value"></span>
          </div>
          <input type="range" id="settings-ram" class="settings-range" disabled>
          <p id="settings-ram-hint" class="hint"></p>
          <div class="settings-field">
            <label class="settings-label" for="settings-graphics">${tx("settings.game.graphics")}</label>
            <select id="settings-graphics" class="settings-select" disabled></select>
          </div>
          <p id="settings-graphics-desc" class="hint"></p>
          <p id="settings-graphics-hw" class="hint"></p>
          <p class="hint settings-note">${tx("settings.voice.info")}</p>
        </section>
        <section id="settings-pane-launcher" class="settings-pane" role="tabpanel" hidden>
          ${paneHead("launcher")}
          <div class="settings-field">
            <label class="settings-label" for="settings-on-start">${tx("settings.launcher.onStart")}</label>
            <select id="settings-on-start" class="settings-select" disabled>
              ${ON_START.map((v) => `<option value="${v}">${tx(`settings.launcher.onStart.${v}`)}</option>`).join("")}
            </select>
          </div>
          <label class="check-row"><input type="checkbox" id="settings-show-on-exit" disabled> <span>${tx("settings.launcher.showOnExit")}</span></label>
          <p id="settings-launcher-info" class="hint settings-note">${tx("settings.launcher.info")}</p>
        </section>
        ${
          hasSkin
            ? `<section id="settings-pane-skin" class="settings-pane" role="tabpanel" hidden>
          ${paneHead("skin")}
          <p class="hint">${tx("settings.skin.hint")}</p>
          <div class="settings-buttons">
            <button type="button" id="settings-skin-btn" class="btn btn--primary">${tx("settings.skin.open")}</button>
          </div>
        </section>`
            : ""
        }
        <section id="settings-pane-about" class="settings-pane" role="tabpanel" hidden>
          ${paneHead("about")}
          <p class="settings-app">${escapeHtml(config.branding?.appName ?? "")}</p>
          <p id="settings-build" class="settings-build"></p>
          <p id="settings-modpack" class="settings-build" hidden></p>
          <p class="hint settings-note">${tx("legal.disclaimer")}</p>
        </section>
        <section id="settings-pane-diagnostics" class="settings-pane" role="tabpanel" hidden>
          ${paneHead("diag")}
          <p class="hint">${tx("settings.diag.hint")}</p>
          <div class="settings-buttons">
            <button type="button" id="settings-diag-btn" class="btn btn--ghost">${tx("settings.diag.test")}</button>
          </div>
        </section>
        <section id="settings-dev-mode-section" class="settings-dev" hidden></section>
        <p id="settings-status" class="hint settings-status" role="status" aria-live="polite"></p>
      </div>
    </section>`;
}

function channelBadge(channel) {
  const beta = channel === "beta";
  const span = document.createElement("span");
  span.className = `channel-badge channel-badge--${beta ? "beta" : "stable"}`;
  span.textContent = translate(beta ? "settings.about.channel.beta" : "settings.about.channel.stable");
  return span;
}

// The settings screen. actions: { onBack, onSignedOut, onCreateSkin (or none) }.
// Answers its teardown.
export function renderSettings(root, config, session, actions) {
  const tabs = TABS.filter(([id]) => id !== "skin" || typeof actions.onCreateSkin === "function");
  root.innerHTML = template(config, session, tabs);
  const $ = (id) => root.querySelector(`#${id}`);
  const status = $("settings-status");
  const token = () => sessionToken(session);
  let live = true;
  const isLive = () => live;

  // Tabs and back.
  for (const button of root.querySelectorAll(".settings-tab")) {
    button.addEventListener("click", () => {
      for (const other of root.querySelectorAll(".settings-tab")) {
        const on = other === button;
        other.classList.toggle("is-active", on);
        other.setAttribute("aria-selected", String(on));
        $(`settings-pane-${other.dataset.tab}`).hidden = !on;
      }
      // Each pane opens at its top, not at the offset the last one was read to.
      const content = root.querySelector(".settings-content");
      content.scrollTop = 0;
      const pane = $(`settings-pane-${button.dataset.tab}`);
      if (pane.getBoundingClientRect().top < 0) pane.scrollIntoView({ block: "start" });
    });
  }
  $("settings-back-btn").addEventListener("click", () => actions.onBack());

  loadAbout();
  const stopDev = startDevSection($("settings-dev-mode-section"), session, isLive);
  wireAccount();
  loadMemory();
  loadGraphics();
  loadLauncherPrefs();
  $("settings-skin-btn")?.addEventListener("click", () => actions.onCreateSkin());
  $("settings-diag-btn").addEventListener("click", () =>
    openReportDialog("Test error report triggered from Settings (not a real error)", true),
  );

  async function loadAbout() {
    const buildLine = $("settings-build");
    const build = await invokeCommand("build_info").then((t) => String(t ?? ""), () => "");
    if (!live) return;
    buildLine.textContent = build;
    let view;
    try {
      view = await invokeCommand("get_channel", { token: token() });
    } catch {
      return;
    }
    if (!live || !view) return;
    const { version, extra } = splitBuild(build);
    buildLine.replaceChildren(`${version} · `, channelBadge(view.channel));
    if (extra) buildLine.append(` ${extra}`);
    if (view.modpackVersion) {
      const line = $("settings-modpack");
      line.replaceChildren(`${translate("settings.about.modpack")} ${view.modpackVersion}`);
      if (view.modpackManifestPath) line.append(" · ", channelBadge(view.channel));
      line.hidden = false;
    }
  }

  function wireAccount() {
    const name = $("settings-username");
    const nameStatus = $("settings-name-status");
    const readProfile = async () => {
      let profile;
      try {
        profile = await getAccountProfile(token());
      } catch {
        return;
      }
      if (!live) return;
      if (typeof profile?.username === "string" && profile.username !== "") name.textContent = profile.username;
      const at = profile?.can_change_at ? new Date(profile.can_change_at) : null;
      nameStatus.textContent =
        at && at.getTime() > Date.now()
          ? translate("settings.account.cooldown_note", { date: localDate(profile.can_change_at) })
          : "";
    };
    readProfile();
    watchAccountName(
      token(),
      (fresh) => {
        name.textContent = fresh;
        readProfile();
      },
      () => live && name.isConnected,
    );

    const change = $("settings-change-name-btn");
    change.addEventListener("click", async () => {
      change.disabled = true;
      try {
        await openUsernamePage(token());
      } catch (e) {
        if (!live) return;
        if (toApiError(e).code === "invalid_token") {
          actions.onSignedOut();
          return;
        }
        nameStatus.textContent = translate("settings.account.open_failed");
      }
      change.disabled = false;
    });

    const signOut = $("settings-signout-btn");
    signOut.addEventListener("click", async () => {
      signOut.disabled = true;
      status.textContent = translate("settings.signingout");
      try {
        await signOutSession(session.providerId);
      } catch (e) {
        if (!live) return;
        status.textContent = translate("settings.signout.failed", { err: errorText(e) });
        signOut.disabled = false;
        return;
      }
      // Also when the player already left: no screen works without the session.
      actions.onSignedOut();
    });
    $("settings-quit-btn").addEventListener("click", () => requestQuit());
  }

  async function loadMemory() {
    const slider = $("settings-ram");
    const value = $("settings-ram-value");
    const hint = $("settings-ram-hint");
    let view;
    try {
      view = await invokeCommand("get_game_settings");
    } catch {
      if (live) hint.textContent = translate("settings.game.ram.failed");
      return;
    }
    if (!live) return;
    slider.min = String(view.minMb);
    slider.max = String(view.maxMb);
    slider.step = String(view.stepMb);
    slider.value = String(view.ramMb);
    slider.disabled = !(view.maxMb > view.minMb);
    const showValue = (mib) => {
      value.textContent = translate("settings.game.ram.value", { gb: gb(mib) });
    };
    showValue(view.ramMb);
    hint.textContent = memoryHint(view);
    slider.addEventListener("input", () => showValue(slider.value));
    let inForce = view.ramMb;
    let saves = 0;
    slider.addEventListener("change", async () => {
      const mine = ++saves;
      try {
        const saved = await invokeCommand("set_game_settings", { ramMb: Number(slider.value) });
        if (!live || mine !== saves) return;
        inForce = saved.ramMb;
        slider.value = String(saved.ramMb);
        showValue(saved.ramMb);
        status.textContent = translate("settings.game.ram.saved");
      } catch {
        if (!live || mine !== saves) return;
        // The game still gets the amount last saved: show that one.
        slider.value = String(inForce);
        showValue(inForce);
        status.textContent = translate("settings.game.ram.failed");
      }
    });
  }

  async function loadGraphics() {
    const select = $("settings-graphics");
    const desc = $("settings-graphics-desc");
    const hw = $("settings-graphics-hw");
    let shown = null;
    const show = (view) => {
      shown = view;
      select.innerHTML = GRAPHICS_CHOICES.map((choice) => {
        const label =
          choice === "auto"
            ? translate("settings.game.graphics.auto", { preset: presetName(view.autoPreset) })
            : presetName(choice);
        return `<option value="${choice}">${escapeHtml(label)}</option>`;
      }).join("");
      select.value = GRAPHICS_CHOICES.includes(view.choice) ? view.choice : "auto";
      select.disabled = false;
      desc.textContent = translate(`settings.game.graphics.desc.${PRESETS.has(view.effective) ? view.effective : "low"}`);
      hw.textContent = hardwareLine(view.profile);
    };
    try {
      const view = await invokeCommand("get_graphics");
      if (live) show(view);
    } catch {
      if (live) hw.textContent = translate("settings.game.graphics.failed");
      return;
    }
    let changes = 0;
    select.addEventListener("change", async () => {
      const mine = ++changes;
      try {
        const view = await invokeCommand("set_graphics", { choice: select.value });
        if (live && mine === changes) show(view);
      } catch {
        if (!live || mine !== changes) return;
        // The saved choice is still the one in force.
        if (shown) select.value = shown.choice;
        hw.textContent = translate("settings.game.graphics.failed");
      }
    });
  }

  async function loadLauncherPrefs() {
    const onStart = $("settings-on-start");
    const showOnExit = $("settings-show-on-exit");
    let prefs;
    try {
      prefs = await invokeCommand("get_launcher_prefs");
    } catch {
      if (live) status.textContent = translate("settings.launcher.failed");
      return;
    }
    if (!live) return;
    let stored = ON_START.includes(prefs?.onGameStart) ? prefs.onGameStart : "hide";
    if (prefs?.trayAvailable === false) {
      // No tray to hide into: "hide" minimises, so that is what is offered.
      onStart.querySelector('option[value="hide"]')?.remove();
      if (stored === "hide") stored = "minimise";
      $("settings-launcher-info").textContent = translate("settings.launcher.info.noTray");
    }
    onStart.value = stored;
    showOnExit.checked = prefs?.showOnExit !== false;
    onStart.disabled = false;
    showOnExit.disabled = false;
    let inForce = { onGameStart: onStart.value, showOnExit: showOnExit.checked };
    let saves = 0;
    const save = async () => {
      const mine = ++saves;
      const wanted = { onGameStart: onStart.value, showOnExit: showOnExit.checked };
      try {
        await invokeCommand("set_launcher_prefs", { prefs: wanted });
        inForce = wanted;
        if (live && mine === saves) status.textContent = translate("settings.launcher.saved");
      } catch {
        if (!live || mine !== saves) return;
        // Not saved: the controls show what the launcher will still do.
        onStart.value = inForce.onGameStart;
        showOnExit.checked = inForce.showOnExit;
        status.textContent = translate("settings.launcher.failed");
      }
    };
    onStart.addEventListener("change", save);
    showOnExit.addEventListener("change", save);
  }

  return () => {
    live = false;
    stopDev();
  };
}
