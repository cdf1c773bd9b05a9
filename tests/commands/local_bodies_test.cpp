// The bodies that live in the command module, over temporary folders and a
// manual clock.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/bodies.hpp"
#include "core/launcher_version.hpp"
#include "launch/ingame.hpp"
#include "harness.hpp"
#include "shell/temp_dir.hpp"

namespace {

using cmdtest::Json;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives "".
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Binary mode, so the file holds exactly the given text with no newline translation.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A pending update whose package does not exist: enough to fill the update slot and to make an
// install fail.
update::PendingUpdate pending(std::string version) {
  update::PendingUpdate p;
  p.update.version = std::move(version);
  p.package = std::make_shared<const platform::PackageFile>("no-such-package.tar.gz", 7);
  return p;
}

// Each test gets a fresh temp folder as the shell's data folder; the services are kept here so a
// test can change them and then call rebuild.
struct Fixture : ::testing::Test {
  shelltest::TempDir dir;
  cmdtest::TestApp t;
  std::shared_ptr<cmdtest::Recorded> rec = std::make_shared<cmdtest::Recorded>();
  commands::Services services = cmdtest::quiet_services(rec);
  std::optional<commands::Dispatcher> d;

  void SetUp() override {
    t.shell.data_dir = dir.path() / "data";
    // Held in an optional so rebuild can replace it; a change to services is seen only after
    // rebuild, as the focus test shows.
    d.emplace(commands::build_commands(services));
  }
  void rebuild() { d.emplace(commands::build_commands(services)); }
  std::pair<bool, Json> call(const std::string& name, std::string_view args = "{}") {
    auto a = cmdtest::call(*d, t.app, name, args);
    EXPECT_TRUE(a) << name;
    // An unhandled name fails the test and yields a placeholder error pair so the test can go on.
    return a.value_or(std::make_pair(false, Json("not handled")));
  }
  fs::path prefs_file() const { return dir.path() / "data" / "launcher_prefs.json"; }
};

// --- launcher preferences ---

using Prefs = Fixture;

TEST_F(Prefs, SavingWritesTheWholeFileInItsFixedFormat) {
  fs::create_directories(prefs_file().parent_path());
  // Starts from a file with other values and an unknown key, to show that a save replaces all of
  // it.
  write(prefs_file(), R"({"onGameStart": "keep", "showOnExit": false, "extra": 1})");
  // An empty prefs object falls back to "hide" and true and drops the extra key; the answer also
  // carries trayAvailable from the app.
  auto [ok, value] = call("set_launcher_prefs", R"({"prefs": {}})");
  ASSERT_TRUE(ok) << value;
  EXPECT_EQ(value.dump(), R"({"onGameStart":"hide","showOnExit":true,"trayAvailable":false})");
  // The file uses two-space indentation and no trailing newline, and it never holds trayAvailable.
  EXPECT_EQ(read(prefs_file()), "{\n  \"onGameStart\": \"hide\",\n  \"showOnExit\": true\n}");

  // An array is accepted as well, its elements taken in field order: onGameStart first, then
  // showOnExit.
  call("set_launcher_prefs", R"({"prefs": ["minimise", false]})");
  EXPECT_EQ(read(prefs_file()), "{\n  \"onGameStart\": \"minimise\",\n  \"showOnExit\": false\n}");
  EXPECT_EQ(call("get_launcher_prefs").second.dump(), R"({"onGameStart":"minimise","showOnExit":false,"trayAvailable":false})");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(prefs_file().parent_path()), fs::directory_iterator()), 1);
}

// Without a tray "hide" minimises: the page learns it with the preferences.
TEST_F(Prefs, TheAnswerSaysWhetherThereIsATrayToHideInto) {
  EXPECT_EQ(call("get_launcher_prefs").second.at("trayAvailable"), false);
  // trayAvailable is read from the app on each call, not from the file.
  t.app.tray_available = true;
  EXPECT_EQ(call("get_launcher_prefs").second.at("trayAvailable"), true);
  EXPECT_EQ(call("set_launcher_prefs", R"({"prefs": {"onGameStart": "keep"}})").second.at("trayAvailable"), true);
  EXPECT_EQ(read(prefs_file()).find("tray"), std::string::npos);
}

