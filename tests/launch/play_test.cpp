// Play from the click to a running game, with stand-ins for the account,
// runtime, game file and tunnel steps and a real JVM running a tiny game.
#include <atomic>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/program_search.hpp"
#include "launch/play.hpp"
#include "session_fixture.hpp"
#include "skip_reasons.hpp"
#include "test_latch.hpp"

namespace {

using namespace playtest;
using launch::PlaySteps;

// The tiny game, compiled once for the whole program.
const fs::path& tiny_game_classes() {
  // Static, so every test in the program shares this folder and the classes are built at most
  // once.
  static shelltest::TempDir dir;
#ifdef _WIN32
  if (!test_skips::java_runs()) return dir.path();  // the tests that run it are skipped
#endif
  // The lambda runs only on the first call and its result is kept, so a failed build is reported
  // by the EXPECT_TRUE below in every test that asks for the classes, not only the first.
  static const bool built = [] {
    core::ProcessSpec spec;
    // Falls back to the bare name when javac is not found on PATH, so the run still goes ahead and
    // a failure shows up as built being false.
    spec.program = core::path_utf8(core::find_program_on_path("javac").value_or("javac"));
    spec.args = {"-d", dir.path().string(), std::string(TESTDATA_DIR) + "/play/TinyGame.java"};
    // Waits at most 120 seconds; a run that cannot start and a nonzero exit status both make built
    // false.
    auto run = core::run_to_completion(std::move(spec), std::chrono::seconds(120));
    return run && run->status.success();
  }();
  EXPECT_TRUE(built) << "javac could not build the tiny game";
  return dir.path();
}

// The NAT type and time-to-direct values come back verbatim in the play result JSON, and
// local_game_port 25565 is the port the game is told to join, as its exit log shows.
tunnel::PlayTunnelOutcome ready_tunnel() {
  tunnel::PlayTunnelOutcome::Ready r;
  r.nat_type = "FullCone";
  r.time_to_p2p_ms = 1234;
  r.via = "direct";
  r.local_game_port = 25565;
  r.message = "Direct connection - 5 ms";
  return {r};
}

// Each test builds PlaySteps with steps(), may swap single steps, and calls play(), which runs
// launch::play_game on a session from rig with the shared locks and the token "tok".
class Play : public ::testing::Test {
 protected:
  SessionRig rig;
  provision::SetupLocks locks;
  // Read when prepare_game runs, so a test can replace these before calling play and the tiny game
  // receives them after the fixed arguments.
  std::vector<std::string> game_args = {"--run-ms", "0"};
  // Atomic because apply_graphics may run off the test thread; a launch must bring it to exactly 1
  // and a tunnel that is not ready must leave it at 0.
  std::atomic<int> graphics_applied{0};
  // These two flags record that runtime_lock is held while the runtime is prepared and free again
  // by the time game files are prepared.
  bool lock_held_for_runtime = false;
  bool lock_free_for_files = false;

  PlaySteps steps() {
    PlaySteps s;
    s.fetch_username = [](const std::string& token) -> std::expected<std::optional<std::string>, std::string> {
      EXPECT_EQ(token, "tok");
      return std::optional<std::string>("Steve");
    };
    s.prepare_runtime = [this](const std::string&) -> std::expected<provision::RuntimeStatus, std::string> {
      // An empty result from try_lock means the lock is already held, which here can only be
      // play_game.
      lock_held_for_runtime = !locks.runtime_lock.try_lock().has_value();
      provision::RuntimeStatus st;
      st.java_binary = "java";
      st.minecraft_version = "1.21.1";
      st.jvm_args = {"-Dquarvelin.test=1"};
      return st;
    };
    s.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return rig.dir.path(); };
    s.prepare_game = [this](const fs::path& dir, const provision::RuntimeStatus&)
        -> std::expected<launch::PreparedGame, std::string> {
      // Here try_lock must succeed, showing play_game released the runtime lock before this step.
      lock_free_for_files = locks.runtime_lock.try_lock().has_value();
      launch::PreparedGame g;
      g.version.id = "1.21.1";
      g.version.main_class = "TinyGame";
      launch::Arguments a;
      a.jvm = {std::string("-cp"), std::string("${classpath}")};
      a.game = {std::string("--username"), std::string("${auth_player_name}"), std::string("--quickPlayMultiplayer"),
                std::string("${quickPlayMultiplayer}")};
      for (const auto& arg : game_args) a.game.emplace_back(arg);
      g.version.arguments = a;
      // All folders sit under the rig's temporary dir, so the natives folder the tests inspect is
      // minecraft/versions/1.21.1/natives there.
      g.game_folder = dir;
      g.libraries_folder = dir / "minecraft" / "libraries";
      g.assets_folder = dir / "minecraft" / "assets";
      g.version_folder = dir / "minecraft" / "versions" / "1.21.1";
      // The only classpath entry is the folder holding the compiled TinyGame, so main_class
      // TinyGame resolves.
      g.classpath = {tiny_game_classes()};
      return g;
    };
    s.wait_for_play_tunnel = [](const std::string&) -> std::expected<tunnel::PlayTunnelOutcome, std::string> {
      return ready_tunnel();
    };
    s.apply_graphics = [this] { ++graphics_applied; };
    s.jvm_memory_args = [] { return std::vector<std::string>{"-Xms32M", "-Xmx128M"}; };
    return s;
  }

