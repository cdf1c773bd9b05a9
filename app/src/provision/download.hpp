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
#include <string_view>

#include "core/clock.hpp"
#include "core/digest.hpp"

namespace core {
class HttpClient;
struct HttpRequest;
}

namespace provision {

// Retry pauses and the progress interval; tests shorten them.
struct DownloadSettings {
  int move_attempts = 5;
  core::Duration move_pause = std::chrono::milliseconds{200};
  core::Duration progress_interval = std::chrono::milliseconds{100};
  // Attempts of a runtime download (the Java archive, the client jar); the
  // pause after failed attempt n is n times `retry_pause`.
  int attempts = 3;
  core::Duration retry_pause = std::chrono::milliseconds{400};
  // Told the number of the attempt that follows a failed one, before its
  // pause, so a player sees why the bar stands still.
  std::function<void(int attempt)> on_retry;
  // The most any download takes, whatever its entry says (the Java archive
  // is a few hundred MB). A body that passes its bound is cut and counts as
  // a failed attempt.
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Pauses and the progress gate run on this clock; the real one when null.
  core::Clock* clock = nullptr;

  core::Clock& clock_or_real() const { return clock ? *clock : core::real_clock(); }
};

// The most bytes a download of an entry of `expected_size` bytes may take:
// `ceiling` when the entry gives no size (0), else the size and a little room
// (a tenth and 1 MiB, for an entry whose size is slightly off; the digest
// still decides), never more than `ceiling`.
std::uint64_t download_bound(std::uint64_t expected_size, std::uint64_t ceiling);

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

// The process id in a temporary name that temp_download_path made
// ("<name>.<pid>-<8 hex>.part"); nothing for any other name.
std::optional<long> launcher_part_pid(std::string_view name);

// Whether a file of that name is a temporary file of ours whose process is
// gone: not this one's (a transfer may still be running), nor another
// running process's.
bool is_stale_part_name(std::string_view name);

// Deletes every regular file directly in `folder` that is a temporary file
// of ours left behind by a process that is gone (is_stale_part_name). Other
// ".part" files stay. Best effort.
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

// Where a verified download stopped. `reason` is the HTTP client's or the
// system's text; for Digest it is the computed digest, for Move the whole
// text of move_into_place. Callers word the message, naming the download
// their own way.
enum class DownloadStep { Request, Status, Create, Receive, Write, Flush, Digest, Move };

struct DownloadFailure {
  DownloadStep step = DownloadStep::Request;
  std::string reason;
  std::filesystem::path temp;  // the temporary file the step concerned
};

// The one verified-download pipeline: the request is the action; the body
// streams into a temporary file beside dest while it is hashed (the sink);
// `expected` is the validator; only a file that passed it is moved onto dest.
// `on_start` sees the expected total (the announced length, else
// `size_hint`) once the answer is accepted; `progress` gets (bytes, total)
// through a throttle while data arrive, then once more with the total raised
// to the bytes received. A request without its own max_body_bytes is bounded
// by download_bound(size_hint, settings.max_bytes). A failed transfer leaves
// no temporary file.
// Answers the number of bytes received.
std::expected<std::uint64_t, DownloadFailure> download_verified(
    const core::HttpClient& client, const core::HttpRequest& request, const std::filesystem::path& dest,
    const ExpectedDigest& expected, std::uint64_t size_hint, const DownloadProgress& progress,
    const std::function<void(std::uint64_t total)>& on_start, const DownloadSettings& settings);

// The message for a failure, naming the download by `name` (its address or
// file name) and quoting the expected digest for a mismatch.
std::string download_failure_text(const DownloadFailure& failure, std::string_view name,
                                  std::string_view expected_hex);

// A "Content-Range: bytes <first>-<last>/<complete or *>" value.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// Streams url into a temporary file beside dest, hashing as it goes, and
// moves it onto dest when the digest matches. `size_hint` is the total to
// report when the answer announces no length. dest's folder must exist.
// A transfer that fails (no answer, a refusal, a cut body, a wrong digest)
// gets `attempts` tries with growing pauses. What arrived stays in the
// temporary file between them: the next attempt asks for the rest with a
// range request and appends when the server answers 206 with exactly that
// range, and starts over on any other answer. The digest always covers the
// whole file. A body past download_bound(size_hint, settings.max_bytes) is
// cut and counts as a failed attempt, and so does a transfer that the
// client's stall guard ends. Failures of the disk are not retried. No
// temporary file is left when it returns.
std::expected<void, std::string> download_runtime_file(const core::HttpClient& client, const std::string& url,
                                                       const std::filesystem::path& dest,
                                                       const ExpectedDigest& expected,
                                                       const DownloadProgress& progress, std::uint64_t size_hint,
                                                       const DownloadSettings& settings = {});

}  // namespace provision
