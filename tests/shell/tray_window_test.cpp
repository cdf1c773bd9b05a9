/*
 * Drives the shell's tray, window and setup handlers against FakeShell, which records each window
 * and tray operation as a string in fake.calls; the tests compare those sequences exactly. Fixture
 * builds an AppContext and an App pointing at the fake, with the tray marked unavailable and no
 * autostart, and each test clears calls before the action it checks. Setup extends Fixture with
 * replaceable setup_app steps that append to steps, and FakeAutostart writes there too. This lets
 * the order of loading settings, autostart, update check and state registration be asserted, and
 * failures be injected by setting error strings.
 */
#include <gtest/gtest.h>

#include "core/logger.hpp"
#include "launch/game_state.hpp"
#include "shell/fake_shell.hpp"
#include "shell/panic.hpp"
#include "shell/setup.hpp"
#include "shell/tray_window.hpp"
#include "tunnel/tunnel_state.hpp"

using shelltest::FakeAutostart;
using shelltest::FakeShell;
using Calls = std::vector<std::string>;

namespace {

struct Fixture : ::testing::Test {
  FakeShell fake;
  // The default window icon is one opaque black pixel; build_tray needs it, and resetting it
  // produces the "missing default window icon" outcome.
  shell::AppContext context{.product_name = "Quarvelin Launcher",
                            .version = "0.3.12",
                            .identifier = "id",
                            .window = {},
                            .content_security_policy = "",
                            .assets = shell::AssetSet(shell::embedded_assets()),
                            .default_window_icon = platform::RgbaImage{1, 1, {0, 0, 0, 255}},
                            .sidecars = {},
                            .plugins = {},
                            .dev_url = "",
                            .warnings = {}};
  // app refers to fake and context, which are declared earlier and so are constructed first.
  shell::App app{.shell = fake, .autostart = nullptr, .context = &context, .state = {}, .tray_available = {false}};

