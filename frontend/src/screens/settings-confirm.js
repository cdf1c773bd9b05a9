import { tx } from "../i18n/index.js";
import { rememberFocus } from "../dialog-focus.js";

// A small yes/no dialog; answers true (confirmed) or false (cancelled or
// Escape). Escape is taken here, ahead of the page-wide keys, so the screen
// behind it does not go back. Enter presses the focused button: Cancel,
// unless `focusConfirm` puts the focus on the confirming one.
export function confirmDialog(message, confirmKey = "confirm.continue", cancelKey = "quit.cancel", { focusConfirm = false } = {}) {
  return new Promise((resolve) => {
    const giveFocusBack = rememberFocus();
    const overlay = document.createElement("div");
    overlay.className = "report-overlay";
    overlay.setAttribute("role", "alertdialog");
    overlay.setAttribute("aria-modal", "true");
    overlay.setAttribute("aria-describedby", "confirm-dialog-text");
    overlay.innerHTML = `
      <div class="report-box">
        <p id="confirm-dialog-text"></p>
        <div class="report-actions">
          <button type="button" class="btn btn--primary" data-ok>${tx(confirmKey)}</button>
          <button type="button" class="btn btn--ghost" data-cancel>${tx(cancelKey)}</button>
        </div>
      </div>`;
    overlay.querySelector("#confirm-dialog-text").textContent = message;
    document.body.appendChild(overlay);
    const cancel = overlay.querySelector("[data-cancel]");
    (focusConfirm ? overlay.querySelector("[data-ok]") : cancel).focus();

    const answer = (value) => {
      window.removeEventListener("keydown", onKey, true);
      overlay.remove();
      giveFocusBack();
      resolve(value);
    };
    const onKey = (event) => {
      if (event.key !== "Escape") return;
      const overlays = document.querySelectorAll(".report-overlay");
      if (overlays[overlays.length - 1] !== overlay) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      answer(false);
    };
    window.addEventListener("keydown", onKey, true);
    overlay.querySelector("[data-ok]").addEventListener("click", () => answer(true));
    cancel.addEventListener("click", () => answer(false));
  });
}
