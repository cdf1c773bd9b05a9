// Mod pack synchronisation: brings the game folder in line with the
// backend's manifest. Installs the mods and packs that the graphics preset
// in force calls for, keeps files whose digest is already right, prunes
// stale files from the folders it manages (refusing mass deletion), then
// writes the skin loader file, the client configuration files and the pack
// selection. Progress goes to the front end as "mod-sync-progress".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "provision/graphics.hpp"
#include "provision/mod_download.hpp"
#include "provision/mods_manifest.hpp"

namespace core {
class HttpClient;
}
namespace platform {
class SystemFacts;
}
namespace shell {
struct AppConfig;
}

namespace provision {

inline constexpr std::string_view kModSyncProgressEvent = "mod-sync-progress";

struct ModSyncResult {
  std::string modpack_version;
  std::vector<std::string> updated;        // downloaded this run, plan order
  std::vector<std::string> up_to_date;     // already had the right digest
  std::vector<std::string> removed;        // pruned: mods, then shader packs, then resource packs
  std::vector<std::string> fallback_used;  // delivered by the fallback source
  std::uint64_t total = 0;                 // planned entries
};

// The answer of sync_mods, keys in the documented order.
nlohmann::ordered_json mod_sync_result_to_json(const ModSyncResult& result);

struct ModSyncProgress {
  std::string stage;
  std::string code;
  std::optional<std::string> source;
  std::uint32_t attempt = 0;
  std::uint64_t current_index = 0;
  std::uint64_t total_count = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};

nlohmann::ordered_json mod_sync_progress_to_json(const ModSyncProgress& progress);

// Sends one "mod-sync-progress"; a failure to send is logged and otherwise ignored.
void emit_mod_sync_progress(const ModSyncProgress& progress);

// One validated manifest entry.
struct PlannedMod {
  ManifestMod entry;
  ModDir kind = ModDir::Mods;
  std::string cache_name;
};

struct ModPlan {
  std::vector<PlannedMod> all;      // every valid entry, mods list first, whatever its minPreset
  std::vector<PlannedMod> planned;  // those the preset reaches
};

// The lowest preset that installs an entry: none or "low", "medium", "high"
// (exact), else "modsync:bad_min_preset:<value cut to 32 characters>".
std::expected<GraphicsPreset, std::string> parse_min_preset(const std::optional<std::string>& min_preset);

// Validates every entry (kind, packs that are no packs, unsafe names, preset
// levels) and plans the ones the preset reaches. The first invalid entry
// ends the planning with its "modsync:" error.
std::expected<ModPlan, std::string> plan_mod_sync(const ModManifest& manifest, GraphicsPreset preset);

// Ratio of a managed folder's files that may be stale before pruning is
// refused as a probable manifest mistake.
inline constexpr double kPruneLimit = 0.5;

// What the run needs beyond the configuration, with production defaults.
struct ModSyncOptions {
  // Hardware facts for the automatic preset; the platform's provider when null.
  platform::SystemFacts* facts = nullptr;
  // Age of the cached hardware profile.
  const core::Clock* clock = &core::real_clock();
  ModDownloadSettings download;
  // Attempts in a row, over two items or more, that got no answer from any
  // server (connection refused, nothing before the time-out, a body that
  // stalled) before the link counts as dead and the run stops (LinkWatch).
  // While in doubt, each source gets a single attempt, so a dead link costs
  // minutes, not hours.
  std::uint32_t dead_link_attempts = 4;
};

// The synchronisation itself. `app_data_dir` is the game folder, or the path
// resolver's reason why there is none. The caller holds mods_lock. A run
// stopped on a dead link fails with all_sources_failed naming every item
// not installed, so the next run (Retry) takes up where it stopped. A run
// whose file the player's disk refused stops at once, before pruning, with
// disk_full (the folder) or disk_write (the folder and the reason).
std::expected<ModSyncResult, std::string> sync_modpack(const core::HttpClient& client,
                                                       const shell::AppConfig& config, std::string_view token,
                                                       const std::expected<std::filesystem::path, std::string>& app_data_dir,
                                                       const ModSyncOptions& options = {});

}  // namespace provision
