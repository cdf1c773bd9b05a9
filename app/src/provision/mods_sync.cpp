/*
 * Runs one mod pack synchronisation and reports it through progress events. sync_modpack creates a
 * SyncRun. Its run() fetches the manifest, resolves the game folder, picks the graphics preset and
 * builds a plan with plan_mod_sync. It then clears part files and config leftovers, installs each
 * planned item, prunes managed files the manifest no longer lists, and lastly writes the skin
 * loader file, the client configs and the pack selection. install keeps one ByteProgress and one
 * LinkWatch across all items. A disk failure or a dead link ends the loop; other failures are
 * collected and become an all_sources_failed error after pruning.
 */
#include "provision/mods_sync.hpp"
#include "core/ascii.hpp"
#include "core/digest.hpp"

#include <fmt/format.h>

#include <memory>
#include <set>
#include <system_error>

#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/utf8.hpp"
#include "platform/events.hpp"
#include "platform/system_facts.hpp"
#include "provision/client_config.hpp"
#include "provision/hardware.hpp"
#include "provision/packs.hpp"
#include "provision/skin_loader.hpp"
#include "shell/config.hpp"

namespace provision {

namespace fs = std::filesystem;

nlohmann::ordered_json mod_sync_result_to_json(const ModSyncResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["modpackVersion"] = result.modpack_version;
  out["updated"] = result.updated;
  out["upToDate"] = result.up_to_date;
  // Removed names come from the folder listing and may not be UTF-8; the
  // answer must still be valid JSON text.
  nlohmann::ordered_json removed = nlohmann::ordered_json::array();
  for (const auto& name : result.removed) removed.push_back(core::utf8::decode_lossy(name));
  out["removed"] = std::move(removed);
  out["fallbackUsed"] = result.fallback_used;
  out["total"] = result.total;
  return out;
}

nlohmann::ordered_json mod_sync_progress_to_json(const ModSyncProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["stage"] = progress.stage;
  out["code"] = progress.code;
  // The source is null for events not tied to one source.
  out["source"] = progress.source ? nlohmann::ordered_json(*progress.source) : nlohmann::ordered_json(nullptr);
  out["attempt"] = progress.attempt;
  out["currentIndex"] = progress.current_index;
  out["totalCount"] = progress.total_count;
  out["bytesDone"] = progress.bytes_done;
  out["bytesTotal"] = progress.bytes_total;
  return out;
}

void emit_mod_sync_progress(const ModSyncProgress& progress) {
  auto sent = platform::emit_event(std::string(kModSyncProgressEvent), mod_sync_progress_to_json(progress));
  // A failed event is only logged; the sync goes on without it.
  if (!sent) core::log_warn(kModsLogTarget, "failed to emit {}: {}", kModSyncProgressEvent, sent.error());
}

std::expected<GraphicsPreset, std::string> parse_min_preset(const std::optional<std::string>& min_preset) {
  // A missing minPreset means low, so the entry is taken at every preset; the comparison is exact.
  if (!min_preset || *min_preset == "low") return GraphicsPreset::Low;
  if (*min_preset == "medium") return GraphicsPreset::Medium;
  if (*min_preset == "high") return GraphicsPreset::High;
  return std::unexpected(modsync_error("bad_min_preset", core::utf8::first_chars(*min_preset, 32)));
}

namespace {

// Not empty, no separators or drive colons, and its own last path component
// (so "." and ".." are refused); nor a name the system would not keep as
// written, such as a device name on Windows.
bool safe_file_name(std::string_view name) {
  // Separators of both systems and colons are refused on every platform, not just the one running.
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return false;
  // Joining onto the placeholder "folder" asks core::safe_join whether the system would keep the
  // name as written.
  return name != "." && name != ".." && core::safe_join("folder", name).has_value();
}

// The cache name comes from the manifest's digest text: it must name exactly
// one file inside its folder.
bool safe_cache_name(std::string_view name) {
  if (!safe_file_name(name)) return false;
  auto joined = core::safe_join("folder", name);
  // A parent equal to "folder" shows that the join added exactly one component directly under it.
  return joined && joined->parent_path() == "folder";
}

}  // namespace

std::expected<ModPlan, std::string> plan_mod_sync(const ModManifest& manifest, GraphicsPreset preset) {
  ModPlan plan;
  // Checks one entry, records it in all, and adds it to planned only when the preset reaches the
  // entry's minimum.
  auto take = [&](const ManifestMod& entry, bool from_packs) -> std::expected<void, std::string> {
    auto kind = parse_mod_dir(entry);
    if (!kind) return std::unexpected(kind.error());
    // A pack entry whose dir is missing or "mods" is refused; packs may only go to shaderpacks or
    // resourcepacks.
    if (from_packs && *kind == ModDir::Mods) return std::unexpected(modsync_error("bad_dir", "packs"));
    std::string cache_name = mod_cache_file_name(entry);
    // The display name is checked as well, even though the file is stored under the cache name.
    if (!safe_file_name(entry.filename) || !safe_cache_name(cache_name)) {
      return std::unexpected(modsync_error("unsafe_filename", cache_name));
    }
    PlannedMod planned{entry, *kind, std::move(cache_name)};
    // all also holds entries the preset leaves out, so prune keeps files meant for a higher
    // preset.
    plan.all.push_back(planned);
    auto level = parse_min_preset(entry.min_preset);
    if (!level) return std::unexpected(level.error());
    // Compares by the enumeration's order: at Medium, entries with a low or medium minimum are
    // planned and high ones are skipped.
    if (preset >= *level) plan.planned.push_back(std::move(planned));
    return {};
  };
  for (const auto& entry : manifest.mods) {
    // The first bad entry fails the whole plan, before anything is downloaded or removed.
    if (auto ok = take(entry, false); !ok) return std::unexpected(ok.error());
  }
  for (const auto& entry : manifest.packs) {
    if (auto ok = take(entry, true); !ok) return std::unexpected(ok.error());
  }
  return plan;
}

namespace {

constexpr ModDir kAllDirs[] = {ModDir::Mods, ModDir::ShaderPacks, ModDir::ResourcePacks};

// A plain file (not a folder, not a link) with the folder's managed extension.
struct FolderScan {
  std::vector<std::string> candidates;
};

std::expected<FolderScan, std::string> scan_folder(const fs::path& folder, ModDir kind, bool second_pass) {
  auto read_failure = [&](const std::error_code& ec) {
    return std::unexpected(fmt::format("failed to read mods dir {}: {}", folder.string(), ec.message()));
  };
  const std::string managed = fmt::format(".{}", mod_dir_extension(kind));
  FolderScan scan;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return read_failure(ec);
  // increment(ec) does not throw; its error is checked at the top of the next pass and again after
  // the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return read_failure(ec);
    const fs::directory_entry& entry = *it;
    fs::file_status status = entry.symlink_status(ec);
    if (ec) {
      if (second_pass) {
        return std::unexpected(fmt::format("failed to stat {}: {}", entry.path().string(), ec.message()));
      }
      return read_failure(ec);
    }
    // symlink_status makes a link count as a link instead of its target, so links and folders are
    // both left alone.
    if (fs::is_directory(status) || fs::is_symlink(status)) continue;
    // The extension is compared case-insensitively: "x.JAR" in the mods folder counts as managed.
    if (!core::ascii_iequals(entry.path().extension().string(), managed)) continue;
    // Names are kept as UTF-8 text so they can be compared with cache names.
    scan.candidates.push_back(core::path_utf8(entry.path().filename()));
  }
  if (ec) return read_failure(ec);
  return scan;
}

// The byte counters of the progress events. The bar never runs backwards
// (a retry starts its bytes again from zero) and never past its end (a
// manifest may understate a file's size: the total grows instead).
class ByteProgress {
 public:
  explicit ByteProgress(std::uint64_t total) : total_(total) {}

