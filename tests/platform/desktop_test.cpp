#include <gtest/gtest.h>

#include <thread>

#include "platform/shell.hpp"
#include "shell/fake_shell.hpp"

namespace {

using Calls = std::vector<std::string>;

// Modules without the application shell reach the window and tray through
// the installed desktop; without one every call is a no-op.
TEST(Desktop, ProcessWideCallsGoToTheInstalledShell) {
  platform::set_desktop({});
  EXPECT_FALSE(platform::get_main_window());
  EXPECT_FALSE(platform::tray_available());
  platform::show_main_window();
  platform::set_tray_tooltip_text("ignored");

  shelltest::FakeShell fake;
  fake.queue_posts = true;
  std::atomic<bool> tray{false};
  platform::set_desktop({.shell = &fake, .tray_available = &tray});
  EXPECT_FALSE(platform::tray_available());
  tray = true;
  EXPECT_TRUE(platform::tray_available());

  // From another thread, as the game's watchers call them.
  std::thread([] {
    platform::set_tray_tooltip_text("Quarvelin: in game");
    platform::get_main_window()->hide();
    platform::show_main_window();
  }).join();
  EXPECT_TRUE(fake.calls.empty());
  fake.drain();
  EXPECT_EQ(fake.calls, (Calls{"tooltip main-tray Quarvelin: in game", "hide", "unminimize", "show", "focus"}));

  fake.has_window = false;
  EXPECT_FALSE(platform::get_main_window());
  platform::set_desktop({});
}

}  // namespace
