#include "provision/mod_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "provision/backend_endpoints.hpp"

namespace provision {

namespace fs = std::filesystem;

namespace {


void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string trimmed_base(std::string_view api_base_url) {
  while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
  return std::string(api_base_url);
}

bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

struct Attempt {
  const core::HttpClient& client;
  const ManifestMod& entry;
  const std::string& cache_name;
  const ModSource& source;
  const fs::path& dest;
  std::string_view token;
  const ModBytesNotice& on_bytes;
  const ModDownloadSettings& settings;

  std::expected<void, std::string> run() const {
    core::HttpRequest request;
    request.url = source.url;
    if (source.send_token) request.headers.add("Authorization", bearer_value(token));

    const fs::path temp = temp_download_path(dest);
    core::OutputFile file;
    bool created = false;
    std::optional<std::string> failure;  // our own reason to stop the transfer
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    core::Digest digest(core::DigestAlgorithm::sha256);
    ProgressThrottle throttle(settings.download.progress_interval, settings.download.clock_or_real());

    auto fail = [&](std::string text) -> std::expected<void, std::string> {
      if (created) {
        (void)file.close();
        remove_quietly(temp);
      }
      return std::unexpected(std::move(text));
    };

    auto sent = client.send_streaming(
        request,
        [&](const core::HttpHead& head) {
          if (head.status >= 400 && head.status <= 599) {
            failure = fmt::format("server rejected download of {}: {}", cache_name,
                                  core::make_http_error(core::HttpErrorKind::Status, head.url, head.status).text());
            return false;
          }
          expected = head.content_length.value_or(entry.size_bytes);
          core::log_info(kModsLogTarget, "mod download start: {} via {} ({} bytes)", cache_name, source.label,
                         expected);
          if (auto opened = file.create(temp); !opened) {
            failure = fmt::format("failed to create {}: {}", temp.string(), opened.error());
            return false;
          }
          created = true;
          return true;
        },
        [&](std::string_view chunk) {
          digest.update(chunk);
          received += chunk.size();
          if (on_bytes && throttle_ready(throttle)) on_bytes(received, expected);
          if (auto written = file.write(chunk); !written) {
            failure = fmt::format("failed writing {}: {}", temp.string(), written.error());
            return false;
          }
          return true;
        });

    if (failure) return fail(std::move(*failure));
    if (!sent) {
      if (!created) {
        return fail(fmt::format("failed to request mod from {}: {}", source.label, sent.error().text()));
      }
      return fail(fmt::format("download of {} interrupted: {}", cache_name, sent.error().text()));
    }
    if (auto flushed = file.flush(); !flushed) {
      return fail(fmt::format("failed flushing {}: {}", temp.string(), flushed.error()));
    }
    if (auto closed = file.close(); !closed) {
      return fail(fmt::format("failed flushing {}: {}", temp.string(), closed.error()));
    }
    const std::string computed = digest.hex_final();
    if (!core::same_hex_digest(computed, entry.sha256)) {
      return fail(fmt::format("checksum mismatch for {}: expected {}, got {}", cache_name, entry.sha256, computed));
    }
    if (on_bytes) on_bytes(received, std::max(received, expected));
    // move_into_place removes the temporary file itself when it gives up.
    if (auto moved = move_into_place(temp, dest, settings.download); !moved) return std::unexpected(moved.error());
    core::log_info(kModsLogTarget, "mod download done: {} ({} bytes) via {}", cache_name, received, source.label);
    return {};
  }
};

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
                                                          const ModDownloadSettings& settings) {
  const std::string cache_name = mod_cache_file_name(entry);
  if (sources.empty()) return std::unexpected(modsync_error("no_source", cache_name));
  const std::uint32_t attempts = std::max<std::uint32_t>(settings.retry.attempts, 1);

  std::string last_error;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const ModSource& source = sources[s];
    if (s > 0 && on_progress) on_progress("fallback", source.label, 0);
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
      Attempt one{client, entry, cache_name, source, dest, token, on_bytes, settings};
      auto done = one.run();
      if (done) return source.label;
      core::log_warn(kModsLogTarget, "mod {} via {} attempt {}/{}: {}", cache_name, source.label, attempt, attempts,
                     done.error());
      last_error = std::move(done.error());
      if (attempt < attempts) {
        if (on_progress) on_progress("retrying", source.label, attempt + 1);
        settings.retry.clock_or_real().sleep_for(settings.retry.retry_unit * attempt);
      }
    }
  }
  core::log_warn(kModsLogTarget, "mod {} failed on every source: {}", cache_name, last_error);
  return std::unexpected(modsync_error("all_sources_failed", cache_name));
}

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
  core::OutputFile file;
  auto fail = [&](const std::string& why) -> std::expected<void, std::string> {
    (void)file.close();
    remove_quietly(path);
    return std::unexpected(why);
  };
  if (auto opened = file.create(path); !opened) return std::unexpected(opened.error());
  if (auto written = file.write(bytes); !written) return fail(written.error());
  if (auto flushed = file.flush(); !flushed) return fail(flushed.error());
  if (auto closed = file.close(); !closed) return fail(closed.error());
  return {};
}

}  // namespace provision
