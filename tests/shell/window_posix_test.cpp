// The real program and the test host, as processes: without a display, and
// under a private X server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/launcher_version.hpp"
#include "shell/desktop_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using shelltest::Child;

namespace {

const fs::path kBuildDir = fs::path(LAUNCHER_PATH).parent_path();

using shelltest::read;
using shelltest::User;

TEST(ProcessWithoutDisplay, BuildFailureExitsOneAndLogsIt) {
  struct Case {
    bool appdata;
  };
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
    EXPECT_NE(text.find("INFO starting Quarvelin Launcher v" + std::string(core::kLauncherVersion) + " ("), std::string::npos)
        << text;
    EXPECT_NE(text.find(") on linux x86_64; exe Some(\"" + std::string(LAUNCHER_PATH) + "\")"), std::string::npos);
    EXPECT_NE(text.find("ERROR fatal startup error: failed to initialise GTK"), std::string::npos) << text;
    EXPECT_EQ(p.output().find("pending"), std::string::npos);
    EXPECT_FALSE(fs::exists(u.tmp.path() / "data" / "com.ovk.quarvelin-launcher" / "pending-crash.txt"));
  }
}

// Holds the single-instance lock and socket of a user as a running launcher
// does, without being one.
struct FakeRunningInstance {
  int lock = -1;
  int listener = -1;

