// Finding and raising a game's window on X11.
#pragma once

#include <cstdint>

namespace platform::desktop {

// The first managed, not withdrawn top-level X11 window whose _NET_WM_PID is
// `pid`: restores it when minimised, asks the window manager to activate it
// and raises it. False under Wayland, without an X display, or when the
// process has no such window.
bool focus_window_of(std::uint32_t pid);

// Whether `pid` owns a mapped, viewable top-level window (a minimised or
// withdrawn one does not count). False without an X display.
bool has_visible_window(std::uint32_t pid);

}  // namespace platform::desktop
