// Children bound to the launcher end with it, even when it is killed.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/process.hpp"
#include "core/wide_text.hpp"
#include "platform/child_binding.hpp"

namespace {

using namespace std::chrono_literals;

// GetModuleFileNameW with a null module gives the path of the running executable. It returns `n`
// characters, which are narrowed for ProcessSpec.
std::string self_path() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return core::narrow(std::wstring_view(buf, n));
}

// The job handle must be non-null, and a second call must return the same value.
TEST(ChildBinding, MadeOnceForTheProcess) {
  auto first = platform::create_kill_on_close_job();
  ASSERT_TRUE(first);
  ASSERT_NE(first->job, nullptr);
  EXPECT_EQ(platform::create_kill_on_close_job(), first);
}

// Run only as helper processes of the test below.
TEST(ChildBinding, SleeperProcess) {
  if (!std::getenv("CHILD_BINDING_SLEEPER")) GTEST_SKIP() << "helper for KilledLauncherTakesBoundChildrenAlong";
  std::this_thread::sleep_for(60s);
}

// Binds a sleeper, says its pid, and waits to be killed.
TEST(ChildBinding, HelperProcess) {
  // Skipped unless started by the test below with CHILD_BINDING_HELPER set.
  if (!std::getenv("CHILD_BINDING_HELPER")) GTEST_SKIP() << "helper for KilledLauncherTakesBoundChildrenAlong";
  core::ProcessSpec spec;
  spec.program = self_path();
  spec.args = {"--gtest_filter=ChildBinding.SleeperProcess"};
  spec.env_set.emplace("CHILD_BINDING_SLEEPER", "1");
  // The sleeper gets only its own marker variable, not the helper's.
  spec.env_remove = {"CHILD_BINDING_HELPER"};
  spec.stdout_mode = core::OutputMode::Discard;
  spec.stderr_mode = core::OutputMode::Discard;
  auto child = core::spawn(std::move(spec));
  ASSERT_TRUE(child) << child.error();
  // Puts the sleeper into this helper's kill-on-close job. That binding is what must end the
  // sleeper when the helper dies.
  platform::assign_to_kill_on_close_job(static_cast<std::uint32_t>(child->pid()));
  // std::endl flushes, so the parent reads the pid line at once.
  std::cout << "bound " << child->pid() << std::endl;
  std::this_thread::sleep_for(60s);
}

TEST(ChildBinding, KilledLauncherTakesBoundChildrenAlong) {
  std::mutex mu;
  DWORD bound = 0;
  core::ProcessSpec spec;
  spec.program = self_path();  // this test program again, as the "launcher" that gets killed
  spec.args = {"--gtest_filter=ChildBinding.HelperProcess"};
  spec.env_set.emplace("CHILD_BINDING_HELPER", "1");
  spec.stdout_mode = core::OutputMode::Lines;
  spec.stderr_mode = core::OutputMode::Discard;
  // The mutex guards `bound`, which both this line callback and the polling loop below touch.
  spec.on_line = [&](core::OutputStream, std::string line) {
    if (line.starts_with("bound ")) {
      std::lock_guard lock(mu);
      bound = static_cast<DWORD>(std::stoul(line.substr(6)));
    }
  };
  spec.kill_on_drop = true;
  auto helper = core::spawn(std::move(spec));
  ASSERT_TRUE(helper) << helper.error();

  DWORD child = 0;
  // Waits up to 1500 × 20 ms = 30 s, since the helper has to start a second copy of this program
  // before it can report.
  for (int i = 0; i < 1500 && child == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mu);
    child = bound;
  }
  ASSERT_NE(child, 0u) << "the helper never bound its child";
  // SYNCHRONIZE allows the waits below, and PROCESS_TERMINATE allows the cleanup if the sleeper
  // survives.
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, child);
  ASSERT_NE(process, nullptr);
  // A zero-timeout wait returning WAIT_TIMEOUT means the sleeper is still running before the
  // helper dies.
  EXPECT_EQ(::WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Ends only the helper. The sleeper must then be ended by the job.
  helper->kill();
  helper->wait();
  // WAIT_OBJECT_0 within 10 s means the sleeper's process has exited.
  const bool ended = ::WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
  EXPECT_TRUE(ended) << "bound child " << child << " outlived the killed launcher";
  // Ends a surviving sleeper so it does not run on for its full minute.
  if (!ended) ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

}  // namespace
