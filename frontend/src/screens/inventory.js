import "./skins.css";
import { toApiError } from "../account.js";
import { invokeCommand } from "../bridge.js";
import { escapeHtml, translate, tx, uiLanguage } from "../i18n/index.js";
import { sessionToken } from "../session.js";
import { SkinEditor } from "../skin/editor.js";
import { blankSkin, hasWebGL } from "../skin/layout.js";
import {
  PREVIEW_MARKS,
  RARITIES,
  SLOTS,
  itemsFor,
  normaliseView,
  readOfflineCopy,
  saveOfflineCopy,
  wornList,
  wornSlots,
} from "./inventory-data.js";

const ERROR_CODES = ["invalid_token", "network", "not_owned", "rate_limited", "wrong_slot"];

const typeText = (type) => (SLOTS.includes(type) ? translate(`inv.type.${type}`) : String(type ?? ""));
const rarityText = (r) => (RARITIES.includes(r) ? translate(`inv.rarity.${r}`) : String(r ?? ""));

function template() {
  const options = SLOTS.map((s) => `<option value="${s}">${tx(`inv.type.${s}`)}</option>`).join("");
  return `
  <section class="screen screen--full screen--inventory" id="inventory-screen">
    <header class="skins-head">
      <button type="button" id="inv-back-btn" class="btn btn--ghost skins-back"><span aria-hidden="true">←</span> ${tx("skins.back")}</button>
      <h1>${tx("inv.title")}</h1>
    </header>
    <nav class="skins-tabs" role="tablist">
      <button type="button" role="tab" id="inv-tab-skins" class="skins-tab" aria-selected="false">${tx("inv.tab.skins")}</button>
      <button type="button" role="tab" id="inv-tab-inventory" class="skins-tab" aria-selected="true">${tx("inv.tab.inventory")}</button>
    </nav>
    <div class="inv-banner" id="inv-banner" role="status" hidden>
      <span id="inv-banner-text"></span>
      <button type="button" class="btn btn--ghost" id="inv-retry-btn">${tx("inv.offline.retry")}</button>
    </div>
    <div class="inv-body">
      <div class="inv-main">
        <label class="inv-filter">${tx("inv.filter")}
          <select id="inv-filter"><option value="">${tx("inv.filter.all")}</option>${options}</select></label>
        <div class="inv-grid" id="inv-grid"><p class="hint">${tx("inv.loading")}</p></div>
        <p class="hint" id="inv-hint" role="status"></p>
      </div>
      <aside class="inv-side">
        <h2>${tx("inv.preview")}</h2>
        <div class="inv-preview"><canvas id="inv-canvas" width="240" height="300"></canvas>
          <p class="hint" id="inv-nowebgl" hidden>${tx("skins.nowebgl")}</p></div>
        <p class="hint inv-note">${tx("inv.preview.note")}</p>
        <h2>${tx("inv.slots")}</h2>
        <ul class="inv-worn" id="inv-worn"></ul>
      </aside>
    </div>
  </section>`;
}

function cardMarkup(entry, disabledWear, disabledSell) {
  const item = entry?.item ?? {};
  const rarity = String(item.rarity ?? "");
  const serial = entry?.serial !== undefined && entry?.serial !== null ? ` · ${translate("inv.serial", { n: entry.serial })}` : "";
  const worn = entry?.equipped === true;
  const rarityClass = RARITIES.includes(rarity) ? ` inv-rarity--${rarity}` : "";
  return `
    <article class="inv-card${worn ? " inv-card--worn" : ""}" data-instance="${escapeHtml(entry?.instance_id ?? "")}">
      <h3 class="inv-card__name">${escapeHtml(item.name ?? "")}</h3>
      <span class="inv-rarity${rarityClass}">${escapeHtml(rarityText(rarity))}</span>
      <p class="inv-card__type">${escapeHtml(typeText(item.type) + serial)}</p>
      <div class="inv-card__actions">
        <button type="button" class="btn ${worn ? "btn--ghost" : "btn--primary"}" data-act="${worn ? "unequip" : "equip"}"${disabledWear ? " disabled" : ""}>${tx(worn ? "inv.unequip" : "inv.equip")}</button>
        <button type="button" class="btn btn--link" data-act="sell"${disabledSell ? " disabled" : ""}>${tx("inv.sell")}</button>
      </div>
    </article>`;
}