  // start_wait is the span after launch in which an exit counts as a failed start; tests shorten
  // it so a game can outlive it, or lengthen it so an early exit lands inside it.
  std::expected<launch::PlayGameResult, std::string> play(const PlaySteps& s, core::Duration start_wait = 10s) {
    auto session = rig.session();
    session.timings.start_wait = start_wait;
    return launch::play_game(s, std::move(session), locks, "tok");
  }
};

// With --run-ms 2500 and a 700 ms start wait the game outlives the wait, so play_game returns
// launched with the pid, and the later exit arrives as the game-exited event.
TEST_F(Play, GameThatSurvivesItsStartIsLaunchedAndItsEndResetsTheSession) {
  SKIP_WITHOUT_JAVA();
  game_args = {"--window", "--run-ms", "2500"};
  auto result = play(steps(), 700ms);
  ASSERT_TRUE(result) << result.error();
  // The pid is only known at run time, so the expected JSON is finished with the actual value.
  EXPECT_EQ(launch::play_game_result_json(*result).dump(),
            R"({"launched":true,"message":"Minecraft 1.21.1 started.","natType":"FullCone","timeToP2pMs":1234,"pid":)" +
                std::to_string(*result->pid) + "}");
  EXPECT_TRUE(lock_held_for_runtime);
  EXPECT_TRUE(lock_free_for_files);
  EXPECT_EQ(graphics_applied.load(), 1);
  // The natives folders are laid out under the version folder before Java is started.
  for (const char* name : {"java", "jna", "lwjgl", "netty"})
    EXPECT_TRUE(fs::is_directory(rig.dir.path() / "minecraft/versions/1.21.1/natives" / name)) << name;

  // Running: the session belongs to the exit watcher now.
  EXPECT_TRUE(rig.game->is_set());
  // While the game runs, the game flag, the tunnel's game_running and the in_game pid all point at
  // this process; after the exit all three are reset below.
  EXPECT_TRUE(rig.tunnel->game_running.load());
  EXPECT_EQ(rig.in_game->pid.load(), *result->pid);
  // The window line came: hidden to the tray (the default preference).
  ASSERT_TRUE(rig.events.wait_for("launcher-hidden"));
  EXPECT_TRUE(rig.shell.journal.contains("hide"));
  EXPECT_TRUE(rig.shell.journal.contains("tooltip main-tray Quarvelin: in game"));

  // Blocks until the exit watcher publishes the event, which comes only after the 2500 ms run
  // ends.
  auto exited = rig.events.wait_for("game-exited");
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["code"], 0);
  // The tail holds the substituted arguments, so it shows the player name and the tunnel's local
  // port were passed through.
  EXPECT_EQ((*exited)["logTail"],
            "player Steve\njoining 127.0.0.1:25565\n[Render thread/INFO]: Backend library: LWJGL version 3.3.3");
  EXPECT_TRUE((*exited)["exitReason"].is_null());
  EXPECT_FALSE(rig.game->is_set());
  EXPECT_FALSE(rig.tunnel->game_running.load());
  EXPECT_EQ(rig.in_game->pid.load(), 0u);
  EXPECT_TRUE(rig.shell.journal.contains("tooltip main-tray Quarvelin"));
  EXPECT_TRUE(rig.shell.journal.contains("show"));  // showOnExit defaults to true
}

