// A dialog that closes takes the keyboard focus with it; without this a
// keyboard player lands on the page's body and starts again from the top.
// Call when a dialog opens; the answer gives the focus back when it closes.
export function rememberFocus() {
  const before = document.activeElement;
  return () => {
    if (!(before instanceof HTMLElement) || before === document.body || !before.isConnected) return;
    // Something the dialog's action focused (a new screen, another dialog) wins.
    if (document.activeElement && document.activeElement !== document.body) return;
    if (before.disabled || before.closest("[hidden]")) return;
    before.focus({ preventScroll: true });
  };
}
