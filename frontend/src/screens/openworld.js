import "./openworld.css";
import { rememberFocus } from "../dialog-focus.js";
import { tx } from "../i18n/index.js";

// The open-world notice: every account confirms it once on this computer.
// The acknowledgements live in local storage only, keyed by provider and
// display name.

const STORE_KEY = "openworld.ack";

const accountKey = (session) => `${session?.providerId ?? ""}:${session?.displayName ?? ""}`;

function readAcks() {
  try {
    const raw = localStorage.getItem(STORE_KEY);
    if (raw === null) return {};
    const value = JSON.parse(raw);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

export function isOpenWorldAcked(session) {
  const acks = readAcks();
  const key = accountKey(session);
  return Object.prototype.hasOwnProperty.call(acks, key) && acks[key] === 1;
}

export function ackOpenWorld(session) {
  const acks = readAcks();
  acks[accountKey(session)] = 1;
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify(acks));
  } catch {
    // Not kept: the notice asks again next time.
  }
}

export function renderOpenWorldPanel(panel, session) {
  const acked = isOpenWorldAcked(session);
  panel.className = acked ? "ow-panel ow-panel--acked" : "ow-panel";
  panel.hidden = false;
  panel.innerHTML = acked
    ? `<p class="ow-panel__text">${tx("ow.banner")}</p>
       <button type="button" id="ow-open-btn" class="btn btn--link ow-panel__link">${tx("ow.readAgain")}</button>`
    : `<p class="ow-panel__text">${tx("ow.text")}</p>
       <button type="button" id="ow-open-btn" class="btn btn--primary ow-panel__btn">${tx("ow.confirm.open")}</button>`;
  panel.querySelector("#ow-open-btn").addEventListener("click", () => openOpenWorldDialog(session, panel));
}

let open = null; // { overlay, finish, done }

// Shows the notice; resolves when it is closed. One at a time: a second
// call while it shows answers the same promise.
export function openOpenWorldDialog(session, panel = null) {
  if (open) return open.done;
  const acked = isOpenWorldAcked(session);
  const giveFocusBack = rememberFocus();
  const overlay = document.createElement("div");
  overlay.className = "report-overlay";
  overlay.setAttribute("role", "dialog");
  overlay.setAttribute("aria-modal", "true");
  overlay.setAttribute("aria-labelledby", "ow-title");
  const confirmPart = acked
    ? `<button type="button" id="ow-ok-btn" class="btn btn--primary ow-ok">${tx("ow.close")}</button>`
    : `<label class="ow-check"><input type="checkbox" id="ow-check"> <span>${tx("ow.check")}</span></label>
       <button type="button" id="ow-ok-btn" class="btn btn--primary ow-ok" disabled>${tx("ow.confirm.ok")}</button>`;
  overlay.innerHTML = `
    <div class="report-box ow-box">
      <h2 id="ow-title">${tx("ow.title")}</h2>
      <p>${tx("ow.text")}</p>
      <ul class="ow-list">
        <li>${tx("ow.b1")}</li>
        <li>${tx("ow.b2")}</li>
        <li>${tx("ow.b3")}</li>
      </ul>
      ${confirmPart}
      <p class="hint ow-foot">${tx("ow.foot")}</p>
    </div>`;
  document.body.appendChild(overlay);
  const check = overlay.querySelector("#ow-check");
  const ok = overlay.querySelector("#ow-ok-btn");
  (check ?? ok).focus();

  let resolve;
  const done = new Promise((r) => (resolve = r));

  // Escape closes only a notice that was already confirmed; it is taken
  // before the page-wide keys see it.
  const onKey = (event) => {
    if (event.key !== "Escape" || !acked) return;
    const overlays = document.querySelectorAll(".report-overlay");
    if (overlays[overlays.length - 1] !== overlay) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    finish();
  };
  const finish = () => {
    if (open?.overlay !== overlay) return;
    open = null;
    window.removeEventListener("keydown", onKey, true);
    overlay.remove();
    giveFocusBack();
    resolve();
  };
  window.addEventListener("keydown", onKey, true);
  check?.addEventListener("change", () => {
    ok.disabled = !check.checked;
  });
  ok.addEventListener("click", () => {
    if (!acked) {
      if (!check.checked) return;
      ackOpenWorld(session);
      if (panel) renderOpenWorldPanel(panel, session);
    }
    finish();
  });
  open = { overlay, finish, done };
  return done;
}

// Removes the notice when its screen leaves (it asks again on the next render).
export function closeOpenWorldDialog() {
  open?.finish();
}