// showOnExit is set to false first so that the final check shows a failed start brings the window
// back regardless.
TEST_F(Play, GameThatDiesDuringTheStartWaitFailsWithItsLastOutput) {
  SKIP_WITHOUT_JAVA();
  write_file(rig.dir.path() / "launcher_prefs.json", R"({"showOnExit": false})");
  // The game prints three lines and boom on stderr, then exits with 1 well inside the 20 s wait,
  // so the error must carry the exit code and that last output.
  game_args = {"--lines", "3", "--stderr", "boom", "--exit", "1"};
  auto result = play(steps(), 20s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Minecraft exited right after starting (exit code 1):\n")) << result.error();
  EXPECT_NE(result.error().find("line 3"), std::string::npos);
  EXPECT_NE(result.error().find("boom"), std::string::npos);

  auto exited = rig.events.wait_for("game-exited");
  ASSERT_TRUE(exited);
  EXPECT_EQ((*exited)["code"], 1);
  EXPECT_FALSE(rig.game->is_set());
  // A failed game brings the window back whatever the preference says.
  EXPECT_TRUE(rig.shell.journal.contains("show"));
}

// The first play holds the game flag while blocked inside prepare_game; a second play in that
// window must be refused and must leave the flag set.
TEST_F(Play, SecondPlayWhileTheFirstIsInstallingIsRefused) {
  test_sync::Latch entered(1), release(1);
  auto s = steps();
  s.prepare_game = [&](const fs::path&, const provision::RuntimeStatus&)
      -> std::expected<launch::PreparedGame, std::string> {
    entered.count_down();
    release.wait();
    return std::unexpected("download failed");
  };
  // std::launch::async puts the first play on its own thread; entered.wait() makes sure it has
  // reached prepare_game before the second call.
  auto first = std::async(std::launch::async, [&] { return play(s); });
  entered.wait();
  auto second = play(steps());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Minecraft is already starting or running");
  EXPECT_TRUE(rig.game->is_set());
  // Releasing lets the first play fail with the download error, after which the flag must be free
  // again.
  release.count_down();
  auto first_result = first.get();
  ASSERT_FALSE(first_result);
  EXPECT_EQ(first_result.error(), "download failed");
  EXPECT_FALSE(rig.game->is_set());  // Play can be pressed again
}

// Each case breaks one step before the game starts; after every failure the game flag, cancel_play
// and game_running must all be cleared.
TEST_F(Play, FailuresBeforeTheGameStartsGiveTheFlagBack) {
  using Edit = std::function<void(PlaySteps&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  } cases[] = {
      {"account", [](PlaySteps& s) { s.fetch_username = [](auto&) -> std::expected<std::optional<std::string>, std::string> { return std::unexpected("Session expired"); }; },
       "could not read your account: Session expired"},
      {"no name", [](PlaySteps& s) { s.fetch_username = [](auto&) -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; }; },
       "choose your in-game username before playing"},
      {"runtime", [](PlaySteps& s) { s.prepare_runtime = [](auto&) -> std::expected<provision::RuntimeStatus, std::string> { return std::unexpected("update required: old"); }; },
       "update required: old"},
      {"data dir", [](PlaySteps& s) { s.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); }; },
       "failed to resolve app data dir: no home"},
      {"tunnel", [](PlaySteps& s) { s.wait_for_play_tunnel = [](auto&) -> std::expected<tunnel::PlayTunnelOutcome, std::string> { return std::unexpected("401 Unauthorized"); }; },
       "401 Unauthorized"},
      {"no arguments", [](PlaySteps& s) {
         // Wraps the fixture's prepare_game and strips the arguments from its result, so the
         // failure comes from the missing arguments and not from preparation.
         auto inner = s.prepare_game;
         s.prepare_game = [inner](const fs::path& d, const provision::RuntimeStatus& st) {
           auto g = inner(d, st);
           g->version.arguments.reset();
           return g;
         };
       },
       "version JSON has no arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before each run so the check below shows a failed play also clears a pending cancel.
    rig.tunnel->cancel_play.store(true);
    auto s = steps();
    c.edit(s);
    auto result = play(s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(rig.game->is_set());
    EXPECT_FALSE(rig.tunnel->cancel_play.load());
    EXPECT_FALSE(rig.tunnel->game_running.load());
  }
}

