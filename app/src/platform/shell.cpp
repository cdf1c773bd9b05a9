/*
 * Keeps the installed Desktop behind a mutex and turns main-window and tray calls into work posted
 * to the shell's window thread. The overloads without a Shell read the installed copy and do
 * nothing while its shell is null, so they can be called before set_desktop and from any thread.
 */
#include "platform/shell.hpp"

#include <mutex>

namespace platform {

namespace {
std::mutex g_desktop_mu;
Desktop g_desktop;

// Returns a copy, so callers use the pointers without holding the mutex.
Desktop installed() {
  std::lock_guard lock(g_desktop_mu);
  return g_desktop;
}
}  // namespace

void MainWindowRequests::request(void (Window::*op)()) const {
  Shell* shell = shell_;
  // The window is looked up only when the posted work runs, so a window gone by then is skipped
  // rather than used.
  shell->post([shell, op] {
    if (Window* w = shell->main_window()) (w->*op)();
  });
}

void MainWindowRequests::show() const { request(&Window::show); }
void MainWindowRequests::hide() const { request(&Window::hide); }
void MainWindowRequests::minimize() const { request(&Window::minimize); }
void MainWindowRequests::unminimize() const { request(&Window::unminimize); }
void MainWindowRequests::set_focus() const { request(&Window::set_focus); }

void set_desktop(Desktop desktop) {
  std::lock_guard lock(g_desktop_mu);
  g_desktop = desktop;
}

std::optional<MainWindowRequests> get_main_window(Shell& shell) {
  if (!shell.has_main_window()) return std::nullopt;
  return MainWindowRequests(shell);
}

std::optional<MainWindowRequests> get_main_window() {
  Desktop d = installed();
  if (!d.shell) return std::nullopt;
  return get_main_window(*d.shell);
}

void show_main_window(Shell& shell) {
  if (auto w = get_main_window(shell)) {
    w->unminimize();
    w->show();
    w->set_focus();
  }
}

void show_main_window() {
  if (Shell* shell = installed().shell) show_main_window(*shell);
}

void set_tray_tooltip_text(Shell& shell, const std::string& text) {
  Shell* s = &shell;
  s->post([s, text] { s->set_tray_tooltip(kMainTrayId, text); });
}

void set_tray_tooltip_text(const std::string& text) {
  if (Shell* shell = installed().shell) set_tray_tooltip_text(*shell, text);
}

bool tray_available() {
  Desktop d = installed();
  // A null pointer, as before setup, reads as false.
  return d.tray_available && d.tray_available->load();
}

}  // namespace platform
