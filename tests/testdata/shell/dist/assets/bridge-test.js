// Drives the bridge from the page and reports what it saw through the
// test host's "report" command.
const bridge = window.__QUARVELIN_BRIDGE__;
const r = {};
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));

const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
// Key order is not part of a JSON answer.
const canonical = (v) =>
  Array.isArray(v) ? v.map(canonical)
  : v && typeof v === "object" ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])]))
  : v;
const same = (a, b) => JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));

async function run() {
  r.bridgeDefined = typeof bridge === "object" && typeof bridge.invoke === "function";
  r.hashedInlineRan = window.hashedInlineRan === true;
  const s = document.createElement("script");
  s.textContent = "window.unhashedInlineRan = true;";
  document.head.appendChild(s);
  await sleep(50);
  r.unhashedInlineRan = window.unhashedInlineRan === true;

  const sent = { a: 1, s: "ü😀\u2028", nested: [true, null, { x: 1.5 }] };
  r.echo = await settle(bridge.invoke("echo", sent));
  r.echoMatches = r.echo.ok && same(r.echo.value, sent);
  r.echoNoArgs = await settle(bridge.invoke("echo"));
  r.echoLater = await settle(bridge.invoke("echo_later", { n: 7 }));
  r.fail = await settle(bridge.invoke("fail"));
  r.failObject = await settle(bridge.invoke("fail_object"));
  r.unknown = await settle(bridge.invoke("no_such_command"));
  r.pluginRefused = await settle(bridge.invoke("plugin:window|close"));
  r.dropped = await settle(bridge.invoke("drop"));
  r.badArgs = await settle(bridge.invoke("echo", [1, 2]));

  const seen = [];
  const handler = bridge.transformCallback((ev) => seen.push(ev));
  const listen = await settle(bridge.invoke("plugin:event|listen", { event: "tick", target: { kind: "Any" }, handler }));
  r.listen = listen;
  await bridge.invoke("emit_ticks", { event: "tick", count: 50 });
  for (let i = 0; i < 100 && seen.length < 50; i++) await sleep(50);
  r.eventCount = seen.length;
  r.eventsInOrder = seen.every((ev, i) => ev.payload === i && ev.event === "tick" && ev.id === listen.value);
  r.unlisten = await settle(bridge.invoke("plugin:event|unlisten", { event: "tick", eventId: listen.value }));
  bridge.event.unregisterListener("tick", listen.value);
  await bridge.invoke("emit_ticks", { event: "tick", count: 5 });
  await bridge.invoke("echo", {});
  await sleep(300);
  r.eventsAfterUnlisten = seen.length - 50;

  const status = async (path) => {
    try {
      const res = await fetch(path);
      return { status: res.status, type: res.headers.get("content-type"), csp: res.headers.get("content-security-policy"), text: await res.text() };
    } catch (e) {
      return { error: String(e) };
    }
  };
  const index = await status("/index.html?x=1#frag");
  r.indexStatus = index.status;
  r.indexNamesScript = typeof index.text === "string" && index.text.includes("/assets/main.js");
  r.indexCsp = index.csp;
  r.missingStatus = (await status("/missing.txt")).status;
  r.caseStatus = (await status("/INDEX.HTML")).status;
  r.cssType = (await status("/assets/style.css")).type;

  // A page whose style element carries the nonce placeholder: a fresh nonce
  // per request, named in style-src; that style applies, an inline one
  // without the nonce does not.
  const nonced = [await status("/nonce-test.html"), await status("/nonce-test.html")];
  r.nonces = nonced.map((p) => {
    const inPage = /<style nonce="([^"]*)">/.exec(p.text);
    const inPolicy = /style-src [^;]*'nonce-([^']*)'/.exec(p.csp || "");
    return { page: inPage && inPage[1], policy: inPolicy && inPolicy[1] };
  });
  const frame = document.createElement("iframe");
  const loaded = new Promise((res) => frame.addEventListener("load", res));
  frame.src = "/nonce-test.html";
  document.body.appendChild(frame);
  await loaded;
  const body = frame.contentDocument.body;
  r.noncedStyle = getComputedStyle(body).color;
  r.unnoncedStyle = getComputedStyle(body).backgroundColor;

  r.previousRuns = localStorage.getItem("runs");
  localStorage.setItem("runs", String(Number(r.previousRuns || 0) + 1));
  r.violations = violations;

  await bridge.invoke("report", r);
  // Navigation away from the app's own pages must be refused; the page stays
  // and can still quit.
  location.href = "https://example.com/";
  await sleep(300);
  await bridge.invoke("quit_app");
}

run().catch((e) => bridge.invoke("report", { crashed: String(e && e.stack ? e.stack : e) }));