  std::uint64_t done() const { return shown_; }
  std::uint64_t total() const { return total_; }

  // The item starts where the finished items end, so any bytes shown past that point by a failed
  // earlier item are not counted twice.
  void begin_item(std::uint64_t size) {
    item_start_ = finished_;
    item_size_ = size;
  }
  // Bytes of the current attempt, and what the server says the file holds.
  void item_bytes(std::uint64_t received, std::uint64_t expected) {
    // If the manifest says 100 bytes and the server says 150, the item and the total both grow by
    // 50.
    grow_item(std::max(received, expected));
    show(item_start_ + received);
  }
  // The item is done with, downloaded or not.
  void end_item() {
    // Runs whether the item succeeded or not, advancing by its possibly grown size so that the bar
    // reaches its end.
    finished_ = item_start_ + item_size_;
    show(finished_);
  }

 private:
  void grow_item(std::uint64_t size) {
    if (size <= item_size_) return;
    total_ += size - item_size_;
    item_size_ = size;
  }
  // Example: a retry after 80 of 100 bytes reports 0 received; max keeps 80 shown, and min stops
  // the count passing the total.
  void show(std::uint64_t value) { shown_ = std::min(std::max(shown_, value), total_); }

  std::uint64_t total_;
  std::uint64_t finished_ = 0;  // bytes of the items dealt with so far
  std::uint64_t shown_ = 0;     // the highest bytesDone sent
  std::uint64_t item_start_ = 0;
  std::uint64_t item_size_ = 0;
};

// Holds references to the caller's client, config, token and options, so it must not outlive the
// sync_modpack call; it runs once.
class SyncRun {
 public:
  SyncRun(const core::HttpClient& client, const shell::AppConfig& config, std::string_view token,
          const ModSyncOptions& options)
      : client_(client), config_(config), token_(token), options_(options) {}

