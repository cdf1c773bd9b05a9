// The real program and the test host, as processes: without a display, and
// under a private X server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/process_harness.hpp"
#include "shell/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using shelltest::Child;

namespace {

// The directory that holds the launcher executable. The screenshot goes there so it sits in the
// build tree rather than in a user's temporary folder.
const fs::path kBuildDir = fs::path(LAUNCHER_PATH).parent_path();

// A user whose folders all live in a temporary folder.
struct User {
  // Every folder the child programs use lives under this temporary folder, so each User object
  // starts from empty state.
  shelltest::TempDir tmp;
  std::map<std::string, std::string> env;
  fs::path runtime;

  User() {
    runtime = tmp.path() / "run";
    fs::create_directories(runtime);
    // The XDG base directory rules want the runtime folder readable only by its owner (mode 0700).
    fs::permissions(runtime, fs::perms::owner_all);
    // Assignment replaces the whole map. Tests add DISPLAY or APPDATA to it afterwards, before
    // starting a child.
    env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", (tmp.path() / "home").string()},
           {"XDG_DATA_HOME", (tmp.path() / "data").string()},
           {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
           {"XDG_STATE_HOME", (tmp.path() / "state").string()},
           {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
           {"XDG_RUNTIME_DIR", runtime.string()},
           {"LANG", "C.UTF-8"},
           // No session bus: nothing may autolaunch one behind the test's back.
           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
           {"NO_AT_BRIDGE", "1"}};
  }
  // The tests expect the program to write its log under XDG_STATE_HOME, in a folder named after
  // the product.
  fs::path log_file() const { return tmp.path() / "state" / "Quarvelin Launcher" / "launcher.log"; }
  fs::path out(const std::string& name) const { return tmp.path() / (name + ".out"); }
};

// If the file cannot be opened, the stream yields nothing and the result is an empty string. A
// missing log therefore fails the find checks instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Without DISPLAY in the environment GTK cannot start. This test checks that such a failure is
// logged and exits with code 1.
TEST(ProcessWithoutDisplay, BuildFailureExitsOneAndLogsIt) {
  struct Case {
    bool appdata;
  };
  // Both cases run with a fresh User. The second sets APPDATA and expects the log to follow it,
  // even on Linux.
  for (auto c : {Case{false}, Case{true}}) {
    User u;
    fs::path log = u.log_file();
    if (c.appdata) {
      u.env["APPDATA"] = (u.tmp.path() / "appdata").string();
      log = u.tmp.path() / "appdata" / "Quarvelin Launcher" / "launcher.log";
    }
    Child p(LAUNCHER_PATH, {}, u.env, u.out("launcher"));
    ASSERT_EQ(p.wait_exit(), 1) << p.output();
    std::string text = read(log);
    EXPECT_NE(text.find("INFO starting Quarvelin Launcher v0.3.12 ("), std::string::npos) << text;
    EXPECT_NE(text.find(") on linux x86_64; exe Some(\"" + std::string(LAUNCHER_PATH) + "\")"), std::string::npos);
    EXPECT_NE(text.find("ERROR fatal startup error: failed to initialise GTK"), std::string::npos) << text;
    // A startup failure is not a panic, so neither the output nor the data folder may hold a
    // pending crash report.
    EXPECT_EQ(p.output().find("pending"), std::string::npos);
    EXPECT_FALSE(fs::exists(u.tmp.path() / "data" / "com.ovk.quarvelin-launcher" / "pending-crash.txt"));
  }
}

// The suite shares one Xvfb server, made before the first test and deleted after the last. Each
// test gets its own User and points DISPLAY at that server.
class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the folder holding the server's log outlives the server itself.
    static shelltest::TempDir dir;
    xvfb_ = new shelltest::Xvfb(dir.path() / "xvfb.log");
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    // An empty display name means Xvfb never started. Asserting here stops the test body from
    // running without a screen.
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    user.env["DISPLAY"] = xvfb_->display();
  }
  static shelltest::Xvfb* xvfb_;
  User user;
};
shelltest::Xvfb* Window::xvfb_ = nullptr;

