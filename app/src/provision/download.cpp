/*
 * Downloads one file into a temporary ".part" file beside its destination, hashing every byte as
 * it streams in, then checks the digest and renames the file into place. VerifiedDownload::State
 * carries the part file, byte count, digest and progress across attempts, so a later attempt can
 * resume with a Range request from where an earlier one stopped. attempt() runs fetch (ranged when
 * bytes are held, then once unranged if the range answer is unusable), closes the file, compares
 * digests, calls before_move and moves the file. run() repeats attempt with growing pauses, and
 * the free helpers parse Content-Range, word failures and sweep away part files of ended
 * processes.
 */
#include "provision/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/random.hpp"

namespace provision {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeTarget = "app_lib::runtime";
constexpr std::string_view kDownloadTarget = "app_lib::download";

// Empty text also passes; only lowercase digits are accepted, matching the {:08x} suffix that
// temp_download_path writes.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Reverses temp_download_path: "lib.jar.1234-00ab12cd.part" loses ".part", the '-' sits nine from
// the end and the last eight are hex, so cutting nine leaves "lib.jar.1234", and the text after
// the last dot, 1234, is returned.
std::optional<long> launcher_part_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // "-" and eight hex digits.
  if (name.size() < 9 || name[name.size() - 9] != '-' || !lower_hex(name.substr(name.size() - 8))) return std::nullopt;
  name.remove_suffix(9);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // a destination name comes first
  const std::string_view pid = name.substr(dot + 1);
  // Only one to ten ASCII digits reach stol, so a sign or leading space, which stol would
  // otherwise accept, never counts as a pid.
  if (pid.empty() || pid.size() > 10 ||
      !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stol(std::string(pid));
}

// For dest "/v/lib.jar", pid 4321 and a random value of 0x1f this gives
// "/v/lib.jar.4321-0000001f.part"; the random part keeps two downloads of one process to the same
// destination apart.
fs::path temp_download_path(const fs::path& dest) {
  auto name = core::path_utf8(dest.filename());
  name += fmt::format(".{}-{:08x}.part", core::os::process_id(), core::random_u32());
  return dest.parent_path() / core::utf8_path(name);
}

std::expected<void, std::string> move_into_place(const fs::path& temp, const fs::path& dest,
                                                 const DownloadSettings& settings) {
  // A setting of zero or less still makes one rename attempt.
  const int attempts = std::max(settings.move_attempts, 1);
  std::string last_error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::error_code ec;
    fs::rename(temp, dest, ec);
    if (!ec) return {};
    last_error = ec.message();
    core::log_warn(kDownloadTarget, "rename {} -> {} failed (attempt {}/{}): {}", temp.string(), dest.string(),
                   attempt, attempts, last_error);
    // No pause follows the last failed attempt.
    if (attempt < attempts) settings.clock_or_real().sleep_for(settings.move_pause);
  }
  // The part file is gone after a failure here, which is why attempt() marks the download as moved
  // either way.
  core::remove_quietly(temp);
  return std::unexpected(fmt::format(
      "failed to move {} into place: {}. If you use antivirus software, try excluding the folder {} from "
      "real-time scanning and retry.",
      dest.string(), last_error, dest.parent_path().string()));
}

bool is_stale_part_name(std::string_view name) {
  // A ".part" file of the player's own is none of ours to delete.
  auto pid = launcher_part_pid(name);
  if (!pid) return false;
  // Another download of this process may be writing into the same folder
  // right now (the game files share the version folder), and so may another
  // launcher process still running; only leftovers of ended ones are stale.
  if (*pid == core::os::process_id()) return false;
  // A pid that still names a running process keeps its file, even if that process is not a
  // launcher.
  return !core::process_exists(static_cast<pid_t>(*pid));
}

// Errors opening or stepping the folder end the sweep silently; a directory with a part-like name
// is never removed.
void remove_stale_part_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code kind_ec;
    // The name is checked first so the file type is only queried for matching names; a failed type
    // query reads as not a regular file and skips the entry.
    if (!is_stale_part_name(core::path_utf8(it->path().filename())) || !it->is_regular_file(kind_ec)) continue;
    core::remove_quietly(it->path());
  }
}

