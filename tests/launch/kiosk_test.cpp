// The kiosk folder: drop reports, retry requests and the watcher's life.
#include <gtest/gtest.h>

#include "core/logger.hpp"
#include "launch/kiosk.hpp"
#include "memory_cap.hpp"
#include "session_fixture.hpp"

namespace {

using namespace playtest;

class Kiosk : public ::testing::Test {
 protected:
  SessionRig rig;
  int restarts = 0;
  // 0 makes restart_tunnel mark the tunnel Ready straight away; -1 leaves it down for good.
  int ready_after_restart_polls = -1;  // -1: the restart never brings the tunnel up

  fs::path file(const char* name) { return launch::kiosk_folder(rig.dir.path()) / name; }

  void set_ready(bool ready) {
    // The status is changed under op_lock, the same lock the fixture's other tunnel state changes
    // go through.
    std::lock_guard lock(rig.tunnel->op_lock);
    if (ready)
      tunnel::set_tunnel_status(*rig.tunnel, tunnel::TunnelStatus::Ready{});
    else
      tunnel::set_tunnel_status(*rig.tunnel, tunnel::TunnelStatus::Stopped{"idle"});
  }

  launch::PlaySession session() {
    auto s = rig.session();
    s.restart_tunnel = [this] {
      ++restarts;
      if (ready_after_restart_polls == 0) set_ready(true);
    };
    return s;
  }

  // Reads the diagnostics under their mutex and keeps only the entries that start with "kiosk".
  std::vector<std::string> history() {
    std::lock_guard lock(rig.tunnel->diagnostics_mu);
    std::vector<std::string> out;
    for (const auto& e : rig.tunnel->diagnostics.history)
      if (e.text.starts_with("kiosk")) out.push_back(e.text);
    return out;
  }
};

// Reports are taken in name order, so drop-1, drop-10 and drop-2 follow string order. Text is
// trimmed and cut to 300 characters, the word "secret" becomes <x>, and each drained report is
// deleted. Files not named drop-*.report stay.
TEST_F(Kiosk, DropReportsAreLoggedInNameOrderCutScrubbedAndRemoved) {
  write_file(file("drop-2.report"), "two");
  write_file(file("drop-10.report"), "  my secret token \n");
  write_file(file("drop-1.report"), std::string(1000, 'x'));
  write_file(file("other.report"), "not a drop");
  launch::kiosk_drain_drops(session());
  EXPECT_EQ(history(), (std::vector<std::string>{"kiosk drop: " + std::string(300, 'x'),
                                                 "kiosk drop: my <x> token", "kiosk drop: two"}));
  EXPECT_FALSE(fs::exists(file("drop-1.report")));
  EXPECT_FALSE(fs::exists(file("drop-10.report")));
  EXPECT_TRUE(fs::exists(file("other.report")));
}

TEST_F(Kiosk, HugeFilesFromTheModAreReadOnlyAsFarAsNeeded) {
  // Sparse 3 GiB files are read under a 64 MiB cap, so only their start may be read. After
  // trimming, "spam " (5 characters) plus 295 s makes the 300-character cut.
  memcap::write_sparse(file("drop-1.report"), "  spam " + std::string(400, 's'), 3 * memcap::kGiB, "");
  memcap::write_sparse(file("exit.reason"), "closed by the server", 3 * memcap::kGiB, "");
  auto out = memcap::run_with_memory_cap(
      [&] {
        launch::kiosk_drain_drops(session());
        auto drops = history();
        auto reason = launch::kiosk_take_exit_reason(rig.dir.path());
        return (drops.empty() ? "none" : drops[0]) + "|" + (reason ? reason->substr(0, 20) : "none");
      },
      64 << 20);
  ASSERT_TRUE(out) << "the kiosk files were not read within 64 MiB";
  EXPECT_EQ(*out, "kiosk drop: spam " + std::string(295, 's') + "|closed by the server");
  EXPECT_FALSE(fs::exists(file("drop-1.report")));
  EXPECT_FALSE(fs::exists(file("exit.reason")));
}

TEST_F(Kiosk, RetryRequestsAreAnsweredOncePerNewText) {
  set_ready(true);
  auto s = session();
  std::string last;
  write_file(file("retry.request"), "42\n");
  // The answer is "<request>\nok", and last remembers the request text. Repeated or blank text
  // gets no new answer and leaves last unchanged.
  launch::kiosk_retry_pass(s, last);
  EXPECT_EQ(read_file(file("retry.result")), "42\nok");
  EXPECT_EQ(restarts, 0);

  fs::remove(file("retry.result"));
  launch::kiosk_retry_pass(s, last);  // same text: no new answer
  EXPECT_FALSE(fs::exists(file("retry.result")));
  write_file(file("retry.request"), "  \n");
  launch::kiosk_retry_pass(s, last);  // blank: ignored, 42 stays the last one
  EXPECT_EQ(last, "42");
  write_file(file("retry.request"), "43");
  launch::kiosk_retry_pass(s, last);
  EXPECT_EQ(read_file(file("retry.result")), "43\nok");
}

TEST_F(Kiosk, TunnelThatIsDownIsStartedAgainAndWaitedFor) {
  set_ready(false);
  std::string last;
  // With 0 the restart brings the tunnel up and the answer is ok. With -1 it never comes up, so
  // after a second restart the answer is tunnel_down; restarts counts across both passes.
  ready_after_restart_polls = 0;
  write_file(file("retry.request"), "a");
  launch::kiosk_retry_pass(session(), last);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(read_file(file("retry.result")), "a\nok");

  set_ready(false);
  ready_after_restart_polls = -1;
  write_file(file("retry.request"), "b");
  launch::kiosk_retry_pass(session(), last);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(read_file(file("retry.result")), "b\ntunnel_down");
}

TEST_F(Kiosk, PrepareClearsTheLastGamesFilesAndTheWatcherEndsWithTheGame) {
  for (const char* name : {"retry.request", "retry.result", "exit.reason", "exit.back", "drop-1.report"})
    write_file(file(name), "old");
  set_ready(true);
  auto watch = launch::make_game_exit_watch();
  // kiosk_prepare deletes the retry and exit files at once. It leaves the old drop report, which
  // the started watcher drains afterwards.
  launch::kiosk_prepare(std::make_shared<const launch::PlaySession>(session()), watch.receiver);
  for (const char* name : {"retry.request", "retry.result", "exit.reason", "exit.back"})
    EXPECT_FALSE(fs::exists(file(name))) << name;

  // The running watcher answers a request and drains the old report.
  write_file(file("retry.request"), "7");
  // Polls for up to about 2s (200 × 10ms) for the watcher to answer.
  for (int i = 0; i < 200 && !fs::exists(file("retry.result")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(file("retry.result")), "7\nok");
  EXPECT_FALSE(fs::exists(file("drop-1.report")));

  // After the game's end a request is never answered.
  watch.sender.send_exited(0);
  // The pause gives the watcher time to see the exit; the later 150ms wait then shows request 8 is
  // never answered.
  std::this_thread::sleep_for(100ms);
  fs::remove(file("retry.result"));
  write_file(file("retry.request"), "8");
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(fs::exists(file("retry.result")));
}

}  // namespace