  std::expected<ModSyncResult, std::string> run(const std::expected<fs::path, std::string>& app_data_dir) {
    // Manifest retries are reported as "checking"/"retrying" with "manifest" as the source. A null
    // update notice selects the default event.
    auto manifest = fetch_mod_manifest(
        client_, config_, token_,
        [](std::uint32_t next) { emit_mod_sync_progress({"checking", "retrying", "manifest", next, 0, 0, 0, 0}); },
        nullptr, options_.download.retry);
    if (!manifest) return std::unexpected(manifest.error());
    result_.modpack_version = manifest->modpack_version;

    // The manifest is fetched before the folder is checked, so a 426 or a fetch failure is
    // reported even when the folder cannot be resolved.
    if (!app_data_dir) return std::unexpected(fmt::format("failed to resolve app data dir: {}", app_data_dir.error()));
    game_dir_ = *app_data_dir;
    const fs::path mods_dir = game_dir_ / mod_dir_folder(ModDir::Mods);
    // create_directories does not fail when the folder already exists, so is_directory catches a
    // plain file named "mods", reported as not_a_directory.
    if (std::error_code ec; fs::create_directories(mods_dir, ec), ec || !fs::is_directory(mods_dir, ec)) {
      if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
      return std::unexpected(fmt::format("failed to create mods dir {}: {}", mods_dir.string(), ec.message()));
    }

    // Needs game_dir_ to be set, because the hardware profile and the saved choice are read from
    // it.
    const GraphicsPreset preset = preset_in_force_now();
    auto plan = plan_mod_sync(*manifest, preset);
    if (!plan) return std::unexpected(plan.error());

    // A pack folder is created only when the manifest lists that kind at some preset.
    for (ModDir kind : {ModDir::ShaderPacks, ModDir::ResourcePacks}) {
      if (!manages(*plan, kind)) continue;
      if (auto made = core::ensure_dir(game_dir_ / mod_dir_folder(kind)); !made) return std::unexpected(made.error());
    }
    // Left by an interrupted run; never a player's file.
    for (ModDir kind : kAllDirs) {
      // The mods folder is always cleared of part files; pack folders are cleared only when
      // managed.
      if (kind == ModDir::Mods || manages(*plan, kind)) remove_stale_part_files(game_dir_ / mod_dir_folder(kind));
    }
    remove_config_leftovers(game_dir_);

    install(plan->planned);
    // A disk stop returns before pruning, so nothing is removed from a disk that is refusing
    // writes.
    if (stopped_) return std::unexpected(std::move(*stopped_));
    // Pruning runs before failures are reported, so unlisted files are removed even when some
    // downloads failed.
    if (auto pruned = prune(plan->all); !pruned) return std::unexpected(pruned.error());
    if (!failed_.empty()) {
      std::string names;
      for (const auto& name : failed_) names += (names.empty() ? "" : ", ") + name;
      // The code decides on the page; the reason is for the player to read.
      if (!failure_reason_.empty()) names += " (" + failure_reason_ + ")";
      return std::unexpected(modsync_error("all_sources_failed", names));
    }

    const std::string& base = config_.backend.api_base_url;
    // A failure to write the skin loader file is only logged and does not fail the sync.
    if (manifest_has_skin_loader(manifest->mods)) {
      if (auto written = write_skin_loader_file(game_dir_, base); !written) {
        core::log_warn(kModsLogTarget, "CustomSkinLoader config not written: {}", written.error());
      }
    }
    // Client configs and the pack selection are applied only after every item is installed and
    // pruning has succeeded.
    apply_client_configs(client_, manifest->configs, game_dir_, base, token_, options_.download);
    apply_pack_selection(game_dir_, selection(*plan, preset), options_.download.download);

    // The done event carries the item count as both index and total, with zero bytes.
    emit_mod_sync_progress({"done", "done", std::nullopt, 0, total_, total_, 0, 0});
    return std::move(result_);
  }

