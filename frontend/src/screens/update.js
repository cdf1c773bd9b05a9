import "./update.css";
import { invokeCommand, listenEvent } from "../bridge.js";
import { errorText } from "../errors.js";
import { escapeHtml, translate, tx } from "../i18n/index.js";
import { openReportDialog } from "../report.js";

const BYTES_PER_MB = 1_048_576;
export const sizeText = (bytes) => `${(Number(bytes) / BYTES_PER_MB).toFixed(1)} MB`;

// The bar and status for an "update-progress" payload.
export function updateProgressView(payload) {
  const done = Number(payload?.downloaded) || 0;
  const total = Number(payload?.total) || 0;
  if (total > 0) {
    const pct = Math.min(100, Math.round((done / total) * 100));
    return { pct, text: translate("update.downloading", { done: sizeText(done), total: sizeText(total) }) };
  }
  return { pct: null, text: translate("update.downloadingUnknown", { done: sizeText(done) }) };
}

// The whole-window update screen. `update` is the offered {version, notes}
// or null; a required update cannot be skipped. Answers the teardown.
export function openUpdateScreen(root, config, update, required, onDone) {
  const b = config?.branding ?? {};
  root.innerHTML = `
    <section class="screen screen--update screen--full">
      <img class="logo logo--seal" src="${escapeHtml(b.logoPath ?? "")}" alt="${escapeHtml(b.appName ?? "")} logo">
      <h1 id="update-title" tabindex="-1">${required ? tx("update.titleRequired") : tx("update.title", { v: update?.version ?? "" })}</h1>
      ${required ? `<p class="subtitle">${tx("update.leadRequired")}</p>` : ""}
      <div id="update-bar" class="dl-progress dl-progress--busy" role="progressbar" aria-valuemin="0" aria-valuemax="100">
        <div id="update-fill" class="dl-progress__fill"></div>
      </div>
      <p id="update-status" class="hint update-status" role="status" aria-live="polite">${tx("update.checking")}</p>
      <div id="update-actions" class="update-actions" hidden>
        <button type="button" id="update-retry-btn" class="btn btn--primary">${tx("update.retry")}</button>
        <button type="button" id="update-report-btn" class="btn btn--ghost">${tx("update.report")}</button>
        ${required ? "" : `<button type="button" id="update-skip-btn" class="btn btn--link">${tx("update.skip")}</button>`}
      </div>
    </section>`;
  const $ = (id) => root.querySelector(`#${id}`);
  const bar = $("update-bar");
  const fill = $("update-fill");
  const status = $("update-status");
  const actions = $("update-actions");
  $("update-title").focus();

  let live = true;
  let lastError = "";
  let attempt = 0;
  const unlisteners = [];

  const setBusy = () => {
    bar.classList.add("dl-progress--busy");
    bar.removeAttribute("aria-valuenow");
    fill.style.width = "";
  };
  const setPercent = (pct) => {
    bar.classList.remove("dl-progress--busy");
    bar.setAttribute("aria-valuenow", String(pct));
    fill.style.width = `${pct}%`;
  };

  const onProgress = (payload) => {
    const view = updateProgressView(payload);
    if (view.pct === null) setBusy();
    else setPercent(view.pct);
    status.textContent = view.text;
  };
  const onStatus = (payload) => {
    if (payload !== "installing") return;
    setPercent(100);
    status.textContent = translate("update.installing");
  };

  const subscribe = async (event, handler) => {
    try {
      const off = await listenEvent(event, (e) => {
        if (live) handler(e?.payload);
      });
      if (live) unlisteners.push(off);
      else off().catch(() => {});
    } catch (e) {
      console.error(`could not listen to ${event}`, e);
    }
  };

  const stopListening = () => {
    for (const off of unlisteners.splice(0)) off().catch(() => {});
  };

  async function run() {
    const mine = ++attempt;
    actions.hidden = true;
    setBusy();
    status.textContent = translate("update.checking");
    try {
      await invokeCommand("apply_update");
    } catch (e) {
      if (!live || mine !== attempt) return;
      lastError = errorText(e);
      bar.classList.remove("dl-progress--busy");
      const failed = translate("update.failed", { err: lastError });
      status.textContent = `${failed} ${translate("update.failedKeep")}`;
      actions.hidden = false;
      $("update-retry-btn").focus();
      openReportDialog(failed);
    }
    // On success the launcher installs and restarts itself.
  }

  $("update-retry-btn").addEventListener("click", () => run());
  $("update-report-btn").addEventListener("click", () =>
    openReportDialog(translate("update.failed", { err: lastError }), true),
  );
  $("update-skip-btn")?.addEventListener("click", () => {
    live = false;
    stopListening();
    onDone();
  });

  Promise.all([subscribe("update-progress", onProgress), subscribe("update-status", onStatus)]).then(() => {
    if (live) run();
  });

  return () => {
    live = false;
    stopListening();
  };
}
