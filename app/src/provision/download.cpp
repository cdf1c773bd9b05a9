#include "provision/download.hpp"

#include <fmt/format.h>

#include <algorithm>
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

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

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
  if (pid.empty() || pid.size() > 10 ||
      !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stol(std::string(pid));
}

std::uint64_t download_bound(std::uint64_t expected_size, std::uint64_t ceiling) {
  if (expected_size == 0 || expected_size >= ceiling) return ceiling;
  constexpr std::uint64_t kRoom = 1024 * 1024;
  const std::uint64_t room = expected_size / 10 + kRoom;
  return room >= ceiling - expected_size ? ceiling : expected_size + room;
}

fs::path temp_download_path(const fs::path& dest) {
  auto name = core::path_utf8(dest.filename());
  name += fmt::format(".{}-{:08x}.part", core::os::process_id(), core::random_u32());
  return dest.parent_path() / core::utf8_path(name);
}

std::expected<void, std::string> move_into_place(const fs::path& temp, const fs::path& dest,
                                                 const DownloadSettings& settings) {
  const int attempts = std::max(settings.move_attempts, 1);
  std::string last_error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::error_code ec;
    fs::rename(temp, dest, ec);
    if (!ec) return {};
    last_error = ec.message();
    core::log_warn(kDownloadTarget, "rename {} -> {} failed (attempt {}/{}): {}", temp.string(), dest.string(),
                   attempt, attempts, last_error);
    if (attempt < attempts) settings.clock_or_real().sleep_for(settings.move_pause);
  }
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
  return !core::process_exists(static_cast<pid_t>(*pid));
}

void remove_stale_part_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code kind_ec;
    if (!is_stale_part_name(core::path_utf8(it->path().filename())) || !it->is_regular_file(kind_ec)) continue;
    core::remove_quietly(it->path());
  }
}

bool throttle_ready(ProgressThrottle& throttle) {
  auto now = throttle.clock->now_steady();
  if (throttle.last && now - *throttle.last < throttle.interval) return false;
  throttle.last = now;
  return true;
}

std::expected<std::uint64_t, DownloadFailure> download_verified(
    const core::HttpClient& client, const core::HttpRequest& request, const fs::path& dest,
    const ExpectedDigest& expected, std::uint64_t size_hint, const DownloadProgress& progress,
    const std::function<void(std::uint64_t total)>& on_start, const DownloadSettings& settings) {
  const fs::path temp = temp_download_path(dest);
  core::OutputFile file;
  core::Digest digest(expected.algorithm);
  ProgressThrottle throttle(settings.progress_interval, settings.clock_or_real());
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool created = false;
  // The first failure of our own, which ends the transfer.
  std::optional<DownloadFailure> failure;

  // Nothing resumes a partial file, so it goes at once.
  auto fail = [&](DownloadStep step, std::string reason) -> std::unexpected<DownloadFailure> {
    if (created) {
      (void)file.close();
      core::remove_quietly(temp);
    }
    return std::unexpected(DownloadFailure{step, std::move(reason), temp});
  };

  core::HttpRequest bounded = request;
  if (!bounded.max_body_bytes) bounded.max_body_bytes = download_bound(size_hint, settings.max_bytes);
  auto sent = client.send_streaming(
      bounded,
      [&](const core::HttpHead& head) {
        if (head.status >= 400) {
          failure = DownloadFailure{
              DownloadStep::Status, core::make_http_error(core::HttpErrorKind::Status, head.url, head.status).text(),
              temp};
          return false;
        }
        total = head.content_length.value_or(size_hint);
        if (on_start) on_start(total);
        if (auto opened = file.create(temp); !opened) {
          failure = DownloadFailure{DownloadStep::Create, opened.error(), temp};
          return false;
        }
        created = true;
        return true;
      },
      [&](std::string_view chunk) {
        digest.update(chunk);
        done += chunk.size();
        if (progress && throttle_ready(throttle)) progress(done, total);
        if (auto written = file.write(chunk); !written) {
          failure = DownloadFailure{DownloadStep::Write, written.error(), temp};
          return false;
        }
        return true;
      });

  if (failure) return fail(failure->step, std::move(failure->reason));
  if (!sent) return fail(created ? DownloadStep::Receive : DownloadStep::Request, core::exchange_error_text(sent.error()));
  if (auto flushed = file.flush(); !flushed) return fail(DownloadStep::Flush, flushed.error());
  // A failed close can mean lost writes.
  if (auto closed = file.close(); !closed) return fail(DownloadStep::Flush, closed.error());

  auto computed = digest.hex_final();
  if (!core::same_hex_digest(computed, expected.hex)) return fail(DownloadStep::Digest, std::move(computed));

  if (progress) progress(done, std::max(total, done));
  // move_into_place removes the temporary file itself when it gives up.
  if (auto moved = move_into_place(temp, dest, settings); !moved) {
    return std::unexpected(DownloadFailure{DownloadStep::Move, moved.error(), temp});
  }
  return done;
}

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
    case DownloadStep::Move: return failure.reason;
  }
  return failure.reason;
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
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

