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

void remove_stale_part_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code kind_ec;
    // A ".part" file of the player's own is none of ours to delete.
    auto pid = launcher_part_pid(core::path_utf8(it->path().filename()));
    if (!pid || !it->is_regular_file(kind_ec)) continue;
    // Another download of this process may be writing into the same folder
    // right now (the game files share the version folder); only leftovers of
    // earlier runs are stale.
    if (*pid == core::os::process_id()) continue;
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

  auto sent = client.send_streaming(
      request,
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
  if (!sent) return fail(created ? DownloadStep::Receive : DownloadStep::Request, sent.error().text());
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

std::expected<void, std::string> download_runtime_file(const core::HttpClient& client, const std::string& url,
                                                       const fs::path& dest, const ExpectedDigest& expected,
                                                       const DownloadProgress& progress, std::uint64_t size_hint,
                                                       const DownloadSettings& settings) {
  core::HttpRequest request;
  request.url = url;
  auto done = download_verified(
      client, request, dest, expected, size_hint, progress,
      [&](std::uint64_t total) {
        core::log_info(kRuntimeTarget, "download start: {} ({} bytes)", dest.string(), total);
      },
      settings);
  if (!done) return std::unexpected(download_failure_text(done.error(), url, expected.hex));
  core::log_info(kRuntimeTarget, "download done: {} ({} bytes)", dest.string(), *done);
  return {};
}

}  // namespace provision
