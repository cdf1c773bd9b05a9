// Exactly one screen lives in the root element. mount() runs the previous
// screen's teardown (timers, listeners, views) before the next one renders.

let root = null;
let teardown = null;

export function setRoot(element) {
  root = element;
}

export function getRoot() {
  return root;
}

export function mount(render) {
  const previous = teardown;
  teardown = null;
  if (previous) {
    try {
      previous();
    } catch (e) {
      console.error("screen teardown failed", e);
    }
  }
  const next = render(root);
  teardown = typeof next === "function" ? next : null;
}

// A page is an HTML template; ids are looked up inside the root.
export function byId(id) {
  return document.getElementById(id);
}