namespace {

// One runtime download over its attempts. The temporary file and the digest
// of exactly what it holds live across attempts, so a later attempt can ask
// for the rest alone.
class ResumableDownload {
 public:
  struct Failure {
    DownloadFailure failure;
    bool retry = true;  // false for the disk's failures: another try would not help
  };

  ResumableDownload(const core::HttpClient& client, const std::string& url, const fs::path& dest,
                    const ExpectedDigest& expected, const DownloadProgress& progress, std::uint64_t size_hint,
                    const DownloadSettings& settings)
      : client_(client), url_(url), dest_(dest), temp_(temp_download_path(dest)), expected_(expected),
        progress_(progress), size_hint_(size_hint), settings_(settings),
        bound_(download_bound(size_hint, settings.max_bytes)), digest_(expected.algorithm),
        throttle_(settings.progress_interval, settings.clock_or_real()) {}

  ~ResumableDownload() {
    if (!open_ && !created_) return;
    (void)file_.close();
    if (!moved_) core::remove_quietly(temp_);
  }

  // Bytes received, once the file stands verified under its final name.
  std::expected<std::uint64_t, Failure> attempt() {
    auto fetched = fetch(have_ > 0);
    if (!fetched && fetched.error().restart) fetched = fetch(false);
    if (!fetched) return std::unexpected(std::move(fetched.error().failure));

    if (auto flushed = file_.flush(); !flushed) return local_failure(DownloadStep::Flush, flushed.error());
    open_ = false;
    if (auto closed = file_.close(); !closed) return local_failure(DownloadStep::Flush, closed.error());

    auto computed = digest_.hex_final();
    if (!core::same_hex_digest(computed, expected_.hex)) {
      // Whatever it was, it is no part of the file: the next try starts afresh.
      start_over_later();
      return std::unexpected(Failure{DownloadFailure{DownloadStep::Digest, std::move(computed), temp_}, true});
    }
    report(have_, std::max(total_, have_), true);
    // move_into_place removes the temporary file itself when it gives up.
    auto moved = move_into_place(temp_, dest_, settings_);
    moved_ = true;
    if (!moved) return std::unexpected(Failure{DownloadFailure{DownloadStep::Move, moved.error(), temp_}, false});
    return have_;
  }

 private:
  struct FetchFailure {
    Failure failure;
    bool restart = false;  // the answer to a range request was unusable: ask for the whole file
  };

  std::unexpected<Failure> local_failure(DownloadStep step, std::string reason) {
    return std::unexpected(Failure{DownloadFailure{step, std::move(reason), temp_}, false});
  }

  void start_over_later() {
    (void)file_.close();
    open_ = false;
    core::remove_quietly(temp_);
    created_ = false;
    have_ = 0;
    digest_ = core::Digest(expected_.algorithm);
  }

  // The progress bar never runs backwards, also when a download starts over.
  void report(std::uint64_t done, std::uint64_t total, bool always) {
    if (!progress_) return;
    shown_ = std::max(shown_, done);
    if (always || throttle_ready(throttle_)) progress_(shown_, total);
  }

