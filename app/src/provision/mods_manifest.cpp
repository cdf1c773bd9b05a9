/*
 * Decodes the mod pack manifest, fetches it from the backend with bounded retries, and provides
 * the small text helpers the sync uses for folder names, file extensions, cache names and
 * "modsync:" error codes. fetch_mod_manifest builds the address from the config and loops over
 * manifest_attempt, which makes one streamed GET and sorts the outcome into a manifest, a failure
 * that may or may not be retried, or a 426 demand. Each failure is logged and added to a history,
 * and the history ends the final error text. The pause before each retry grows with the attempt
 * number and runs on the settings' clock.
 */
#include "provision/mods_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/ascii.hpp"
#include "core/http.hpp"
#include "core/http_status.hpp"
#include "core/json_unit_variant.hpp"
#include "core/logger.hpp"
#include "core/utf8.hpp"
#include "provision/backend_endpoints.hpp"
#include "provision/runtime_manifest.hpp"
#include "shell/config.hpp"

namespace provision {

namespace {

// Only these three exact spellings decode; config_mode_text must map back to the same names so
// that an encoded mode decodes again.
std::expected<ConfigMode, core::json::Error> read_config_mode(const core::json::Node& node) {
  return core::json::read_enum<ConfigMode>(
      node, core::json::Decoder<ConfigMode>::name,
      {{"overwrite", ConfigMode::Overwrite}, {"if-missing", ConfigMode::IfMissing}, {"merge", ConfigMode::Merge}});
}

}  // namespace

std::string_view config_mode_text(ConfigMode mode) {
  switch (mode) {
    case ConfigMode::Overwrite: return "overwrite";
    case ConfigMode::IfMissing: return "if-missing";
    case ConfigMode::Merge: return "merge";
  }
  // Reached only for a value outside the enumeration, such as one cast from a stray byte; it reads
  // as the default mode.
  return "overwrite";
}

std::string_view mod_dir_folder(ModDir dir) {
  switch (dir) {
    case ModDir::Mods: return "mods";
    case ModDir::ShaderPacks: return "shaderpacks";
    case ModDir::ResourcePacks: return "resourcepacks";
  }
  return "mods";
}

// Anything other than Mods, meaning either pack kind, gets zip.
std::string_view mod_dir_extension(ModDir dir) { return dir == ModDir::Mods ? "jar" : "zip"; }

std::string modsync_error(std::string_view code, std::string_view detail) {
  return fmt::format("modsync:{}:{}", code, detail);
}

std::expected<ModDir, std::string> parse_mod_dir(const ManifestMod& entry) {
  // A missing dir means mods. The comparison is exact, so "Mods" gives bad_dir.
  if (!entry.dir || *entry.dir == "mods") return ModDir::Mods;
  if (*entry.dir == "shaderpacks") return ModDir::ShaderPacks;
  if (*entry.dir == "resourcepacks") return ModDir::ResourcePacks;
  return std::unexpected(modsync_error("bad_dir", core::utf8::first_chars(*entry.dir, 32)));
}

std::string mod_cache_file_name(const ManifestMod& entry) {
  auto dir = parse_mod_dir(entry);
  // An entry with a bad dir still gets a name, with the jar extension. For example, a 64-character
  // digest "AB12…" gives its first 32 characters in lower case plus ".jar".
  std::string_view ext = dir ? mod_dir_extension(*dir) : "jar";
  return fmt::format("{}.{}", core::utf8::first_chars(core::ascii_lower(entry.sha256), 32), ext);
}

std::expected<ModManifest, std::string> parse_mod_manifest(std::string_view text) {
  return core::json::decode<ModManifest>(text);
}

namespace {

enum class Retry { No, Yes };

struct AttemptFailure {
  std::string text;
  Retry retry = Retry::Yes;
};

// One GET of the manifest: the manifest, a failure, or the 426 demand
// (reported by setting `upgrade`).
std::expected<ModManifest, AttemptFailure> manifest_attempt(const core::HttpClient& client, const std::string& url,
                                                            std::string_view token, std::chrono::milliseconds deadline,
                                                            bool& upgrade) {
  // The timeout bounds the whole exchange, head and body, and max_body_bytes caps what is
  // buffered.
  core::HttpRequest request;
  request.url = url;
  request.headers.add("Authorization", bearer_value(token));
  request.timeout = deadline;
  request.max_body_bytes = kMaxModManifestBytes;

  std::optional<int> status;
  std::string body;
  auto sent = client.send_streaming(
      request,
      [&](const core::HttpHead& head) {
        // The status is recorded in the head callback; whether it was set later tells "never
        // answered" apart from "answered".
        status = head.status;
        // Only a success answer's body is read.
        return head.status >= 200 && head.status < 300;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });

  // No head at all means the server was never reached or never answered; Retry defaults to Yes, so
  // this is retried.
  if (!status) {
    return std::unexpected(AttemptFailure{fmt::format("failed to reach {}: {}", url, core::exchange_error_text(sent.error()))});
  }
  if (*status == 426) {
    // The 426 carries no text: the caller turns it into update-required and makes no further
    // attempt.
    upgrade = true;
    return std::unexpected(AttemptFailure{"", Retry::No});
  }
  if (*status < 200 || *status >= 300) {
    // For example, 503, 408 and 429 are retried, while 404 or 401 ends the loop at once.
    bool retry = *status >= 500 || *status == 408 || *status == 429;
    return std::unexpected(AttemptFailure{
        fmt::format("server rejected mod manifest request: {} for {}", core::status_text(*status), url),
        retry ? Retry::Yes : Retry::No});
  }
  // A body that did not arrive whole is a failed read, not a bad manifest.
  if (!sent && sent.error().too_large) {
    // An oversized body keeps the default Retry::Yes, so a later attempt is still made.
    return std::unexpected(AttemptFailure{
        fmt::format("mod manifest from {} refused: it is larger than {} bytes", url, kMaxModManifestBytes)});
  }
  if (!sent) {
    return std::unexpected(
        AttemptFailure{fmt::format("failed to read mod manifest from {}: {}", url, core::exchange_error_text(sent.error()))});
  }
  auto manifest = parse_mod_manifest(body);
  if (!manifest) {
    return std::unexpected(AttemptFailure{fmt::format("failed to parse mod manifest from {}: {}", url, manifest.error())});
  }
  // A manifest that lists no mods counts as a failed attempt and is retried, not accepted.
  if (manifest->mods.empty()) {
    return std::unexpected(AttemptFailure{fmt::format("mod manifest from {} lists no mods", url)});
  }
  return std::move(*manifest);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::expected<ModManifest, std::string> fetch_mod_manifest(const core::HttpClient& client,
                                                           const shell::AppConfig& config, std::string_view token,
                                                           const ManifestRetryNotice& on_retry,
                                                           const UpdateRequiredNotice& update_required,
                                                           const ModRetrySettings& settings) {
  const auto& mods = config.backend.mods;
  if (!mods) return std::unexpected("backend.mods.manifestPath is not configured");
  const std::string url = backend_url(config.backend.api_base_url, mods->manifest_path);
  // Settings with zero attempts still make one.
  const std::uint32_t attempts = std::max<std::uint32_t>(settings.attempts, 1);

  std::vector<std::string> history;
  std::string last_error;
  std::uint32_t attempt = 1;
  // attempt survives the loop, so after a break it holds the number of attempts actually made,
  // which the final message reports.
  for (;; ++attempt) {
    bool upgrade = false;
    auto result = manifest_attempt(client, url, token, settings.manifest_deadline, upgrade);
    if (upgrade) {
      std::string reason = "server answered 426";
      // With no callback given, the default emit_update_required sends the event and builds the
      // error text.
      return std::unexpected(update_required ? update_required(reason) : emit_update_required(reason));
    }
    if (result) {
      // The history of earlier failures is logged only when success came after one or more
      // retries.
      if (attempt > 1) {
        core::log_info(kModsLogTarget, "mod manifest fetched on attempt {}/{} after: {}", attempt, attempts,
                       join(history, " | "));
      }
      return std::move(*result);
    }
    const AttemptFailure& failure = result.error();
    core::log_warn(kModsLogTarget, "mod manifest attempt {}/{}: {}", attempt, attempts, failure.text);
    history.push_back(fmt::format("attempt {}: {}", attempt, failure.text));
    last_error = failure.text;
    // The loop stops on a final failure or after the last allowed attempt; otherwise it pauses and
    // tries again.
    if (failure.retry == Retry::No || attempt >= attempts) break;

    if (on_retry) on_retry(attempt + 1);
    // The pause grows linearly: with the default 2 s unit, three attempts wait 2 s and then 4 s.
    const core::Duration wait = settings.retry_unit * attempt;
    core::log_info(kModsLogTarget, "mod manifest: retrying in {} ms (attempt {}/{})",
                   std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), attempt + 1, attempts);
    settings.clock_or_real().sleep_for(wait);
  }
  // For example: "<last error> (gave up after 3 attempts; attempt 1: …; attempt 2: …; attempt 3:
  // …)".
  return std::unexpected(fmt::format("{} (gave up after {} attempt{}; {})", last_error, attempt,
                                     attempt == 1 ? "" : "s", join(history, "; ")));
}

}  // namespace provision

std::expected<provision::ConfigMode, core::json::Error> core::json::Decoder<provision::ConfigMode>::decode(
    const core::json::Node& node) {
  // Both accepted forms resolve through read_config_mode, so the same three names apply either
  // way.
  return core::json::read_unit_variant_by<provision::ConfigMode>(node, name, provision::read_config_mode);
}
