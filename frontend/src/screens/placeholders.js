// PLACEHOLDER SCREENS. Home, settings and update screens are
// built in later work; these minimal versions only let the router reach
// them and hand back. Replace each one with its real screen module.
import { escapeHtml, tx } from "../i18n/index.js";
import { errorText } from "../errors.js";
import { currentSession, signOutSession } from "../session.js";

export function renderHomePlaceholder(root, config, actions) {
  const b = config.branding ?? {};
  const session = currentSession();
  root.innerHTML = `
    <section class="screen screen--home screen--full" data-placeholder="home">
      <img class="logo logo--seal" src="${escapeHtml(b.logoPath ?? "")}" alt="${escapeHtml(b.appName ?? "")} logo">
      <p class="subtitle">${tx("home.signedin")} <strong id="home-name">${escapeHtml(session?.displayName ?? "")}</strong></p>
      <button type="button" id="open-skins-btn" class="btn btn--ghost">${tx("home.skins")}</button>
      <button type="button" id="open-settings-btn" class="btn btn--ghost">${tx("home.settings")}</button>
    </section>`;
  root.querySelector("#open-skins-btn").addEventListener("click", () => actions.onOpenSkins());
  root.querySelector("#open-settings-btn").addEventListener("click", () => actions.onOpenSettings());
}

export function renderSettingsPlaceholder(root, config, actions) {
  root.innerHTML = `
    <section class="screen screen--settings" data-placeholder="settings">
      <h1>${tx("settings.title")}</h1>
      <p id="settings-status" class="hint" role="status"></p>
      <button type="button" id="settings-skin-btn" class="btn btn--ghost">${tx("settings.skin.open")}</button>
      <button type="button" id="settings-signout-btn" class="btn btn--ghost">${tx("settings.account.signout")}</button>
      <button type="button" id="settings-back-btn" class="btn btn--primary">${tx("settings.done")}</button>
    </section>`;
  const status = root.querySelector("#settings-status");
  root.querySelector("#settings-back-btn").addEventListener("click", () => actions.onBack());
  root.querySelector("#settings-skin-btn").addEventListener("click", () => actions.onCreateSkin());
  root.querySelector("#settings-signout-btn").addEventListener("click", async () => {
    const session = currentSession();
    status.textContent = tx("settings.signingout");
    try {
      if (session) await signOutSession(session.providerId);
      actions.onSignedOut();
    } catch (e) {
      status.textContent = tx("settings.signout.failed", { err: errorText(e) });
    }
  });
}

// update: {version, notes} or null; required: the update-required form.
export function renderUpdatePlaceholder(root, config, update, required, onDone) {
  root.innerHTML = required
    ? `<section class="screen screen--update screen--full" data-placeholder="update">
         <h1>${tx("update.titleRequired")}</h1>
         <p class="subtitle">${tx("update.leadRequired")}</p>
       </section>`
    : `<section class="screen screen--update screen--full" data-placeholder="update">
         <h1>${tx("update.title", { v: update?.version ?? "" })}</h1>
         <button type="button" id="update-skip-btn" class="btn btn--link">${tx("update.skip")}</button>
       </section>`;
  root.querySelector("#update-skip-btn")?.addEventListener("click", () => onDone());
}
