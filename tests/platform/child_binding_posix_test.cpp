// Children bound to the launcher end with it, even when it is killed.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "platform/child_binding.hpp"

namespace {

using namespace std::chrono_literals;

// Treats a pid as gone when kill(pid, 0) fails (no such process). It also treats the pid as gone
// when the third field of /proc/<pid>/stat is "Z": a zombie has exited but has not been reaped.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, name, state;
  stat >> skip >> name >> state;
  return state == "Z";
}

// A second call must return the same value as the first, and its watchdog process must still be
// running.
TEST(ChildBinding, MadeOnceForTheProcess) {
  auto first = platform::create_kill_on_close_job();
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::create_kill_on_close_job(), first);
  EXPECT_FALSE(gone(first->watchdog));
}

// Run only as the helper process of the test below: binds a long sleep,
// says its pid, and waits to be killed.
TEST(ChildBinding, HelperProcess) {
  // Skipped in normal runs. It runs only when the test below starts this program with
  // CHILD_BINDING_HELPER set.
  if (!std::getenv("CHILD_BINDING_HELPER")) GTEST_SKIP() << "helper for KilledLauncherTakesBoundChildrenAlong";
  core::ProcessSpec spec;
  spec.program = "sleep";
  spec.args = {"60"};
  spec.stdout_mode = core::OutputMode::Discard;
  spec.stderr_mode = core::OutputMode::Discard;
  spec.new_process_group = true;
  auto child = core::spawn(std::move(spec));
  ASSERT_TRUE(child);
  // Binds the sleep to the kill-on-close job of this helper process.
  platform::assign_to_kill_on_close_job(static_cast<std::uint32_t>(child->pid()));
  // std::endl flushes, so the parent's line reader sees the pid at once.
  std::cout << "bound " << child->pid() << std::endl;
  std::this_thread::sleep_for(60s);
}

TEST(ChildBinding, KilledLauncherTakesBoundChildrenAlong) {
  std::mutex mu;
  pid_t bound = 0;
  core::ProcessSpec spec;
  spec.args = {"--gtest_filter=ChildBinding.HelperProcess"};
  spec.env_set["CHILD_BINDING_HELPER"] = "1";
  spec.stdout_mode = core::OutputMode::Lines;
  spec.stderr_mode = core::OutputMode::Discard;
  // The mutex guards `bound`, which both this line callback and the polling loop below touch.
  spec.on_line = [&](core::OutputStream, std::string line) {
    if (line.starts_with("bound ")) {
      std::lock_guard lock(mu);
      bound = std::stoi(line.substr(6));
    }
  };
  // If the test returns early, dropping `helper` still kills it.
  spec.kill_on_drop = true;
  // This test program again, as the "launcher" that gets killed.
  spec.program = std::filesystem::read_symlink("/proc/self/exe").string();
  auto helper = core::spawn(std::move(spec));
  ASSERT_TRUE(helper) << helper.error();

  pid_t child = 0;
  // Polls for up to 500 × 20 ms = 10 s for the helper to report its child's pid.
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    child = bound;
  }
  ASSERT_NE(child, 0) << "the helper never bound its child";
  EXPECT_FALSE(gone(child));

  ::kill(helper->pid(), SIGKILL);
  // Reaps the helper before polling the child.
  helper->wait();
  bool ended = false;
  // Gives the bound child up to 250 × 20 ms = 5 s to end.
  for (int i = 0; i < 250 && !ended; ++i) {
    std::this_thread::sleep_for(20ms);
    ended = gone(child);
  }
  EXPECT_TRUE(ended) << "bound child " << child << " outlived the killed launcher";
  // Kills a surviving sleep so it does not linger for its full minute.
  if (!ended) ::kill(child, SIGKILL);
}

}  // namespace
