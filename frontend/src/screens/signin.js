import { errorText } from "../errors.js";
import { escapeHtml, translate, tx } from "../i18n/index.js";
import { openReportDialog } from "../report.js";
import { signInWithProvider } from "../session.js";

const CHEVRON =
  '<svg class="btn--login__chevron" width="8" height="15" viewBox="0 0 8 15" aria-hidden="true">' +
  '<path d="M1 1l6 6.5L1 14" fill="none" stroke="currentColor" stroke-width="1.6"/></svg>';

export function pickProvider(auth) {
  const providers = Array.isArray(auth?.providers) ? auth.providers : [];
  return providers.find((p) => p.id === auth?.activeProvider) ?? providers[0] ?? null;
}

// Writes the sign-in screen; `onSignedIn` is the router's continuation.
export function renderSignIn(root, config, message, onSignedIn) {
  const b = config.branding ?? {};
  const provider = pickProvider(config.auth);
  const appName = escapeHtml(b.appName ?? "");
  const label = provider ? tx("signin.button", { provider: provider.displayName }) : tx("signin.none");
  root.innerHTML = `
    <section class="screen screen--signin screen--full">
      <img class="logo logo--seal" src="${escapeHtml(b.logoPath ?? "")}" alt="${appName} logo">
      <h1 class="login-title" tabindex="-1">${appName}</h1>
      <p class="subtitle">${tx("signin.lead")}</p>
      <button type="button" id="sign-in-btn" class="btn btn--login"${provider ? "" : " disabled"}>
        <span>${label}</span>${CHEVRON}
      </button>
      <p id="signin-hint" class="hint" role="status" aria-live="polite">${escapeHtml(message ?? "")}</p>
      <p class="disclaimer disclaimer--footer">${tx("legal.disclaimer")}</p>
    </section>`;
  root.querySelector(".login-title").focus();
  if (!provider) return undefined;

  const button = root.querySelector("#sign-in-btn");
  const hint = root.querySelector("#signin-hint");
  let attempts = 0;
  let live = true;

  button.addEventListener("click", async (event) => {
    // The second click of a double click is not a request to reopen the page.
    if (event.detail > 1) return;
    const attempt = ++attempts;
    hint.textContent = translate("signin.pending");
    try {
      await signInWithProvider(provider.id);
      if (live && attempt === attempts) onSignedIn();
    } catch (e) {
      if (!live || attempt !== attempts) return;
      const text = translate("signin.failed", { err: errorText(e) });
      hint.textContent = text;
      openReportDialog(text);
    }
  });
  return () => {
    live = false;
  };
}
