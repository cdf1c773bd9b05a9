// Task commands run off the window thread: a slow one never holds up an
// inline answer, and the setup locks order the provisioning wrappers.
#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using cmdtest::Json;

// A stand-in body that reports when it starts and waits to be released.
struct Gate {
  std::atomic<int> started{0};
  std::promise<void> release_promise;
  std::shared_future<void> release = release_promise.get_future().share();
  bool wait_started(int n) {
    for (int i = 0; i < 1000 && started.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return started.load() >= n;
  }
};

commands::JsonResult<> held(Gate& gate, Json answer) {
  gate.started.fetch_add(1);
  gate.release.wait();
  return answer;
}

TEST(TaskCommands, ASlowTaskDoesNotDelayInlineCommands) {
  cmdtest::TestApp t;
  Gate gate;
  auto services = cmdtest::quiet_services(std::make_shared<cmdtest::Recorded>());
  services.prepare_runtime = [&](auto&, auto&, auto&, auto&) { return held(gate, Json{{"javaSource", "bundled"}}); };
  commands::Dispatcher d(commands::build_commands(services));

  cmdtest::Answer slow;
  ASSERT_TRUE(d.dispatch(t.app, "ensure_runtime", cmdtest::args_of(R"({"token": "t"})"), slow.responder("x")));
  ASSERT_TRUE(gate.wait_started(1));

  // Inline commands answer before dispatch returns, while the task is held.
  for (const char* name : {"game_busy", "tunnel_status"}) {
    cmdtest::Answer quick;
    ASSERT_TRUE(d.dispatch(t.app, name, cmdtest::args_of("{}"), quick.responder(name)));
    EXPECT_TRUE(quick.arrived()) << name;
  }
  EXPECT_FALSE(slow.arrived());
  gate.release_promise.set_value();
  EXPECT_EQ(slow.wait().second, (Json{{"javaSource", "bundled"}}));
}

TEST(TaskCommands, RuntimeChecksQueueOnTheRuntimeLockButNotOnTheModsLock) {
  cmdtest::TestApp t;
  Gate runtime, mods;
  auto services = cmdtest::quiet_services(std::make_shared<cmdtest::Recorded>());
  services.prepare_runtime = [&](auto&, auto&, auto&, auto&) { return held(runtime, Json("runtime")); };
  services.sync_modpack = [&](auto&, auto&, auto&, auto&) { return held(mods, Json("mods")); };
  commands::Dispatcher d(commands::build_commands(services));

  // Play holds the runtime lock: ensure_runtime waits for it.
  auto play = t.locks->runtime_lock.lock();
  cmdtest::Answer first;
  d.dispatch(t.app, "ensure_runtime", cmdtest::args_of(R"({"token": "t"})"), first.responder("a"));
  // sync_mods takes the other lock and runs at once.
  cmdtest::Answer sync;
  d.dispatch(t.app, "sync_mods", cmdtest::args_of(R"({"token": "t"})"), sync.responder("b"));
  ASSERT_TRUE(mods.wait_started(1));
  EXPECT_EQ(runtime.started.load(), 0);

  play.unlock();
  ASSERT_TRUE(runtime.wait_started(1));
  // A second check queues behind the first.
  cmdtest::Answer second;
  d.dispatch(t.app, "ensure_runtime", cmdtest::args_of(R"({"token": "t"})"), second.responder("c"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runtime.started.load(), 1);

  runtime.release_promise.set_value();
  mods.release_promise.set_value();
  EXPECT_EQ(first.wait().second, Json("runtime"));
  EXPECT_EQ(second.wait().second, Json("runtime"));
  EXPECT_EQ(sync.wait().second, Json("mods"));
  EXPECT_EQ(runtime.started.load(), 2);
  EXPECT_FALSE(t.locks->runtime_lock.held());
  EXPECT_FALSE(t.locks->mods_lock.held());
}

TEST(TaskCommands, AFailedBodyReleasesItsLockAndPassesItsTextOn) {
  cmdtest::TestApp t;
  auto services = cmdtest::quiet_services(std::make_shared<cmdtest::Recorded>());
  services.sync_modpack = [](auto&, auto&, auto&, auto&) -> commands::JsonResult<> {
    return std::unexpected("modsync: manifest fetch failed");
  };
  commands::Dispatcher d(commands::build_commands(services));
  auto answer = cmdtest::call(d, t.app, "sync_mods", R"({"token": "t"})");
  EXPECT_EQ(*answer, std::make_pair(false, Json("modsync: manifest fetch failed")));
  EXPECT_FALSE(t.locks->mods_lock.held());
}

}  // namespace
