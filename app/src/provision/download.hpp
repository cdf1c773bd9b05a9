// Verified downloads: content goes to a ".part" file beside its destination,
// is hashed as it streams, and replaces the destination only once its digest
// matched. Also the pieces other downloads share: the temporary name, the
// move into place with retries, the sweep of stale temporary files and the
// gate that spaces out progress reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/digest.hpp"

namespace core {
class HttpClient;
}

namespace provision {

// Retry pauses and the progress interval; tests shorten them.
struct DownloadSettings {
  int move_attempts = 5;
  core::Duration move_pause = std::chrono::milliseconds{200};
  core::Duration progress_interval = std::chrono::milliseconds{100};
  // Pauses and the progress gate run on this clock; the real one when null.
  core::Clock* clock = nullptr;

  core::Clock& clock_or_real() const { return clock ? *clock : core::real_clock(); }
};

// "<name>.<pid>-<8 hex digits>.part" in dest's folder. dest must end in a
// file name.
std::filesystem::path temp_download_path(const std::filesystem::path& dest);

// Renames temp onto dest, replacing it. A destination that stays locked (a
// virus scanner, another process) gets `move_attempts` tries with
// `move_pause` between them; after the last one temp is removed and the
// error suggests excluding the folder from real-time scanning.
std::expected<void, std::string> move_into_place(const std::filesystem::path& temp,
                                                 const std::filesystem::path& dest,
                                                 const DownloadSettings& settings = {});

// Deletes every regular file directly in `folder` whose extension is exactly
// ".part", left behind by a crash, except the temporary files of this
// process, which may belong to a transfer still running. Best effort.
void remove_stale_part_files(const std::filesystem::path& folder);

// Lets a progress report through when at least `interval` has passed since
// the last one it let through. One per transfer (or batch), one user at a time.
struct ProgressThrottle {
  explicit ProgressThrottle(core::Duration interval, const core::Clock& clock = core::real_clock())
      : interval(interval), clock(&clock) {}

  std::optional<core::SteadyTime> last;
  core::Duration interval;
  const core::Clock* clock;
};

// True when a report may go out now (always for the first call); records the
// time when it says so.
bool throttle_ready(ProgressThrottle& throttle);

struct ExpectedDigest {
  core::DigestAlgorithm algorithm;  // sha1 or sha256
  std::string hex;                  // either letter case
};

// Bytes done, bytes total. Never called after the download has returned.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Streams url into a temporary file beside dest, hashing as it goes, and
// moves it onto dest when the digest matches. `size_hint` is the total to
// report when the answer announces no length. dest's folder must exist.
std::expected<void, std::string> download_runtime_file(const core::HttpClient& client, const std::string& url,
                                                       const std::filesystem::path& dest,
                                                       const ExpectedDigest& expected,
                                                       const DownloadProgress& progress, std::uint64_t size_hint,
                                                       const DownloadSettings& settings = {});

}  // namespace provision
