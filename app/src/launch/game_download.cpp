#include "launch/game_download.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/utf8.hpp"
#include "provision/setup_locks.hpp"

namespace launch {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::chrono::milliseconds to_ms(core::Duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(d, core::Duration::zero()));
}

// The client watches an atomic flag; a CancelFlag sets it through a callback
// for as long as the request runs.
class RequestCancel {
 public:
  explicit RequestCancel(const core::CancelFlag* cancel) {
    if (cancel) callback_.emplace(*cancel, [this] { flag_.store(true); });
  }
  const std::atomic<bool>* flag() const { return &flag_; }

 private:
  std::atomic<bool> flag_{false};
  std::optional<core::CancelFlag::Callback> callback_;
};

// A bounded GET whose body goes to `on_chunk` as it arrives; `on_length`
// hears the announced length first, when there is one. A chunk handler's
// text stops the transfer and is the Body failure's text.
std::expected<void, FetchFailure> fetch_streamed(
    const core::HttpClient& client, const std::string& url, std::uint64_t max_bytes, core::Duration timeout,
    const core::CancelFlag* cancel, const std::function<void(std::uint64_t)>& on_length,
    const std::function<std::optional<std::string>(std::string_view)>& on_chunk) {
  core::HttpRequest request = http_get_request(url);
  request.timeout = to_ms(timeout);
  RequestCancel request_cancel(cancel);
  request.cancel = request_cancel.flag();

  std::uint64_t received = 0;
  bool head_seen = false;
  std::optional<FetchFailure> failure;
  auto sent = client.send_streaming(
      request,
      [&](const core::HttpHead& head) {
        head_seen = true;
        if (auto refused = core::error_for_status(head)) {
          failure = FetchFailure{FetchFailure::Kind::Status, refused->text()};
          return false;
        }
        if (head.content_length && *head.content_length > max_bytes) {
          failure = FetchFailure{FetchFailure::Kind::Body,
                                 fmt::format("the answer announces {} bytes, more than the {} allowed",
                                             *head.content_length, max_bytes)};
          return false;
        }
        if (head.content_length) on_length(*head.content_length);
        return true;
      },
      [&](std::string_view chunk) {
        if (received + chunk.size() > max_bytes) {
          failure = FetchFailure{FetchFailure::Kind::Body,
                                 fmt::format("the answer is longer than the {} bytes allowed", max_bytes)};
          return false;
        }
        received += chunk.size();
        if (auto refused = on_chunk(chunk)) {
          failure = FetchFailure{FetchFailure::Kind::Body, std::move(*refused)};
          return false;
        }
        return true;
      });
  if (failure) return std::unexpected(std::move(*failure));
  if (!sent) {
    auto kind = head_seen ? FetchFailure::Kind::Body : FetchFailure::Kind::Send;
    return std::unexpected(FetchFailure{kind, sent.error().text()});
  }
  return {};
}

std::string download_failure_text(const std::string& url, const FetchFailure& failure) {
  return fetch_failure_text(failure, fmt::format("failed to request {}", url), fmt::format("download rejected for {}", url),
                            fmt::format("download of {} interrupted", url));
}

