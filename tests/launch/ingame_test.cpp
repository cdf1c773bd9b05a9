// Launcher preferences and what the launcher window does once the game's
// window is up.
#include <gtest/gtest.h>

#include "launch/ingame.hpp"
#include "session_fixture.hpp"

namespace {

using namespace playtest;
using launch::LauncherPrefs;
using launch::OnGameStart;

// The cases pin down the defaults (Hide, show on exit) and show that unknown keys are ignored. A
// misspelled value or a repeated key makes the whole file fall back to the defaults, not just that
// field.
TEST(LauncherPrefsFile, MissingBadOrPartialFiles) {
  struct Case {
    std::optional<std::string> file;
    LauncherPrefs prefs;
  } cases[] = {
      {std::nullopt, {OnGameStart::Hide, true}},
      {R"({"onGameStart": "minimise"})", {OnGameStart::Minimise, true}},
      {R"({"showOnExit": false})", {OnGameStart::Hide, false}},
      {R"({"onGameStart": "keep", "showOnExit": false, "other": 1})", {OnGameStart::Keep, false}},
      // One bad value spoils the file: both fields take their defaults.
      {R"({"onGameStart": "minimize", "showOnExit": false})", {OnGameStart::Hide, true}},
      {R"({"showOnExit": false, "showOnExit": false})", {OnGameStart::Hide, true}},
      {"not json", {OnGameStart::Hide, true}},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so no case sees an earlier case's file.
    shelltest::TempDir dir;
    if (c.file) write_file(dir.path() / "launcher_prefs.json", *c.file);
    EXPECT_EQ(launch::load_launcher_prefs(dir.path()), c.prefs) << c.file.value_or("(none)");
  }
  // With no folder at all the result equals a default-constructed LauncherPrefs.
  EXPECT_EQ(launch::load_launcher_prefs(std::nullopt), LauncherPrefs{});
}

TEST(LauncherPrefsFile, SavedPrefsReadBack) {
  shelltest::TempDir dir;
  ASSERT_TRUE(launch::save_launcher_prefs(dir.path(), {OnGameStart::Minimise, false}));
  // The comparison is byte for byte: two-space indent, keys in this order and no final newline.
  EXPECT_EQ(read_file(dir.path() / "launcher_prefs.json"),
            "{\n  \"onGameStart\": \"minimise\",\n  \"showOnExit\": false\n}");
  EXPECT_EQ(launch::load_launcher_prefs(dir.path()), (LauncherPrefs{OnGameStart::Minimise, false}));
}

class WindowWatcher : public ::testing::Test {
 protected:
  SessionRig rig;
  // Setting it true makes the watcher act at once, as if the game window is already up. Left
  // false, the watcher has to find the window through game_window_visible or give up.
  launch::GameWindowFlag flag{false};