// Longer than a double click takes, short enough not to be noticed.
const WEAR_SETTLE_MS = 600;

// Fills `root` with the inventory for `session`; answers its teardown. The
// router mounts it and says where Back and the Skins tab lead.
export function renderInventory(root, session, { onBack, onOpenSkins }) {
  root.innerHTML = template();
  const $ = (id) => root.querySelector(`#${id}`);
  let live = true;
  let view = null;
  let offline = false;
  let busy = false;
  // When each item's wear button last changed meaning (Equip ⇄ Unequip): a
  // double click's second press lands on the new meaning and must not act.
  const changedAt = new Map();
  let filter = "";
  let loadGen = 0;
  let model = null;
  let skinImage = null;
  let skinDone = false;
  const lang = uiLanguage();
  const alive = () => live && root.contains($("inventory-screen"));

  // ---- preview
  if (hasWebGL()) {
    try {
      model = new SkinEditor();
      model.grid = false;
      model.attachViewer($("inv-canvas"), 240, 300);
      model.setSpaceRotate(true);
    } catch (e) {
      console.warn("[inventory] 3D preview failed", e);
      model?.dispose();
      model = null;
    }
  }
  if (!model) {
    $("inv-canvas").hidden = true;
    $("inv-nowebgl").hidden = false;
  }
  const drawPreview = () => {
    if (!model || !view || !skinDone) return;
    const surface = document.createElement("canvas");
    surface.width = 64;
    surface.height = 64;
    const ctx = surface.getContext("2d");
    ctx.imageSmoothingEnabled = false;
    // Without a skin of their own the player still gets a plain body, not a black one.
    if (skinImage) ctx.drawImage(skinImage, 0, 0, 64, 64);
    else ctx.putImageData(new ImageData(blankSkin("classic"), 64, 64), 0, 0);
    for (const slot of wornSlots(view)) {
      const mark = PREVIEW_MARKS[slot];
      ctx.fillStyle = mark.color;
      for (const [x, y, w, h] of mark.rects) ctx.fillRect(x, y, w, h);
    }
    model.loadImage(surface, 64, 64);
  };
  invokeCommand("get_skin", { token: sessionToken(session) })
    .then((answer) => {
      if (!answer?.hasSkin || !answer?.imageBase64) return null;
      return new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve(img);
        img.onerror = () => resolve(null);
        img.src = `data:image/png;base64,${answer.imageBase64}`;
      });
    })
    .catch(() => null)
    .then((img) => {
      skinImage = img;
      skinDone = true;
      if (alive()) drawPreview();
    });

  // ---- drawing
  const setHint = (text) => {
    $("inv-hint").textContent = text ?? "";
  };
  const draw = () => {
    if (!alive()) return;
    const grid = $("inv-grid");
    if (!view) {
      grid.innerHTML = "";
    } else {
      const items = itemsFor(view, filter);
      if (view.items.length === 0) grid.innerHTML = `<p class="hint inv-empty">${tx("inv.empty")}</p>`;
      else if (items.length === 0) grid.innerHTML = `<p class="hint inv-empty">${tx("inv.empty.filtered")}</p>`;
      else grid.innerHTML = items.map((it) => cardMarkup(it, offline || busy, offline)).join("");
    }
    $("inv-worn").innerHTML = (view ? wornList(view) : SLOTS.map((slot) => ({ slot, item: null })))
      .map(
        ({ slot, item }) =>
          `<li><span>${tx(`inv.type.${slot}`)}</span><strong>${item ? escapeHtml(item.item?.name ?? "") : tx("inv.slot.empty")}</strong></li>`,
      )
      .join("");
    drawPreview();
  };

  const showBanner = (text) => {
    $("inv-banner").hidden = text === null;
    $("inv-banner-text").textContent = text ?? "";
  };

  const load = async () => {
    const gen = ++loadGen;
    setHint("");
    try {
      const answer = await invokeCommand("get_entitlements", { token: sessionToken(session), lang });
      if (!alive() || gen !== loadGen) return;
      view = normaliseView(answer);
      saveOfflineCopy(session, view);
      offline = false;
      showBanner(null);
    } catch (e) {
      if (!alive() || gen !== loadGen) return;
      const err = toApiError(e);
      if (err.code === "invalid_token") {
        view = null;
        offline = false;
        showBanner(null);
        $("inv-grid").innerHTML = `<p class="hint inv-expired">${tx("inv.expired")}</p>`;
        return;
      }
      const copy = readOfflineCopy(session);
      if (!copy) {
        view = null;
        showBanner(translate("inv.unavailable"));
      } else {
        view = copy.view;
        offline = true;
        const when = new Date(copy.savedAt).toLocaleString(lang === "mn" ? "mn-MN" : "en-US");
        showBanner(translate("inv.offline", { when }));
      }
    }
    draw();
  };

  // ---- actions
  $("inv-grid").addEventListener("click", async (e) => {
    const btn = e.target.closest("[data-act]");
    if (!btn || !view || offline || busy) return;
    const card = btn.closest("[data-instance]");
    const entry = view.items.find((it) => String(it?.instance_id) === card?.dataset.instance);
    if (!entry) return;
    if (btn.dataset.act === "sell") {
      try {
        await invokeCommand("open_market_page", { token: sessionToken(session) });
      } catch (err) {
        const apiErr = toApiError(err);
        if (alive()) setHint(apiErr.code === "invalid_token" ? translate("inv.expired") : translate("inv.market.failed", { err: apiErr.message ?? "" }));
      }
      return;
    }
    if (performance.now() - (changedAt.get(String(entry.instance_id)) ?? -Infinity) < WEAR_SETTLE_MS) return;
    const slot = entry.item?.type;
    const instance = btn.dataset.act === "equip" ? entry.instance_id : null;
    busy = true;
    setHint(translate("common.working"));
    draw();
    try {
      const answer = await invokeCommand("put_loadout", { token: sessionToken(session), lang, loadout: { [slot]: instance } });
      const before = new Map(view.items.map((it) => [String(it?.instance_id), it?.equipped === true]));
      view = normaliseView(answer);
      const now = performance.now();
      for (const it of view.items) {
        const id = String(it?.instance_id);
        if (before.get(id) !== (it?.equipped === true)) changedAt.set(id, now);
      }
      saveOfflineCopy(session, view);
      if (alive()) setHint(translate("inv.saved"));
    } catch (err) {
      const apiErr = toApiError(err);
      console.warn(
        `[inventory] PUT /v1/account/loadout failed slot=${slot} instance=${instance} code=${apiErr.code} status=${apiErr.status}`,
      );
      if (alive()) setHint(translate(ERROR_CODES.includes(apiErr.code) ? `inv.err.${apiErr.code}` : "inv.err.generic"));
    } finally {
      busy = false;
      draw();
    }
  });
  $("inv-filter").addEventListener("change", (e) => {
    filter = e.target.value;
    draw();
  });
  $("inv-retry-btn").addEventListener("click", () => load());

  const teardown = () => {
    if (!live) return;
    live = false;
    loadGen++;
    model?.dispose();
    model = null;
  };
  $("inv-back-btn").addEventListener("click", () => {
    teardown();
    onBack();
  });
  $("inv-tab-skins").addEventListener("click", () => {
    teardown();
    onOpenSkins();
  });

  draw();
  $("inv-grid").innerHTML = `<p class="hint">${tx("inv.loading")}</p>`;
  load();
  return teardown;
}