  explicit FakeRunningInstance(const User& u) {
    fs::path dir = u.runtime / shelltest::kAppId;
    fs::create_directories(dir);
    lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = (dir / "instance.sock").string();
    EXPECT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
  }
  ~FakeRunningInstance() {
    ::close(listener);
    ::close(lock);
  }
  // The next start's connection, or -1 after 30 s.
  int accept_one() {
    pollfd pfd{listener, POLLIN, 0};
    if (::poll(&pfd, 1, 30'000) != 1) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

// A running instance that takes the hand-over but never answers: the start
// fails with a clear error instead of hanging, and a SIGPIPE meanwhile (a
// peer gone from a pipe or socket) does not kill it. This start never loads
// GTK, so only the launcher's own signal setup is at work here.
TEST(ProcessWithoutDisplay, SilentRunningInstanceAndSigpipe) {
  User u;
  FakeRunningInstance running(u);
  Child p(LAUNCHER_PATH, {}, u.env, u.out("launcher"));
  int conn = running.accept_one();
  ASSERT_GE(conn, 0) << p.output();
  // It is now waiting for the answer.
  p.signal(SIGPIPE);
  ::close(conn);
  EXPECT_EQ(p.wait_exit(), 1) << p.output();
  EXPECT_NE(read(u.log_file()).find(
                "ERROR fatal startup error: another instance is running but the running instance did not accept the "
                "start"),
            std::string::npos)
      << p.output();
}

// Only the instance that keeps running rotates a log past 1 MiB: a second
// start, which hands over and ends, must not move the running instance's log
// away.
TEST(ProcessWithoutDisplay, OnlyTheInstanceThatKeepsRunningRotatesTheLog) {
  const std::string big = std::string(1'048'576, 'x') + "\n";  // one byte over
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "second start" : "first start");
    User u;
    fs::create_directories(u.log_file().parent_path());
    std::ofstream(u.log_file(), std::ios::binary) << big;
    std::optional<FakeRunningInstance> instance;
    if (running) instance.emplace(u);
    std::thread answer;
    if (running)
      answer = std::thread([&] {
        int conn = instance->accept_one();
        if (conn < 0) return;
        std::string got;
        char buf[4096];
        ssize_t n = 0;
        while (got.find('\n') == std::string::npos && (n = ::recv(conn, buf, sizeof buf, 0)) > 0)
          got.append(buf, static_cast<std::size_t>(n));
        ::send(conn, "ok\n", 3, MSG_NOSIGNAL);
        ::close(conn);
      });
    Child p(LAUNCHER_PATH, {}, u.env, u.out("launcher"));
    auto code = p.wait_exit();
    if (answer.joinable()) answer.join();
    const std::string log = read(u.log_file());
    fs::path old = u.log_file();
    old += ".old";
    if (running) {
      EXPECT_EQ(code, 0) << p.output();
      EXPECT_TRUE(log.starts_with(big)) << "the running instance's log stays in place";
      EXPECT_NE(log.find("INFO starting Quarvelin Launcher", big.size()), std::string::npos);
      EXPECT_FALSE(fs::exists(old));
    } else {
      EXPECT_EQ(code, 1) << p.output();  // no display
      EXPECT_EQ(read(old), big);
      EXPECT_TRUE(log.find(" INFO starting Quarvelin Launcher") < 20) << log.substr(0, 80);
    }
  }
}

// The single-instance guard is a convenience: where its usual folder cannot
// serve, the start still reaches the window (here: fails for want of a display).
TEST(ProcessWithoutDisplay, UnusableRuntimeFolderDoesNotStopTheStart) {
  struct Case {
    const char* name;
    std::function<void(User&)> setup;
  };
  const Case cases[] = {
      {"no runtime folder and a long home",
       [](User& u) {
         u.env.erase("XDG_RUNTIME_DIR");
         u.env.erase("XDG_DATA_HOME");
         u.env["HOME"] = (u.tmp.path() / std::string(80, 'h')).string();
       }},
      {"runtime folder that is a file",
       [](User& u) {
         std::ofstream(u.tmp.path() / "runfile") << "x";
         u.env["XDG_RUNTIME_DIR"] = (u.tmp.path() / "runfile").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    c.setup(u);
    Child p(LAUNCHER_PATH, {}, u.env, u.out("launcher"));
    EXPECT_EQ(p.wait_exit(), 1) << p.output();
    const std::string log = read(u.log_file());
    EXPECT_NE(log.find("ERROR fatal startup error: failed to initialise GTK"), std::string::npos) << log;
    EXPECT_EQ(log.find("fatal startup error: instance"), std::string::npos) << log;
    EXPECT_EQ(log.find("fatal startup error: cannot"), std::string::npos) << log;
  }
}

// Started with standard error closed, nothing the launcher opens may take its
// number: the log's records would reach that file twice, or another file.
TEST(ProcessWithoutDisplay, ClosedStandardErrorLeavesEachRecordInTheLogOnce) {
  User u;
  Child p(LAUNCHER_PATH, {}, u.env, u.out("launcher"), -1, /*stderr_closed=*/true);
  EXPECT_EQ(p.wait_exit(), 1) << p.output();
  const std::string line = "INFO starting Quarvelin Launcher";
  for (const auto& entry : fs::recursive_directory_iterator(u.tmp.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read(entry.path());
    auto first = text.find(line);
    if (entry.path() == u.log_file()) {
      ASSERT_NE(first, std::string::npos) << text;
      EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "twice in the log:\n" << text;
    } else {
      EXPECT_EQ(first, std::string::npos) << entry.path();
    }
  }
}

using Window = shelltest::Desktop;
using shelltest::page_report;

// A hint (the web view's native tooltip from an element's title) goes with
// its element: when the page replaces a screen, or re-renders the element
// without its hint, under a pointer at rest, no hint is left drawn.
TEST_F(Window, HintGoesWithItsElementUnderAPointerAtRest) {
  // The host's windows on the screen that the window manager does not manage:
  // with the page's window up, that is the hint.
  int looks = 0;  // each look writes files of its own: outputs are appended
  auto hint_shown = [&](pid_t pid, const std::string& mode) {
    const std::string tag = mode + "-" + std::to_string(++looks);
    Child list("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(pid)}, display_env(),
               user.out("xdotool-list-" + tag));
    list.wait_exit(std::chrono::seconds(10));
    std::istringstream ids(list.output());
    for (std::string id; std::getline(ids, id);) {
      if (id.empty()) continue;
      Child info("/usr/bin/xwininfo", {"-id", id}, display_env(), user.out("xwininfo-" + tag + "-" + id));
      info.wait_exit(std::chrono::seconds(10));
      if (info.output().find("Override Redirect State: yes") != std::string::npos &&
          info.output().find("Map State: IsViewable") != std::string::npos)
        return true;
    }
    return false;
  };
  for (const std::string mode : {"replace", "untitle"}) {
    SCOPED_TRACE(mode);
    Child host(SHELL_HOST_PATH, {"--page", "/hint-test.html?mode=" + mode}, user.env, user.out("hint-" + mode));
    ASSERT_TRUE(host.wait_for_output(R"(page report: {"ready":true})")) << host.output();
    Child find("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--pid", std::to_string(host.pid())},
               display_env(), user.out("hint-find-" + mode));
    ASSERT_EQ(find.wait_exit(std::chrono::seconds(30)), 0) << find.output();
    const std::string window = find.output().substr(0, find.output().find('\n'));
    // Come to rest on the button: the hint shows.
    for (const char* at : {"200", "205"}) {
      Child move("/usr/bin/xdotool", {"mousemove", "--window", window, at, at}, display_env(),
                 user.out("hint-move-" + mode));
      move.wait_exit(std::chrono::seconds(10));
    }
    ASSERT_TRUE(host.wait_for_output(R"(page report: {"hovered":true})")) << host.output();
    bool shown = false;
    for (int i = 0; i < 25 && !shown; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shown = hint_shown(host.pid(), mode);
    }
    ASSERT_TRUE(shown) << "the hint never showed";
    // The page changes on its own; the pointer stays where it is.
    ASSERT_TRUE(host.wait_for_output(R"(page report: {"changed":")" + mode)) << host.output();
    bool gone = false;
    for (int i = 0; i < 20 && !gone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gone = !hint_shown(host.pid(), mode);
    }
    EXPECT_TRUE(gone) << "the hint outlived its element";
  }
}

TEST_F(Window, BridgeRoundTripsThroughTheRealWebView) {
  for (int run = 0; run < 2; ++run) {
    Child host(SHELL_HOST_PATH, {"--page", "/bridge-test.html"}, user.env, user.out("host" + std::to_string(run)));
    ASSERT_TRUE(host.wait_for_output("page report: ")) << host.output();
    json r = page_report(host);
    ASSERT_TRUE(r.is_object()) << host.output();
    ASSERT_FALSE(r.contains("crashed")) << r.dump(2);

    EXPECT_TRUE(r["bridgeDefined"]);
    // The policy lets the hashed inline script run and blocks one without a hash.
    EXPECT_TRUE(r["hashedInlineRan"]);
    EXPECT_FALSE(r["unhashedInlineRan"]);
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

    // Each request of a page with a style nonce gets its own, in the page and the policy alike.
    ASSERT_EQ(r["nonces"].size(), 2u) << r.dump(2);
    for (const auto& n : r["nonces"]) {
      ASSERT_TRUE(n["page"].is_string()) << r["nonces"].dump();
      EXPECT_EQ(n["page"], n["policy"]);
      EXPECT_GE(n["page"].get<std::string>().size(), 22u);
    }
    EXPECT_NE(r["nonces"][0]["page"], r["nonces"][1]["page"]);
    EXPECT_EQ(r["noncedStyle"], "rgb(1, 2, 3)");
    EXPECT_EQ(r["unnoncedStyle"], "rgba(0, 0, 0, 0)") << "an inline style without the nonce must not apply";

    // Local storage lives in the data folder and survives a restart.
    EXPECT_EQ(r["previousRuns"], run == 0 ? json(nullptr) : json("1"));

    EXPECT_TRUE(host.wait_for_output("WARN refused navigation to https://example.com/")) << host.output();
    EXPECT_EQ(host.wait_exit(), 0) << host.output();
    EXPECT_NE(host.output().find("exiting with code 0"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(user.tmp.path() / "data" / "com.ovk.quarvelin-launcher" / "pending-crash.txt"))
      << "a normal quit leaves no crash behind";
}

TEST_F(Window, ExceptionInAWorkerThreadTakesThePanicPath) {
  Child host(SHELL_HOST_PATH, {"--page", "/panic-test.html"}, user.env, user.out("host"));
  EXPECT_EQ(host.wait_exit(), 128 + SIGABRT) << host.output();
  fs::path crash = user.tmp.path() / "data" / "com.ovk.quarvelin-launcher" / "pending-crash.txt";
  std::string text = read(crash);
  EXPECT_TRUE(text.starts_with("panic: ")) << text;
  EXPECT_NE(text.find("uncaught exception: worker failed"), std::string::npos) << text;
  EXPECT_NE(read(user.log_file()).find("ERROR panic: "), std::string::npos);
}

TEST_F(Window, SecondStartHandsOverAndExitsZero) {
  struct Case {
    const char* name;
    bool runtime_dir;  // false: none, and a home too long for a socket path under it
  };
  for (auto c : {Case{"runtime folder", true}, Case{"no runtime folder, long home", false}}) {
    SCOPED_TRACE(c.name);
    User u;
    u.env["DISPLAY"] = user.env["DISPLAY"];
    if (!c.runtime_dir) {
      u.env.erase("XDG_RUNTIME_DIR");
      u.env.erase("XDG_DATA_HOME");
      u.env["HOME"] = (u.tmp.path() / std::string(80, 'h')).string();
    }
    Child first(SHELL_HOST_PATH, {}, u.env, u.out("first"));
    ASSERT_TRUE(first.wait_for_output("setup complete")) << first.output();
    // A closed pipe or socket must not end the launcher once its window is up
    // either; the hand-over below shows it is still there.
    first.signal(SIGPIPE);

    Child second(SHELL_HOST_PATH, {"--page", "/ignored.html"}, u.env, u.out("second"));
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
    EXPECT_NE(second.output().find("INFO starting Quarvelin Launcher"), std::string::npos);
    EXPECT_EQ(second.output().find("setup complete"), std::string::npos) << "no window of its own";
    EXPECT_TRUE(first.wait_for_output("a second start handed over")) << first.output();
    // Both starts write to the same log.
    std::string log = read(u.log_file());
    auto first_start = log.find("INFO starting");
    EXPECT_NE(log.find("INFO starting", first_start + 1), std::string::npos) << log;

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0) << first.output();
  }
}

// A display that answers only once released: X connections made to it wait,
// as on a loaded machine whose display is slow to come up, and are then
// passed through to the test's X server.
class GatedDisplay {
 public:
  explicit GatedDisplay(const std::string& target) : target_("/tmp/.X11-unix/X" + target.substr(1)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 8) != 0) return;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // X displays over TCP are port 6000 plus the display number.
    display_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port) - 6000);
    accepting_ = std::thread([this] {
      while (true) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        if (released_)
          pass_through(c);
        else
          held_.push_back(c);
      }
    });
  }
  ~GatedDisplay() {
    ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    ::close(listener_);
    for (auto& t : pumps_) t.detach();  // they end with the processes' connections
  }
  const std::string& display() const { return display_; }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (int c : held_) pass_through(c);
    held_.clear();
  }

