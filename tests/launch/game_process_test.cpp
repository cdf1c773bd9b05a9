// The game's output tail and window flag, fed by a real child's pipes.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>

#include <gtest/gtest.h>

#include "core/path_text.hpp"
#include "launch/game_process.hpp"
#include "session_fixture.hpp"

namespace {

using namespace playtest;

launch::GameProcess run_child(std::vector<std::string> actions, const fs::path& dir) {
  auto game = launch::start_game_process(stub_child_path(), std::move(actions), dir);
  EXPECT_TRUE(game) << game.error();
  EXPECT_TRUE(game->child.wait_with_output(10s));
  return std::move(*game);
}

TEST(GameProcess, TailKeepsTheLastSixtyLinesWithoutATrailingBreak) {
  shelltest::TempDir dir;
  auto game = run_child({"lines", "line", "100"}, dir.path());
  std::string expected;
  for (int i = 41; i <= 100; ++i) {
    if (i > 41) expected += '\n';
    expected += "line ";
    expected += std::to_string(i);
  }
  EXPECT_EQ(launch::output_tail_text(*game.tail), expected);
  EXPECT_FALSE(game.window_flag->load());
}

TEST(GameProcess, LinesOfBothStreamsCrLfAndTheWindowMarker) {
  shelltest::TempDir dir;
  auto game = run_child({"hex", "6f6e650d0a", "sleep", "100", "err", "two", "sleep", "100", "out",
                         "[Render thread/INFO]: Backend library: LWJGL version 3.3.3", "pwd"},
                        dir.path());
  std::string expected = "one\ntwo\n[Render thread/INFO]: Backend library: LWJGL version 3.3.3\n";
  expected += core::path_utf8(fs::canonical(dir.path()));
  EXPECT_EQ(launch::output_tail_text(*game.tail), expected);
  EXPECT_TRUE(game.window_flag->load());
  ASSERT_TRUE(game.pid);
}

// A stray byte must not stop the readers: a game whose output nobody drains
// would block on a full pipe.
TEST(GameProcess, InvalidUtf8LineIsKeptReplacedAndReadingGoesOn) {
  shelltest::TempDir dir;
  auto game = run_child({"hex", "62616420ff20627974650a", "out", "after"}, dir.path());
  EXPECT_EQ(launch::output_tail_text(*game.tail), "bad \xEF\xBF\xBD byte\nafter");
}

TEST(GameProcess, StartFailureIsTheSystemReasonAlone) {
  shelltest::TempDir dir;
  auto game = launch::start_game_process("/nonexistent/java", {}, dir.path());
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error().find("failed to start"), std::string::npos) << game.error();
  EXPECT_FALSE(game.error().empty());
}

// The launcher may die (killed, crashed) while the game runs; the game must
// not go with it, even when it writes to the pipes nobody reads any more.
TEST(GameProcess, GameOutlivesAKilledLauncher) {
#ifdef _WIN32
  GTEST_SKIP() << "kills a forked launcher; Windows has no fork()";
#else
  shelltest::TempDir dir;
  const fs::path pid_file = dir.path() / "game.pid";
  const fs::path marker = dir.path() / "still-running";
  // Like the JVM, the stand-in ignores SIGPIPE; it writes after the launcher died.
  const std::string script = "trap '' PIPE; echo $$ > game.pid.part && mv game.pid.part game.pid; sleep 1; "
                             "echo to nobody; echo to nobody >&2; echo yes > still-running";
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    auto game = launch::start_game_process("/bin/sh", {"-c", script}, dir.path());
    if (!game) ::_exit(1);
    for (;;) ::pause();
  }
  for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pid_file)) << "the game did not start";
  ASSERT_EQ(::kill(launcher, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);

  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(marker).value_or(""), "yes\n");
  const pid_t game = std::stoi(read_file(pid_file).value_or("0"));
  if (game > 0) ::kill(game, SIGKILL);  // in case it is still there
#endif
}

TEST(OutputTail, EmptyTailIsEmptyText) { EXPECT_EQ(launch::output_tail_text(launch::OutputTail{}), ""); }

}  // namespace
