/*
 * Applies the manifest's client configuration files to the game folder, each by its mode: keep an
 * existing file, overwrite it unless its digest already matches, or merge the server's keys into
 * it. A ConfigJob per file checks the target path, decides whether anything must be fetched, and
 * downloads either straight to the target or to a staged file beside it; a merge then rewrites the
 * player file through a temporary file and removes the staged copy. apply_client_configs runs the
 * jobs in order, and remove_config_leftovers clears staged and partial files an interrupted run
 * left behind.
 */
#include "provision/client_config.hpp"
#include "core/ascii.hpp"
#include "core/digest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/utf8.hpp"
#include "provision/config_merge.hpp"

namespace provision {

namespace fs = std::filesystem;

namespace {

// Written is the only outcome apply_client_configs counts; UpToDate and Kept mean the player file
// was left alone.
enum class Outcome { Written, UpToDate, Kept };

// A merge downloads the server's copy to ".wbx-cfg-<label>.src" beside the target.
constexpr std::string_view kStagedPrefix = ".wbx-cfg-";
constexpr std::string_view kStagedSuffix = ".src";

// Whether the target is there as something other than a folder. A target
// that cannot be examined is an error: writing over it blind could replace a
// player file that is merely unreadable for now.
std::expected<bool, std::string> target_present(const fs::path& target) {
  std::error_code ec;
  fs::file_status status = fs::status(target, ec);
  // A missing target is not an error, only any other failure to look at it; fs::status follows
  // links, so a link is judged by what it points to.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("failed to examine {}: {}", target.string(), ec.message()));
  }
  return fs::exists(status) && !fs::is_directory(status);
}

std::expected<void, std::string> make_parent(const fs::path& target) {
  std::error_code ec;
  const fs::path parent = target.parent_path();
  fs::create_directories(parent, ec);
  // A parent path that exists but is not a folder is turned into a not_a_directory error here.
  if (!ec && !fs::is_directory(parent, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("failed to create config dir: {}", ec.message()));
  return {};
}

// Holds references to the caller's arguments, so it lives only for the single run() call that
// apply_client_configs makes on a temporary.
struct ConfigJob {
  const core::HttpClient& client;
  const ManifestConfig& config;
  const fs::path& game_dir;
  std::string_view api_base_url;
  std::string_view token;
  const ModDownloadSettings& settings;

  std::expected<Outcome, std::string> run() const {
    const std::string label = config_label(config);
    auto target = config_target_path(game_dir, config.path);
    if (!target) return std::unexpected(target.error());
    auto present = target_present(*target);
    if (!present) return std::unexpected(present.error());

    // Order of the checks: IfMissing with a player file stops here, Overwrite stops only when the
    // file's digest equals the manifest's, and every other case goes on to download.
    if (config.mode == ConfigMode::IfMissing && *present) return Outcome::Kept;
    if (config.mode == ConfigMode::Overwrite && *present) {
      // An unreadable file is simply downloaded again.
      if (auto digest = sha256_file_hex(*target); digest && core::same_hex_digest(*digest, config.sha256)) {
        return Outcome::UpToDate;
      }
    }

    std::optional<fs::path> staged;
    if (config.mode == ConfigMode::Merge) {
      // The label comes from the manifest: it must stay one plain file name.
      auto joined =
          core::safe_join(target->parent_path(), fmt::format("{}{}{}", kStagedPrefix, label, kStagedSuffix));
      // The parent comparison catches a label that is itself a path, which would put the staged
      // file somewhere other than beside the target.
      if (!joined || joined->parent_path() != target->parent_path()) {
        return std::unexpected(modsync_error("unsafe_config_path", "manifest"));
      }
      staged = std::move(*joined);
    }

    // The folder is created only after every check has passed, so a refused, kept or unchanged
    // entry creates nothing.
    if (auto made = make_parent(*target); !made) return std::unexpected(made.error());
    const ManifestMod entry = config_download_entry(config);
    auto downloaded = download_mod_item(client, entry, mod_item_sources(entry, api_base_url),
                                        staged ? *staged : *target, token, nullptr, nullptr, settings);
    if (!downloaded) return std::unexpected(downloaded.error().text);
    // Only merges download to a staged file; without one the download went to the target itself,
    // so it counts as written.
    if (!staged) return Outcome::Written;

    auto merged = merge(*target, *staged, *present);
    // The staged copy is removed whatever the merge gave, success or error.
    core::remove_quietly(*staged);
    return merged;
  }

  std::expected<Outcome, std::string> merge(const fs::path& target, const fs::path& staged, bool present) const {
    auto incoming = core::read_file(staged);
    if (!incoming) return std::unexpected(fmt::format("failed to read staged config: {}", incoming.error().message));
    // Files ending in ".toml" in any letter case use the section-aware dialect; every other file
    // is merged as flat key=value lines.
    const bool toml = core::ascii_iequals(target.extension().string(), ".toml");
    std::string existing;
    if (present) {
      auto current = core::read_file(target);
      if (!current) return std::unexpected(fmt::format("failed to read player config: {}", current.error().message));
      existing = std::move(*current);
    }
    std::string merged = merge_kv_text(existing, parse_kv_entries(*incoming, toml), toml, config.keys);
    // Without a player file the result is written even when it is empty.
    if (present && merged == existing) return Outcome::UpToDate;

    // The merged text goes to a new temporary file first, and move_into_place then puts it over
    // the target.
    const fs::path temp = temp_download_path(target);
    if (auto written = core::write_new_file(temp, merged); !written) {
      return std::unexpected(fmt::format("failed to write config: {}", written.error().code.message()));
    }
    if (auto moved = move_into_place(temp, target, settings.download); !moved) return std::unexpected(moved.error());
    return Outcome::Written;
  }
};

}  // namespace

std::string config_label(const ManifestConfig& config) { return core::utf8::first_chars(config.sha256, 12); }

std::expected<fs::path, std::string> config_target_path(const fs::path& game_dir, std::string_view path) {
  // Every refusal gives the same "unsafe_config_path" message, whichever rule failed.
  auto refused = [] { return std::unexpected(modsync_error("unsafe_config_path", "manifest")); };
  if (path.empty()) return refused();
  if (path.front() == '/' || path.front() == '\\') return refused();  // a root

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Walks the separator-delimited pieces: "config//a.toml" keeps only "config" and "a.toml",
  // "config/./a.toml" gives the same, while a "." as the very first piece is refused.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (parts.empty()) return refused();
      continue;
    }
    // "..", drive and device prefixes ("C:", "\\?\") and stream names.
    if (part == ".." || part.find(':') != std::string_view::npos) return refused();
    parts.push_back(part);
  }
  // A single piece, even "config" itself, is refused: "config/x.toml" passes, "x.toml" and
  // "config" do not.
  if (parts.size() < 2 || parts.front() != "config") return refused();

  // The kept pieces are rejoined with "/", so "\" separators in the manifest become "/" before the
  // shared join.
  std::string relative;
  for (std::string_view part : parts) {
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  // The shared check also refuses control characters, broken UTF-8 and
  // all-dot names that the rules above let through.
  auto joined = core::safe_join(game_dir, relative);
  if (!joined) return refused();
  return joined;
}

