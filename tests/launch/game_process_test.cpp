// The game's output tail and window flag, fed by a real child's pipes.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>

#include <gtest/gtest.h>

#include "launch/game_process.hpp"
#include "session_fixture.hpp"
#include "skip_reasons.hpp"

namespace {

using namespace playtest;

launch::GameProcess run_sh(const std::string& script, const fs::path& dir) {
  auto game = launch::start_game_process("/bin/sh", {"-c", script}, dir);
  EXPECT_TRUE(game) << game.error();
  EXPECT_TRUE(game->child.wait_with_output(10s));
  return std::move(*game);
}

TEST(GameProcess, TailKeepsTheLastSixtyLinesWithoutATrailingBreak) {
  SKIP_WITHOUT_SH();
  shelltest::TempDir dir;
  auto game = run_sh("i=1; while [ $i -le 100 ]; do echo \"line $i\"; i=$((i+1)); done", dir.path());
  std::string expected;
  for (int i = 41; i <= 100; ++i) expected += (i > 41 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(launch::output_tail_text(*game.tail), expected);
  EXPECT_FALSE(game.window_flag->load());
}

TEST(GameProcess, LinesOfBothStreamsCrLfAndTheWindowMarker) {
  SKIP_WITHOUT_SH();
  shelltest::TempDir dir;
  auto game = run_sh(
      "printf 'one\\r\\n'; sleep 0.1; echo two >&2; sleep 0.1; "
      "echo '[Render thread/INFO]: Backend library: LWJGL version 3.3.3'; pwd",
      dir.path());
  EXPECT_EQ(launch::output_tail_text(*game.tail),
            "one\ntwo\n[Render thread/INFO]: Backend library: LWJGL version 3.3.3\n" +
                fs::canonical(dir.path()).string());
  EXPECT_TRUE(game.window_flag->load());
  ASSERT_TRUE(game.pid);
}

// A stray byte must not stop the readers: a game whose output nobody drains
// would block on a full pipe.
TEST(GameProcess, InvalidUtf8LineIsKeptReplacedAndReadingGoesOn) {
  SKIP_WITHOUT_SH();
  shelltest::TempDir dir;
  auto game = run_sh("printf 'bad \\377 byte\\n'; echo after", dir.path());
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
