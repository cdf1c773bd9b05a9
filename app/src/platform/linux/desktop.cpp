#include "platform/linux/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::desktop {

namespace {

// A window may vanish between listing and asking; such errors must not end
// the process (Xlib's default handler would). Xlib has one error handler for
// the whole process, and the window thread's toolkit has its own there, so it
// is not swapped per lookup (two lookups at once could restore the wrong one,
// and the toolkit's errors would be swallowed meanwhile): a filter goes in
// front of it once, ignores errors on the lookups' own connections and hands
// every other error on.
std::mutex lookup_mu;
std::vector<Display*> lookup_displays;
XErrorHandler handler_behind = nullptr;

bool is_lookup_display(Display* d) {
  std::lock_guard lock(lookup_mu);
  return std::find(lookup_displays.begin(), lookup_displays.end(), d) != lookup_displays.end();
}

int filter_x_error(Display* d, XErrorEvent* e) {
  if (is_lookup_display(d)) return 0;
  return handler_behind ? handler_behind(d, e) : 0;
}

void install_error_filter() {
  static std::once_flag once;
  std::call_once(once, [] { handler_behind = XSetErrorHandler(filter_x_error); });
}

class XSession {
 public:
  XSession() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    install_error_filter();
    std::lock_guard lock(lookup_mu);
    lookup_displays.push_back(display_);
  }
  ~XSession() {
    if (!display_) return;
    XSync(display_, False);
    XCloseDisplay(display_);
    // One entry only: another lookup may already have been given the same
    // address for its new connection.
    std::lock_guard lock(lookup_mu);
    auto it = std::find(lookup_displays.begin(), lookup_displays.end(), display_);
    if (it != lookup_displays.end()) lookup_displays.erase(it);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_;
};

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// 32-bit items of a property, as longs (Xlib's format).
std::vector<unsigned long> property_items(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<unsigned long> wm_state(Display* d, Window w) {
  Atom a = atom(d, "WM_STATE");
  auto items = property_items(d, w, a, a);
  if (items.empty()) return std::nullopt;
  return items.front();
}

bool has_net_state(Display* d, Window w, Atom state) {
  for (auto s : property_items(d, w, atom(d, "_NET_WM_STATE"), XA_ATOM))
    if (s == state) return true;
  return false;
}

// The window manager's list of managed windows, in its order; without a
// window manager, the root's children.
std::vector<Window> top_level_windows(Display* d) {
  const Window root = DefaultRootWindow(d);
  std::vector<Window> candidates;
  for (auto w : property_items(d, root, atom(d, "_NET_CLIENT_LIST"), XA_WINDOW)) candidates.push_back(w);
  if (candidates.empty()) {
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &root_back, &parent, &children, &count) && children) {
      candidates.assign(children, children + count);
      XFree(children);
    }
  }
  return candidates;
}

}  // namespace

bool has_visible_window(std::uint32_t pid) {
  if (pid == 0) return false;
  XSession session;
  Display* d = session.get();
  if (!d) return false;
  const Atom pid_atom = atom(d, "_NET_WM_PID");
  for (Window w : top_level_windows(d)) {
    auto pids = property_items(d, w, pid_atom, XA_CARDINAL);
    if (pids.empty() || pids.front() != pid) continue;
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) return true;
  }
  return false;
}

bool focus_window_of(std::uint32_t pid) {
  if (pid == 0) return false;
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) return false;
  XSession session;
  Display* d = session.get();
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  const Atom pid_atom = atom(d, "_NET_WM_PID");
  const Atom hidden = atom(d, "_NET_WM_STATE_HIDDEN");

  for (Window w : top_level_windows(d)) {
    auto pids = property_items(d, w, pid_atom, XA_CARDINAL);
    if (pids.empty() || pids.front() != pid) continue;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) continue;
    auto state = wm_state(d, w);
    const bool iconic = (state && *state == IconicState) || has_net_state(d, w, hidden);
    const bool shown = attrs.map_state == IsViewable;
    // Minimised windows still count, as on other systems; withdrawn ones do not.
    if (!shown && !iconic) continue;

    if (iconic || !shown) XMapRaised(d, w);  // a map request de-iconifies (ICCCM 4.1.4)
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom(d, "_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a request on the user's behalf
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XRaiseWindow(d, w);
    XFlush(d);
    return true;
  }
  return false;
}

}  // namespace platform::desktop
