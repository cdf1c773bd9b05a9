// Runs inside the page: every visible text under `scope` (a selector, or
// the whole page) is checked against the boxes it sits in. Answers a list
// of readable problems, empty when the layout is sound:
// - "cut": the text runs out of an element that hides its overflow (an
//   ellipsis included) or out of the window's width;
// - "overlap": the lines of two different texts cover each other;
// - "squeezed": a text wraps nearly word by word (three lines or more
//   with fewer than two words a line), so its box is too narrow to read.
export function layoutProblems(scope) {
  const root = scope ? document.querySelector(scope) : document.body;
  if (!root) return [`nothing matches ${scope}`];
  const SLACK = 1.5;
  const problems = [];
  const name = (el) => {
    const id = el.id ? `#${el.id}` : "";
    const cls = typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
    return `${el.tagName.toLowerCase()}${id}${cls}`;
  };
  const shown = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === "none" || s.visibility === "hidden" || Number(s.opacity) === 0) return false;
      if (e.hidden) return false;
    }
    return true;
  };
  // Ancestors that clip without scrolling: text outside them is lost.
  const clippers = (el) => {
    const out = [];
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
      const s = getComputedStyle(e);
      const clipX = s.overflowX === "hidden" || s.overflowX === "clip";
      const clipY = s.overflowY === "hidden" || s.overflowY === "clip";
      if (clipX || clipY) out.push({ el: e, clipX, clipY });
    }
    return out;
  };
  const scrolls = (el) => {
    for (let e = el; e && e !== document.body; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (/(auto|scroll)/.test(s.overflowX + s.overflowY) && e !== document.documentElement) return e;
    }
    return null;
  };

  const texts = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.replace(/\s+/g, " ").trim();
    if (!text) continue;
    const el = node.parentElement;
    if (!el || !shown(el) || el.closest("script, style, option, select")) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
    if (rects.length === 0) continue;
    texts.push({ node, el, text, rects, scroller: scrolls(el) });
  }

  const vw = document.documentElement.clientWidth;
  for (const t of texts) {
    const label = `"${t.text.slice(0, 40)}" in ${name(t.el)}`;
    for (const c of clippers(t.el)) {
      if (t.scroller && c.el.contains(t.scroller)) continue; // scrolled, not lost
      const box = c.el.getBoundingClientRect();
      const outX = c.clipX && (c.el.scrollWidth > c.el.clientWidth + SLACK || t.rects.some((r) => r.left < box.left - SLACK || r.right > box.right + SLACK));
      const outY = c.clipY && t.rects.some((r) => r.top < box.top - SLACK || r.bottom > box.bottom + SLACK);
      if (outX || outY) {
        problems.push(`cut: ${label} by ${name(c.el)}`);
        break;
      }
    }
    if (!t.scroller && t.rects.some((r) => r.left < -SLACK || r.right > vw + SLACK)) problems.push(`cut: ${label} by the window`);

    const lines = new Set(t.rects.map((r) => Math.round(r.top))).size;
    const words = t.text.split(" ").length;
    if (lines >= 3 && words / lines < 2) problems.push(`squeezed: ${label} (${lines} lines, ${Math.round(t.el.getBoundingClientRect().width)} px)`);
  }

  // Lines of different texts that cover each other (a scroller's texts
  // are compared only with texts in the same scroller).
  const area = (a, b) => {
    const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
    const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
    return w > 2 && h > 2 ? w * h : 0;
  };
  for (let i = 0; i < texts.length; i++) {
    for (let j = i + 1; j < texts.length; j++) {
      const a = texts[i];
      const b = texts[j];
      if (a.scroller !== b.scroller) continue;
      const hit = a.rects.some((ra) => b.rects.some((rb) => area(ra, rb) > 0.2 * Math.min(ra.width * ra.height, rb.width * rb.height)));
      if (hit) problems.push(`overlap: "${a.text.slice(0, 30)}" in ${name(a.el)} and "${b.text.slice(0, 30)}" in ${name(b.el)}`);
    }
  }
  return problems;
}
