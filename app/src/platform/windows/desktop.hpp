// Finding and raising a game's window on Windows.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <span>

namespace platform::desktop {

// The first visible top-level window of `pid`: restores it when minimised
// and brings it to the foreground. False when the process has none.
bool focus_window_of(std::uint32_t pid);

// Whether `pid` owns a visible top-level window that is not minimised.
bool has_visible_window(std::uint32_t pid);

}  // namespace platform::desktop

namespace platform::win {

// What the lookup needs of a top-level window; tests hand in their own.
struct WindowFacts {
  std::uint32_t pid = 0;
  bool visible = false;
  bool minimised = false;
};

// The first window, in enumeration order, that `pid` owns and that is
// visible; with `skip_minimised` a minimised one does not count.
std::optional<std::size_t> pick_window(std::uint32_t pid, std::span<const WindowFacts> windows, bool skip_minimised);

}  // namespace platform::win
