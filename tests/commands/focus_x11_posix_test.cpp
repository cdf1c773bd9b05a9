// Finding a game's window by its process id on a private X server.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/desktop.hpp"
#include "shell/process_harness.hpp"
#include "shell/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

class FocusX11 : public ::testing::Test {
 protected:
  // One Xvfb serves the whole suite, logging into a temp folder; both are held by raw pointer so
  // TearDownTestSuite can stop the server before the folder is removed.
  static void SetUpTestSuite() {
    dir_ = new shelltest::TempDir;
    xvfb_ = new shelltest::Xvfb(dir_->path() / "xvfb.log");
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    delete dir_;
  }
  // Each test points DISPLAY at the private server and clears WAYLAND_DISPLAY, because the lookup
  // answers false whenever WAYLAND_DISPLAY is set.
  void SetUp() override {
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // This connection only creates and inspects windows; focus_window_of is not given it and finds
    // the server through DISPLAY.
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  // A top-level window owned (by its _NET_WM_PID) by `pid`.
  Window window_of(unsigned long pid) {
    // Created unmapped; the caller maps it when the test needs it shown.
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
    // The pid is written as one 32-bit CARDINAL; Xlib takes format-32 data as an array of long,
    // which is why an unsigned long is passed.
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    return w;
  }
  // Writes WM_STATE with the given state and 0 as its second word, so IconicState marks the window
  // minimised without mapping it.
  void set_wm_state(Window w, long state) {
    Atom a = XInternAtom(d_, "WM_STATE", False);
    long data[2] = {state, 0};
    XChangeProperty(d_, w, a, a, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data), 2);
  }
  // Mapping is asynchronous, so this polls up to 200 times at 10 ms each, about 2 s, before giving
  // up.
  bool viewable(Window w) {
    for (int i = 0; i < 200; ++i) {
      XWindowAttributes attrs{};
      XGetWindowAttributes(d_, w, &attrs);
      if (attrs.map_state == IsViewable) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Display* d_ = nullptr;
  static shelltest::TempDir* dir_;
  static shelltest::Xvfb* xvfb_;
};

shelltest::TempDir* FocusX11::dir_ = nullptr;
shelltest::Xvfb* FocusX11::xvfb_ = nullptr;

TEST_F(FocusX11, FindsTheShownWindowOfTheProcess) {
  Window shown = window_of(41001);
  XMapWindow(d_, shown);
  // Without mapping or WM_STATE the window is neither shown nor minimised, so it must not be
  // focused.
  Window withdrawn = window_of(41002);  // never mapped, not minimised
  XSync(d_, False);
  ASSERT_TRUE(viewable(shown));

  EXPECT_TRUE(platform::desktop::focus_window_of(41001));
  EXPECT_FALSE(platform::desktop::focus_window_of(41002));
  EXPECT_FALSE(platform::desktop::focus_window_of(41003));
  // Pid 0 matches no window.
  EXPECT_FALSE(platform::desktop::focus_window_of(0));
  XDestroyWindow(d_, shown);
  XDestroyWindow(d_, withdrawn);
  XSync(d_, False);
}

TEST_F(FocusX11, RestoresAMinimisedWindow) {
  Window minimised = window_of(41010);
  set_wm_state(minimised, IconicState);
  XSync(d_, False);
  // Focusing a minimised window counts as success and must leave it mapped, which viewable then
  // confirms.
  EXPECT_TRUE(platform::desktop::focus_window_of(41010));
  EXPECT_TRUE(viewable(minimised));
  XDestroyWindow(d_, minimised);
  XSync(d_, False);
}

TEST_F(FocusX11, NothingUnderWaylandOrWithoutADisplay) {
  Window shown = window_of(41020);
  XMapWindow(d_, shown);
  XSync(d_, False);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_FALSE(platform::desktop::focus_window_of(41020));
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("DISPLAY", ":9999", 1);
  EXPECT_FALSE(platform::desktop::focus_window_of(41020));
  XDestroyWindow(d_, shown);
  XSync(d_, False);
}

std::atomic<int> app_handler_calls{0};
// Counts the errors that reach the process-wide Xlib handler this test installs.
int app_x_error_handler(Display*, XErrorEvent*) {
  ++app_handler_calls;
  return 0;
}

// Lookups run on worker threads while the window thread's toolkit has its
// own error handler installed: the toolkit's errors must still reach it, during
// two lookups at once and after them.
TEST_F(FocusX11, LookupsLeaveOtherConnectionsErrorsToTheirHandler) {
  std::vector<Window> windows;
  // 200 mapped windows make each lookup's walk long enough to overlap the error loop below.
  for (unsigned long i = 0; i < 200; ++i) {
    windows.push_back(window_of(42000 + i));
    XMapWindow(d_, windows.back());
  }
  XSync(d_, False);
  XSetErrorHandler(app_x_error_handler);
  app_handler_calls = 0;

  std::atomic<bool> stop{false};
  auto lookups = [&stop] {
    while (!stop) {
      platform::desktop::has_visible_window(42999);
      platform::desktop::focus_window_of(42999);
    }
  };
  std::thread a(lookups), b(lookups);
  int errors = 0;
  // Each pass provokes one BadWindow on the test's connection and syncs so the handler runs right
  // away; every one must reach app_x_error_handler while the two lookup threads run.
  for (; errors < 200; ++errors) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(d_, 0x7fffff, &attrs);  // no such window
    XSync(d_, False);
  }
  stop = true;
  a.join();
  b.join();
  // One more error after both threads have ended shows the lookups left the handler installed, so
  // the expected total is errors + 1, that is 201.
  XWindowAttributes attrs{};
  XGetWindowAttributes(d_, 0x7fffff, &attrs);
  XSync(d_, False);
  EXPECT_EQ(app_handler_calls.load(), errors + 1);

  for (Window w : windows) XDestroyWindow(d_, w);
  XSync(d_, False);
}

}  // namespace
