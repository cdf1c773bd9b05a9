#include "provision/mod_download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "provision/backend_endpoints.hpp"

namespace provision {

namespace fs = std::filesystem;

namespace {

std::string trimmed_base(std::string_view api_base_url) {
  while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
  return std::string(api_base_url);
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// The real ".part" file: the system's codes kept as values.
class DiskPartFile final : public PartFile {
 public:
  ~DiskPartFile() override {
    if (fd_ >= 0) core::os::close(fd_);
  }

  std::error_code create(const fs::path& path) override {
    fd_ = core::os::open_write(path, 0644);
    return fd_ < 0 ? last_error() : std::error_code{};
  }

  std::error_code write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = core::os::write(fd_, bytes.data(), bytes.size());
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

  std::error_code finish() override {
    std::error_code flushed = core::os::flush_to_disk(fd_) != 0 ? last_error() : std::error_code{};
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

struct AttemptFailure {
  std::string text;
  // The server gave no answer: nothing before the time-out, a refused
  // connection, or a body that stopped moving.
  bool silent = false;
  std::error_code disk;  // the player's disk failed: no retry
};

AttemptFailure answered(std::string text) { return {std::move(text), false, {}}; }

// One attempt on one source; the texts name the entry by its cache name and
// the source by its label.
std::expected<void, AttemptFailure> attempt_download(const core::HttpClient& client, const ManifestMod& entry,
                                                     const std::string& cache_name, const ModSource& source,
                                                     const fs::path& dest, std::string_view token,
                                                     const ModBytesNotice& on_bytes,
                                                     const ModDownloadSettings& settings) {
  core::HttpRequest request;
  request.url = source.url;
  if (source.send_token) request.headers.add("Authorization", bearer_value(token));
  request.head_timeout = std::chrono::ceil<std::chrono::milliseconds>(settings.answer_timeout);

  const fs::path temp = temp_download_path(dest);
  std::unique_ptr<PartFile> file = settings.part_files ? settings.part_files() : make_part_file();
  core::Digest digest(core::DigestAlgorithm::sha256);
  ProgressThrottle throttle(settings.download.progress_interval, settings.download.clock_or_real());
  const std::uint64_t limit = mod_body_limit(entry.size_bytes, settings.max_item_bytes);
  core::CappedBody capped(limit);
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  bool created = false;
  std::optional<AttemptFailure> failure;  // ours, which stopped the transfer

  auto too_large = [&] {
    return answered(fmt::format("download of {} stopped: the body is larger than {} bytes", cache_name, limit));
  };
  auto disk = [&](std::string_view what, std::error_code code) {
    return AttemptFailure{fmt::format("{} {}: {}", what, temp.string(), code.message()), false, code};
  };
  auto fail = [&](AttemptFailure f) -> std::unexpected<AttemptFailure> {
    if (created) {
      file.reset();
      core::remove_quietly(temp);
    }
    return std::unexpected(std::move(f));
  };

  auto sent = client.send_streaming(
      request,
      [&](const core::HttpHead& head) {
        if (head.status >= 400) {
          failure = answered(fmt::format(
              "server rejected download of {}: {}", cache_name,
              core::make_http_error(core::HttpErrorKind::Status, head.url, head.status).text()));
          return false;
        }
        total = head.content_length.value_or(entry.size_bytes);
        core::log_info(kModsLogTarget, "mod download start: {} via {} ({} bytes)", cache_name, source.label, total);
        if (!capped.admits_length(head.content_length)) {
          failure = too_large();
          return false;
        }
        if (auto ec = file->create(temp)) {
          failure = disk("failed to create", ec);
          return false;
        }
        created = true;
        return true;
      },
      [&](std::string_view chunk) {
        if (!capped.admit(chunk)) {
          failure = too_large();
          return false;
        }
        digest.update(chunk);
        received += chunk.size();
        if (on_bytes && throttle_ready(throttle)) on_bytes(received, total);
        if (auto ec = file->write(chunk)) {
          failure = disk("failed writing", ec);
          return false;
        }
        return true;
      });

  if (failure) return fail(std::move(*failure));
  if (!sent) {
    const core::HttpError& e = sent.error();
    const bool silent = e.kind == core::HttpErrorKind::Request || (e.kind == core::HttpErrorKind::Body && e.timed_out);
    if (created) return fail({fmt::format("download of {} interrupted: {}", cache_name, e.text()), silent, {}});
    return fail({fmt::format("failed to request mod from {}: {}", source.label, e.text()), silent, {}});
  }
  if (auto ec = file->finish()) return fail(disk("failed flushing", ec));

  auto computed = digest.hex_final();
  if (!core::same_hex_digest(computed, entry.sha256)) {
    return fail(answered(fmt::format("checksum mismatch for {}: expected {}, got {}", cache_name, entry.sha256, computed)));
  }
  if (on_bytes) on_bytes(received, std::max(total, received));
  // move_into_place removes the temporary file itself when it gives up.
  if (auto moved = move_into_place(temp, dest, settings.download); !moved) {
    return std::unexpected(answered(moved.error()));
  }
  core::log_info(kModsLogTarget, "mod download done: {} ({} bytes) via {}", cache_name, received, source.label);
  return {};
}

}  // namespace

bool token_allowed(std::string_view url, std::string_view base) {
  if (base.empty() || !url.starts_with(base)) return false;
  return url.size() == base.size() || url[base.size()] == '/';
}

std::vector<ModSource> mod_item_sources(const ManifestMod& entry, std::string_view api_base_url) {
  const std::string base = trimmed_base(api_base_url);
  std::vector<ModSource> sources;
  auto add = [&](std::string url, std::string label) {
    bool send_token = token_allowed(url, base);
    sources.push_back({std::move(url), std::move(label), send_token});
  };
  if (present(entry.url)) {
    add(*entry.url, "primary");
  } else if (present(entry.path)) {
    add(base + *entry.path, "primary");
  }
  if (present(entry.fallback_url)) add(*entry.fallback_url, "fallback");
  return sources;
}

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path) {
  return core::file_digest_hex(core::DigestAlgorithm::sha256, path);
}

std::unique_ptr<PartFile> make_part_file() { return std::make_unique<DiskPartFile>(); }

std::uint64_t mod_body_limit(std::uint64_t size_bytes, std::uint64_t ceiling) {
  if (size_bytes == 0 || size_bytes >= ceiling) return ceiling;
  constexpr std::uint64_t kSlack = std::uint64_t{1} << 20;
  const std::uint64_t room = ceiling - size_bytes;
  return size_bytes + std::min(room, size_bytes / 8 + kSlack);
}

bool is_disk_full(const std::error_code& code) {
  if (code == std::errc::no_space_on_device) return true;
#ifdef EDQUOT
  if (code == std::error_code(EDQUOT, std::generic_category())) return true;
#endif
  return false;
}

void LinkWatch::record(std::string_view label, bool answered) {
  if (answered) {
    silent_ = 0;
    items_ = 0;
    item_in_stretch_ = false;
    labels_.clear();
    return;
  }
  ++silent_;
  if (!item_in_stretch_) {
    item_in_stretch_ = true;
    ++items_;
  }
  labels_.emplace(label);
}

bool LinkWatch::dead(std::span<const ModSource> untried) const {
  if (silent_ < dead_after_ || items_ < 2) return false;
  return std::all_of(untried.begin(), untried.end(), [&](const ModSource& s) { return labels_.contains(s.label); });
}

std::expected<std::string, ModItemError> download_mod_item(const core::HttpClient& client, const ManifestMod& entry,
                                                           const std::vector<ModSource>& sources, const fs::path& dest,
                                                           std::string_view token,
                                                           const ModProgressNotice& on_progress,
                                                           const ModBytesNotice& on_bytes,
                                                           const ModDownloadSettings& settings, LinkWatch* watch) {
  const std::string cache_name = mod_cache_file_name(entry);
  if (sources.empty()) {
    return std::unexpected(ModItemError{ModItemFailure::NoSource, modsync_error("no_source", cache_name), {}, {}});
  }
  const std::uint32_t full = std::max<std::uint32_t>(settings.retry.attempts, 1);

  std::string last_error;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const ModSource& source = sources[s];
    if (s > 0 && on_progress) on_progress("fallback", source.label, 0);
    // While the attempts before got no answer at all, one try tells whether
    // the link is back; the full retries are for a link that works.
    const std::uint32_t attempts = watch ? watch->attempts(full) : full;
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
      auto done = attempt_download(client, entry, cache_name, source, dest, token, on_bytes, settings);
      if (done) {
        if (watch) watch->record(source.label, true);
        return source.label;
      }
      AttemptFailure& failure = done.error();
      core::log_warn(kModsLogTarget, "mod {} via {} attempt {}/{}: {}", cache_name, source.label, attempt, attempts,
                     failure.text);
      if (failure.disk) {
        // Another try, or another source, would meet the same disk.
        const fs::path folder = dest.parent_path();
        const std::string shown = core::path_utf8(folder);
        std::string text = is_disk_full(failure.disk)
                               ? modsync_error("disk_full", shown)
                               : modsync_error("disk_write", fmt::format("{}: {}", shown, failure.disk.message()));
        return std::unexpected(ModItemError{ModItemFailure::Disk, std::move(text), failure.disk, folder});
      }
      if (watch) {
        watch->record(source.label, !failure.silent);
        if (failure.silent && watch->dead(std::span(sources).subspan(s + 1))) {
          core::log_warn(kModsLogTarget, "mod {}: the link counts as dead: {}", cache_name, failure.text);
          return std::unexpected(
              ModItemError{ModItemFailure::DeadLink, modsync_error("all_sources_failed", cache_name), {}, {}});
        }
      }
      last_error = std::move(failure.text);
      if (attempt < attempts) {
        if (on_progress) on_progress("retrying", source.label, attempt + 1);
        settings.retry.clock_or_real().sleep_for(settings.retry.retry_unit * attempt);
      }
    }
  }
  core::log_warn(kModsLogTarget, "mod {} failed on every source: {}", cache_name, last_error);
  return std::unexpected(
      ModItemError{ModItemFailure::AllSourcesFailed, modsync_error("all_sources_failed", cache_name), {}, {}});
}

}  // namespace provision