TEST_F(Prefs, ARejectedValueLeavesTheFileAsItWas) {
  call("set_launcher_prefs", R"({"prefs": {"onGameStart": "keep"}})");
  const std::string before = read(prefs_file());
  // "minimize" is not an accepted value, so the save fails and the earlier file stays unchanged
  // byte for byte.
  auto [ok, value] = call("set_launcher_prefs", R"({"prefs": {"onGameStart": "minimize"}})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(read(prefs_file()), before);
}

TEST_F(Prefs, ReadingFallsBackToTheDefaultsForBothFields) {
  // Each readable field is kept on its own, but an unknown value, a repeated key, a truncated
  // document or an empty file resets both fields to their defaults, not only the bad one.
  const struct {
    const char* file;  // nullptr: no file
    const char* expected;
  } cases[] = {
      {nullptr, R"({"onGameStart":"hide","showOnExit":true,"trayAvailable":false})"},
      {R"({"onGameStart": "minimise"})", R"({"onGameStart":"minimise","showOnExit":true,"trayAvailable":false})"},
      {R"({"showOnExit": false})", R"({"onGameStart":"hide","showOnExit":false,"trayAvailable":false})"},
      {R"({"onGameStart": "minimize", "showOnExit": false})", R"({"onGameStart":"hide","showOnExit":true,"trayAvailable":false})"},
      {R"({"showOnExit": false, "showOnExit": false})", R"({"onGameStart":"hide","showOnExit":true,"trayAvailable":false})"},
      {R"({"showOnExit": false)", R"({"onGameStart":"hide","showOnExit":true,"trayAvailable":false})"},
      {"", R"({"onGameStart":"hide","showOnExit":true,"trayAvailable":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    // Removing the folder each time gives the no-file case a clean start and keeps the cases
    // independent.
    fs::remove_all(prefs_file().parent_path());
    if (c.file) {
      fs::create_directories(prefs_file().parent_path());
      write(prefs_file(), c.file);
    }
    auto [ok, value] = call("get_launcher_prefs");
    EXPECT_TRUE(ok);
    EXPECT_EQ(value.dump(), c.expected);
  }
}

TEST_F(Prefs, SaveFailuresNameTheStep) {
  // rfind(prefix, 0) == 0 is a prefix test: each message starts by naming the step that failed.
  EXPECT_EQ(launch::save_launcher_prefs(std::nullopt, {}).error().rfind("failed to resolve app data dir: ", 0), 0u);

  write(dir.path() / "plain-file", "x");
  auto under_file = launch::save_launcher_prefs(dir.path() / "plain-file", {});
  EXPECT_EQ(under_file.error().rfind("failed to create " + (dir.path() / "plain-file").string() + ": ", 0), 0u)
      << under_file.error();

  // A folder stands where launcher_prefs.json should be, so creating the parent succeeds but the
  // save fails; the message must say "save", not "write".
  fs::create_directories(dir.path() / "d" / "launcher_prefs.json");
  auto onto_folder = launch::save_launcher_prefs(dir.path() / "d", {});
  EXPECT_EQ(onto_folder.error().rfind("failed to save " + (dir.path() / "d" / "launcher_prefs.json").string() + ": ", 0),
            0u)
      << onto_folder.error();
  EXPECT_EQ(onto_folder.error().find("failed to write"), std::string::npos) << onto_folder.error();
}

// --- pending crash ---

TEST(PendingCrash, IsAnsweredOnceThenNull) {
  shelltest::TempDir dir;
  write(dir.path() / "pending-crash.txt", "panic: src/x.cpp:1:2\nboom");
  // The text is returned once and the file is deleted, so the next call gives null.
  EXPECT_EQ(commands::bodies::take_pending_crash_from(dir.path()), Json("panic: src/x.cpp:1:2\nboom"));
  EXPECT_FALSE(fs::exists(dir.path() / "pending-crash.txt"));
  EXPECT_EQ(commands::bodies::take_pending_crash_from(dir.path()), Json(nullptr));

  write(dir.path() / "pending-crash.txt", "");
  // An empty file still counts as a crash and answers "", which is distinct from null.
  EXPECT_EQ(commands::bodies::take_pending_crash_from(dir.path()), Json(""));
  EXPECT_EQ(commands::bodies::take_pending_crash_from(std::nullopt), Json(nullptr));
}

TEST(PendingCrash, AnUnreadableFileIsLeftAlone) {
  shelltest::TempDir dir;
  // A folder under the crash file's name cannot be read: the answer is null and the folder is not
  // removed.
  fs::create_directories(dir.path() / "pending-crash.txt");
  EXPECT_EQ(commands::bodies::take_pending_crash_from(dir.path()), Json(nullptr));
  EXPECT_TRUE(fs::exists(dir.path() / "pending-crash.txt"));
}

TEST(PendingCrash, StrayBytesStillReachThePage) {
  shelltest::TempDir dir;
  // The invalid byte is replaced by the bytes shown, so the text stays valid UTF-8 and still
  // reaches the page.
  write(dir.path() / "pending-crash.txt", "bad \xff byte");
  EXPECT_EQ(commands::bodies::take_pending_crash_from(dir.path()), Json("bad \xEF\xBF\xBD byte"));
}

// --- tunnel ---

using Tunnel = Fixture;

TEST_F(Tunnel, DiagnosticsOfAFreshRecord) {
  // A fresh record is Stopped with reason "signout", idle 0 s, and has an empty history.
  EXPECT_EQ(call("tunnel_diagnostics").second,
            Json("tunnel: state=Stopped { reason: \"signout\" }, idle=0s, game_running=false, reconnect_attempts=0, "
                 "nat=unknown\nhistory (seconds ago):\n"));
}

TEST_F(Tunnel, DiagnosticsListTheHistoryWithAges) {
  auto& state = *t.tunnel;
  auto publish = [&](tunnel::TunnelStatus s) {
    // Status changes are made while holding op_lock.
    std::lock_guard lock(state.op_lock);
    tunnel::set_tunnel_status(state, std::move(s));
  };
  publish(tunnel::TunnelStatus::Connecting{});
  // After 5.9 s and then 3 s, the first entry is 8.9 s old and shows as -8s; ages are truncated to
  // whole seconds, and idle=8s counts the same way.
  t.clock.advance(std::chrono::milliseconds(5'900));
  publish(tunnel::TunnelStatus::Reconnecting{1, "verifying the connection"});
  t.clock.advance(std::chrono::seconds(3));
  tunnel::record_nat_type(state, "FullCone");
  state.game_running = true;

  EXPECT_EQ(call("tunnel_diagnostics").second,
            Json("tunnel: state=Reconnecting { attempt: 1, message: Some(\"verifying the connection\") }, idle=8s, "
                 "game_running=true, reconnect_attempts=1, nat=FullCone\nhistory (seconds ago):\n"
                 "  -8s Connecting\n"
                 "  -3s Reconnecting { attempt: 1, message: Some(\"verifying the connection\") }"));

  // The wall clock set back before the entries: they show as 0 s old.
  t.clock.set_system(core::SystemTime{std::chrono::seconds(1'000)});
  // The set-back clock must not drop the entries: both are still listed.
  auto text = call("tunnel_diagnostics").second.get<std::string>();
  EXPECT_NE(text.find("  -0s Connecting\n  -0s Reconnecting"), std::string::npos) << text;
}

TEST_F(Tunnel, FlagsAndTheIdleClock) {
  auto& state = *t.tunnel;
  // Ten seconds pass with no game; marking the game running keeps idle=10s, and marking it stopped
  // restarts the count at 0s.
  t.clock.advance(std::chrono::seconds(10));
  call("tunnel_game_running", R"({"running": true})");
  EXPECT_TRUE(state.game_running);
  EXPECT_NE(call("tunnel_diagnostics").second.get<std::string>().find("idle=10s"), std::string::npos);

  call("tunnel_game_running", R"({"running": false})");
  EXPECT_FALSE(state.game_running);
  EXPECT_NE(call("tunnel_diagnostics").second.get<std::string>().find("idle=0s"), std::string::npos);

  // verify and cancel only set flags on the tunnel record, and both answer null.
  EXPECT_EQ(call("tunnel_verify").second, Json(nullptr));
  EXPECT_EQ(call("tunnel_cancel_play").second, Json(nullptr));
  EXPECT_TRUE(state.verify_requested);
  EXPECT_TRUE(state.cancel_play);
}

TEST_F(Tunnel, StatusAndBusyRead) {
  EXPECT_EQ(call("tunnel_status").second.dump(), R"({"state":"stopped","reason":"signout"})");
  EXPECT_EQ(call("game_busy").second, Json(false));
  // try_begin marks a game as started, which game_busy then reports.
  t.game->try_begin();
  EXPECT_EQ(call("game_busy").second, Json(true));
}

// Until the tunnel session exists, a start says so through the status.
TEST_F(Tunnel, ForcedStartLeavesTheStoppedState) {
  // The command answers ok at once while the session runs in the background, so any state but
  // stopped is accepted afterwards.
  EXPECT_EQ(call("tunnel_start", R"({"token": "t", "force": true})"), std::make_pair(true, Json(nullptr)));
  // The session task goes on in the background; whatever it reached, the
  // tunnel is no longer the stopped one of a fresh start.
  EXPECT_NE(call("tunnel_status").second.value("state", ""), "stopped");
  // Stops the background session before the fixture's tunnel state goes away.
  tunnel::tunnel_shutdown(*t.tunnel);
}

// --- configuration, build and update ---

using Update = Fixture;

TEST_F(Update, ConfigBuildAndChannel) {
  auto config = call("get_config").second;
  // The answer is the stored config converted back to JSON, with key order kept, so branding comes
  // first as in the config text.
  EXPECT_EQ(config, shell::app_config_to_json(*t.app.state.try_get<shell::AppConfig>()));
  EXPECT_EQ(config.begin().key(), "branding");

  auto version = call("build_info").second.get<std::string>();
  const std::string v = "v" + std::string(core::kLauncherVersion) + " (";
  ASSERT_TRUE(version.starts_with(v)) << version;
  // After the version comes a space, "(", exactly nine lowercase hex digits and ")".
  EXPECT_TRUE(std::regex_match(version.substr(v.size()), std::regex(R"([0-9a-f]{9}\))"))) << version;

  // With nothing stored: the stable channel, an empty feed URL and no last check.
  EXPECT_EQ(call("get_update_channel").second.dump(), R"({"channel":"stable","feedUrl":"","lastCheckAt":null})");
}

TEST_F(Update, PendingVersionFollowsTheSlot) {
  EXPECT_EQ(call("pending_update").second, Json(nullptr));
  // pending_update reports only the version of whatever sits in the update slot.
  t.updates->store_pending(pending("0.3.13"));
  EXPECT_EQ(call("pending_update").second, Json("0.3.13"));
  t.updates->take_pending();
  EXPECT_EQ(call("pending_update").second, Json(nullptr));
  EXPECT_EQ(call("manual_update").second, Json(nullptr));
}

TEST_F(Update, SafeOnlyWhenNothingRuns) {
  EXPECT_EQ(call("update_safe").second, Json(true));
  {
    auto held = t.locks->mods_lock.lock();
    EXPECT_EQ(call("update_safe").second, Json(false));
  }
  t.sign_in->waiting = 1;
  EXPECT_EQ(call("update_safe").second, Json(false));
  t.sign_in->waiting = 0;
  t.game->try_begin();
  EXPECT_EQ(call("update_safe").second, Json(false));
}

TEST_F(Update, InstallNowChecksBeforeItInstalls) {
  t.updates->store_pending(pending("0.3.13"));
  t.game->try_begin();
  // A started game or an install already applying answers "busy" before the slot is touched, so
  // the pending update stays in place.
  EXPECT_EQ(call("install_update_now"), std::make_pair(false, Json("busy")));
  t.game->clear();
  t.updates->applying = true;
  EXPECT_EQ(call("install_update_now"), std::make_pair(false, Json("busy")));
  t.updates->applying = false;

  // An unsigned package never installs; the attempt uses up the waiting update.
  auto failed = call("install_update_now");
  // The failed install empties the slot and resets applying, so the next call reports that nothing
  // is downloaded.
  EXPECT_FALSE(failed.first);
  EXPECT_TRUE(failed.second.get<std::string>().starts_with("update install failed: ")) << failed.second;
  EXPECT_EQ(t.updates->pending_version(), std::nullopt);
  EXPECT_FALSE(t.updates->applying);
  EXPECT_EQ(call("install_update_now"), std::make_pair(false, Json("no update downloaded")));
  EXPECT_FALSE(t.updates->applying);
}

TEST_F(Update, DownloadPageGoesToTheOpener) {
  EXPECT_EQ(call("open_download_page"), std::make_pair(true, Json(nullptr)));
  // The download page is opened through the opener, which records the URL here.
  EXPECT_EQ(rec->opened, std::vector<std::string>{"https://quarvelin.example/downloads"});

  // An opener failure comes back as an error naming the URL, followed by the opener's own text.
  rec->open_error = "no handler for https";
  EXPECT_EQ(call("open_download_page"),
            std::make_pair(false, Json("failed to open https://quarvelin.example/downloads: no handler for https")));
}

// --- window and tray ---

using Window = Fixture;

TEST_F(Window, FocusAsksOnlyWhenAGameRuns) {
  // With no game pid set, the focus hook is never asked and the answer is false.
  EXPECT_EQ(call("focus_game").second, Json(false));
  EXPECT_TRUE(rec->focused.empty());
  // Setting the pid and a hook that succeeds, then rebuilding, passes the pid through once.
  t.in_game->pid = 4242;
  services.focus_window_of = [&](std::uint32_t pid) {
    rec->focused.push_back(pid);
    return true;
  };
  rebuild();
  EXPECT_EQ(call("focus_game").second, Json(true));
  EXPECT_EQ(rec->focused, std::vector<std::uint32_t>{4242});
}

TEST_F(Window, TooltipAndQuitReachTheShell) {
  EXPECT_EQ(call("set_tray_tooltip", R"({"text": "Quarvelin: in game"})").second, Json(nullptr));
  EXPECT_EQ(call("quit_app").second, Json(nullptr));
  // The shell sees the tooltip; quit then removes the tray, destroys the window and exits with 0,
  // in that order.
  EXPECT_EQ(t.shell.calls, (std::vector<std::string>{"tooltip main-tray Quarvelin: in game", "remove_tray main-tray",
                                                      "destroy", "exit 0"}));
}

TEST(Answers, AValueThatCannotBeWrittenBecomesAnError) {
  cmdtest::TestApp t;
  // A hand-built one-command dispatcher whose handler returns text containing an invalid byte.
  commands::Dispatcher d({{"bad", commands::RunMode::Inline, {}, {}, commands::ErrorKind::Text,
                           [](commands::Call&) -> commands::Outcome { return Json{{"text", "a\xff"}}; }}});
  auto [ok, value] = *cmdtest::call(d, t.app, "bad");
  EXPECT_FALSE(ok);
  ASSERT_TRUE(value.is_string());
  // Writing such an answer fails, and the failure becomes an error answer that mentions invalid
  // UTF-8.
  EXPECT_NE(value.get<std::string>().find("invalid UTF-8"), std::string::npos) << value;
}

TEST(Answers, MissingSharedStateIsAnErrorNotACrash) {
  shelltest::FakeShell shell;
  // An App with no shared state registered at all.
  shell::App app{.shell = shell, .autostart = nullptr, .context = nullptr, .state = {}, .tray_available = {false}};
  auto [ok, value] = *cmdtest::call(commands::launcher_dispatcher(), app, "tunnel_status");
  EXPECT_FALSE(ok);
  // Looking up unregistered state gives an error naming the command and the state instead of
  // crashing.
  EXPECT_EQ(value, Json("command `tunnel_status` needs the shared state `state`, which was never registered"));
}

}  // namespace
