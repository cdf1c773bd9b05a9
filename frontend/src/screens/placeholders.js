// PLACEHOLDER SCREEN. The skin editor is built in later work; this minimal
// version only lets the router reach it and hand back.
import { tx } from "../i18n/index.js";

export function renderSkinEditorPlaceholder(root, config, actions) {
  root.innerHTML = `
    <section class="screen screen--skins" data-placeholder="skins">
      <h1>${tx("skins.title")}</h1>
      <button type="button" id="skins-back-btn" class="btn btn--primary">${tx("skins.back")}</button>
    </section>`;
  root.querySelector("#skins-back-btn").addEventListener("click", () => actions.onBack());
}
