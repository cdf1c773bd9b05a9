/*
 * Tests the Linux single-instance guard, where the first claim on a folder listens and a later
 * claim hands its arguments and folder over, and the autostart entry written under the XDG config
 * folder. Each test works in its own temporary folder, and the hand-over tests wait for the
 * listener's callback, which can arrive on another thread.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/autostart.hpp"
#include "platform/linux/single_instance.hpp"

namespace fs = std::filesystem;
using platform::gtk::claim_single_instance;

namespace {

// Makes a fresh folder from the mkdtemp pattern for one test and removes it with all its contents
// when the test ends.
struct Tmp {
  fs::path path;
  Tmp() {
    std::string t = (fs::temp_directory_path() / "platformtest-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Tmp() { fs::remove_all(path); }
};

// The first claim listens; a later one hands its arguments over. Where the
// folder cannot serve (the socket path is too long for a Unix address, or the
// folder cannot be made) the guard still works, through the abstract namespace.
TEST(SingleInstance, SecondClaimHandsItsArgumentsOver) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& tmp)> dir;
    bool abstract;
  };
  const Case cases[] = {
      {"runtime folder, with a stale socket file",
       [](const fs::path& tmp) {
         // A socket file left by an instance that crashed does not block the first claim.
         fs::create_directories(tmp / "run");
         std::ofstream(tmp / "run" / "instance.sock") << "stale";
         return tmp / "run";
       },
       false},
      {"socket path longer than a Unix address", [](const fs::path& tmp) { return tmp / std::string(110, 'h') / "run"; },
       true},
      {"folder that cannot be made",
       [](const fs::path& tmp) {
         std::ofstream(tmp / "file") << "x";
         return tmp / "file" / "run";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tmp tmp;
    const fs::path dir = c.dir(tmp.path);
    auto first = claim_single_instance(dir);
    ASSERT_TRUE(first) << first.error().text;
    ASSERT_TRUE(first->guard);
    // The note stays empty only when the socket lives in the given folder; falling back to the
    // abstract namespace is reported through it.
    EXPECT_EQ(first->note.empty(), !c.abstract) << first->note;
    if (!c.abstract) {
      // The runtime folder is open to its owner alone, mode 0700.
      EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    std::mutex mu;
    std::vector<std::string> got_args;
    std::string got_cwd;
    std::atomic<bool> got{false};
    // The callback may run on another thread, so the mutex guards the results and the atomic flag
    // lets the loop below poll without taking it.
    first->guard->listen([&](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mu);
      got_args = std::move(args);
      got_cwd = std::move(cwd);
      got = true;
    });

    auto second = claim_single_instance(dir);
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_FALSE(second->guard);
    EXPECT_EQ(second->running.abstract, c.abstract);
    auto handed = platform::gtk::hand_over(second->running, {"launcher", "--x", "ü \"q\""}, "/home/u");
    ASSERT_TRUE(handed) << handed.error().text;
    // Polls up to 200 times at 10 ms, about two seconds, before checking what arrived.
    for (int i = 0; i < 200 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mu);
    EXPECT_EQ(got_args, (std::vector<std::string>{"launcher", "--x", "ü \"q\""}));
    EXPECT_EQ(got_cwd, "/home/u");
  }
}

TEST(SingleInstance, ASilentHolderIsAnErrorNotAHang) {
  Tmp tmp;
  fs::path dir = tmp.path / "run";
  // Holds the lock but never listens (a hung instance).
  auto first = claim_single_instance(dir);
  ASSERT_TRUE(first);
  // With the socket file gone nothing can answer, yet the second claim still succeeds and yields
  // an address to hand over to.
  fs::remove(dir / "instance.sock");
  auto second = claim_single_instance(dir);
  ASSERT_TRUE(second);
  // The 200 ms limit makes hand_over give up with NoAnswer instead of blocking.
  auto handed = platform::gtk::hand_over(second->running, {}, "/", std::chrono::milliseconds(200));
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().kind, platform::gtk::InstanceError::Kind::NoAnswer) << handed.error().text;
}

// Each path is wrapped in double quotes, a backslash goes before each dollar, double quote and
// backtick, then every backslash is doubled for the entry's string escaping, so a lone backslash
// ends as four; a percent sign is doubled.
TEST(Autostart, ExecQuoting) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/q/launcher", R"("/opt/q/launcher")"},
      {"/opt/my apps/launcher", R"("/opt/my apps/launcher")"},
      {R"(/o/$HOME/"x"/`y`)", R"("/o/\\$HOME/\\"x\\"/\\`y\\`")"},
      {R"(/o/back\slash)", R"("/o/back\\\\slash")"},
      {"/o/100%", R"("/o/100%%")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::gtk::desktop_exec_quote(c.path), c.exec) << c.path;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  Tmp tmp;
  ::setenv("XDG_CONFIG_HOME", tmp.path.c_str(), 1);
  platform::gtk::XdgAutostart a("com.example.app", "Example", "/opt/example/app");
  fs::path entry = tmp.path / "autostart" / "com.example.app.desktop";
  ASSERT_TRUE(a.disable()) << "nothing to remove is fine";
  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(a.is_enabled());
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Example\nExec=\"/opt/example/app\"\n"), std::string::npos)
      << text;
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(entry));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