// Takes the rest of the first line after the tag and parses it as JSON. The result is null when
// the tag is absent, and a discarded value, not an exception, when the text is not valid JSON. If
// no newline follows, end is npos and substr takes the text up to the end of output.
json page_report(const Child& p) {
  std::string out = p.output();
  const std::string tag = "page report: ";
  auto at = out.find(tag);
  if (at == std::string::npos) return nullptr;
  auto end = out.find('\n', at);
  return json::parse(out.substr(at + tag.size(), end - at - tag.size()), nullptr, false);
}

TEST_F(Window, BridgeRoundTripsThroughTheRealWebView) {
  // The same User runs the host twice, so the second run sees what the first left in local
  // storage.
  for (int run = 0; run < 2; ++run) {
    Child host(SHELL_HOST_PATH, {"--page", "/bridge-test.html"}, user.env, user.out("host" + std::to_string(run)));
    ASSERT_TRUE(host.wait_for_output("page report: ")) << host.output();
    json r = page_report(host);
    // This rejects both the null and the discarded results of page_report.
    ASSERT_TRUE(r.is_object()) << host.output();
    ASSERT_FALSE(r.contains("crashed")) << r.dump(2);

    EXPECT_TRUE(r["bridgeDefined"]);
    // The policy lets the hashed inline script run and blocks one without a hash.
    EXPECT_TRUE(r["hashedInlineRan"]);
    EXPECT_FALSE(r["unhashedInlineRan"]);
    // Exactly one violation is expected: the blocked unhashed inline script.
    EXPECT_EQ(r["violations"], json::array({"script-src-elem"}));

    EXPECT_TRUE(r["echoMatches"]) << r["echo"].dump();
    EXPECT_EQ(r["echoNoArgs"], (json{{"ok", true}, {"value", json::object()}}));
    EXPECT_EQ(r["echoLater"], (json{{"ok", true}, {"value", {{"n", 7}}}})) << "answered from another thread";
    EXPECT_EQ(r["fail"], (json{{"ok", false}, {"error", "boom"}}));
    EXPECT_EQ(r["failObject"], (json{{"ok", false}, {"error", {{"code", "taken"}, {"status", 409}}}}));
    EXPECT_EQ(r["unknown"], (json{{"ok", false}, {"error", "unknown command no_such_command"}}));
    EXPECT_EQ(r["pluginRefused"], (json{{"ok", false}, {"error", "command plugin:window|close is not allowed"}}));
    EXPECT_EQ(r["dropped"], (json{{"ok", false}, {"error", "command drop ended without an answer"}}));
    EXPECT_FALSE(r["badArgs"]["ok"]);

    EXPECT_TRUE(r["listen"]["ok"]);
    EXPECT_EQ(r["eventCount"], 50);
    EXPECT_TRUE(r["eventsInOrder"]);
    EXPECT_EQ(r["unlisten"], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r["eventsAfterUnlisten"], 0);

    EXPECT_EQ(r["indexStatus"], 200) << "query and fragment are not part of the key";
    EXPECT_TRUE(r["indexNamesScript"]);
    EXPECT_NE(r["indexCsp"].get<std::string>().find("script-src 'self' 'sha256-"), std::string::npos);
    EXPECT_EQ(r["missingStatus"], 404);
    EXPECT_EQ(r["caseStatus"], 404);
    EXPECT_EQ(r["cssType"], "text/css; charset=utf-8");

    // Local storage lives in the data folder and survives a restart.
    EXPECT_EQ(r["previousRuns"], run == 0 ? json(nullptr) : json("1"));

    // The host is expected to log this refusal before it exits on its own with code 0.
    EXPECT_TRUE(host.wait_for_output("WARN refused navigation to https://example.com/")) << host.output();
    EXPECT_EQ(host.wait_exit(), 0) << host.output();
    EXPECT_NE(host.output().find("exiting with code 0"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(user.tmp.path() / "data" / "com.ovk.quarvelin-launcher" / "pending-crash.txt"))
      << "a normal quit leaves no crash behind";
}

TEST_F(Window, ExceptionInAWorkerThreadTakesThePanicPath) {
  Child host(SHELL_HOST_PATH, {"--page", "/panic-test.html"}, user.env, user.out("host"));
  // A death by SIGABRT is expected to be reported as 128 plus the signal number, which is 134 on
  // Linux.
  EXPECT_EQ(host.wait_exit(), 128 + SIGABRT) << host.output();
  fs::path crash = user.tmp.path() / "data" / "com.ovk.quarvelin-launcher" / "pending-crash.txt";
  std::string text = read(crash);
  EXPECT_TRUE(text.starts_with("panic: ")) << text;
  EXPECT_NE(text.find("uncaught exception: worker failed"), std::string::npos) << text;
  EXPECT_NE(read(user.log_file()).find("ERROR panic: "), std::string::npos);
}

TEST_F(Window, SecondStartHandsOverAndExitsZero) {
  // The second start only begins after the first reports setup complete, so the first already
  // holds the single-instance role.
  Child first(SHELL_HOST_PATH, {}, user.env, user.out("first"));
  ASSERT_TRUE(first.wait_for_output("setup complete")) << first.output();

  Child second(SHELL_HOST_PATH, {"--page", "/ignored.html"}, user.env, user.out("second"));
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  EXPECT_NE(second.output().find("INFO starting Quarvelin Launcher"), std::string::npos);
  EXPECT_EQ(second.output().find("setup complete"), std::string::npos) << "no window of its own";
  EXPECT_TRUE(first.wait_for_output("a second start handed over")) << first.output();
  // Both starts write to the same log.
  std::string log = read(user.log_file());
  auto first_start = log.find("INFO starting");
  // Searching again from one past the first match finds the second start's line, if there is one.
  EXPECT_NE(log.find("INFO starting", first_start + 1), std::string::npos) << log;

  // SIGTERM is expected to end the program normally, with exit code 0.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.output();
}

TEST_F(Window, LauncherShowsItsPage) {
  Child app(LAUNCHER_PATH, {}, user.env, user.out("launcher"));
  ASSERT_TRUE(app.wait_for_output("main window loaded quarvelin://app/index.html")) << app.output();
  // No StatusNotifier host here: no tray, and the start goes on.
  EXPECT_NE(app.output().find("WARN tray icon unavailable: "), std::string::npos);
  // Login autostart is registered, starting this executable.
  std::string entry = read(user.tmp.path() / "config" / "autostart" / "com.ovk.quarvelin-launcher.desktop");
  EXPECT_NE(entry.find("\nExec=\"" + std::string(LAUNCHER_PATH) + "\"\n"), std::string::npos) << entry;

  // Wait until the page has painted: the stand-in page has a logo and text,
  // so a drawn window has many colours.
  fs::path shot = kBuildDir / "shell-window.png";
  // The ImageMagick tools get only a search path and the display.
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", user.env["DISPLAY"]}};
  bool painted = false;
  // At most 100 tries with a 100 ms pause, so roughly ten seconds plus the tools' own time.
  for (int i = 0; i < 100 && !painted; ++i) {
    Child grab("/usr/bin/import", {"-window", "root", shot.string()}, env, user.out("import"));
    ASSERT_EQ(grab.wait_exit(), 0) << grab.output();
    fs::path colours = user.tmp.path() / "colours.txt";
    Child count("/usr/bin/identify", {"-format", "%k", shot.string()}, env, colours);
    ASSERT_EQ(count.wait_exit(), 0);
    // The leading "0" turns empty output into "0" instead of making stoi throw. For example,
    // "1234" becomes "01234", which is 1234. More than 50 distinct colours counts as painted.
    painted = std::stoi("0" + read(colours)) > 50;
    if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(painted) << "the window never showed its page; see " << shot;

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

}  // namespace