  // The running game's pid is always stored as 42; the pid argument is only what the watcher is
  // told, so other values or nullopt test a mismatch.
  void run(std::optional<std::uint32_t> pid = 42) {
    rig.in_game->pid.store(42);
    launch::run_ingame_window_watcher(rig.session(), pid, flag);
  }
};

TEST_F(WindowWatcher, AppliesThePreferenceOnce) {
  struct Case {
    const char* prefs;
    bool tray;
    bool window;
    std::vector<std::string> journal;
  } cases[] = {
      {R"({"onGameStart": "hide"})", true, true,
       {"hide", "tooltip main-tray Quarvelin: in game", "event launcher-hidden null"}},
      // Hidden without a tray there would be no way back: minimised instead.
      {R"({"onGameStart": "hide"})", false, true, {"minimize"}},
      {R"({"onGameStart": "hide"})", true, false, {"tooltip main-tray Quarvelin: in game", "event launcher-hidden null"}},
      {R"({"onGameStart": "minimise"})", true, true, {"minimize"}},
      {R"({"onGameStart": "keep"})", true, true, {}},
  };
  for (const auto& c : cases) {
    // Each case builds its own SessionRig so journals and prefs files don't mix; the fixture's rig
    // is not used here.
    SessionRig fresh;
    write_file(fresh.dir.path() / "launcher_prefs.json", c.prefs);
    fresh.tray = c.tray;
    fresh.shell.has_window = c.window;
    fresh.in_game->pid.store(42);
    flag = true;
    // Journal entries are compared in exact order. With "keep" nothing may be recorded, and a
    // missing window skips only the hide itself.
    launch::run_ingame_window_watcher(fresh.session(), 42, flag);
    EXPECT_EQ(fresh.shell.journal.entries(), c.journal) << c.prefs << " tray=" << c.tray << " window=" << c.window;
  }
}

// A game that ends while its window is being hidden: the end shows the
// launcher (or leaves it as it was), and the late hide must not put it
// away again with nothing running.
TEST_F(WindowWatcher, AGameThatEndsWhileTheLauncherHidesLeavesItShown) {
  struct Case {
    const char* prefs;
    std::vector<std::string> journal;
  } cases[] = {
      {R"({"onGameStart": "hide"})",
       {"hide", "tooltip main-tray Quarvelin", "show", "tooltip main-tray Quarvelin: in game", "show",
        "tooltip main-tray Quarvelin"}},
      {R"({"onGameStart": "minimise"})", {"minimize", "tooltip main-tray Quarvelin", "show", "unminimize"}},
  };
  for (const auto& c : cases) {
    SessionRig fresh;
    write_file(fresh.dir.path() / "launcher_prefs.json", c.prefs);
    fresh.in_game->pid.store(42);
    // What the exit watcher does when the game ends.
    fresh.shell.window.after_hiding = [&] {
      fresh.in_game->pid.store(0);
      fresh.shell.set_tray_tooltip("main-tray", "Quarvelin");
      fresh.shell.window.show();
    };
    flag = true;
    launch::run_ingame_window_watcher(fresh.session(), 42, flag);
    EXPECT_EQ(fresh.shell.journal.entries(), c.journal) << c.prefs;
  }
}

TEST_F(WindowWatcher, VisibleWindowOfThePidCountsAsUp) {
  auto session = rig.session();
  std::atomic<int> asked{0};
  // The callback returns true only on its third call for pid 42. An ask count of exactly 3 shows
  // the watcher polls until the window is seen and then stops asking.
  session.game_window_visible = [&](std::uint32_t pid) { return pid == 42 && ++asked >= 3; };
  rig.in_game->pid.store(42);
  launch::run_ingame_window_watcher(session, 42, flag);
  EXPECT_EQ(asked.load(), 3);
  EXPECT_TRUE(rig.shell.journal.contains("hide"));
}

TEST_F(WindowWatcher, StopsWithoutActingWhenTheGameIsGoneOrNeverShowsAWindow) {
  flag = true;
  rig.in_game->pid.store(0);
  // In each of these three calls the watcher must do nothing, whether the game has ended, another
  // game took over or the pid is unknown. The empty journal at the end covers all of them.
  launch::run_ingame_window_watcher(rig.session(), 42, flag);  // game already ended
  rig.in_game->pid.store(77);
  launch::run_ingame_window_watcher(rig.session(), 42, flag);  // another game took over
  rig.in_game->pid.store(42);
  launch::run_ingame_window_watcher(rig.session(), std::nullopt, flag);  // pid unknown

  flag = false;
  auto session = rig.session();
  // With the give-up time shortened, the elapsed check shows the watcher waited the whole 100ms
  // instead of leaving early. The empty journal shows it took no action when it gave up.
  session.timings.window_give_up = 100ms;
  const auto started = std::chrono::steady_clock::now();
  launch::run_ingame_window_watcher(session, 42, flag);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_TRUE(rig.shell.journal.entries().empty());
}

}  // namespace
