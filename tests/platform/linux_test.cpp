/*
 * Tests the Linux single-instance guard in the form where claim_single_instance itself sends a
 * later start's arguments and folder to the first claimant and reports handed_over, and the XDG
 * autostart entry. Errors come back as text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/autostart.hpp"
#include "platform/linux/single_instance.hpp"

namespace fs = std::filesystem;
using platform::gtk::claim_single_instance;

namespace {

// A unique temporary folder made from the mkdtemp pattern for one test, removed with its contents
// afterwards.
struct Tmp {
  fs::path path;
  Tmp() {
    std::string t = (fs::temp_directory_path() / "platformtest-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Tmp() { fs::remove_all(path); }
};

TEST(SingleInstance, SecondClaimHandsItsArgumentsOver) {
  Tmp tmp;
  fs::path dir = tmp.path / "run";
  // A socket file left by an instance that crashed does not block the first claim.
  fs::create_directories(dir);
  std::ofstream(dir / "instance.sock") << "stale";

  auto first = claim_single_instance(dir, {"launcher"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  // Only the owner may enter the runtime folder: mode 0700.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  std::mutex mu;
  std::vector<std::string> got_args;
  std::string got_cwd;
  std::atomic<bool> got{false};
  first->guard->listen([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mu);
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    got = true;
  });

  // The second claim finds the first and sends its arguments and folder during the claim itself,
  // so it returns no guard and has handed_over set.
  auto second = claim_single_instance(dir, {"launcher", "--x", "ü \"q\""}, "/home/u");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->guard);
  // Waits up to about two seconds, 200 polls of 10 ms, for the listener thread; the mutex then
  // guards reading its results.
  for (int i = 0; i < 200 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mu);
  EXPECT_EQ(got_args, (std::vector<std::string>{"launcher", "--x", "ü \"q\""}));
  EXPECT_EQ(got_cwd, "/home/u");
}

TEST(SingleInstance, ASilentHolderIsAnErrorNotAHang) {
  Tmp tmp;
  fs::path dir = tmp.path / "run";
  // Holds the lock but never listens (a hung instance).
  auto first = claim_single_instance(dir, {}, "/");
  ASSERT_TRUE(first);
  fs::remove(dir / "instance.sock");
  // Nothing listens and the socket file is gone, so the 200 ms limit turns the hand-over into an
  // error instead of a wait.
  auto second = claim_single_instance(dir, {}, "/", std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  // The message says another instance is running.
  EXPECT_NE(second.error().find("another instance is running but"), std::string::npos) << second.error();
}

// Each path is quoted, a backslash goes before each dollar, double quote and backtick, every
// backslash is then doubled for the entry's string escaping, and a percent sign is doubled.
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