// The first call always passes and records its time; later calls pass once the interval has run
// since the last passing call. With 100 ms, calls at 0, 50 and 120 ms give true, false, true.
bool throttle_ready(ProgressThrottle& throttle) {
  auto now = throttle.clock->now_steady();
  if (throttle.last && now - *throttle.last < throttle.interval) return false;
  throttle.last = now;
  return true;
}

// For Digest the reason holds the computed hex; Prepare and Move reasons are already full
// messages, as move_into_place builds its own.
std::string download_failure_text(const DownloadFailure& failure, std::string_view name,
                                  std::string_view expected_hex) {
  switch (failure.step) {
    case DownloadStep::Request: return fmt::format("failed to request {}: {}", name, failure.reason);
    case DownloadStep::Status: return fmt::format("download rejected for {}: {}", name, failure.reason);
    case DownloadStep::Create: return fmt::format("failed to create {}: {}", failure.temp.string(), failure.reason);
    case DownloadStep::Receive: return fmt::format("download of {} interrupted: {}", name, failure.reason);
    case DownloadStep::Write: return fmt::format("failed writing {}: {}", failure.temp.string(), failure.reason);
    case DownloadStep::Flush: return fmt::format("failed flushing {}: {}", failure.temp.string(), failure.reason);
    case DownloadStep::Digest:
      return fmt::format("checksum mismatch for {}: expected {}, got {}", name, expected_hex, failure.reason);
    case DownloadStep::Refused: return fmt::format("download of {} refused: {}", name, failure.reason);
    case DownloadStep::TooLarge: return fmt::format("download of {} stopped: {}", name, failure.reason);
    case DownloadStep::Prepare:
    case DownloadStep::Move: return failure.reason;
  }
  return failure.reason;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    // Nineteen digits at most keep n * 10 + digit within a 64-bit unsigned value.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  // The dash must come before the slash, so a dash inside the total is not taken as the range
  // separator.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = number(value.substr(0, dash));
  auto last = number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view complete = value.substr(slash + 1);
  if (complete != "*") {
    range.complete = number(complete);
    if (!range.complete || *range.complete <= *last) return std::nullopt;
  }
  return range;
}


// ---------------------------------------------------------------------------
// The part file on the disk.

namespace {

// Holds one descriptor, -1 whenever no file is open.
class DiskPartFile final : public PartFile {
 public:
  ~DiskPartFile() override {
    if (fd_ >= 0) core::os::close(fd_);
  }

  std::error_code create(const fs::path& path) override {
    fd_ = core::os::open_write(path, 0644);
    return fd_ < 0 ? last_error() : std::error_code{};
  }

  // Loops over short writes and retries after EINTR until every byte is written or a real error
  // comes back.
  std::error_code write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const auto n = core::os::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      // A write that takes nothing would loop for ever; the system says no room.
      if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // The descriptor is closed and reset whether or not the flush worked, so the destructor has
  // nothing left to close; a flush error wins over a close error.
  std::error_code finish(bool flush) override {
    std::error_code flushed = flush && core::os::flush_to_disk(fd_) != 0 ? last_error() : std::error_code{};
    // A failed close can mean lost writes.
    const int closed = core::os::close(fd_);
    const std::error_code close_error = closed != 0 ? last_error() : std::error_code{};
    fd_ = -1;
    return flushed ? flushed : close_error;
  }

 private:
  static std::error_code last_error() { return {errno, std::generic_category()}; }
  int fd_ = -1;
};

// The client watches an atomic flag; a CancelFlag sets it through a callback
// for as long as the request runs.
class RequestCancel {
 public:
  // The callback captures this, so the flag belongs to this object and lives only as long as it
  // does; fetch keeps it alive across the whole send_streaming call.
  explicit RequestCancel(const core::CancelFlag* cancel) {
    if (cancel) callback_.emplace(*cancel, [this] { flag_.store(true); });
  }
  const std::atomic<bool>* flag() const { return &flag_; }

