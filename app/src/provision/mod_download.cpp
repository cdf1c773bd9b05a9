/*
 * Downloads one mod file with digest checking and retries, trying its sources in turn, while a
 * shared LinkWatch tracks link health across items. mod_item_sources builds a primary and an
 * optional fallback source and marks which may carry the token. download_mod_item moves servers
 * remembered as silent to the back, runs one VerifiedDownload per source, and lets a per-failure
 * callback report to the watch and choose whether to retry, move on or stop. LinkWatch guards its
 * state with a mutex; silent_ and items_ describe the current stretch of unanswered tries.
 */
#include "provision/mod_download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "provision/backend_endpoints.hpp"

namespace provision {

namespace fs = std::filesystem;

namespace {

std::string trimmed_base(std::string_view api_base_url) {
  while (api_base_url.ends_with('/')) api_base_url.remove_suffix(1);
  return std::string(api_base_url);
}

// Both an absent and an empty string count as not given.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// What a silent source is remembered by: its kind and its server
// ("primary http://host:port"), so the other kind on the same server, or
// the same kind on another server, still gets its full chance.
std::string server_of(const ModSource& source) {
  // The server part ends at the first '/', '?' or '#' after "://" and keeps the scheme; without
  // "://" the search starts at the text's start.
  std::string_view url = source.url;
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  return fmt::format("{} {}", source.label, url.substr(0, end));
}

}  // namespace

// The URL must equal the base or continue with '/', so a base ending "/api" does not match
// ".../api2". An empty base never allows the token.
bool token_allowed(std::string_view url, std::string_view base) {
  if (base.empty() || !url.starts_with(base)) return false;
  return url.size() == base.size() || url[base.size()] == '/';
}

// url beats path for the primary, and a fallback is added whenever given. An entry with neither
// gives an empty list, which download_mod_item reports as no_source.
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

// Clears the per-item mark so this item's first silence adds one to items_.
void LinkWatch::begin_item() {
  std::lock_guard lock(mu_);
  item_in_stretch_ = false;
}

// During a silent stretch, or for a server remembered as silent, a source gets a single try.
std::uint32_t LinkWatch::attempts(std::uint32_t full, const ModSource* source) const {
  std::lock_guard lock(mu_);
  if (silent_ > 0) return 1;
  if (source && silent_servers_.contains(server_of(*source))) return 1;
  return full;
}

// Any answer ends the stretch entirely. Each silence adds to silent_, counts the current item at
// most once, and notes the source label.
void LinkWatch::record(std::string_view label, bool answered) {
  std::lock_guard lock(mu_);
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

// The link is dead only after at least dead_after_ silences spread over at least two items, and
// only if every untried source's label has already been silent in this stretch. An empty untried
// list passes that last check.
bool LinkWatch::dead(std::span<const ModSource> untried) const {
  std::lock_guard lock(mu_);
  if (silent_ < dead_after_ || items_ < 2) return false;
  return std::all_of(untried.begin(), untried.end(), [&](const ModSource& s) { return labels_.contains(s.label); });
}

// A non-silent outcome clears the server; the warning is logged only when the server is newly
// added.
void LinkWatch::remember(const ModSource& source, bool silent) {
  std::lock_guard lock(mu_);
  const std::string server = server_of(source);
  if (!silent) {
    silent_servers_.erase(server);
    return;
  }
  if (silent_servers_.emplace(server).second) {
    core::log_warn(kModsLogTarget, "mod sync: {} gave no answer; later items try it last", server);
  }
}

bool LinkWatch::remembered_silent(const ModSource& source) const {
  std::lock_guard lock(mu_);
  return silent_servers_.contains(server_of(source));
}

// The stable partition keeps the given order within the answering and the silent groups.
std::vector<ModSource> LinkWatch::order(std::vector<ModSource> sources) const {
  std::lock_guard lock(mu_);
  std::stable_partition(sources.begin(), sources.end(),
                        [&](const ModSource& s) { return !silent_servers_.contains(server_of(s)); });
  return sources;
}

std::expected<std::string, ModItemError> download_mod_item(const core::HttpClient& client, const ManifestMod& entry,
                                                           const std::vector<ModSource>& given, const fs::path& dest,
                                                           std::string_view token,
                                                           const ModProgressNotice& on_progress,
                                                           const ModBytesNotice& on_bytes,
                                                           const ModDownloadSettings& settings, LinkWatch* watch) {
  const std::string cache_name = mod_cache_file_name(entry);
  if (given.empty()) {
    return std::unexpected(ModItemError{ModItemFailure::NoSource, modsync_error("no_source", cache_name), {}, {}, {}});
  }
  // Without a watch the sources are tried exactly as given.
  const std::vector<ModSource> sources = watch ? watch->order(given) : given;
  // A configured count of 0 still gives one attempt.
  const std::uint32_t full = std::max<std::uint32_t>(settings.retry.attempts, 1);

  // The item's pauses are the sync's; the label of the source in use goes with its notices.
  std::string_view label;
  DownloadSettings pipeline = settings.download;
  pipeline.retry_pause = settings.retry.retry_unit;
  pipeline.answer_timeout = settings.answer_timeout;
  // No pause follows a source's last attempt, so the next source starts at once.
  pipeline.pause_after_last = false;
  // label is captured by reference, so retry notices name the source currently in use.
  pipeline.on_retry = [&](int next) {
    if (on_progress) on_progress("retrying", label, static_cast<std::uint32_t>(next));
  };
  if (!pipeline.clock) pipeline.clock = settings.retry.clock;
  DownloadTarget target;
  target.dest = dest;
  target.expected = ExpectedDigest{core::DigestAlgorithm::sha256, entry.sha256};
  target.size = entry.size_bytes;
  // One VerifiedDownload serves every source of this item.
  VerifiedDownload download(client, std::move(target), pipeline, [&](std::uint64_t received, std::uint64_t total) {
    if (on_bytes) on_bytes(received, total);
  });

  std::string last_error;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const ModSource& source = sources[s];
    label = source.label;
    if (s > 0 && on_progress) on_progress("fallback", source.label, 0);
    const std::span<const ModSource> untried = std::span(sources).subspan(s + 1);
    // While the attempts before got no answer at all, one try tells whether
    // the link is back; the full retries are for a link that works.
    const std::uint32_t attempts = watch ? watch->attempts(full, &source) : full;
    core::HttpRequest request;
    request.url = source.url;
    // The token goes only to sources that token_allowed accepted.
    if (source.send_token) request.headers.add("Authorization", bearer_value(token));
    bool dead = false;

    // The callback returns true to retry this source and false to stop trying it.
    auto done = download.run(request, static_cast<int>(attempts), [&](int attempt, const DownloadFailure& failure) {
      const std::string text = download_failure_text(failure, fmt::format("{} via {}", cache_name, source.label), entry.sha256);
      core::log_warn(kModsLogTarget, "mod {} via {} attempt {}/{}: {}", cache_name, source.label, attempt, attempts, text);
      last_error = text;
      // Disk failures stop at once and are not counted against the link.
      if (failure.disk) return false;
      // A body that stopped moving says as little about the link as no answer.
      const bool silent = failure.no_answer || (failure.step == DownloadStep::Receive && failure.timed_out);
      if (!watch) return true;
      // record treats receive timeouts as silence, but remember marks a server only on no answer
      // at all.
      watch->record(source.label, !silent);
      watch->remember(source, failure.no_answer);
      if (silent && watch->dead(untried)) {
        dead = true;
        return false;
      }
      // No answer at all: the next source is asked now, not after this one's retries.
      const bool other_left = std::any_of(untried.begin(), untried.end(),
                                          [&](const ModSource& u) { return !watch->remembered_silent(u); });
      // With no answer and another source not remembered as silent, this source stops early;
      // otherwise it uses all its attempts.
      return !(failure.no_answer && other_left);
    });
    // On success the watch hears an answer, which resets the stretch, and the source's label is
    // returned.
    if (done) {
      if (watch) {
        watch->record(source.label, true);
        watch->remember(source, false);
      }
      core::log_info(kModsLogTarget, "mod download done: {} ({} bytes) via {}", cache_name, *done, source.label);
      return std::string(source.label);
    }
    const DownloadFailure& failure = done.error();
    // A disk error ends the whole item and does not fall back to the next source.
    if (failure.disk) {
      // Another try, or another source, would meet the same disk.
      const fs::path folder = dest.parent_path();
      const std::string shown = core::path_utf8(folder);
      std::string text = is_disk_full(failure.disk)
                             ? modsync_error("disk_full", shown)
                             : modsync_error("disk_write", fmt::format("{}: {}", shown, failure.disk.message()));
      return std::unexpected(ModItemError{ModItemFailure::Disk, std::move(text), last_error, failure.disk, folder});
    }
    // A dead link ends the item without trying the remaining sources.
    if (dead) {
      core::log_warn(kModsLogTarget, "mod {}: the link counts as dead: {}", cache_name, last_error);
      return std::unexpected(
          ModItemError{ModItemFailure::DeadLink, modsync_error("all_sources_failed", cache_name), last_error, {}, {}});
    }
  }
  // Reached when every source ran out of attempts without a disk error or a dead link; last_error
  // holds the final failure text.
  core::log_warn(kModsLogTarget, "mod {} failed on every source: {}", cache_name, last_error);
  return std::unexpected(ModItemError{ModItemFailure::AllSourcesFailed, modsync_error("all_sources_failed", cache_name),
                                      last_error, {}, {}});
}

}  // namespace provision