 private:
  // Looks at all, not planned, so a kind counts as managed even when the current preset plans none
  // of it.
  static bool manages(const ModPlan& plan, ModDir kind) {
    return std::any_of(plan.all.begin(), plan.all.end(), [&](const PlannedMod& m) { return m.kind == kind; });
  }

  // The hardware profile is loaded first in any case, so its cache stays fresh.
  GraphicsPreset preset_in_force_now() const {
    // own keeps locally made facts alive for this call when the options give none.
    std::unique_ptr<platform::SystemFacts> own;
    platform::SystemFacts* facts = options_.facts;
    if (!facts) {
      own = platform::make_system_facts();
      facts = own.get();
    }
    MachineEnv env{game_dir_, facts, options_.clock};
    HwProfile profile = load_hw_profile(env);
    return effective_preset(load_saved_choice(game_dir_), profile);
  }

  void install(const std::vector<PlannedMod>& planned) {
    // Counts only planned items; entries the preset leaves out are not downloaded.
    total_ = planned.size();
    result_.total = total_;
    std::uint64_t bytes_total = 0;
    // Entries whose size is zero add nothing here until the server states a size.
    for (const auto& m : planned) bytes_total += m.entry.size_bytes;
    ByteProgress bytes(bytes_total);
    // A single watch serves the whole run, so silent attempts are counted across items and
    // sources.
    LinkWatch watch(options_.dead_link_attempts);

    for (std::size_t i = 0; i < planned.size(); ++i) {
      const PlannedMod& m = planned[i];
      const std::uint64_t index = i + 1;
      const fs::path target = game_dir_ / mod_dir_folder(m.kind) / core::utf8_path(m.cache_name);
      auto send = [&](std::string stage, std::string code, std::optional<std::string> source, std::uint32_t attempt) {
        emit_mod_sync_progress({std::move(stage), std::move(code), std::move(source), attempt, index, total_,
                                bytes.done(), bytes.total()});
      };
      send("checking", "checking", std::nullopt, 0);

      bytes.begin_item(m.entry.size_bytes);
      // A file whose digest already matches is kept. A file that cannot be read is treated as not
      // matching and is downloaded again.
      if (auto digest = sha256_file_hex(target); digest && core::same_hex_digest(*digest, m.entry.sha256)) {
        result_.up_to_date.push_back(m.cache_name);
        bytes.end_item();
        continue;
      }

      send("downloading", "downloading", std::nullopt, 0);
      auto on_progress = [&](std::string_view code, std::string_view label, std::uint32_t attempt) {
        send("downloading", std::string(code), std::string(label), attempt);
      };
      auto on_bytes = [&](std::uint64_t received, std::uint64_t expected) {
        bytes.item_bytes(received, expected);
        send("downloading", "downloading", std::nullopt, 0);
      };
      // Tells the watch a new item starts before any of its attempts are recorded.
      watch.begin_item();
      auto label = download_mod_item(client_, m.entry, mod_item_sources(m.entry, config_.backend.api_base_url),
                                     target, token_, on_progress, on_bytes, options_.download, &watch);
      bytes.end_item();
      if (!label) {
        const ModItemError& error = label.error();
        if (error.kind == ModItemFailure::Disk) {
          // Every later item would meet the same disk: stop before more is downloaded for nothing.
          core::log_error(kModsLogTarget, "mod sync stopped: the disk refused {} in {}: {}", m.cache_name,
                          core::path_utf8(error.folder), error.disk_error.message());
          stopped_ = error.text;
          return;
        }
        core::log_warn(kModsLogTarget, "mod {} failed after retries: {}", m.cache_name, error.text);
        failed_.push_back(m.cache_name);
        // Overwritten by each failure, so it holds the last one.
        failure_reason_ = error.reason;
        if (error.kind == ModItemFailure::DeadLink) {
          core::log_warn(kModsLogTarget,
                         "mod sync stopped: {} or more attempts in a row got no answer from the server; {} of {} items not done",
                         options_.dead_link_attempts, planned.size() - i - 1 + failed_.size(), planned.size());
          // The untried items are listed as failed too, so the error names everything left
          // unsynced.
          for (std::size_t rest = i + 1; rest < planned.size(); ++rest) failed_.push_back(planned[rest].cache_name);
          return;
        }
        continue;
      }
      // Items delivered by the fallback source are reported separately.
      if (*label == "fallback") result_.fallback_used.push_back(m.cache_name);
      send("verifying", "verified", *label, 0);
      result_.updated.push_back(m.cache_name);
    }
  }

