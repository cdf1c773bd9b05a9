import { invokeCommand, listenEvent } from "../bridge.js";
import { errorText } from "../errors.js";
import { translate } from "../i18n/index.js";

// The corner bar that offers a downloaded update once installing is safe.

export const BANNER_TIMING = { refreshMs: 5_000 };

let banner = null;

function build() {
  const bar = document.createElement("div");
  bar.className = "update-banner";
  bar.hidden = true;
  bar.setAttribute("role", "status");
  bar.innerHTML = `
    <span class="update-banner__text"></span>
    <button type="button" id="update-banner-btn" class="btn btn--primary update-banner__btn"></button>`;
  document.body.appendChild(bar);
  return { bar, text: bar.querySelector(".update-banner__text"), button: bar.querySelector("button") };
}

export function startUpdateBanner() {
  if (banner) return banner;
  const ui = build();
  const state = { manual: false, generation: 0, installing: false };

  const hide = () => {
    ui.bar.hidden = true;
  };

  async function refresh() {
    // Only the newest refresh may write; an install in flight keeps the bar.
    const mine = ++state.generation;
    if (state.installing) return;
    try {
      const manual = await invokeCommand("manual_update");
      if (mine !== state.generation) return;
      if (manual) {
        state.manual = true;
        ui.text.textContent = translate("update.manual", { v: manual.version ?? "" });
        ui.button.textContent = translate("update.download");
        ui.bar.hidden = false;
        return;
      }
      state.manual = false;
      const version = await invokeCommand("pending_update");
      if (mine !== state.generation) return;
      const safe = version ? (await invokeCommand("update_safe")) === true : false;
      if (mine !== state.generation) return;
      if (!version || !safe) {
        hide();
        return;
      }
      ui.text.textContent = translate("update.ready", { v: version });
      ui.button.textContent = translate("update.restart");
      ui.button.disabled = false;
      ui.bar.hidden = false;
    } catch {
      if (mine === state.generation) hide();
    }
  }

  ui.button.addEventListener("click", async () => {
    if (state.manual) {
      try {
        await invokeCommand("open_download_page");
      } catch (e) {
        ui.text.textContent = translate("update.failed", { err: errorText(e) });
      }
      return;
    }
    ui.button.disabled = true;
    state.installing = true;
    try {
      await invokeCommand("install_update_now");
      // The launcher restarts itself.
    } catch (e) {
      const text = errorText(e);
      ui.text.textContent = text === "busy" ? translate("update.busy") : translate("update.failed", { err: text });
      ui.button.disabled = false;
    } finally {
      state.installing = false;
    }
  });

  for (const event of ["update-ready", "update-manual", "game-exited"]) {
    listenEvent(event, () => refresh()).catch((e) => console.error(`could not listen to ${event}`, e));
  }
  const timer = setInterval(refresh, BANNER_TIMING.refreshMs);
  refresh();
  banner = { ...ui, refresh, stop: () => clearInterval(timer) };
  return banner;
}

// For tests: a page without a banner.
export function resetUpdateBanner() {
  banner?.stop();
  banner?.bar.remove();
  banner = null;
}
