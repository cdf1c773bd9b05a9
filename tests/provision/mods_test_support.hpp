// Shared pieces of the mod pack tests: a clock that records retry pauses
// without waiting, a capture of the events sent to the front end, a
// configuration pointing at the local world, and file helpers.
#pragma once

#include "provision/text_file_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/scratch_dir.hpp"
#include "platform/events.hpp"
#include "platform/system_facts.hpp"
#include "provision/mod_download.hpp"
#include "shell/config.hpp"

namespace provision::testing {

// Real time for "now"; sleeps return at once and are written down.
class RecordingClock final : public core::Clock {
 public:
  core::SystemTime now_system() const override { return std::chrono::system_clock::now(); }
  core::SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }

  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 protected:
  bool do_sleep(core::Duration d, const core::CancelFlag&) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Every event sent while it lives, in order.
class EventCapture {
 public:
  EventCapture()
      : sink_([this](std::string name, nlohmann::ordered_json payload) {
          std::lock_guard lock(mu_);
          events_.emplace_back(std::move(name), std::move(payload));
        }) {}

  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  platform::ScopedEventSink sink_;
};

// A machine that reports nothing: the automatic preset is low.
class BlankFacts final : public platform::SystemFacts {
 public:
  std::vector<std::string> lines(platform::FactQuery) override { return {}; }
  std::uint32_t logical_processors() override { return 1; }
};

inline shell::AppConfig mods_config(std::string api_base_url, std::string manifest_path = "/v1/modpack/manifest") {
  shell::AppConfig config;
  config.backend.api_base_url = std::move(api_base_url);
  config.backend.mods = shell::ModsConfig{std::move(manifest_path)};
  return config;
}

// Pauses recorded instead of waited; moves into place give up quickly.
inline ModDownloadSettings fast_settings(RecordingClock& clock) {
  ModDownloadSettings s;
  s.retry.clock = &clock;
  s.download.move_attempts = 2;
  s.download.move_pause = std::chrono::milliseconds{1};
  return s;
}

// A disk with little room: every ".part" file written through it shares
// `room` bytes, and a write that does not fit fails with "no space left",
// as a small file system would. make_room() gives it more.
class SmallDisk {
 public:
  explicit SmallDisk(std::int64_t room) : left_(std::make_shared<std::atomic<std::int64_t>>(room)) {}

  void make_room(std::int64_t room) { *left_ = room; }

  std::function<std::unique_ptr<PartFile>()> part_files() const {
    return [left = left_] { return std::make_unique<File>(left); };
  }

 private:
  class File final : public PartFile {
   public:
    explicit File(std::shared_ptr<std::atomic<std::int64_t>> left) : left_(std::move(left)), real_(make_part_file()) {}
    std::error_code create(const std::filesystem::path& path) override { return real_->create(path); }
    std::error_code write(std::string_view bytes) override {
      const auto n = static_cast<std::int64_t>(bytes.size());
      if (left_->fetch_sub(n) < n) {
        *left_ = 0;
        return std::make_error_code(std::errc::no_space_on_device);
      }
      return real_->write(bytes);
    }
    std::error_code finish(bool flush) override { return real_->finish(flush); }

   private:
    std::shared_ptr<std::atomic<std::int64_t>> left_;
    std::unique_ptr<PartFile> real_;
  };

  std::shared_ptr<std::atomic<std::int64_t>> left_;
};

// Names of the files directly in a folder, sorted.
inline std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace provision::testing