  // A reset logger means logged() sees only this test's records.
  void SetUp() override { core::logger_testing::reset(); }
  // A substring match against each line of the in-memory log tail.
  bool logged(const std::string& text) {
    for (const auto& l : core::log_tail_snapshot())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

using TrayWindow = Fixture;

TEST_F(TrayWindow, CloseHidesWithTrayAndMinimisesWithout) {
  for (bool tray : {true, false}) {
    fake.calls.clear();
    app.tray_available = tray;
    shell::attach_main_window_close(app);
    ASSERT_TRUE(fake.window.close_handler);
    // A true return from the close handler is what prevents the close; with a tray the window
    // hides, and without one it is minimised.
    EXPECT_TRUE(fake.window.close_handler()) << "the close must be prevented";
    EXPECT_EQ(fake.calls, Calls{tray ? "hide" : "minimize"});
  }
}

TEST_F(TrayWindow, MenuItems) {
  struct Case {
    std::string id;
    Calls expected;
  };
  // An unknown or empty id records nothing. With no game state managed, quit removes the tray,
  // destroys the window and exits 0, in that order.
  const Case cases[] = {
      // "Show launcher" does not restore from minimised.
      {"show", {"show", "focus"}},
      {"quit", {"remove_tray main-tray", "destroy", "exit 0"}},
      {"other", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    fake.calls.clear();
    shell::on_tray_menu_event(app, c.id);
    EXPECT_EQ(fake.calls, c.expected) << c.id;
  }
}

TEST_F(TrayWindow, QuitWhileAGameRunsAsksThePageInstead) {
  auto game = std::make_shared<launch::GameState>();
  auto tunnel = tunnel::new_tunnel_state();
  // Registering the game and tunnel states in app.state is how the quit handler finds them.
  app.state.manage(game);
  app.state.manage(tunnel);
  // While a game is busy, quit only brings the window forward and sends a quit-requested event
  // with a null payload to the page.
  game->busy = true;
  // Every time: the window comes to the front and the page is asked; nothing stops.
  for (int i = 0; i < 2; ++i) {
    fake.calls.clear();
    shell::on_tray_menu_event(app, "quit");
    EXPECT_EQ(fake.calls, (Calls{"show", "focus", "event quit-requested null"}));
  }
  // Without a window the page is still asked.
  fake.has_window = false;
  fake.calls.clear();
  shell::on_tray_menu_event(app, "quit");
  EXPECT_EQ(fake.calls, Calls{"event quit-requested null"});
  // The tunnel's generation counter stays at 0, so no shutdown ran.
  EXPECT_EQ(tunnel->generation.load(), 0u) << "the tunnel was left alone";

  // Once the game is over the same item quits: the tunnel stops first.
  fake.has_window = true;
  // Clearing the game lets quit proceed; tunnel shutdown raises the generation from 0 to 1 before
  // the tray is removed.
  game->clear();
  fake.calls.clear();
  shell::on_tray_menu_event(app, "quit");
  EXPECT_EQ(fake.calls, (Calls{"remove_tray main-tray", "destroy", "exit 0"}));
  EXPECT_EQ(tunnel->generation.load(), 1u) << "tunnel_shutdown ran";
}

TEST_F(TrayWindow, WindowAndTrayRequestsWaitForTheWindowThread) {
  // queue_posts makes the fake hold posted tasks until drain(), standing in for the window
  // thread's queue.
  fake.queue_posts = true;
  shell::show_main_window(app);
  shell::set_tray_tooltip_text(app, "Quarvelin");
  EXPECT_TRUE(fake.calls.empty()) << "nothing may touch the window off its thread";
  fake.drain();
  // show_main_window queues unminimize, show and focus, and the tooltip follows in the order
  // posted.
  EXPECT_EQ(fake.calls, (Calls{"unminimize", "show", "focus", "tooltip main-tray Quarvelin"}));

  // A window that is gone by the time the request runs is left alone.
  fake.calls.clear();
  // This hide is queued as well; at drain time has_window is false, so it is dropped and nothing
  // is recorded.
  shell::get_main_window(app)->hide();
  fake.has_window = false;
  fake.drain();
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_FALSE(shell::get_main_window(app));
}

TEST_F(TrayWindow, OnlyLeftButtonReleaseShowsTheWindow) {
  using K = platform::TrayIconEvent::Kind;
  using B = platform::MouseButton;
  using S = platform::ButtonState;
  struct Case {
    platform::TrayIconEvent ev;
    bool shows;
  };
  // Only a Click with the left button going Up shows the window; a press, other buttons, a double
  // click and pointer enter, move or leave record nothing.
  const Case cases[] = {
      {{K::Click, B::Left, S::Up}, true},    {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},  {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},    {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& c : cases) {
    fake.calls.clear();
    shell::on_tray_icon_event(app, c.ev);
    Calls expected = c.shows ? Calls{"unminimize", "show", "focus"} : Calls{};
    EXPECT_EQ(fake.calls, expected);
  }
}

TEST_F(TrayWindow, NoWindowMakesShowActionsDoNothing) {
  fake.has_window = false;
  shell::on_tray_menu_event(app, "show");
  shell::show_main_window(app);
  shell::on_second_instance(app, {"x"}, "/");
  shell::quit_launcher(app);
  // Every show path does nothing without a window. Quit still removes the tray and exits 0, but
  // has nothing to destroy.
  EXPECT_EQ(fake.calls, (Calls{"remove_tray main-tray", "exit 0"}));
}

TEST_F(TrayWindow, SecondStartShowsAndFocuses) {
  // The second start's arguments and folder do not change the outcome; it shows and focuses
  // without the unminimize that show_main_window adds.
  shell::on_second_instance(app, {"--flag"}, "/somewhere");
  EXPECT_EQ(fake.calls, (Calls{"show", "focus"}));
}

TEST_F(TrayWindow, BuildTrayOutcomes) {
  // Created: the two items in order and the flag set.
  ASSERT_TRUE(shell::build_tray(app));
  EXPECT_TRUE(app.tray_available);
  ASSERT_EQ(fake.trays.size(), 1u);
  const auto& spec = fake.trays[0];
  EXPECT_EQ(spec.id, "main-tray");
  // The menu is not opened on a left click, which leaves that click to on_tray_icon_event.
  EXPECT_FALSE(spec.menu_on_left_click);
  ASSERT_EQ(spec.menu.size(), 2u);
  EXPECT_EQ(spec.menu[0].id, "show");
  EXPECT_EQ(spec.menu[0].text, "Show launcher");
  EXPECT_EQ(spec.menu[1].id, "quit");
  EXPECT_EQ(spec.menu[1].text, "Quit");

  // The desktop refuses: a warning, no tray, start goes on.
  fake.tray_error = "no StatusNotifier host";
  ASSERT_TRUE(shell::build_tray(app));
  EXPECT_FALSE(app.tray_available);
  EXPECT_TRUE(logged("WARN tray icon unavailable: no StatusNotifier host"));

  // No default icon: same, with its own reason.
  fake.tray_error.clear();
  context.default_window_icon.reset();
  ASSERT_TRUE(shell::build_tray(app));
  EXPECT_FALSE(app.tray_available);
  EXPECT_TRUE(logged("WARN tray icon unavailable: missing default window icon"));
}

TEST_F(TrayWindow, TooltipGoesToTheMainTray) {
  shell::set_tray_tooltip_text(app, "Quarvelin: in game");
  EXPECT_EQ(fake.calls, Calls{"tooltip main-tray Quarvelin: in game"});
}

struct Setup : Fixture {
  Calls steps;
  // Records "autostart enable" or "autostart disable" into the same steps list as the hooks.
  FakeAutostart autostart{&steps};
  shell::SetupSteps hooks;
  shell::LauncherSettings settings;
  // A non-empty string makes the matching hook fail with that text.
  std::string config_error, register_error;

  void SetUp() override {
    Fixture::SetUp();
    app.autostart = &autostart;
    hooks.load_settings = [this](shell::App&) -> std::expected<shell::LauncherSettings, std::string> {
      steps.push_back("load");
      if (!config_error.empty()) return std::unexpected(config_error);
      return settings;
    };
    hooks.start_update_check = [this](shell::App&, const shell::LauncherSettings&) { steps.push_back("update"); };
    hooks.register_state = [this](shell::App&, const shell::LauncherSettings&) -> std::expected<void, std::string> {
      steps.push_back("register");
      if (!register_error.empty()) return std::unexpected(register_error);
      return {};
    };
  }
};

TEST_F(Setup, RunsItsStepsInOrder) {
  ASSERT_TRUE(shell::setup_app(app, hooks));
  // The steps run in this order; a successful setup also builds the tray and hooks the main
  // window's close button.
  EXPECT_EQ(steps, (Calls{"load", "autostart enable", "update", "register"}));
  EXPECT_TRUE(app.tray_available);
  ASSERT_TRUE(fake.window.close_handler) << "the close button is hooked";
  EXPECT_TRUE(logged("INFO setup complete"));
}

TEST_F(Setup, AutostartFollowsTheSettingAndItsFailureOnlyWarns) {
  // With the setting off, autostart is disabled instead; its failure is only logged as a warning,
  // and setup still completes.
  settings.autostart_on_login = false;
  autostart.error = "read-only folder";
  ASSERT_TRUE(shell::setup_app(app, hooks));
  EXPECT_EQ(steps[1], "autostart disable");
  EXPECT_TRUE(logged("WARN failed to update autostart registration: read-only folder"));
  EXPECT_TRUE(logged("setup complete"));
}

TEST_F(Setup, FailuresStopSetupWithTheirText) {
  config_error = "failed to parse launcher config: expected value at line 1 column 1";
  auto r = shell::setup_app(app, hooks);
  ASSERT_FALSE(r);
  // A settings failure gains the "launcher config error: " prefix, and setup stops before the tray
  // is built.
  EXPECT_EQ(r.error(), "launcher config error: failed to parse launcher config: expected value at line 1 column 1");
  EXPECT_TRUE(fake.trays.empty()) << "setup stops before the tray";

  steps.clear();
  config_error.clear();
  // A registration failure is returned unchanged, and "setup complete" is never logged.
  register_error = "failed to build HTTP client: no TLS";
  r = shell::setup_app(app, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to build HTTP client: no TLS");
  EXPECT_FALSE(logged("setup complete"));
}

}  // namespace
