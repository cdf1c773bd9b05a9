import { invokeCommand } from "./bridge.js";
import { rememberFocus } from "./dialog-focus.js";
import { escapeHtml, translate } from "./i18n/index.js";

// Quit with a confirmation while a game runs, tray texts, and the
// page-wide keyboard shortcuts with their key badges.

let confirmShowing = false;
let trayInGame = false;
let escapeInterceptor = null;

export async function requestQuit() {
  if (confirmShowing) return;
  let busy = false;
  try {
    busy = (await invokeCommand("game_busy")) === true;
  } catch {
    busy = false;
  }
  if (!busy) {
    invokeCommand("quit_app").catch(() => {});
    return;
  }
  if (confirmShowing) return;
  confirmShowing = true;
  const giveFocusBack = rememberFocus();
  const overlay = document.createElement("div");
  overlay.className = "report-overlay";
  overlay.setAttribute("role", "alertdialog");
  overlay.setAttribute("aria-modal", "true");
  overlay.innerHTML = `
    <div class="report-box">
      <p>${escapeHtml(translate("quit.confirm"))}</p>
      <div class="report-actions">
        <button type="button" class="btn btn--primary" data-action="quit">${escapeHtml(translate("quit.button"))}</button>
        <button type="button" class="btn btn--ghost" data-cancel>${escapeHtml(translate("quit.cancel"))}</button>
      </div>
    </div>`;
  document.body.appendChild(overlay);
  const quit = overlay.querySelector('[data-action="quit"]');
  const cancel = overlay.querySelector("[data-cancel]");
  cancel.focus();
  cancel.addEventListener("click", () => {
    overlay.remove();
    confirmShowing = false;
    giveFocusBack();
  });
  quit.addEventListener("click", () => {
    quit.disabled = true;
    invokeCommand("quit_app").catch(() => {});
  });
}

export function onLauncherHidden() {
  trayInGame = true;
  invokeCommand("set_tray_tooltip", { text: translate("tray.inGame") }).catch(() => {});
}

// `returnHome` decides itself whether home can be shown.
export function onGameExitedTray(returnHome) {
  invokeCommand("set_tray_tooltip", { text: translate("tray.idle") }).catch(() => {});
  if (!trayInGame) return;
  trayInGame = false;
  if (!document.getElementById("play-btn")) returnHome();
}

export function setEscapeInterceptor(fn) {
  escapeInterceptor = typeof fn === "function" ? fn : null;
}

export const shortcutTable = [
  { action: "play", label: "Space", targets: ["#play-btn"] },
  { action: "back", label: "Esc", targets: ["#skins-back-btn", "#settings-back-btn", "#open-settings-btn"] },
  { action: "skins", label: "S", targets: ["#open-skins-btn"] },
  { action: "retry", label: "R", targets: ["#tunnel-retry-btn", "#runtime-retry-btn", "#mod-sync-retry-btn"] },
  { action: "quit", label: "Ctrl+Q", targets: ["#settings-quit-btn"] },
  { action: "undo", label: "Ctrl+Z", targets: ["#skin-undo-btn"] },
  { action: "redo", label: "Ctrl+Y", targets: ["#skin-redo-btn"] },
];

export function isUsable(el) {
  if (!el || !el.isConnected || el.hidden || el.closest("[hidden]")) return false;
  if (el.disabled === true) return false;
  return el.getClientRects().length > 0;
}

function runAction(action, event) {
  const row = shortcutTable.find((r) => r.action === action);
  for (const selector of row.targets) {
    const el = document.querySelector(selector);
    if (isUsable(el)) {
      event.preventDefault();
      el.click();
      return;
    }
  }
}

function isEditable(el) {
  if (!el) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable;
}

function topDialog() {
  const all = document.querySelectorAll(".report-overlay");
  return all.length ? all[all.length - 1] : null;
}

const TABBABLE = 'button, input, select, textarea, a[href], summary, [tabindex]:not([tabindex="-1"])';

function tabbable(el) {
  return !el.disabled && el.getAttribute("tabindex") !== "-1" && el.closest("[hidden]") === null && el.getClientRects().length > 0;
}