  std::expected<void, FetchFailure> fetch(bool ranged) {
    core::HttpRequest request;
    request.url = url_;
    if (ranged) request.headers.add("Range", fmt::format("bytes={}-", have_));
    // The bound covers the whole file: a ranged answer gets what is left of it.
    request.max_body_bytes = bound_ - std::min(have_, bound_);
    std::optional<DownloadFailure> local;
    std::optional<DownloadFailure> status;
    bool restart = false;

    auto sent = client_.send_streaming(
        request,
        [&](const core::HttpHead& head) {
          if (head.status >= 400) {
            if (ranged && head.status == 416) {
              restart = true;
              return false;
            }
            status = DownloadFailure{DownloadStep::Status,
                                     core::make_http_error(core::HttpErrorKind::Status, head.url, head.status).text(),
                                     temp_};
            return false;
          }
          if (ranged && head.status == 206) {
            auto range = parse_content_range(head.headers.get("Content-Range").value_or(""));
            const bool fits = range && range->first == have_ &&
                              (!range->complete || range->last + 1 == *range->complete) &&
                              (!range->complete || !whole_length_ || *range->complete == *whole_length_);
            if (!fits) {
              restart = true;
              return false;
            }
            if (range->complete) whole_length_ = total_ = *range->complete;
            core::log_info(kRuntimeTarget, "download resumed: {} at {} of {} bytes", dest_.string(), have_, total_);
            return true;
          }
          if (head.status != 200 && head.status != 203) {
            // A partial answer to a whole request, or some other success:
            // nothing to build the file from.
            if (ranged) {
              restart = true;
              return false;
            }
          }
          // The whole file from its first byte.
          if (have_ > 0 || created_) start_over_later();
          whole_length_ = head.content_length;
          total_ = head.content_length.value_or(size_hint_);
          core::log_info(kRuntimeTarget, "download start: {} ({} bytes)", dest_.string(), total_);
          if (auto opened = file_.create(temp_); !opened) {
            local = DownloadFailure{DownloadStep::Create, opened.error(), temp_};
            return false;
          }
          open_ = created_ = true;
          return true;
        },
        [&](std::string_view chunk) {
          // Written before it is hashed: the digest covers exactly what the file holds.
          if (auto written = file_.write(chunk); !written) {
            local = DownloadFailure{DownloadStep::Write, written.error(), temp_};
            return false;
          }
          digest_.update(chunk);
          have_ += chunk.size();
          report(have_, total_, false);
          return true;
        });

    if (local) return std::unexpected(FetchFailure{Failure{std::move(*local), false}, false});
    if (restart) return std::unexpected(FetchFailure{Failure{DownloadFailure{DownloadStep::Status, "", temp_}, true}, true});
    if (status) return std::unexpected(FetchFailure{Failure{std::move(*status), true}, false});
    if (!sent) {
      // A body past its bound is no file worth keeping: the next try starts afresh.
      if (sent.error().too_large) start_over_later();
      const bool body = sent.error().kind == core::HttpErrorKind::Body;
      return std::unexpected(FetchFailure{
          Failure{DownloadFailure{body ? DownloadStep::Receive : DownloadStep::Request,
                                  core::exchange_error_text(sent.error()), temp_},
                  true},
          false});
    }
    return {};
  }

  const core::HttpClient& client_;
  const std::string& url_;
  const fs::path& dest_;
  const fs::path temp_;
  const ExpectedDigest& expected_;
  const DownloadProgress& progress_;
  const std::uint64_t size_hint_;
  const DownloadSettings& settings_;
  const std::uint64_t bound_;

  core::OutputFile file_;
  bool open_ = false;     // file_ is open for writing at the end of what it holds
  bool created_ = false;  // temp_ exists
  bool moved_ = false;
  core::Digest digest_;
  std::uint64_t have_ = 0;  // bytes in temp_, all hashed
  std::optional<std::uint64_t> whole_length_;
  std::uint64_t total_ = 0;
  std::uint64_t shown_ = 0;
  ProgressThrottle throttle_;
};

}  // namespace

std::expected<void, std::string> download_runtime_file(const core::HttpClient& client, const std::string& url,
                                                       const fs::path& dest, const ExpectedDigest& expected,
                                                       const DownloadProgress& progress, std::uint64_t size_hint,
                                                       const DownloadSettings& settings) {
  ResumableDownload download(client, url, dest, expected, progress, size_hint, settings);
  const int attempts = std::max(settings.attempts, 1);
  for (int attempt = 1;; ++attempt) {
    auto done = download.attempt();
    if (done) {
      core::log_info(kRuntimeTarget, "download done: {} ({} bytes)", dest.string(), *done);
      return {};
    }
    std::string text = download_failure_text(done.error().failure, url, expected.hex);
    if (!done.error().retry || attempt >= attempts) return std::unexpected(std::move(text));
    core::log_warn(kRuntimeTarget, "download attempt {}/{} failed: {}", attempt, attempts, text);
    if (settings.on_retry) settings.on_retry(attempt + 1);
    settings.clock_or_real().sleep_for(settings.retry_pause * attempt);
  }
}

}  // namespace provision
