/*
 * Checks how this process's window is found: pick_window chooses an index from a list of window
 * facts, while has_visible_window and focus_window_of act on a real window made in the test.
 */
#include "platform/windows/desktop.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

using platform::win::pick_window;
using platform::win::WindowFacts;

TEST(WindowLookup, FirstVisibleWindowOfThePid) {
  const WindowFacts windows[] = {
      {7, false, false},  // hidden helper window
      {9, true, false},   // another program
      {7, true, true},    // minimised
      {7, true, false},
  };
  struct Row {
    std::uint32_t pid;
    bool skip_minimised;
    std::optional<std::size_t> found;
  };
  // Pid 7 without skipping finds index 2, its first visible window even though minimised; skipping
  // minimised moves on to 3; pid 9 finds 1; pid 8 finds none.
  for (const Row& r : {Row{7, false, 2}, Row{7, true, 3}, Row{9, true, 1}, Row{8, false, std::nullopt}})
    EXPECT_EQ(pick_window(r.pid, windows, r.skip_minimised), r.found) << r.pid << " " << r.skip_minimised;
  EXPECT_EQ(pick_window(7, {}, false), std::nullopt);
}

// A real window of this process. Needs a display (Xvfb under Wine); without
// one the lookup above is what is tested.
TEST(WindowLookup, FocusRestoresAMinimisedWindow) {
  const std::uint32_t self = ::GetCurrentProcessId();
  EXPECT_FALSE(platform::desktop::has_visible_window(self));
  HWND hwnd = ::CreateWindowExW(0, L"STATIC", L"lookup test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) GTEST_SKIP() << "no display to make a window on";
  ::ShowWindow(hwnd, SW_SHOWNORMAL);
  EXPECT_TRUE(platform::desktop::has_visible_window(self));

  ::ShowWindow(hwnd, SW_MINIMIZE);
  ASSERT_TRUE(::IsIconic(hwnd));
  // A minimised window does not count as visible, and focusing it has to restore it.
  EXPECT_FALSE(platform::desktop::has_visible_window(self));
  EXPECT_TRUE(platform::desktop::focus_window_of(self));
  EXPECT_FALSE(::IsIconic(hwnd));
  EXPECT_TRUE(platform::desktop::has_visible_window(self));

  ::DestroyWindow(hwnd);
  // With its only window destroyed the process has nothing to focus, so the call reports false.
  EXPECT_FALSE(platform::desktop::focus_window_of(self));
}

}  // namespace