// Tab and Shift+Tab go round the open dialog's own controls: the screen
// under a modal must not be reachable (Play behind an unconfirmed notice).
function keepFocusInDialog(event) {
  const dialog = topDialog();
  if (!dialog) return;
  const items = [...dialog.querySelectorAll(TABBABLE)].filter(tabbable);
  const focus = document.activeElement;
  const inside = dialog.contains(focus);
  if (items.length === 0) {
    event.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  if (!inside || !items.includes(focus)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  } else if (event.shiftKey && focus === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && focus === last) {
    event.preventDefault();
    first.focus();
  }
}

export function handleKeyDown(event) {
  if (event.key === "Control") {
    setKeyBadges(true);
    return;
  }
  if (event.key === "Tab") {
    keepFocusInDialog(event);
    return;
  }
  if (event.repeat) return;
  const dialog = topDialog();
  const focus = document.activeElement;
  if (event.key === "Escape") {
    if (dialog) {
      event.preventDefault();
      const target =
        dialog.querySelector("[data-cancel]") ?? [...dialog.querySelectorAll(".report-actions button")].pop();
      target?.click();
      return;
    }
    if (escapeInterceptor && escapeInterceptor(event) === true) {
      event.preventDefault();
      return;
    }
    if (isEditable(focus)) {
      focus.blur();
      return;
    }
    runAction("back", event);
    return;
  }
  if (event.ctrlKey && !event.shiftKey && !event.altKey && (event.key === "q" || event.key === "Q")) {
    event.preventDefault();
    requestQuit();
    return;
  }
  if (dialog || event.ctrlKey || event.metaKey || event.altKey || isEditable(focus)) return;
  if (event.key === " ") {
    const t = event.target;
    if (t instanceof Element && t.closest('button, a, summary, [role="button"]')) return;
    runAction("play", event);
  } else if (event.key === "s" || event.key === "S") {
    runAction("skins", event);
  } else if (event.key === "r" || event.key === "R") {
    runAction("retry", event);
  }
}

export function setKeyBadges(on) {
  document.body.classList.toggle("keys-held", on);
  document.querySelectorAll("[data-keybadge]").forEach((el) => el.removeAttribute("data-keybadge"));
  if (!on) return;
  for (const row of shortcutTable) {
    for (const selector of row.targets) {
      document.querySelectorAll(selector).forEach((el) => {
        if (isUsable(el)) el.setAttribute("data-keybadge", row.label);
      });
    }
  }
}

// A target's tooltip is written when it appears, not under the pointer, and
// dropped while the target is hidden or disabled: WebKitGTK can leave an
// empty native tooltip behind a title that changes or a button that vanishes
// under the pointer.
function applyShortcutTitle(el, label) {
  if (el.dataset.keytip !== label) {
    el.dataset.keytipBase = el.getAttribute("title") || el.getAttribute("aria-label") || el.textContent.trim() || "";
    el.dataset.keytip = label;
  }
  const off = el.hidden || el.disabled === true || el.closest("[hidden]") !== null;
  if (off) el.removeAttribute("title");
  else if (el.getAttribute("title") !== `${el.dataset.keytipBase} (${label})`) el.title = `${el.dataset.keytipBase} (${label})`;
}

export function refreshShortcutTitles(scope = document) {
  for (const row of shortcutTable) {
    for (const selector of row.targets) scope.querySelectorAll(selector).forEach((el) => applyShortcutTitle(el, row.label));
  }
}

export function addShortcutTooltip(event) {
  const target = event.target;
  if (!(target instanceof Element)) return;
  for (const row of shortcutTable) {
    for (const selector of row.targets) {
      const el = target.closest(selector);
      if (el) applyShortcutTitle(el, row.label);
    }
  }
}

let installed = false;

export function installShortcuts() {
  if (installed) return;
  installed = true;
  window.addEventListener("keydown", handleKeyDown);
  window.addEventListener("keyup", (e) => {
    if (e.key === "Control") setKeyBadges(false);
  });
  window.addEventListener("blur", () => setKeyBadges(false));
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") setKeyBadges(false);
  });
  document.addEventListener("pointerover", addShortcutTooltip);
  new MutationObserver(() => refreshShortcutTitles()).observe(document.body, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["hidden", "disabled"],
  });
  refreshShortcutTitles();
}
