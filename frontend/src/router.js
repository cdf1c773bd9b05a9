import { needsOnboarding } from "./account.js";
import { invokeCommand } from "./bridge.js";
import { applyBranding, loadConfig } from "./config.js";
import { errorText } from "./errors.js";
import { translate } from "./i18n/index.js";
import { mount } from "./mount.js";
import { openReportDialog } from "./report.js";
import { showSkinStep, showUsernameStep } from "./screens/onboarding.js";
import { renderHome } from "./screens/home.js";
import { renderSettings } from "./screens/settings.js";
import { renderInventory } from "./screens/inventory.js";
import { renderSkinEditor } from "./screens/skins.js";
import { renderSignIn } from "./screens/signin.js";
import { openUpdateScreen } from "./screens/update.js";
import { startUpdateBanner } from "./screens/update-banner.js";
import {
  currentSession,
  dropSession,
  renewSession,
  restoreSession,
  startSessionRefresher,
  startTunnelQuietly,
} from "./session.js";

// Page-wide state the listeners need.
export const page = {
  config: null, // set once the boot has loaded the configuration
  updateScreenShowing: false,
};

const expiredText = () => translate("signin.expired");

export function showSignIn(config, message) {
  mount((root) => renderSignIn(root, config, message, () => enterSignedIn(config)));
}

// Sign-in and restore both end here.
export async function enterSignedIn(config) {
  const session = currentSession();
  if (!session) {
    showSignIn(config);
    return;
  }
  startTunnelQuietly(session.token);
  startSessionRefresher(() => showSignIn(config, expiredText()));
  let profile = null;
  try {
    profile = await needsOnboarding(session.token);
  } catch {
    // The session was refused: try to renew it once.
    const outcome = await renewSession();
    if (outcome === "rejected") {
      await dropSession(session.providerId);
      showSignIn(config, expiredText());
      return;
    }
  }
  if (profile) {
    showOnboarding(config, currentSession() ?? session);
    return;
  }
  showHome(config);
}

function onboardingContext(config, session) {
  return {
    config,
    session,
    onDone: () => showHome(config),
    onOpenSkins: () => openSkinEditor(config, () => showHome(config)),
    onSessionExpired: async () => {
      await dropSession(session.providerId);
      showSignIn(config, expiredText());
    },
  };
}

export function showOnboarding(config, session) {
  showUsernameStep(onboardingContext(config, session));
}

export function openSkinEditor(config, onBack) {
  const session = currentSession();
  if (!session) return showSignIn(config);
  showSkinEditor(session, onBack);
}

// The skin editor and the inventory are two tabs of one place: switching
// keeps the session they were opened with and where Back leads.
function showSkinEditor(session, onBack) {
  mount((root) => renderSkinEditor(root, session, { onBack, onOpenInventory: () => showInventory(session, onBack) }));
}

function showInventory(session, onBack) {
  mount((root) => renderInventory(root, session, { onBack, onOpenSkins: () => showSkinEditor(session, onBack) }));
}

export function openSettings(config, actions) {
  const session = currentSession();
  if (!session) return showSignIn(config);
  mount((root) => renderSettings(root, config, session, actions));
}

export function showHome(config) {
  const session = currentSession();
  if (!session) {
    showSignIn(config);
    return;
  }
  mount((root) =>
    renderHome(root, config, session, {
      onOpenSkins: () => {
        if (!currentSession()) return showSignIn(config);
        openSkinEditor(config, () => showHome(config));
      },
      onOpenSettings: () => {
        const held = currentSession();
        if (!held) return showSignIn(config);
        openSettings(config, {
          onBack: () => showHome(config),
          onSignedOut: () => showSignIn(config),
          onCreateSkin: () => showSkinStep(onboardingContext(config, held), held.displayName),
        });
      },
      onSessionExpired: () => showSignIn(config, expiredText()),
      onReenter: () => enterSignedIn(config),
    }),
  );
}

export function showUpdateScreen(config, update, required, onDone) {
  mount((root) => openUpdateScreen(root, config, update, required, onDone));
}

export function onUpdateRequired() {
  if (!page.config || page.updateScreenShowing) return;
  page.updateScreenShowing = true;
  showUpdateScreen(page.config, null, true, () => {});
}

function showBootError(error) {
  const text = errorText(error);
  mount((root) => {
    root.innerHTML = `
      <section class="screen screen--error">
        <h1>Failed to start</h1>
        <p id="bootstrap-error-message"></p>
      </section>`;
    root.querySelector("#bootstrap-error-message").textContent = text;
  });
  openReportDialog(`Failed to start: ${text}`);
}

export async function bootstrap() {
  try {
    const config = await loadConfig();
    page.config = config;
    applyBranding(config);
    startUpdateBanner();
    let update = null;
    try {
      update = await invokeCommand("startup_update_check");
    } catch {
      update = null;
    }
    if (update) {
      page.updateScreenShowing = true;
      await new Promise((resolve) => showUpdateScreen(config, update, false, resolve));
      page.updateScreenShowing = false;
    }
    if (!currentSession()) await restoreSession();
    if (currentSession()) await enterSignedIn(config);
    else showSignIn(config);
  } catch (e) {
    showBootError(e);
  }
}

