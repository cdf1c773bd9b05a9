// The desktop hooks on a freedesktop system: opening an address with the
// user's default handler, and finding and raising a game's window on X11.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace commands::desktop {

// GIO's default handler for the address' scheme; no shell is involved.
std::expected<void, std::string> open_url(const std::string& url);

// The first managed, not withdrawn top-level X11 window whose _NET_WM_PID is
// `pid`: restores it when minimised, asks the window manager to activate it
// and raises it. False under Wayland, without an X display, or when the
// process has no such window.
bool focus_window_of(std::uint32_t pid);

}  // namespace commands::desktop