 private:
  void pass_through(int client) {
    int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(target_.begin(), target_.end(), addr.sun_path);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    pumps_.emplace_back([client, server] {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[65536];
      while (::poll(fds, 2, -1) > 0) {
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!fds[i].revents) continue;
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
        }
        if (done) break;
      }
      ::close(client);
      ::close(server);
    });
  }

  std::string target_;
  std::string display_;
  int listener_ = -1;
  std::thread accepting_;
  std::mutex mu_;
  bool released_ = false;
  std::vector<int> held_;
  std::vector<std::thread> pumps_;
};

// A second start while the first is still on its way to its window is taken
// at once and shown when the window is up; it neither waits for the window
// nor gives up with an error.
TEST_F(Window, SecondStartWhileTheFirstIsStillStarting) {
  GatedDisplay slow(user.env["DISPLAY"]);
  ASSERT_FALSE(slow.display().empty());
  User u;
  u.env["DISPLAY"] = slow.display();
  Child first(SHELL_HOST_PATH, {}, u.env, u.out("first"));
  // The start line follows the claim; the first now waits for its display.
  ASSERT_TRUE(first.wait_for_output("INFO starting Quarvelin Launcher")) << first.output();

  Child second(SHELL_HOST_PATH, {}, u.env, u.out("second"));
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), 0) << second.output();
  EXPECT_NE(second.output().find("handed the start over"), std::string::npos) << second.output();
  EXPECT_EQ(first.output().find("setup complete"), std::string::npos) << "the display was held: " << first.output();

  slow.release();
  EXPECT_TRUE(first.wait_for_output("a second start handed over; showing the window")) << first.output();
  EXPECT_NE(first.output().find("setup complete"), std::string::npos);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.output();
}