 private:
  std::atomic<bool> flag_{false};
  std::optional<core::CancelFlag::Callback> callback_;
};

bool cancelled(const DownloadSettings& settings) { return settings.cancel && settings.cancel->cancelled(); }

}  // namespace

std::unique_ptr<PartFile> make_part_file() { return std::make_unique<DiskPartFile>(); }

// Counts a full device, and an exceeded quota where the platform defines EDQUOT.
bool is_disk_full(const std::error_code& code) {
  if (code == std::errc::no_space_on_device) return true;
#ifdef EDQUOT
  if (code == std::error_code(EDQUOT, std::generic_category())) return true;
#endif
  return false;
}

// ---------------------------------------------------------------------------
// The pipeline.

struct VerifiedDownload::State {
  // Bytes gathered before a write: a write per network chunk costs more than
  // the transfer for the many small files of a batch.
  static constexpr std::size_t kWriteBuffer = 256 * 1024;

  // Why a fetch ended without a whole body.
  struct Stop {
    // Its retry flag, together with restart, tells attempt() and run() what to do next.
    DownloadFailure failure;
    bool restart = false;  // the answer to a range request was unusable: ask for the whole file
  };

  // The part path is chosen once, so every attempt of this download resumes into the same file.
  // The bound is the entry's size when known, else settings.max_bytes.
  State(const core::HttpClient& client, DownloadTarget target, const DownloadSettings& settings,
        DownloadProgress progress)
      : client(client), target(std::move(target)), settings(settings), progress(std::move(progress)),
        temp(temp_download_path(this->target.dest)),
        bound(this->target.size ? this->target.size : settings.max_bytes), digest(this->target.expected.algorithm),
        throttle(settings.progress_interval, settings.clock_or_real()) {}

  // The file is closed before the temp file is removed; once moved, move_into_place has already
  // placed or removed it.
  ~State() {
    file.reset();
    if (created && !moved) core::remove_quietly(temp);
  }

  // A plain failure may be retried; disk_failure and final_failure clear retry.
  DownloadFailure failure(DownloadStep step, std::string reason) {
    return DownloadFailure{step, std::move(reason), temp, {}, true, false, false};
  }
  DownloadFailure disk_failure(DownloadStep step, std::error_code code) {
    DownloadFailure f = failure(step, code.message());
    f.disk = code;
    f.retry = false;
    return f;
  }
  DownloadFailure final_failure(DownloadStep step, std::string reason) {
    DownloadFailure f = failure(step, std::move(reason));
    f.retry = false;
    return f;
  }

  // Drops the file, its bytes and the digest so the next fetch starts from byte zero; shown is
  // kept so progress stays monotonic.
  void start_over() {
    file.reset();
    if (created) core::remove_quietly(temp);
    created = false;
    have = 0;
    buffer.clear();
    digest = core::Digest(target.expected.algorithm);
  }

  // The progress bar never runs backwards, also when a download starts over.
  void report(bool always) {
    // Without a total, the final call reports have as the total too: have 5000, total 0 gives
    // progress(5000, 5000).
    if (!progress) return;
    shown = std::max(shown, have);
    if (always || throttle_ready(throttle)) progress(shown, std::max(total, always ? have : 0));
  }

  std::error_code write_buffer() {
    if (buffer.empty()) return {};
    // The buffer is emptied even when the write fails; the failure then ends the fetch.
    auto ec = file->write(buffer);
    buffer.clear();
    return ec;
  }

  // The head of a whole-file answer: a length other than the entry's can never match.
  std::optional<DownloadFailure> refuse_head(const core::HttpHead& head, std::optional<std::uint64_t> whole) {
    // A body in another encoding would not hash to the expected digest, so it is refused before
    // anything is written.
    if (auto encoding = head.headers.get("Content-Encoding"); encoding && !is_identity(*encoding)) {
      return final_failure(DownloadStep::Refused,
                           fmt::format("the answer is in the encoding \"{}\", which was never asked for", *encoding));
    }
    if (whole && target.size && *whole != target.size) {
      return final_failure(DownloadStep::Refused,
                           fmt::format("the answer announces {} bytes, the file has {}", *whole, target.size));
    }
    if (whole && *whole > bound) {
      return final_failure(DownloadStep::Refused,
                           fmt::format("the answer announces {} bytes, more than the {} allowed", *whole, bound));
    }
    return std::nullopt;
  }

