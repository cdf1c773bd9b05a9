// The game's output tail and window flag, fed by a real child's pipes.
#include <gtest/gtest.h>

#include "launch/game_process.hpp"
#include "session_fixture.hpp"

namespace {

using namespace playtest;

launch::GameProcess run_sh(const std::string& script, const fs::path& dir) {
  auto game = launch::start_game_process("/bin/sh", {"-c", script}, dir);
  EXPECT_TRUE(game) << game.error();
  EXPECT_TRUE(game->child.wait_with_output(10s));
  return std::move(*game);
}

TEST(GameProcess, TailKeepsTheLastSixtyLinesWithoutATrailingBreak) {
  shelltest::TempDir dir;
  auto game = run_sh("i=1; while [ $i -le 100 ]; do echo \"line $i\"; i=$((i+1)); done", dir.path());
  std::string expected;
  for (int i = 41; i <= 100; ++i) expected += (i > 41 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(launch::output_tail_text(*game.tail), expected);
  EXPECT_FALSE(game.window_flag->load());
}

TEST(GameProcess, LinesOfBothStreamsCrLfAndTheWindowMarker) {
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

TEST(OutputTail, EmptyTailIsEmptyText) { EXPECT_EQ(launch::output_tail_text(launch::OutputTail{}), ""); }

}  // namespace