// A configuration that cannot be read or parsed is the player's mistake, not
// a crash: the start-up error names the file and the cause, with no window
// behind it; once the dialog is closed the process ends with code 1, and
// nothing is left for the next start to report.
TEST_F(Window, BadConfigurationIsAStartupErrorWithoutAWindow) {
  struct Case {
    std::string name;
    std::string contents;  // empty: no file at all
    std::string cause;     // {} is the file's path
  };
  const Case cases[] = {
      {"broken", "{\"branding\":{\"appName\":\"A\"},}",
       "failed to parse launcher config at {}: trailing comma at line 1 column 29"},
      {"missing", "", "failed to read launcher config at {}: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    u.env["DISPLAY"] = user.env["DISPLAY"];
    const fs::path config = u.tmp.path() / "config" / "launcher.config.json";
    fs::create_directories(config.parent_path());
    if (!c.contents.empty()) std::ofstream(config) << c.contents;
    u.env["LAUNCHER_CONFIG_PATH"] = config.string();
    std::string cause = c.cause;
    cause.replace(cause.find("{}"), 2, config.string());

    Child app(LAUNCHER_PATH, {}, u.env, u.out("launcher"));
    ASSERT_TRUE(app.wait_for_output("ERROR fatal startup error: ")) << app.output();

    // The dialog is up under its caption, and it is the process's only window.
    Child find("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Quarvelin Launcher - startup error$"},
               display_env(), u.out("xdotool-search"));
    ASSERT_EQ(find.wait_exit(std::chrono::seconds(30)), 0) << "no dialog: " << find.output();
    std::string window = find.output().substr(0, find.output().find('\n'));
    Child list("/usr/bin/xdotool", {"search", "--onlyvisible", "--pid", std::to_string(app.pid())}, display_env(),
               u.out("xdotool-list"));
    list.wait_exit(std::chrono::seconds(10));
    EXPECT_EQ(list.output(), window + "\n");
    EXPECT_FALSE(app.wait_exit(std::chrono::milliseconds(1))) << "ended before the dialog was closed";

    // Escape closes it like the OK button.
    std::optional<int> code;
    for (int i = 0; i < 20 && !code; ++i) {
      Child key("/usr/bin/xdotool", {"windowfocus", "--sync", window, "key", "Escape"}, display_env(),
                u.out("xdotool-key"));
      key.wait_exit(std::chrono::seconds(10));
      code = app.wait_exit(std::chrono::seconds(1));
    }
    ASSERT_EQ(code, 1) << app.output();

    std::string log = read(u.log_file());
    EXPECT_NE(log.find(" ERROR fatal startup error: " + cause + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("panic"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(u.data_dir() / "pending-crash.txt"));
    // Nothing of the window or of setup was started.
    EXPECT_EQ(log.find("tray icon"), std::string::npos) << log;
    EXPECT_EQ(log.find("main window"), std::string::npos) << log;
  }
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
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", user.env["DISPLAY"]}};
  bool painted = false;
  for (int i = 0; i < 100 && !painted; ++i) {
    Child grab("/usr/bin/import", {"-window", "root", shot.string()}, env, user.out("import"));
    ASSERT_EQ(grab.wait_exit(), 0) << grab.output();
    fs::path colours = user.tmp.path() / "colours.txt";
    Child count("/usr/bin/identify", {"-format", "%k", shot.string()}, env, colours);
    ASSERT_EQ(count.wait_exit(), 0);
    painted = std::stoi("0" + read(colours)) > 50;
    if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(painted) << "the window never showed its page; see " << shot;

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

}  // namespace
