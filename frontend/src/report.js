import { invokeCommand } from "./bridge.js";
import { rememberFocus } from "./dialog-focus.js";
import { errorText } from "./errors.js";
import { escapeHtml, translate } from "./i18n/index.js";

// The report dialog's own texts stay English in every language.
const SAME_TEXT_PREFIX = 200;

let dialogOpen = false;
const offered = new Set();

const sentence = (text) => {
  const chars = Array.from(String(text));
  return chars.length ? chars[0].toUpperCase() + chars.slice(1).join("") : "";
};

export function formatReportText(report) {
  const lines = Array.isArray(report.logLines) ? report.logLines : [];
  return (
    `${report.errorText}\n\n` +
    `--- launcher ${report.launcherVersion} / ${report.os} ${report.osVersion} / Java ${report.javaVersion} ---\n` +
    lines.join("\n")
  );
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.cssText = "position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;";
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

// Offers an anonymous error report for `text`. One dialog at a time; an
// unforced text is offered once per page life (by its first 200 chars).
export function openReportDialog(text, forced = false) {
  text = String(text);
  const key = Array.from(text).slice(0, SAME_TEXT_PREFIX).join("");
  if (dialogOpen) return;
  if (!forced && offered.has(key)) return;
  offered.add(key);
  dialogOpen = true;

  const giveFocusBack = rememberFocus();
  const overlay = document.createElement("div");
  overlay.className = "report-overlay";
  overlay.setAttribute("role", "dialog");
  overlay.setAttribute("aria-modal", "true");
  overlay.setAttribute("aria-label", "Send error report");
  overlay.innerHTML = `
    <div class="report-box">
      <h2>Something went wrong</h2>
      <p class="hint">Send an anonymous error report to help us fix it? It contains your device hardware, launcher/Java version, the error and recent log lines. No name, email, IP or account is included.</p>
      <details class="report-details">
        <summary>Show exactly what will be sent</summary>
        <pre class="report-preview">Loading...</pre>
      </details>
      <p class="hint report-status" role="status" aria-live="polite"></p>
      <div class="report-actions">
        <button type="button" class="btn btn--primary" data-action="send">Send report</button>
        <button type="button" class="btn btn--ghost" data-action="copy">${escapeHtml(translate("report.copy"))}</button>
        <button type="button" class="btn btn--ghost" data-action="cancel" data-cancel>Don't send</button>
      </div>
    </div>`;
  document.body.appendChild(overlay);

  const preview = overlay.querySelector(".report-preview");
  const status = overlay.querySelector(".report-status");
  const send = overlay.querySelector('[data-action="send"]');
  const copy = overlay.querySelector('[data-action="copy"]');
  const cancel = overlay.querySelector('[data-action="cancel"]');
  let report = null;

  send.focus();

  invokeCommand("preview_error_report", { errorText: text }).then(
    (answer) => {
      report = answer;
      preview.textContent = JSON.stringify(answer, null, 2);
    },
    (e) => {
      preview.textContent = `Could not build preview: ${errorText(e)}`;
    },
  );

  cancel.addEventListener("click", () => {
    overlay.remove();
    dialogOpen = false;
    giveFocusBack();
  });

  copy.addEventListener("click", async () => {
    const ok = await copyText(report ? formatReportText(report) : text);
    status.textContent = translate(ok ? "report.copied" : "report.copyFailed");
  });

  send.addEventListener("click", async () => {
    send.disabled = true;
    status.textContent = "Sending...";
    try {
      await invokeCommand("send_error_report", { errorText: text });
      status.textContent = "Report sent. Thank you!";
      send.hidden = true;
      cancel.textContent = "Close";
    } catch (e) {
      // The back end's text already names the step ("could not send report:
      // …", "report server answered …"): said once, as a sentence.
      status.textContent = sentence(errorText(e));
      send.disabled = false;
    }
  });
}

export function isReportDialogOpen() {
  return dialogOpen;
}

let hooksInstalled = false;

export function installCrashHooks() {
  if (hooksInstalled) return;
  hooksInstalled = true;
  window.addEventListener("error", (event) => {
    openReportDialog(`Unhandled error: ${event.message} (${event.filename}:${event.lineno})`);
  });
  window.addEventListener("unhandledrejection", (event) => {
    openReportDialog(`Unhandled rejection: ${errorText(event.reason)}`);
  });
  invokeCommand("take_pending_crash").then(
    (crash) => {
      if (typeof crash === "string" && crash !== "") openReportDialog(`Launcher crashed last time: ${crash}`);
    },
    () => {},
  );
}

// For tests: a fresh page's dialog state.
export function resetReportState() {
  dialogOpen = false;
  offered.clear();
  document.querySelectorAll(".report-overlay").forEach((el) => el.remove());
}
