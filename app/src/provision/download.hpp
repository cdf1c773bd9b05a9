// Verified downloads, one pipeline for the runtime, the game files and the
// mod pack: content goes to a ".part" file beside its destination, is hashed
// as it streams, is held to the size its entry gives, and replaces the
// destination only once its digest matched; attempts, resumes and their
// pauses live here too. Also the pieces other writers share: the temporary
// name, the move into place with retries, the sweep of stale temporary files
// and the gate that spaces out progress reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"

namespace core {
class HttpClient;
struct HttpRequest;
}

namespace provision {

// The temporary file a body streams into. Failures are the system's codes,
// so a full disk can be told from any other fault. Closed (unflushed) when
// destroyed.
class PartFile {
 public:
  virtual ~PartFile() = default;
  virtual std::error_code create(const std::filesystem::path& path) = 0;
  // All of the bytes, or the error.
  virtual std::error_code write(std::string_view bytes) = 0;
  // Closed, after a flush to the disk when `flush` is set.
  virtual std::error_code finish(bool flush) = 0;
};

// A file on the disk.
std::unique_ptr<PartFile> make_part_file();

// Whether a write failure means the disk (or the player's quota) is full.
bool is_disk_full(const std::error_code& code);

// Attempts, pauses, bounds and the progress interval of the downloads;
// tests shorten the durations.
struct DownloadSettings {
  int move_attempts = 5;
  core::Duration move_pause = std::chrono::milliseconds{200};
  core::Duration progress_interval = std::chrono::milliseconds{100};
  // Attempts of a download; the pause after failed attempt n is n times
  // `retry_pause`.
  int attempts = 3;
  core::Duration retry_pause = std::chrono::milliseconds{400};
  // Whether a pause also follows the last failed attempt, so a caller that
  // retries the whole step never hammers a failing server.
  bool pause_after_last = false;
  // Told the number of the attempt that follows a failed one, before its
  // pause, so a player sees why the bar stands still.
  std::function<void(int attempt)> on_retry;
  // The most a download of an entry that gives no size takes (the Java
  // archive is a few hundred MB). An entry's size is its bound otherwise.
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Bound on waiting for an answer's head, connecting included, for a
  // request that sets none itself. Servers far away or busy take a while.
  core::Duration answer_timeout = std::chrono::seconds{60};
  // Pauses and the progress gate run on this clock; the real one when null.
  core::Clock* clock = nullptr;
  // Set when the download is abandoned: the transfer and the pauses end.
  const core::CancelFlag* cancel = nullptr;
  // Where bodies are written; real files when empty.
  std::function<std::unique_ptr<PartFile>()> part_files;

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
enum class DownloadStep {
  Request,   // no answer head
  Status,    // the server refused (400 and above)
  Refused,   // the head can never give the entry: another length, an encoding never asked for
  TooLarge,  // the body ran past the entry's size (or the ceiling)
  Create,
  Receive,   // the body stopped half-way
  Write,
  Flush,
  Digest,
  Prepare,   // the caller's step before the move
  Move,
};

struct DownloadFailure {
  DownloadStep step = DownloadStep::Request;
  std::string reason;
  std::filesystem::path temp;  // the temporary file the step concerned
  // The system's code for a failure of the player's disk (Create, Write, Flush).
  std::error_code disk;
  // Whether another attempt may do better: not for the disk, nor for an
  // answer that can never match, nor after a cancel.
  bool retry = true;
  // The server gave no answer at all: refused, or nothing before the time-out.
  bool no_answer = false;
  // The time bound or the stall guard ended the exchange.
  bool timed_out = false;
};

// What a verified download fetches and where it goes.
struct DownloadTarget {
  std::filesystem::path dest;  // its folder must exist
  ExpectedDigest expected{core::DigestAlgorithm::sha256, {}};
  // The size the entry gives; 0 when it gives none. It bounds the body, and
  // an answer announcing another length is refused at its head.
  std::uint64_t size = 0;
  // Whether the file is flushed to the disk before its move; a batch that
  // flushes its files together clears it.
  bool flush = true;
  // Runs before the verified file is moved into place; its error fails the download.
  std::function<std::expected<void, std::string>()> before_move;
};

// The one verified-download pipeline. The request is the action; the body
// streams into a temporary file beside dest while it is hashed (the sink);
// the expected digest is the validator; only a file that passed it is moved
// onto dest. The temporary file and the digest of exactly what it holds live
// across attempts: a later attempt asks for the rest with a range request and
// appends when the server answers 206 with exactly that range; an answer with
// the whole file starts the file over in the same attempt. Every body is held
// to the entry's size (else settings.max_bytes). No temporary file is left
// once the object is gone.
class VerifiedDownload {
 public:
  VerifiedDownload(const core::HttpClient& client, DownloadTarget target, const DownloadSettings& settings,
                   DownloadProgress progress = {});
  ~VerifiedDownload();
  VerifiedDownload(const VerifiedDownload&) = delete;
  VerifiedDownload& operator=(const VerifiedDownload&) = delete;

  // One attempt: `request` gives the address and headers; the range, the
  // body bound and a head time-out (when it has none) are added here. A
  // request to another address than the last one starts the file over.
  // Answers the file's size once it stands verified under its final name.
  std::expected<std::uint64_t, DownloadFailure> attempt(const core::HttpRequest& request);

  // Up to `attempts` attempts with growing pauses between them (see
  // DownloadSettings); a failure that another attempt cannot mend ends them
  // at once. `on_failure`, when given, hears every failed attempt and may end
  // the attempts early by answering false.
  std::expected<std::uint64_t, DownloadFailure> run(
      const core::HttpRequest& request, int attempts,
      const std::function<bool(int attempt, const DownloadFailure&)>& on_failure = {});

  struct State;

 private:
  std::unique_ptr<State> state_;
};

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

// Downloads url to dest through the pipeline with settings.attempts
// attempts; `size` is the entry's size (0: none given). The error is the
// failure's text.
std::expected<void, std::string> download_runtime_file(const core::HttpClient& client, const std::string& url,
                                                       const std::filesystem::path& dest,
                                                       const ExpectedDigest& expected,
                                                       const DownloadProgress& progress, std::uint64_t size,
                                                       const DownloadSettings& settings = {});

}  // namespace provision
