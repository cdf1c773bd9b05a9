import { toApiError, usernameErrorText } from "../account.js";
import { invokeCommand, listenEvent } from "../bridge.js";
import { errorText } from "../errors.js";
import { translate, tx, uiLanguage } from "../i18n/index.js";
import { openReportDialog } from "../report.js";
import { sessionToken } from "../session.js";
import { confirmDialog } from "./settings-confirm.js";

const STABLE_STATUS = { channel: "stable", feedUrl: "", lastCheckAt: null };

// The build commit: the part in parentheses, or the whole text.
export function buildCommit(text) {
  const m = /\(([^)]*)\)/.exec(text ?? "");
  return m ? m[1] : String(text ?? "");
}

export function roleText(view) {
  const roles = Array.isArray(view?.roles) ? view.roles : [];
  if (roles.length > 0) return roles.join(", ");
  return view?.isAdmin ? translate("settings.dev.role.admin") : "-";
}

function lastCheckText(status) {
  const at = status?.lastCheckAt;
  if (at === null || at === undefined) return translate("settings.dev.lastcheck.none");
  return new Date(at * 1000).toLocaleString(uiLanguage() === "mn" ? "mn-MN" : undefined);
}

function reinstallErrorText(error) {
  const text = errorText(error);
  if (text === "busy") return translate("settings.dev.reinstall.busy");
  if (text.includes("already is the current stable")) return translate("settings.dev.reinstall.current");
  return translate("settings.dev.reinstall.failed", { err: text });
}

const infoRow = (labelKey, id) =>
  `<div class="dev-row"><dt>${tx(labelKey)}</dt><dd id="${id}"></dd></div>`;

// Fills and shows the developer section for administrators. Any failure
// leaves it hidden. `isLive` tells whether the screen is still shown.
// Answers a teardown that drops its event listeners.
export function startDevSection(section, session, isLive) {
  const token = () => sessionToken(session);
  const unlisteners = [];
  let stopped = false;
  const alive = () => !stopped && isLive();

  const listen = async (event, handler) => {
    const off = await listenEvent(event, (e) => {
      if (alive()) handler(e?.payload);
    });
    if (alive()) unlisteners.push(off);
    else off().catch(() => {});
    return off;
  };

  (async () => {
    const account = await invokeCommand("get_account_status", { token: token() });
    if (!account?.isAdmin || !alive()) return;
    const [build, channel, status] = await Promise.all([
      invokeCommand("build_info").then((t) => String(t ?? ""), () => ""),
      invokeCommand("get_channel", { token: token() }),
      invokeCommand("get_update_channel").catch(() => STABLE_STATUS),
    ]);
    if (!alive()) return;
    fill(build, channel, status ?? STABLE_STATUS);
  })().catch(() => {});

  function fill(build, firstView, firstStatus) {
    let view = firstView;
    let lastStatus = firstStatus;
    section.innerHTML = `
      <h2>${tx("settings.dev.title")}</h2>
      <p class="hint">${tx("settings.dev.hint")}</p>
      <div id="settings-beta-row" class="dev-switch-row">
        <label class="switch">
          <input type="checkbox" id="settings-beta-switch" role="switch">
          <span>${tx("settings.dev.beta.label")}</span>
        </label>
        <p class="hint">${tx("settings.dev.beta.hint")}</p>
      </div>
      <p id="settings-dev-status" class="field-status" role="status" aria-live="polite"></p>
      <p id="settings-beta-off-note" class="hint" hidden>${tx("settings.dev.beta.off.note")}</p>
      <button type="button" id="settings-reinstall-btn" class="btn btn--ghost" hidden>${tx("settings.dev.reinstall")}</button>
      <dl class="dev-info">
        ${infoRow("settings.dev.channel", "settings-dev-channel")}
        ${infoRow("settings.dev.role", "settings-dev-role")}
        ${infoRow("settings.dev.feed", "settings-dev-feed")}
        ${infoRow("settings.dev.manifest", "settings-dev-manifest")}
        ${infoRow("settings.dev.build", "settings-dev-build")}
        ${infoRow("settings.dev.lastcheck", "settings-dev-lastcheck")}
      </dl>
      <button type="button" id="settings-feedback-btn" class="btn btn--ghost">${tx("settings.dev.feedback")}</button>`;
    const $ = (id) => section.querySelector(`#${id}`);
    const toggle = $("settings-beta-switch");
    const status = $("settings-dev-status");
    const offNote = $("settings-beta-off-note");
    const reinstall = $("settings-reinstall-btn");

    $("settings-dev-build").textContent = buildCommit(build);
    $("settings-dev-lastcheck").textContent = lastCheckText(lastStatus);

    function showView() {
      const canSwitch = view?.canSwitchChannel === true;
      toggle.checked = view?.channel === "beta";
      toggle.disabled = !canSwitch;
      $("settings-beta-row").hidden = !canSwitch;
      if (!canSwitch) status.textContent = translate("settings.dev.beta.denied");
      $("settings-dev-channel").textContent = translate(
        view?.channel === "beta" ? "settings.dev.channel.beta" : "settings.dev.channel.stable",
      );
      $("settings-dev-role").textContent = roleText(view);
      $("settings-dev-feed").textContent = view?.updateFeedUrl ?? lastStatus?.feedUrl ?? "";
      $("settings-dev-manifest").textContent = view?.modpackManifestUrl ?? "";
    }
    showView();

    listen("update-channel", (payload) => {
      lastStatus = payload ?? lastStatus;
      $("settings-dev-lastcheck").textContent = lastCheckText(lastStatus);
      if (view?.updateFeedUrl === null || view?.updateFeedUrl === undefined) showView();
    }).catch(() => {});

    $("settings-feedback-btn").addEventListener("click", () =>
      openReportDialog(`${translate("settings.dev.feedback.text")} (${build})`, true),
    );

    toggle.addEventListener("change", async () => {
      const wanted = toggle.checked ? "beta" : "stable";
      if (wanted === "beta" && !(await confirmDialog(translate("settings.dev.beta.confirm")))) {
        toggle.checked = false;
        return;
      }
      toggle.disabled = true;
      status.textContent = translate("settings.dev.beta.saving");
      try {
        view = await invokeCommand("set_channel", { token: token(), channel: wanted });
        if (!alive()) return;
        status.textContent = "";
        const stable = view?.channel === "stable";
        offNote.hidden = !stable;
        reinstall.hidden = !stable;
      } catch (e) {
        if (!alive()) return;
        const err = toApiError(e);
        status.textContent =
          err.status === 403
            ? translate("settings.dev.beta.denied")
            : translate("settings.dev.beta.failed", { err: usernameErrorText(err) });
      }
      showView();
    });

    reinstall.addEventListener("click", async () => {
      reinstall.disabled = true;
      status.textContent = "";
      let off = null;
      try {
        off = await listen("reinstall-stable", (v) => {
          status.textContent = translate("settings.dev.reinstall.going", { v: v ?? "" });
        });
      } catch {
        off = null;
      }
      try {
        await invokeCommand("reinstall_stable");
        // The launcher restarts into the stable build.
      } catch (e) {
        if (!alive()) return;
        status.textContent = reinstallErrorText(e);
        reinstall.disabled = false;
        if (off) {
          const i = unlisteners.indexOf(off);
          if (i >= 0) unlisteners.splice(i, 1);
          off().catch(() => {});
        }
      }
    });

    section.hidden = false;
  }

  return () => {
    stopped = true;
    for (const off of unlisteners.splice(0)) off().catch(() => {});
  };
}
