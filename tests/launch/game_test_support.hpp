// Shared pieces of the game file tests: a clock that records pauses without
// waiting, a progress recorder, and request and log counters.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/logger.hpp"
#include "fakeworld/game_mirror.hpp"
#include "fakeworld/world.hpp"
#include "launch/game_download.hpp"

namespace game_test {

// Real time, but pauses return at once (or false when cancelled) and are
// remembered.
class RecordingClock final : public core::Clock {
 public:
  // Both readings come from the real clocks; only sleeping is faked.
  core::SystemTime now_system() const override { return std::chrono::system_clock::now(); }
  core::SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }

  // Returns a copy taken under the lock, so a test can read it while other threads are still
  // pausing.
  std::vector<core::Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 protected:
  // Records the requested duration and returns at once. It returns false only when cancel is
  // already set, so the code under test sees each pause as finished unless it was cancelled.
  bool do_sleep(core::Duration d, const core::CancelFlag& cancel) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    return !cancel.cancelled();
  }

 private:
  mutable std::mutex mu_;
  std::vector<core::Duration> sleeps_;
};

struct ProgressCall {
  std::string stage;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ProgressCall&) const = default;
};

class ProgressLog {
 public:
  // The callback captures this, so the ProgressLog must outlive every use of the returned report.
  // Calls may come from several threads; each appends under the lock, in arrival order.
  launch::ProgressReport report() {
    return [this](std::string_view stage, std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(stage), done, total});
    };
  }
  std::vector<ProgressCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ProgressCall> calls_;
};

// The launcher's sources pointed at the local world's mirror.
inline launch::GameSources sources_of(const fakeworld::GameMirror& mirror) {
  launch::GameSources s;
  s.version_manifest_base = mirror.version_manifest_base();
  s.asset_object_base = mirror.asset_object_base();
  s.fabric_meta_base = mirror.fabric_meta_base();
  s.fabric_maven_base = mirror.fabric_maven_base();
  s.neoforge_maven_base = mirror.neoforge_maven_base();
  return s;
}

// Counts only requests whose path equals the given text exactly.
inline std::size_t count_requests(const fakeworld::World& world, std::string_view path) {
  auto all = world.requests();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.end(), [&](const fakeworld::RecordedRequest& r) { return r.path == path; }));
}

// Looks only at the logger's current tail snapshot and counts lines that contain the text
// anywhere.
inline std::size_t log_lines_containing(std::string_view text) {
  auto tail = core::log_tail_snapshot();
  return static_cast<std::size_t>(
      std::count_if(tail.begin(), tail.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Uses the error_code overloads, so a missing or unreadable folder gives an empty or partial list
// instead of throwing. The loop stops at the first error, and only an exact ".part" extension
// matches.
inline std::vector<std::filesystem::path> part_files_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".part") out.push_back(it->path());
  }
  return out;
}

}  // namespace game_test