  // Trims spaces and tabs; an empty value counts as identity, otherwise a case-insensitive match
  // of "identity".
  static bool is_identity(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() != 8) return value.empty();
    std::string lower(value);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "identity";
  }

  std::expected<void, Stop> fetch(const core::HttpRequest& base, bool ranged) {
    core::HttpRequest request = base;
    // With 4096 bytes held this asks for "bytes=4096-".
    if (ranged) request.headers.set("Range", fmt::format("bytes={}-", have));
    // The bound is the whole file's: a ranged answer may still bring all of it.
    request.max_body_bytes = bound;
    if (!request.head_timeout) {
      request.head_timeout = std::chrono::ceil<std::chrono::milliseconds>(settings.answer_timeout);
    }
    RequestCancel request_cancel(settings.cancel);
    // A cancel flag the caller put on the request is left as it is.
    if (!request.cancel && settings.cancel) request.cancel = request_cancel.flag();

    std::optional<Stop> stop;
    bool head_seen = false;
    auto sent = client.send_streaming(
        request,
        [&](const core::HttpHead& head) {
          head_seen = true;
          if (head.status >= 400) {
            // A 416 to a range request means the held bytes cannot be continued, so the whole file
            // is fetched.
            if (ranged && head.status == 416) {
              stop = Stop{failure(DownloadStep::Status, ""), true};
              return false;
            }
            stop = Stop{failure(DownloadStep::Status,
                                core::make_http_error(core::HttpErrorKind::Status, head.url, head.status).text()),
                        false};
            return false;
          }
          if (ranged && head.status == 206) {
            auto range = parse_content_range(head.headers.get("Content-Range").value_or(""));
            // With have 4096, "bytes 4096-9999/10000" and Content-Length 5904 fit; a range
            // starting elsewhere, ending short of the total, or disagreeing with the length falls
            // back to a whole request.
            const bool fits = range && range->first == have && (!range->complete || range->last + 1 == *range->complete) &&
                              (!head.content_length || *head.content_length == range->last + 1 - range->first);
            if (!fits) {
              stop = Stop{failure(DownloadStep::Status, ""), true};
              return false;
            }
            if (auto refused = refuse_head(head, range->complete)) {
              stop = Stop{std::move(*refused), false};
              return false;
            }
            if (range->complete) total = *range->complete;
            core::log_info(kDownloadTarget, "download resumed: {} at {} of {} bytes", target.dest.string(), have, total);
            return true;
          }
          // Without a range, any status below 400 is taken as the whole file.
          if (head.status != 200 && head.status != 203) {
            // Partial content to a whole request, or some other success:
            // nothing to build the file from.
            if (ranged) {
              stop = Stop{failure(DownloadStep::Status, ""), true};
              return false;
            }
          }
          if (auto refused = refuse_head(head, head.content_length)) {
            stop = Stop{std::move(*refused), false};
            return false;
          }
          // The whole file from its first byte, also when a range was asked for.
          if (created || have > 0) start_over();
          total = target.size ? target.size : head.content_length.value_or(0);
          core::log_info(kDownloadTarget, "download start: {} ({} bytes)", target.dest.string(), total);
          file = settings.part_files ? settings.part_files() : make_part_file();
          if (auto ec = file->create(temp)) {
            file.reset();
            stop = Stop{disk_failure(DownloadStep::Create, ec), false};
            return false;
          }
          created = true;
          return true;
        },
        [&](std::string_view chunk) {
          // The limit is checked before the chunk is buffered or hashed, so have never exceeds
          // bound.
          if (have + chunk.size() > bound) {
            stop = Stop{final_failure(DownloadStep::TooLarge,
                                      fmt::format("the body is larger than {} bytes", bound)),
                        false};
            return false;
          }
          // The buffer is written first whenever the chunk would overflow it, so a large chunk
          // written directly never overtakes buffered bytes.
          if (buffer.size() + chunk.size() > kWriteBuffer) {
            if (auto ec = write_buffer()) {
              stop = Stop{disk_failure(DownloadStep::Write, ec), false};
              return false;
            }
          }
          if (chunk.size() >= kWriteBuffer) {
            if (auto ec = file->write(chunk)) {
              stop = Stop{disk_failure(DownloadStep::Write, ec), false};
              return false;
            }
          } else {
            buffer.append(chunk);
          }
          // The digest and have grow only after the chunk is stored, so they cover exactly the
          // bytes in the file and the buffer.
          digest.update(chunk);
          have += chunk.size();
          report(false);
          return true;
        });

    // What arrived is written out on every way, so the file holds what the digest covers.
    if (file) {
      if (auto ec = write_buffer(); ec && !stop) stop = Stop{disk_failure(DownloadStep::Write, ec), false};
    }
    if (stop) {
      // An oversized body can never become valid, so its bytes are dropped; other stops keep them
      // for a resumed try.
      if (!stop->restart && stop->failure.step == DownloadStep::TooLarge) start_over();
      return std::unexpected(std::move(*stop));
    }
    if (!sent) {
      const core::HttpError& e = sent.error();
      // The client's own size limit ends the same way as the chunk check above.
      if (e.too_large) {
        start_over();
        return std::unexpected(Stop{final_failure(DownloadStep::TooLarge, core::exchange_error_text(e)), false});
      }
      DownloadFailure f = failure(head_seen ? DownloadStep::Receive : DownloadStep::Request, core::exchange_error_text(e));
      f.timed_out = e.timed_out;
      // no_answer marks a failure before any head arrived that was not a cancellation.
      f.no_answer = !head_seen && !e.cancelled;
      // A cancelled request is never retried.
      if (e.cancelled || cancelled(settings)) f.retry = false;
      return std::unexpected(Stop{std::move(f), false});
    }
    return {};
  }

  std::expected<std::uint64_t, DownloadFailure> attempt(const core::HttpRequest& request) {
    // Bytes of another address are no part of this one's file.
    if (request.url != last_url) start_over();
    last_url = request.url;
    // Resumes only when bytes were received into an existing part file.
    auto fetched = fetch(request, have > 0 && created);
    // An unusable ranged answer gets one unranged retry within the same attempt.
    if (!fetched && fetched.error().restart) fetched = fetch(request, false);
    if (!fetched) return std::unexpected(std::move(fetched.error().failure));
    // A ranged request whose answer brought no new body still leaves created set, so this only
    // runs when no body ever started a file.
    if (!created) {
      // An empty answer to a request for the rest, or no body at all: the file is what it holds.
      file = settings.part_files ? settings.part_files() : make_part_file();
      if (auto ec = file->create(temp)) {
        file.reset();
        return std::unexpected(disk_failure(DownloadStep::Create, ec));
      }
      created = true;
    }

    // Flushes to disk only when the target asks for it.
    auto finished = file->finish(target.flush);
    file.reset();
    if (finished) {
      auto f = disk_failure(DownloadStep::Flush, finished);
      start_over();
      return std::unexpected(std::move(f));
    }
    auto computed = digest.hex_final();
    if (!core::same_hex_digest(computed, target.expected.hex)) {
      // Whatever it was, it is no part of the file: the next try starts afresh.
      start_over();
      return std::unexpected(failure(DownloadStep::Digest, std::move(computed)));
    }
    // Forces a final progress report that shows the full size.
    report(true);
    if (target.before_move) {
      if (auto ready = target.before_move(); !ready) {
        start_over();
        return std::unexpected(final_failure(DownloadStep::Prepare, std::move(ready.error())));
      }
    }
    // move_into_place removes the temporary file itself when it gives up.
    auto moved_in = move_into_place(temp, target.dest, settings);
    // Set before checking the result, since move_into_place removes the part file when it fails
    // and the destructor must not touch it again.
    moved = true;
    if (!moved_in) return std::unexpected(final_failure(DownloadStep::Move, std::move(moved_in.error())));
    // Returns the file's size in bytes.
    return have;
  }

  const core::HttpClient& client;
  DownloadTarget target;
  const DownloadSettings& settings;
  DownloadProgress progress;
  const fs::path temp;
  const std::uint64_t bound;

  std::unique_ptr<PartFile> file;  // open for appends at the end of what it holds
  std::string buffer;              // received, hashed, not yet written
  bool created = false;            // temp exists
  bool moved = false;
  core::Digest digest;
  std::uint64_t have = 0;  // bytes in temp and buffer, all hashed
  // The announced or known size; 0 while unknown.
  std::uint64_t total = 0;
  // The largest byte count reported so far.
  std::uint64_t shown = 0;
  // The address the held bytes came from; a new one discards them.
  std::string last_url;
  ProgressThrottle throttle;
};

