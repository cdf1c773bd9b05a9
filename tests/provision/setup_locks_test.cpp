/*
 * Tests the setup locks and the runtime-setup-progress event. The runtime and mods locks can be
 * held at the same time, while the runtime lock refuses a second holder. Progress events carry the
 * stage and byte counts as compact JSON, in call order, and a sink that throws only leaves a WARN
 * log line.
 */
#include "provision/setup_locks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/logger.hpp"
#include "platform/events.hpp"

namespace {

TEST(SetupLocks, TheTwoLocksAreIndependent) {
  provision::SetupLocks locks;
  // runtime keeps the lock for the rest of the test; the later try_lock on it must fail.
  auto runtime = locks.runtime_lock.try_lock();
  ASSERT_TRUE(runtime);
  // A mod pack sync may run beside the runtime step.
  EXPECT_TRUE(locks.mods_lock.try_lock());
  EXPECT_FALSE(locks.runtime_lock.try_lock());
}

TEST(RuntimeProgress, EventCarriesStageAndBytesInOrder) {
  std::vector<std::pair<std::string, std::string>> sent;
  platform::ScopedEventSink sink(
      [&](std::string name, nlohmann::ordered_json payload) { sent.emplace_back(name, payload.dump()); });
  provision::emit_runtime_progress("installing-java", 1024, 4096);
  provision::emit_runtime_progress("done", 0, 0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "runtime-setup-progress");
  // Keys come out in the order stage, bytesDone, bytesTotal, because the payload is an
  // ordered_json.
  EXPECT_EQ(sent[0].second, R"({"stage":"installing-java","bytesDone":1024,"bytesTotal":4096})");
  EXPECT_EQ(sent[1].second, R"({"stage":"done","bytesDone":0,"bytesTotal":0})");
}

TEST(RuntimeProgress, FailedSendIsLoggedAndOtherwiseIgnored) {
  platform::ScopedEventSink sink([](std::string, nlohmann::ordered_json) { throw std::runtime_error("window gone"); });
  provision::emit_runtime_progress("checking-java", 0, 0);
  auto tail = core::log_tail_snapshot();
  ASSERT_FALSE(tail.empty());
  EXPECT_TRUE(tail.back().ends_with(" WARN failed to emit runtime-setup-progress: window gone")) << tail.back();
}

}  // namespace