// No Java install is needed: the binary path does not exist, so starting fails before any process
// runs and the error names the path.
TEST_F(Play, JavaThatCannotStartIsNamedInTheError) {
  auto s = steps();
  auto inner = s.prepare_runtime;
  s.prepare_runtime = [inner](const std::string& t) {
    auto st = inner(t);
    st->java_binary = "/nonexistent/bin/java";
    return st;
  };
  auto result = play(s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to start Java (/nonexistent/bin/java): ")) << result.error();
  EXPECT_FALSE(rig.game->is_set());
  EXPECT_FALSE(rig.tunnel->game_running.load());
  EXPECT_EQ(rig.in_game->pid.load(), 0u);
}

// With fits rejecting every text there is no way to hand Java the natives path in code page 1252,
// so play_game returns ansi_refusal_text for that folder and creates nothing.
TEST_F(Play, FolderThatJavaCannotBeGivenIsRefusedBeforeJavaStarts) {
  // A code page that nothing fits, no short names, no folder to move to.
  core::AnsiPathSystem nothing_fits;
  nothing_fits.fits = [](std::string_view) { return false; };
  nothing_fits.code_page = "1252";
  auto s = steps();
  s.ansi_paths = &nothing_fits;
  auto result = play(s);
  ASSERT_FALSE(result);
  const fs::path natives = rig.dir.path() / "minecraft" / "versions" / "1.21.1" / "natives";
  EXPECT_EQ(result.error(), core::ansi_refusal_text(natives, nothing_fits));
  EXPECT_FALSE(fs::exists(natives));
  EXPECT_FALSE(rig.game->is_set());
  EXPECT_FALSE(rig.tunnel->game_running.load());
  EXPECT_EQ(rig.in_game->pid.load(), 0u);
}

TEST_F(Play, MovedNativesFolderThatIsNotThePlayersAloneIsRefusedBeforeJavaStarts) {
  // Only the natives folder does not fit; it moves below the shared folder.
  const fs::path shared = rig.dir.path() / "shared";
  core::AnsiPathSystem system;
  // Only texts under shared, or without natives in them, fit, so only the natives folder has to
  // move to the fallback folder below shared.
  system.fits = [shared = core::path_utf8(shared)](std::string_view text) {
    return text.starts_with(shared) || text.find("natives") == std::string_view::npos;
  };
  system.code_page = "1252";
  system.shared_root = shared;
  std::vector<std::pair<fs::path, fs::path>> calls;
  // Records each call and refuses it, so the moved natives folder is never accepted as belonging
  // to the player.
  system.private_folder = [&](const fs::path& root, const fs::path& folder) -> std::expected<void, std::string> {
    calls.emplace_back(root, folder);
    return std::unexpected("not yours: " + core::path_utf8(folder));
  };
  auto s = steps();
  s.ansi_paths = &system;
  auto result = play(s);
  ASSERT_FALSE(result);
  // The same fallback root play_game derives from the app data dir and this system.
  const fs::path root = *core::ansi_fallback_folder(rig.dir.path(), system);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, root);
  EXPECT_EQ(calls[0].second, root / "natives" / "1.21.1");
  EXPECT_EQ(result.error(), "not yours: " + core::path_utf8(root / "natives" / "1.21.1"));
  // The refusal comes before anything is created under the fallback root.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(rig.game->is_set());
  EXPECT_FALSE(rig.tunnel->game_running.load());
  EXPECT_EQ(rig.in_game->pid.load(), 0u);
}

// NotConnected is a successful answer with launched false: its message and NAT type pass through,
// while timeToP2pMs and pid are null.
TEST_F(Play, TunnelThatIsNotReadyAnswersNotLaunchedWithoutStartingTheGame) {
  auto s = steps();
  s.wait_for_play_tunnel = [](auto&) -> std::expected<tunnel::PlayTunnelOutcome, std::string> {
    return tunnel::PlayTunnelOutcome{tunnel::PlayTunnelOutcome::NotConnected{"Connection cancelled", "Symmetric"}};
  };
  auto result = play(s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(launch::play_game_result_json(*result).dump(),
            R"({"launched":false,"message":"Connection cancelled","natType":"Symmetric","timeToP2pMs":null,"pid":null})");
  EXPECT_EQ(graphics_applied.load(), 0);
  EXPECT_FALSE(rig.game->is_set());
  EXPECT_FALSE(rig.tunnel->game_running.load());
  // Graphics and natives are left untouched when the tunnel is not ready.
  EXPECT_FALSE(fs::exists(rig.dir.path() / "minecraft/versions/1.21.1/natives"));
}

}  // namespace