  std::expected<void, std::string> prune(const std::vector<PlannedMod>& all) {
    for (ModDir kind : kAllDirs) {
      std::set<std::string> keep;
      for (const auto& m : all) {
        if (m.kind == kind) keep.insert(m.cache_name);
      }
      // A manifest with no mods refuses the prune outright; a pack kind with no entries leaves its
      // folder untouched.
      if (keep.empty()) {
        if (kind != ModDir::Mods) continue;
        core::log_warn(kModsLogTarget, "mod prune refused: manifest lists no mods, keeping all installed jars");
        return std::unexpected(modsync_error("manifest_empty", "prune"));
      }
      if (auto pruned = prune_folder(game_dir_ / mod_dir_folder(kind), kind, keep); !pruned) return pruned;
    }
    return {};
  }

  std::expected<void, std::string> prune_folder(const fs::path& folder, ModDir kind, const std::set<std::string>& keep) {
    auto first = scan_folder(folder, kind, false);
    if (!first) return std::unexpected(first.error());
    const std::size_t installed = first->candidates.size();
    std::size_t stale = 0;
    for (const auto& name : first->candidates) stale += keep.contains(name) ? 0 : 1;
    // With one file or none installed the limit is not applied. Otherwise, removing a larger share
    // than kPruneLimit is refused, and the folder is left as it is.
    if (installed > 1 && static_cast<double>(stale) > static_cast<double>(installed) * kPruneLimit) {
      core::log_warn(kModsLogTarget, "mod prune refused: would remove {} of {} installed jars (limit {}), manifest lists {}",
                     stale, installed, kPruneLimit, keep.size());
      return std::unexpected(modsync_error("prune_blocked", fmt::format("{}/{}", stale, installed)));
    }

    // Removal works from a fresh listing; on this pass a failure to read a file's status names
    // that file.
    auto second = scan_folder(folder, kind, true);
    if (!second) return std::unexpected(second.error());
    for (const auto& name : second->candidates) {
      if (keep.contains(name)) continue;
      const fs::path file = folder / core::utf8_path(name);
      core::log_info(kModsLogTarget, "mod sync: removing stale mod {}", name);
      emit_mod_sync_progress({"removing", "removing", std::nullopt, 0, total_, total_, 0, 0});
      std::error_code ec;
      // remove gives false for a file that is already gone, and only names actually removed are
      // reported; any error ends the prune.
      const bool gone = fs::remove(file, ec);
      if (ec) return std::unexpected(fmt::format("failed to remove stale mod {}: {}", file.string(), ec.message()));
      if (gone) result_.removed.push_back(name);
    }
    return {};
  }

  static PackSelection selection(const ModPlan& plan, GraphicsPreset preset) {
    PackSelection s;
    for (const auto& m : plan.planned) {
      if (m.kind == ModDir::ResourcePacks) s.resource_packs.push_back(m.cache_name);
      // The first shader pack in plan order is chosen; resource packs are all taken, in plan
      // order.
      if (m.kind == ModDir::ShaderPacks && !s.shader_pack) s.shader_pack = m.cache_name;
    }
    s.resource_packs_managed = manages(plan, ModDir::ResourcePacks);
    s.shader_packs_managed = manages(plan, ModDir::ShaderPacks);
    s.preset = std::string(graphics_preset_text(preset));
    return s;
  }

  const core::HttpClient& client_;
  const shell::AppConfig& config_;
  // A view into the caller's token, which must live until run returns.
  std::string_view token_;
  const ModSyncOptions& options_;
  fs::path game_dir_;
  ModSyncResult result_;
  std::vector<std::string> failed_;
  std::string failure_reason_;  // what the last failed item met
  // The error that ended the downloads before their end (the player's disk).
  std::optional<std::string> stopped_;
  // The number of planned items, used as the total in every progress event.
  std::uint64_t total_ = 0;
};

}  // namespace

std::expected<ModSyncResult, std::string> sync_modpack(const core::HttpClient& client,
                                                       const shell::AppConfig& config, std::string_view token,
                                                       const std::expected<fs::path, std::string>& app_data_dir,
                                                       const ModSyncOptions& options) {
  // A fresh SyncRun for each call, so no state is carried from one sync to the next.
  return SyncRun(client, config, token, options).run(app_data_dir);
}

}  // namespace provision
