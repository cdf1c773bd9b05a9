// Shared pieces of the runtime tests: stand-in Java programs and a recorder
// for the events the front end would receive.
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakeworld/backend_runtime.hpp"
#include "platform/events.hpp"

namespace runtime_test {

// A process id that no running process has (above the largest id Linux
// hands out): temporary files named with it are leftovers of an ended run.
inline constexpr long kEndedPid = 4194305;

inline void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), std::filesystem::perm_options::replace,
                               ec);
}

// An executable script at `path` that answers -version as a JVM would.
inline void write_java_stub(const std::filesystem::path& path, const std::string& version_text) {
  write_file(path, fakeworld::java_stub_script(version_text), 0755);
}

// An executable script with any body.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body, 0755);
}

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

// Records every event the back end sends while it exists (it installs
// itself as the process's event sink and puts the previous one back).
class EventLog {
 public:
  EventLog()
      : guard_([this](std::string name, nlohmann::ordered_json payload) {
          std::lock_guard lock(mu_);
          events_.push_back({std::move(name), std::move(payload)});
        }) {}

  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // The events of one name, payloads only.
  std::vector<nlohmann::ordered_json> payloads(const std::string& name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  platform::ScopedEventSink guard_;
};

}  // namespace runtime_test