// Whether dest already holds the job's file.
bool existing_file_matches(const DownloadJob& job) {
  std::error_code ec;
  auto status = fs::status(job.dest, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  if (job.quick_check && job.size != 0) {
    auto length = fs::file_size(job.dest, ec);
    return !ec && length == job.size;
  }
  auto digest = core::file_digest_hex(core::DigestAlgorithm::sha1, job.dest);
  return digest && core::same_hex_digest(*digest, job.sha1);
}

// The system's error text when not all of bytes could be written.
std::optional<std::string> write_all(int fd, std::string_view bytes) {
  if (auto written = core::write_fully(fd, bytes); !written) return std::move(written.error());
  return std::nullopt;
}

// Closes fd. Single files are flushed first, before their rename, so a crash
// cannot leave a verified name on empty content; a batch flushes its files
// together once they are all written.
std::optional<std::string> close_file(int fd, bool flush) {
  if (flush && core::os::flush_to_disk(fd) != 0) {
    int err = errno;
    core::os::close(fd);
    return errno_text(err);
  }
  if (core::os::close(fd) != 0) return errno_text(errno);
  return std::nullopt;
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes, bool flush) {
  int fd = core::os::open_write(path, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (auto failed = write_all(fd, bytes)) {
    core::os::close(fd);
    return std::unexpected(std::move(*failed));
  }
  if (auto failed = close_file(fd, flush)) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

std::expected<void, std::string> store_file(const fs::path& dest, std::string_view bytes,
                                            const GameDownloadSettings& settings) {
  PendingFlush* batch = settings.pending_flush;
  if (dest.has_parent_path()) {
    if (auto made = core::ensure_dir(dest.parent_path()); !made) return made;
  }
  const fs::path temp = provision::temp_download_path(dest);
  if (auto written = write_whole(temp, bytes, batch == nullptr); !written) {
    std::error_code ec;
    fs::remove(temp, ec);  // nothing resumes a partial file
    return std::unexpected(fmt::format("failed writing {}: {}", core::path_utf8(temp), written.error()));
  }
  auto moved = provision::move_into_place(temp, dest, settings.move);
  if (moved && batch) batch->add(dest);
  return moved;
}

void PendingFlush::add(const fs::path& file) {
  std::lock_guard lock(mu_);
  files_.push_back(file);
}

std::expected<void, std::string> PendingFlush::flush_all(const FlushFiles& flush) {
  std::vector<fs::path> files;
  {
    std::lock_guard lock(mu_);
    files.swap(files_);
  }
  if (files.empty()) return {};
  // A file can be added twice: written, and also read back by a full check.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return flush ? flush(files) : core::flush_files_to_disk(files);
}

std::string fetch_failure_text(const FetchFailure& failure, std::string_view send, std::string_view status,
                               std::string_view body) {
  std::string_view what = send;
  switch (failure.kind) {
    case FetchFailure::Kind::Send:
      break;
    case FetchFailure::Kind::Status:
      what = status;
      break;
    case FetchFailure::Kind::Body:
      what = body;
      break;
  }
  return fmt::format("{}: {}", what, failure.text);
}

ProgressReport runtime_progress_events() {
  return [](std::string_view stage, std::uint64_t done, std::uint64_t total) {
    provision::emit_runtime_progress(stage, done, total);
  };
}

core::HttpRequest http_get_request(std::string url) {
  core::HttpRequest request;
  request.method = core::HttpMethod::Get;
  request.url = std::move(url);
  return request;
}

std::expected<std::string, FetchFailure> fetch_bounded(const core::HttpClient& client, const std::string& url,
                                                       std::uint64_t max_bytes, core::Duration timeout,
                                                       const core::CancelFlag* cancel) {
  std::string body;
  auto fetched = fetch_streamed(
      client, url, max_bytes, timeout, cancel,
      // One allocation instead of a copy per doubling; the cap bounds it.
      [&](std::uint64_t length) { body.reserve(static_cast<std::size_t>(length)); },
      [&](std::string_view chunk) -> std::optional<std::string> {
        body.append(chunk);
        return std::nullopt;
      });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body;
}

std::expected<void, std::string> download_verified(const core::HttpClient& client, const DownloadJob& job,
                                                   const GameDownloadSettings& settings) {
  if (existing_file_matches(job)) return {};
  if (job.dest.has_parent_path()) {
    if (auto made = core::ensure_dir(job.dest.parent_path()); !made) return made;
  }
  PendingFlush* batch = settings.pending_flush;
  provision::DownloadSettings pipeline = settings.move;
  pipeline.attempts = std::max(settings.attempts, 1);
  pipeline.retry_pause = settings.retry_pause;
  // A pause follows the last attempt too, so a caller that retries the
  // whole step never hammers a failing server.
  pipeline.pause_after_last = true;
  pipeline.max_bytes = settings.max_file_bytes;
  pipeline.cancel = settings.cancel;
  provision::DownloadTarget target;
  target.dest = job.dest;
  target.expected = provision::ExpectedDigest{core::DigestAlgorithm::sha1, job.sha1};
  target.size = job.size;
  // A batch's files are flushed together once they are all written.
  target.flush = batch == nullptr;
  target.before_move = settings.before_move;
  provision::VerifiedDownload download(client, std::move(target), pipeline);
  auto done = download.run(http_get_request(job.url), pipeline.attempts,
                           [&](int attempt, const provision::DownloadFailure& failure) {
                             if (!settings.cancelled()) {
                               core::log_warn(kLaunchLogTarget, "fetch attempt {}/{} failed: {}", attempt,
                                              pipeline.attempts,
                                              provision::download_failure_text(failure, job.url, job.sha1));
                             }
                             return true;
                           });
  if (!done) return std::unexpected(provision::download_failure_text(done.error(), job.url, job.sha1));
  if (batch) batch->add(job.dest);
  return {};
}

std::expected<void, std::string> install_game_files(std::vector<DownloadJob> jobs, const core::HttpClient& client,
                                                    const ProgressReport& progress,
                                                    const GameDownloadSettings& settings) {
  if (jobs.empty()) return {};
  std::uint64_t total = 0;
  for (const auto& job : jobs) total += job.size;

  // A batch killed half-way leaves a temporary file per transfer that was
  // running, in any folder it writes into (assets/objects/<xx>/ included).
  {
    std::set<fs::path> folders;
    for (const auto& job : jobs) {
      if (job.dest.has_parent_path()) folders.insert(job.dest.parent_path());
    }
    for (const auto& folder : folders) provision::remove_stale_part_files(folder);
  }

  // The batch stops at its first failure, and when the caller gives up.
  LinkedCancel batch_cancel(settings.cancel);
  GameDownloadSettings job_settings = settings;
  job_settings.cancel = &batch_cancel.flag();

  // Files are moved into place unflushed and flushed together at the end
  // (or by the owner of `pending_flush`): after a power loss mid-batch a
  // file may have lost its content, which the next run's digest check finds
  // (for asset objects, those whose size alone is checked, the game file
  // step's stamp says when the digest must be checked) and fetches again.
  PendingFlush own;
  if (!settings.pending_flush) job_settings.pending_flush = &own;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::mutex mu;  // the first error and the progress gate
  std::optional<std::string> first_error;
  provision::ProgressThrottle throttle(settings.progress_interval, settings.clock());

  auto worker = [&] {
    while (!batch_cancel.cancelled()) {
      std::size_t index = next.fetch_add(1);
      if (index >= jobs.size()) return;
      const DownloadJob& job = jobs[index];
      auto installed = download_verified(client, job, job_settings);
      std::lock_guard lock(mu);
      if (!installed) {
        if (!first_error && !(settings.cancelled())) first_error = std::move(installed.error());
        batch_cancel.cancel();
        return;
      }
      std::uint64_t now_done = done.fetch_add(job.size) + job.size;
      // A batch that knows no sizes has nothing to show; the full count is
      // told only after the flush, so 100% never shows before files are safe.
      if (now_done < total && progress && !batch_cancel.cancelled() && provision::throttle_ready(throttle)) {
        progress("installing-minecraft", now_done, total);
      }
    }
  };

  const std::size_t width = std::min(std::max<std::size_t>(settings.parallel, 1), jobs.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(width);
    for (std::size_t i = 0; i < width; ++i) workers.emplace_back(worker);
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  if (settings.cancelled()) return std::unexpected(std::string("game file installation was cancelled"));
  // Every file is on disk before the batch counts as done.
  if (auto flushed = own.flush_all(settings.flush); !flushed) return flushed;
  if (total != 0 && progress) progress("installing-minecraft", total, total);
  return {};
}

std::expected<std::string, std::string> download_and_read(const core::HttpClient& client, const std::string& url,
                                                          const std::string& sha1, const fs::path& dest,
                                                          const GameDownloadSettings& settings, std::uint64_t size) {
  if (auto installed = download_verified(client, DownloadJob{url, dest, sha1, size, false}, settings); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  auto bytes = core::read_file(dest);
  if (!bytes) return std::unexpected(fmt::format("failed to read {}: {}", core::path_utf8(dest), bytes.error().code.message()));
  return std::move(*bytes);
}

std::expected<std::string, std::string> fetch_sha1_sidecar(const core::HttpClient& client, const std::string& url,
                                                           const GameDownloadSettings& settings) {
  const std::string sidecar = url + ".sha1";
  // A side file holds a digest and maybe a file name; anything long is not one.
  constexpr std::uint64_t kMaxSidecarBytes = 64 * 1024;
  auto body = fetch_bounded(client, sidecar, kMaxSidecarBytes, settings.metadata_timeout, settings.cancel);
  if (!body) return std::unexpected(download_failure_text(sidecar, body.error()));
  std::string_view text = core::utf8::trim(*body);
  std::string_view digest = text.substr(0, std::min<std::size_t>(40, text.size()));
  if (digest.size() != 40 || !std::all_of(digest.begin(), digest.end(), is_hex_digit)) {
    return std::unexpected(fmt::format("{} does not contain a sha1", sidecar));
  }
  return std::string(digest);
}

GameSources game_sources_for(const shell::AppConfig& config) {
  GameSources sources;
  if (const auto& services = config.game_services) {
    sources.version_manifest_base = services->version_manifest_base;
    sources.asset_object_base = services->asset_object_base;
    sources.fabric_meta_base = services->fabric_meta_base;
    sources.fabric_maven_base = services->fabric_maven_base;
    sources.neoforge_maven_base = services->neoforge_maven_base;
  }
  return sources;
}

}  // namespace launch
