import {
  acceptLegal,
  checkUsername,
  claimUsername,
  toApiError,
  usernameErrorText,
} from "../account.js";
import { tx, translate } from "../i18n/index.js";
import { mount } from "../mount.js";
import { sessionToken } from "../session.js";
import { openReportDialog } from "../report.js";

const STEPS = 3;
const CHECK_DELAY_MS = 450;

const stepLine = (n) => `<p class="step-line">${tx("onboard.step", { n, total: STEPS })}</p>`;

function setStatus(el, text, kind) {
  el.textContent = text ?? "";
  el.className = kind ? `field-status field-status--${kind}` : "field-status";
}

// ctx: { config, session, onDone(name), onOpenSkins(name), onSessionExpired() }

export function showUsernameStep(ctx, fillName) {
  mount((root) => renderUsernameStep(root, ctx, fillName));
}

export function showTermsStep(ctx, name) {
  mount((root) => renderTermsStep(root, ctx, name));
}

export function showSkinStep(ctx, name) {
  mount((root) => renderSkinStep(root, ctx, name));
}

function renderUsernameStep(root, ctx, fillName) {
  root.innerHTML = `
    <section class="screen screen--onboard">
      ${stepLine(1)}
      <h1 tabindex="-1">${tx("username.title")}</h1>
      <p class="subtitle">${tx("username.subtitle")}</p>
      <label class="field-label" for="username-input">${tx("username.label")}</label>
      <input id="username-input" class="text-input" type="text" maxlength="16" autocomplete="off"
        autocapitalize="off" spellcheck="false">
      <p id="username-status" class="field-status" role="status" aria-live="polite"></p>
      <ul id="username-rules" class="rules">
        <li>${tx("username.rule.length")}</li>
        <li>${tx("username.rule.chars")}</li>
        <li>${tx("username.rule.unique")}</li>
      </ul>
      <button type="button" id="username-continue" class="btn btn--primary" disabled>${tx("common.continue")}</button>
    </section>`;
  const input = root.querySelector("#username-input");
  const status = root.querySelector("#username-status");
  const next = root.querySelector("#username-continue");
  root.querySelector("h1").focus();

  let generation = 0;
  let pending = null;
  let accepted = null;
  let live = true;

  const check = async (value, gen) => {
    let answer;
    try {
      answer = await checkUsername(sessionToken(ctx.session), value);
    } catch (e) {
      if (!live || gen !== generation) return;
      const err = toApiError(e);
      if (err.code === "invalid_token") {
        ctx.onSessionExpired();
        return;
      }
      setStatus(status, usernameErrorText(err), "error");
      return;
    }
    if (!live || gen !== generation) return;
    if (answer?.available === true) {
      accepted = value;
      next.disabled = false;
      setStatus(status, translate("username.available", { name: value }), "ok");
    } else {
      const err = {
        status: 0,
        code: answer?.code ?? "invalid",
        message: answer?.message ?? "",
        reason: answer?.reason,
      };
      setStatus(status, usernameErrorText(err), "error");
    }
  };

  const onInput = () => {
    generation += 1;
    accepted = null;
    next.disabled = true;
    clearTimeout(pending);
    pending = null;
    const value = input.value.trim();
    if (value === "") {
      setStatus(status, "", null);
      return;
    }
    setStatus(status, translate("username.checking"), "pending");
    const gen = generation;
    pending = setTimeout(() => check(value, gen), CHECK_DELAY_MS);
  };
  input.addEventListener("input", onInput);

  next.addEventListener("click", () => {
    if (accepted !== null && accepted === input.value.trim()) showTermsStep(ctx, accepted);
  });
  // Enter in the one field of the step means Continue, once it is allowed.
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing || next.disabled) return;
    event.preventDefault();
    next.click();
  });

  if (fillName) {
    input.value = fillName;
    onInput();
  } else {
    input.focus();
  }
  return () => {
    live = false;
    clearTimeout(pending);
  };
}

function renderTermsStep(root, ctx, name) {
  root.innerHTML = `
    <section class="screen screen--onboard">
      ${stepLine(2)}
      <h1 id="legal-title" tabindex="-1">${tx("legal.title")}</h1>
      <p class="subtitle">${tx("legal.subtitle")}</p>
      <div class="legal-box" tabindex="0" role="region" aria-labelledby="legal-title">${tx("legal.placeholder")}</div>
      <label class="check-row"><input type="checkbox" id="legal-accept"> <span>${tx("legal.accept")}</span></label>
      <p id="legal-status" class="field-status" role="alert"></p>
      <div class="button-row">
        <button type="button" id="legal-back" class="btn btn--ghost">${tx("common.back")}</button>
        <button type="button" id="legal-submit" class="btn btn--primary" disabled>${tx("legal.submit", { name })}</button>
      </div>
    </section>`;
  root.querySelector("h1").focus();
  const accept = root.querySelector("#legal-accept");
  const status = root.querySelector("#legal-status");
  const back = root.querySelector("#legal-back");
  const submit = root.querySelector("#legal-submit");
  let live = true;

  accept.addEventListener("change", () => {
    submit.disabled = !accept.checked;
  });
  back.addEventListener("click", () => showUsernameStep(ctx, name));
  submit.addEventListener("click", async () => {
    if (!accept.checked) return;
    back.disabled = true;
    submit.disabled = true;
    setStatus(status, translate("common.working"), "pending");
    try {
      await acceptLegal(sessionToken(ctx.session));
      await claimUsername(sessionToken(ctx.session), name);
    } catch (e) {
      if (!live) return;
      const err = toApiError(e);
      if (err.code === "invalid_token") {
        ctx.onSessionExpired();
        return;
      }
      const text = err.code === "taken" ? translate("legal.err.taken", { name }) : usernameErrorText(err);
      setStatus(status, text, "error");
      back.disabled = false;
      submit.disabled = !accept.checked;
      if (err.code === "server_error" || err.code === "bad_response") {
        openReportDialog(`Username claim failed: ${err.code} ${err.message}`);
      }
      return;
    }
    if (live) showSkinStep(ctx, name);
  });
  return () => {
    live = false;
  };
}

function renderSkinStep(root, ctx, name) {
  root.innerHTML = `
    <section class="screen screen--onboard">
      ${stepLine(3)}
      <h1 tabindex="-1">${tx("skin.title")}</h1>
      <p class="subtitle">${tx("skin.subtitle", { name })}</p>
      <div class="skin-teaser" aria-hidden="true"><div class="skin-teaser__figure"></div></div>
      <button type="button" id="skin-open" class="btn btn--primary">${tx("skin.open")}</button>
      <button type="button" id="skin-skip" class="btn btn--link">${tx("skin.skip")}</button>
    </section>`;
  root.querySelector("h1").focus();
  root.querySelector("#skin-open").addEventListener("click", () => ctx.onOpenSkins(name));
  root.querySelector("#skin-skip").addEventListener("click", () => ctx.onDone(name));
}
