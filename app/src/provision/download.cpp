#include "provision/download.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/http.hpp"
#include "core/logger.hpp"
#include "core/random.hpp"

namespace provision {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRuntimeTarget = "app_lib::runtime";
constexpr std::string_view kDownloadTarget = "app_lib::download";


void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// "<name>.<our pid>-<8 hex>.part": a transfer of this process, maybe still running.
bool ours(const std::string& name) {
  const std::string tail = fmt::format(".{}-", ::getpid());
  constexpr std::size_t kSuffix = 8 + 5;  // hex digits and ".part"
  if (name.size() < tail.size() + kSuffix) return false;
  const std::size_t at = name.size() - kSuffix - tail.size();
  if (name.compare(at, tail.size(), tail) != 0) return false;
  return std::all_of(name.end() - kSuffix, name.end() - 5,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

fs::path temp_download_path(const fs::path& dest) {
  auto name = dest.filename().string();
  name += fmt::format(".{}-{:08x}.part", ::getpid(), core::random_u32());
  return dest.parent_path() / name;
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
  remove_quietly(temp);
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
    if (it->path().extension() != ".part" || !it->is_regular_file(kind_ec)) continue;
    // Another download of this process may be writing into the same folder
    // right now (the game files share the version folder); only leftovers of
    // earlier runs are stale.
    if (ours(it->path().filename().string())) continue;
    remove_quietly(it->path());
  }
}

bool throttle_ready(ProgressThrottle& throttle) {
  auto now = throttle.clock->now_steady();
  if (throttle.last && now - *throttle.last < throttle.interval) return false;
  throttle.last = now;
  return true;
}

std::expected<void, std::string> download_runtime_file(const core::HttpClient& client, const std::string& url,
                                                       const fs::path& dest, const ExpectedDigest& expected,
                                                       const DownloadProgress& progress, std::uint64_t size_hint,
                                                       const DownloadSettings& settings) {
  auto report = [&](std::uint64_t done, std::uint64_t total) {
    if (progress) progress(done, total);
  };

  core::HttpRequest request;
  request.url = url;

  const fs::path temp = temp_download_path(dest);
  core::OutputFile file;
  core::Digest digest(expected.algorithm);
  ProgressThrottle throttle(settings.progress_interval, settings.clock_or_real());
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool temp_created = false;
  // The first failure of our own, which ends the transfer.
  std::optional<std::string> failure;

  auto sent = client.send_streaming(
      request,
      [&](const core::HttpHead& head) {
        if (head.status >= 400) {
          failure = fmt::format("download rejected for {}: {}", url,
                                core::make_http_error(core::HttpErrorKind::Status, url, head.status).text());
          return false;
        }
        total = head.content_length.value_or(size_hint);
        core::log_info(kRuntimeTarget, "download start: {} ({} bytes)", dest.string(), total);
        if (auto created = file.create(temp); !created) {
          failure = fmt::format("failed to create {}: {}", temp.string(), created.error());
          return false;
        }
        temp_created = true;
        return true;
      },
      [&](std::string_view chunk) {
        digest.update(chunk);
        done += chunk.size();
        if (throttle_ready(throttle)) report(done, total);
        if (auto written = file.write(chunk); !written) {
          failure = fmt::format("failed writing {}: {}", temp.string(), written.error());
          (void)file.close();
          remove_quietly(temp);
          return false;
        }
        return true;
      });

  if (failure) return std::unexpected(*failure);
  if (!sent) {
    (void)file.close();
    if (!temp_created) return std::unexpected(fmt::format("failed to request {}: {}", url, sent.error().text()));
    // Nothing resumes a partial file, so it goes at once.
    remove_quietly(temp);
    return std::unexpected(fmt::format("download of {} interrupted: {}", url, sent.error().text()));
  }

  if (auto flushed = file.flush(); !flushed) {
    (void)file.close();
    remove_quietly(temp);
    return std::unexpected(fmt::format("failed flushing {}: {}", temp.string(), flushed.error()));
  }
  (void)file.close();

  auto computed = digest.hex_final();
  if (!core::same_hex_digest(computed, expected.hex)) {
    remove_quietly(temp);
    return std::unexpected(fmt::format("checksum mismatch for {}: expected {}, got {}", url, expected.hex, computed));
  }

  report(done, std::max(total, done));
  if (auto moved = move_into_place(temp, dest, settings); !moved) return moved;
  core::log_info(kRuntimeTarget, "download done: {} ({} bytes)", dest.string(), done);
  return {};
}

}  // namespace provision
