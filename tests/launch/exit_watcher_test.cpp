// The end of a game: exit code, digest, the in-game mod's exit files, the
// reset of the session, the window, a waiting update and "game-exited".
#include <gtest/gtest.h>

#include "launch/exit_watcher.hpp"
#include "launch/kiosk.hpp"
#include "core/process.hpp"
#include "session_fixture.hpp"

namespace {

using namespace playtest;

// Each test gets its own SessionRig and counters, and run() reads both through the hooks it
// installs, so a test sets update_waiting before calling run().
class ExitWatcher : public ::testing::Test {
 protected:
  // The rig holds the game flag, tunnel, in-game pid, shell journal and event stream that the
  // watcher changes; tests read them afterwards to see what the watcher reset and in what order.
  SessionRig rig;
  // When true, pending_update_version answers "1.2.0", which makes the watcher start the post-game
  // update.
  bool update_waiting = false;
  // Counts calls of start_post_game_update; with an update waiting the expected count is exactly
  // 1.
  int post_game_updates = 0;

  // Runs a stand-in game (tools/stubgame/stub_child.cpp: its actions) through
  // the whole watcher; returns the event payload.
  nlohmann::ordered_json run(std::vector<std::string> actions,
                             std::optional<launch::GameExitReceiver>* receiver = nullptr) {
    // Puts the rig into the running state that the watcher must undo: game flag taken, tunnel
    // marked running, in-game pid stored. The tests then assert each one is cleared.
    rig.game->try_begin();
    rig.tunnel->game_running.store(true);
    auto game = launch::start_game_process(stub_child_path(), std::move(actions), rig.dir.path());
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void, and run() returns the payload.
    EXPECT_TRUE(game);
    rig.in_game->pid.store(*game->pid);
    auto watch = launch::make_game_exit_watch();
    // The receiver is copied out before the sender is moved into the watcher, so a test can later
    // check sender_gone() and the final GameRun state.
    if (receiver) *receiver = watch.receiver;
    auto session = rig.session();
    // The lambdas capture this and read update_waiting when they are called, not when they are
    // installed.
    session.pending_update_version = [this]() -> std::optional<std::string> {
      if (!update_waiting) return std::nullopt;
      return "1.2.0";
    };
    session.start_post_game_update = [this] {
      ++post_game_updates;
      // The journal entry lets a test place the update between the window steps and the event.
      rig.shell.journal.add("post-game update");
    };
    // The sender is moved in, so once the watcher is done the receiver sees no sender left; the
    // payload comes from the game-exited event, waited for up to one second.
    launch::run_game_exit_watcher(session, std::move(*game), std::move(watch.sender));
    return *rig.events.wait_for("game-exited", 1s);
  }
  fs::path kiosk(const char* name) { return launch::kiosk_folder(rig.dir.path()) / name; }
};

// With showOnExit false and exit code 0, the journal holds only the tooltip and the event, with no
// window steps. The ERROR line in latest.log stays out of logTail because a clean exit gets no
// digest.
TEST_F(ExitWatcher, NormalExitResetsTheSessionAndShowsTheWindowPerPreference) {
  write_file(rig.dir.path() / "launcher_prefs.json", R"({"showOnExit": false})");
  write_file(rig.dir.path() / "logs/latest.log", "[main/ERROR]: would be in a digest\n");
  std::optional<launch::GameExitReceiver> receiver;
  auto payload = run({"out", "bye"}, &receiver);
  // ordered_json keeps the key order code, logTail, exitReason, so the payload can be compared as
  // one exact string, null included.
  EXPECT_EQ(payload.dump(), R"({"code":0,"logTail":"bye","exitReason":null})");
  EXPECT_FALSE(rig.game->is_set());
  EXPECT_FALSE(rig.tunnel->game_running.load());
  EXPECT_EQ(rig.in_game->pid.load(), 0u);
  EXPECT_TRUE(receiver->sender_gone());
  // The receiver's last state is GameExited carrying the same code as the payload.
  EXPECT_EQ(receiver->current(), launch::GameRun(launch::GameExited{0}));
  EXPECT_EQ(rig.shell.journal.entries(),
            (std::vector<std::string>{"tooltip main-tray Quarvelin", R"(event game-exited {"code":0,"logTail":"bye","exitReason":null})"}));
}

// Each case overrides showOnExit false and gets the window shown. exit.back is checked as gone in
// every case, including those where it was never written.
TEST_F(ExitWatcher, ShowsTheWindowWhenAskedOrAfterAFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> actions;
    bool back_file;
  } cases[] = {
      {"exit.back left by the mod", {"exit", "0"}, true},
      {"failure", {"exit", "3"}, false},
      {"killed from outside", {"die"}, false},
  };
  for (const auto& c : cases) {
    // A fresh rig per case, so one case's journal and kiosk files can't satisfy the next case's
    // checks.
    SessionRig fresh;
    write_file(fresh.dir.path() / "launcher_prefs.json", R"({"showOnExit": false})");
    if (c.back_file) write_file(launch::kiosk_folder(fresh.dir.path()) / "exit.back", "1");
    auto game = launch::start_game_process(stub_child_path(), c.actions, fresh.dir.path());
    ASSERT_TRUE(game);
    auto watch = launch::make_game_exit_watch();
    launch::run_game_exit_watcher(fresh.session(), std::move(*game), std::move(watch.sender));
    EXPECT_TRUE(fresh.shell.journal.contains("show")) << c.name;
    EXPECT_FALSE(fs::exists(launch::kiosk_folder(fresh.dir.path()) / "exit.back")) << c.name;
  }
}

