#include "provision/mod_download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "provision/backend_endpoints.hpp"

namespace provision {

namespace fs = std::filesystem;

namespace {

std::string trimmed_base(std::string_view api_base_url) {
  while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
  return std::string(api_base_url);
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

struct AttemptFailure {
  std::string text;
  bool answered = false;  // the server sent an answer head
};

// One attempt on one source through the shared pipeline; the texts name the
// entry by its cache name and the source by its label.
std::expected<void, AttemptFailure> attempt_download(const core::HttpClient& client, const ManifestMod& entry,
                                                  const std::string& cache_name, const ModSource& source,
                                                  const fs::path& dest, std::string_view token,
                                                  const ModBytesNotice& on_bytes,
                                                  const ModDownloadSettings& settings) {
  core::HttpRequest request;
  request.url = source.url;
  if (source.send_token) request.headers.add("Authorization", bearer_value(token));
  request.head_timeout = std::chrono::ceil<std::chrono::milliseconds>(settings.answer_timeout);
  auto received = download_verified(
      client, request, dest, ExpectedDigest{core::DigestAlgorithm::sha256, entry.sha256}, entry.size_bytes,
      on_bytes,
      [&](std::uint64_t expected) {
        core::log_info(kModsLogTarget, "mod download start: {} via {} ({} bytes)", cache_name, source.label,
                       expected);
      },
      settings.download);
  if (!received) {
    const DownloadFailure& failure = received.error();
    // Only a request step fails before any answer head arrived.
    const bool answered = failure.step != DownloadStep::Request;
    switch (failure.step) {
      case DownloadStep::Request:
        return std::unexpected(AttemptFailure{
            fmt::format("failed to request mod from {}: {}", source.label, failure.reason), answered});
      case DownloadStep::Status:
        return std::unexpected(AttemptFailure{
            fmt::format("server rejected download of {}: {}", cache_name, failure.reason), answered});
      default:
        return std::unexpected(AttemptFailure{download_failure_text(failure, cache_name, entry.sha256), answered});
    }
  }
  core::log_info(kModsLogTarget, "mod download done: {} ({} bytes) via {}", cache_name, *received, source.label);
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

std::expected<std::string, std::string> download_mod_item(const core::HttpClient& client, const ManifestMod& entry,
                                                          const std::vector<ModSource>& sources, const fs::path& dest,
                                                          std::string_view token,
                                                          const ModProgressNotice& on_progress,
                                                          const ModBytesNotice& on_bytes,
                                                          const ModDownloadSettings& settings,
                                                          ModItemReport* report) {
  ModItemReport own_report;
  if (!report) report = &own_report;
  *report = {};
  const std::string cache_name = mod_cache_file_name(entry);
  if (sources.empty()) return std::unexpected(modsync_error("no_source", cache_name));
  const std::uint32_t attempts = std::max<std::uint32_t>(settings.retry.attempts, 1);

  std::string last_error;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const ModSource& source = sources[s];
    if (s > 0 && on_progress) on_progress("fallback", source.label, 0);
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
      auto done = attempt_download(client, entry, cache_name, source, dest, token, on_bytes, settings);
      if (done) {
        report->answered = true;
        return source.label;
      }
      report->answered = report->answered || done.error().answered;
      core::log_warn(kModsLogTarget, "mod {} via {} attempt {}/{}: {}", cache_name, source.label, attempt, attempts,
                     done.error().text);
      last_error = std::move(done.error().text);
      if (attempt < attempts) {
        if (on_progress) on_progress("retrying", source.label, attempt + 1);
        settings.retry.clock_or_real().sleep_for(settings.retry.retry_unit * attempt);
      }
    }
  }
  core::log_warn(kModsLogTarget, "mod {} failed on every source: {}", cache_name, last_error);
  return std::unexpected(modsync_error("all_sources_failed", cache_name));
}

}  // namespace provision