VerifiedDownload::VerifiedDownload(const core::HttpClient& client, DownloadTarget target,
                                   const DownloadSettings& settings, DownloadProgress progress)
    : state_(std::make_unique<State>(client, std::move(target), settings, std::move(progress))) {}

VerifiedDownload::~VerifiedDownload() = default;

std::expected<std::uint64_t, DownloadFailure> VerifiedDownload::attempt(const core::HttpRequest& request) {
  return state_->attempt(request);
}

// State survives between attempts, so a retry may resume where the last one stopped. on_failure
// sees every failure; its false answer makes the current attempt the last one.
std::expected<std::uint64_t, DownloadFailure> VerifiedDownload::run(
    const core::HttpRequest& request, int attempts,
    const std::function<bool(int attempt, const DownloadFailure&)>& on_failure) {
  const DownloadSettings& settings = state_->settings;
  attempts = std::max(attempts, 1);
  for (int attempt = 1;; ++attempt) {
    auto done = state_->attempt(request);
    if (done) return done;
    DownloadFailure& failure = done.error();
    const bool go_on = on_failure ? on_failure(attempt, failure) : true;
    // Failures that retrying cannot mend, and cancellation, return without pausing.
    if (!failure.retry || cancelled(settings)) return done;
    const bool last = attempt >= attempts || !go_on;
    // After the last attempt the loop still pauses once when pause_after_last is set.
    if (last && !settings.pause_after_last) return done;
    if (!last && settings.on_retry) settings.on_retry(attempt + 1);
    // The pause grows with each attempt: a retry_pause of 2 s gives 2, 4, 6 s.
    const core::Duration pause = settings.retry_pause * attempt;
    if (settings.cancel) {
      // A cancelled sleep returns the failure at once.
      if (!settings.clock_or_real().sleep_for(pause, *settings.cancel)) return done;
    } else {
      settings.clock_or_real().sleep_for(pause);
    }
    if (last) return done;
  }
}

// Downloads a runtime file without a before_move step, logs each failed attempt and tries every
// allowed attempt before reporting the last failure as text.
std::expected<void, std::string> download_runtime_file(const core::HttpClient& client, const std::string& url,
                                                       const fs::path& dest, const ExpectedDigest& expected,
                                                       const DownloadProgress& progress, std::uint64_t size,
                                                       const DownloadSettings& settings) {
  DownloadTarget target;
  target.dest = dest;
  target.expected = expected;
  target.size = size;
  VerifiedDownload download(client, std::move(target), settings, progress);
  core::HttpRequest request;
  request.url = url;
  const int attempts = std::max(settings.attempts, 1);
  auto done = download.run(request, attempts, [&](int attempt, const DownloadFailure& failure) {
    core::log_warn(kRuntimeTarget, "download attempt {}/{} failed: {}", attempt, attempts,
                   download_failure_text(failure, url, expected.hex));
    return true;
  });
  if (!done) return std::unexpected(download_failure_text(done.error(), url, expected.hex));
  core::log_info(kRuntimeTarget, "download done: {} ({} bytes)", dest.string(), *done);
  return {};
}

}  // namespace provision