// On a non-zero exit, logTail starts with the crash report under a heading with its file name,
// then a blank line, then the last output under its own heading.
TEST_F(ExitWatcher, FailedGameGetsTheDigestBeforeItsOutput) {
  auto payload = run({"out", "Exception in thread main", "write", "crash-reports/crash-1-client.txt",
                      "Description: Ticking entity\n", "exit", "1"});
  EXPECT_EQ(payload["code"], 1);
  EXPECT_EQ(payload["logTail"],
            "[crash report crash-1-client.txt]\nDescription: Ticking entity\n\n[last output]\nException in thread main");
}

// Surrounding white space is trimmed; a file holding only blanks gives null, and the file is
// removed either way.
TEST_F(ExitWatcher, ExitReasonIsTrimmedAndTheFileRemoved) {
  struct Case {
    const char* content;
    nlohmann::ordered_json reason;
  } cases[] = {{"   closed by the server\n", "closed by the server"}, {"    ", nullptr}};
  for (const auto& c : cases) {
    // The rig is shared across cases, so its journal is cleared between runs.
    rig.shell.journal.clear();
    write_file(kiosk("exit.reason"), c.content);
    EXPECT_EQ(run({})["exitReason"], c.reason);
    EXPECT_FALSE(fs::exists(kiosk("exit.reason")));
  }
}

// The first five journal entries must come in exactly this order, and the sixth is the event: the
// update starts after the window is brought up and before game-exited. The leftover .report file
// in the kiosk folder is also removed.
TEST_F(ExitWatcher, WaitingUpdateStartsAfterTheResetAndBeforeTheEvent) {
  update_waiting = true;
  write_file(kiosk("drop-1.report"), "left over");
  run({});
  EXPECT_EQ(post_game_updates, 1);
  auto entries = rig.shell.journal.entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + 5),
            (std::vector<std::string>{"tooltip main-tray Quarvelin", "unminimize", "show", "focus", "post-game update"}));
  EXPECT_TRUE(entries[5].starts_with("event game-exited "));
  EXPECT_FALSE(fs::exists(kiosk("drop-1.report")));
}

// Something the game started (a crash handler, a helper) may keep its pipes
// open after Java has exited: the end is reported once the drain time is up.
TEST_F(ExitWatcher, ChildOfTheGameHoldingThePipesDoesNotHoldTheEndUp) {
  auto payload = run({"helper", "helper.pid", "out", "bye", "exit", "3"});
  EXPECT_EQ(payload["code"], 3);
  EXPECT_EQ(payload["logTail"], "bye");
  EXPECT_FALSE(rig.game->is_set());
  EXPECT_EQ(rig.in_game->pid.load(), 0u);
  // The helper started by the stub child would outlive the test, so it is killed by the pid it
  // wrote; if the pid file is missing nothing is killed.
  if (auto pid = read_file(rig.dir.path() / "helper.pid")) core::kill_pid(std::stoi(*pid));
}

}  // namespace