ManifestMod config_download_entry(const ManifestConfig& config) {
  ManifestMod entry;
  entry.sha256 = config.sha256;
  entry.size_bytes = config.size_bytes;
  entry.path = config.served_path;
  entry.url = config.url;
  entry.fallback_url = config.fallback_url;
  return entry;
}

void remove_config_leftovers(const fs::path& game_dir) {
  // options.txt is rewritten in the game folder itself.
  remove_stale_part_files(game_dir);
  std::error_code ec;
  // Links are not followed: the walk stays below the game folder.
  fs::recursive_directory_iterator it(game_dir / "config", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // Only regular files are candidates; folders, links and other kinds are never removed,
    // whatever their names.
    if (it->symlink_status(kind_ec).type() != fs::file_type::regular) continue;
    const std::string name = core::path_utf8(it->path().filename());
    const bool part = is_stale_part_name(name);
    // The length test needs at least one character between prefix and suffix, so a file named just
    // ".wbx-cfg-.src" stays.
    const bool staged = name.size() > kStagedPrefix.size() + kStagedSuffix.size() &&
                        name.starts_with(kStagedPrefix) && name.ends_with(kStagedSuffix);
    if (part || staged) core::remove_quietly(it->path());
  }
}

std::size_t apply_client_configs(const core::HttpClient& client, const std::vector<ManifestConfig>& configs,
                                 const fs::path& game_dir, std::string_view api_base_url, std::string_view token,
                                 const ModDownloadSettings& settings) {
  std::size_t written = 0;
  for (const ManifestConfig& config : configs) {
    // Each entry gets its own job; a failure is logged with the entry's label and the next entry
    // still runs.
    auto outcome = ConfigJob{client, config, game_dir, api_base_url, token, settings}.run();
    if (!outcome) {
      core::log_warn(kModsLogTarget, "client config {} not applied: {}", config_label(config), outcome.error());
    } else if (*outcome == Outcome::Written) {
      ++written;
    }
  }
  if (written > 0) core::log_info(kModsLogTarget, "client configs written: {}", written);
  return written;
}

}  // namespace provision
