#include "platform/windows/desktop.hpp"

#include <windows.h>

#include <vector>

namespace platform::win {

std::optional<std::size_t> pick_window(std::uint32_t pid, std::span<const WindowFacts> windows, bool skip_minimised) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const WindowFacts& w = windows[i];
    if (w.pid == pid && w.visible && !(skip_minimised && w.minimised)) return i;
  }
  return std::nullopt;
}

namespace {

struct TopLevel {
  std::vector<HWND> handles;
  std::vector<WindowFacts> facts;
};

BOOL CALLBACK collect(HWND hwnd, LPARAM param) {
  auto* all = reinterpret_cast<TopLevel*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  all->handles.push_back(hwnd);
  all->facts.push_back({pid, ::IsWindowVisible(hwnd) != FALSE, ::IsIconic(hwnd) != FALSE});
  return TRUE;
}

HWND find_window(std::uint32_t pid, bool skip_minimised) {
  TopLevel all;
  ::EnumWindows(collect, reinterpret_cast<LPARAM>(&all));
  auto i = pick_window(pid, all.facts, skip_minimised);
  return i ? all.handles[*i] : nullptr;
}

}  // namespace
}  // namespace platform::win

namespace platform::desktop {

bool focus_window_of(std::uint32_t pid) {
  HWND hwnd = win::find_window(pid, false);
  if (hwnd == nullptr) return false;
  if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
  // Windows may refuse the foreground to a process the user is not using;
  // the window then flashes in the taskbar, which is all it allows.
  ::SetForegroundWindow(hwnd);
  return true;
}

bool has_visible_window(std::uint32_t pid) { return win::find_window(pid, true) != nullptr; }

}  // namespace platform::desktop
