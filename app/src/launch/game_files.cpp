#include "launch/game_files.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "launch/fabric.hpp"
#include "launch/install_plan.hpp"
#include "launch/rules.hpp"

namespace launch {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<PreparedGame, std::string>;

// The version JSON's bytes: through the manifest, or the stored copy when
// the manifest cannot be used at all.
std::expected<std::string, std::string> load_version_json_bytes(const core::HttpClient& client,
                                                                std::string_view version, const fs::path& path,
                                                                const GameFileSettings& settings,
                                                                const GameDownloadSettings& dl) {
  std::string base = settings.sources.version_manifest_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto body = fetch_bounded(client, base + std::string(kVersionManifestPath), dl.max_metadata_bytes,
                            dl.metadata_timeout, dl.cancel);

  std::string unusable;
  std::optional<VersionManifest> manifest;
  if (!body) {
    unusable = fetch_failure_text(body.error(), "failed to reach Mojang version manifest",
                                  "Mojang version manifest rejected", "failed to parse Mojang version manifest");
  } else if (auto parsed = parse_version_manifest(*body); !parsed) {
    unusable = fmt::format("failed to parse Mojang version manifest: {}", parsed.error());
  } else {
    manifest = std::move(*parsed);
  }

  if (!manifest) {
    if (dl.cancelled()) return std::unexpected(std::move(unusable));
    auto stored = core::read_file(path);
    if (!stored) return std::unexpected(std::move(unusable));
    // Play still works offline with what an earlier run stored; it is not
    // verified, since there is nothing to verify it against.
    core::log_warn(kLaunchLogTarget, "{}; using cached version JSON", unusable);
    return std::move(*stored);
  }

  auto entry = std::find_if(manifest->versions.begin(), manifest->versions.end(),
                            [&](const VersionManifestEntry& e) { return e.id == version; });
  if (entry == manifest->versions.end()) {
    return std::unexpected(fmt::format("Minecraft {} is not in Mojang's version manifest", version));
  }
  return download_and_read(client, entry->url, entry->sha1, path, dl);
}

bool has_natives(const VersionJson& v) {
  return std::any_of(v.libraries.begin(), v.libraries.end(), [](const Library& l) { return l.natives.has_value(); });
}

template <class T>
void prepend(std::vector<T>& list, std::vector<T> front) {
  list.insert(list.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
}

// Vouches that the objects of the listed asset indexes are on disk, content
// and all. Objects are accepted by their size, and after a power loss in the
// middle of a step one renamed into place but not yet flushed can keep its
// size and lose its content; without the stamp every object is checked by
// its digest instead. So the stamp is withdrawn (durably) before the first
// object is written, and written again only after the step's flush.
class AssetStamp {
 public:
  explicit AssetStamp(const fs::path& assets_folder) : path_(assets_folder / kAssetStampName) { load(); }
  AssetStamp(const AssetStamp&) = delete;
  AssetStamp& operator=(const AssetStamp&) = delete;

  bool covers(std::string_view index_sha1) const { return entries_.contains(core::ascii_lower(index_sha1)); }

  // Before any object is moved into place; the first call does the work.
  std::expected<void, std::string> withdraw() {
    std::lock_guard lock(mu_);
    if (!on_disk_ || withdrawn_) return withdraw_result_;
    withdrawn_ = true;
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) {
      withdraw_result_ = std::unexpected(fmt::format("failed to remove {}: {}", core::path_utf8(path_), ec.message()));
    } else {
      // Gone from the disk before any object's new name can reach it.
      core::os::flush_folder(path_.parent_path());
    }
    return withdraw_result_;
  }

  // The index whose objects this step installed or checked in full.
  void cover(std::string_view index_sha1, std::string_view index_id) {
    std::lock_guard lock(mu_);
    added_ = {core::ascii_lower(index_sha1), std::string(index_id)};
  }

  // After the step's flush succeeded. A stamp that cannot be written only
  // costs the next run a full check.
  void record() {
    std::lock_guard lock(mu_);
    if (!added_) return;
    if (on_disk_ && !withdrawn_ && entries_.contains(added_->first)) return;
    entries_.insert(*added_);
    std::string text;
    for (const auto& [sha1, id] : entries_) text += fmt::format("{} {}\n", sha1, id);
    if (auto written = core::write_file_atomic(path_, text); !written) {
      core::log_warn(kLaunchLogTarget, "{}; the next Play checks every asset object by its digest", written.error());
    }
  }

 private:
  static constexpr std::string_view kAssetStampName = "flushed-indexes";
  static constexpr std::uint64_t kMaxStampBytes = 64 * 1024;

  void load() {
    std::error_code ec;
    // Anything of that name, even one we cannot read, is removed before a write.
    on_disk_ = fs::symlink_status(path_, ec).type() != fs::file_type::not_found;
    auto size = fs::file_size(path_, ec);
    if (ec || size > kMaxStampBytes) return;
    auto text = core::read_file(path_);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      std::size_t space = line.find(' ');
      if (space == 40) entries_.emplace(core::ascii_lower(line.substr(0, 40)), std::string(line.substr(41)));
    }
  }

  fs::path path_;
  std::mutex mu_;
  std::map<std::string, std::string> entries_;  // index digest -> index id
  std::optional<std::pair<std::string, std::string>> added_;
  bool on_disk_ = false;
  bool withdrawn_ = false;
  std::expected<void, std::string> withdraw_result_;
};

// The asset index, then its objects.
std::expected<void, std::string> install_assets(const AssetIndexRef& index_ref, const fs::path& assets_folder,
                                                const core::HttpClient& client, const GameSources& sources,
                                                const ProgressReport& progress, const GameDownloadSettings& dl,
                                                AssetStamp& stamp) {
  if (auto ok = check_file_name_part("asset index id", index_ref.id); !ok) return std::unexpected(ok.error());
  const fs::path index_path = assets_folder / "indexes" / (index_ref.id + ".json");
  auto index_bytes = download_and_read(client, index_ref.url, index_ref.sha1, index_path, dl, index_ref.size);
  if (!index_bytes) return std::unexpected(std::move(index_bytes.error()));
  auto index = parse_asset_index(*index_bytes);
  if (!index) {
    return std::unexpected(fmt::format("failed to parse asset index {}: {}", index_ref.id, index.error()));
  }
  auto asset_jobs = asset_download_jobs(index->objects, assets_folder, sources.asset_object_base);
  const bool vouched = stamp.covers(index_ref.sha1);
  std::vector<fs::path> checked;
  if (!vouched) {
    for (auto& job : asset_jobs) {
      job.quick_check = false;
      checked.push_back(job.dest);
    }
  }
  GameDownloadSettings objects_dl = dl;
  objects_dl.before_move = [&stamp] { return stamp.withdraw(); };
  if (auto ok = install_game_files(std::move(asset_jobs), client, progress, objects_dl); !ok) return ok;
  // What the full check read may not be on disk yet either: the stamp
  // vouches for it only after the step's flush.
  if (dl.pending_flush) {
    for (const auto& file : checked) dl.pending_flush->add(file);
  }
  stamp.cover(index_ref.sha1, index_ref.id);
  return {};
}

// Both batches' progress as one: the sums of what each reported last.
class JointProgress {
 public:
  explicit JointProgress(const ProgressReport& out) : out_(out) {}
  ProgressReport part(std::size_t i) {
    if (!out_) return {};
    return [this, i](std::string_view stage, std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mu_);
      done_[i] = done;
      total_[i] = total;
      out_(stage, done_[0] + done_[1], total_[0] + total_[1]);
    };
  }

 private:
  const ProgressReport& out_;
  std::mutex mu_;
  std::uint64_t done_[2] = {0, 0};
  std::uint64_t total_[2] = {0, 0};
};

// The base libraries and the asset objects download side by side: neither
// waits for the other's slowest file. The first failure stops both and is
// the answer; a cancelled Play stops both too.
std::expected<void, std::string> install_base_files(std::vector<DownloadJob> library_jobs,
                                                    const AssetIndexRef& index_ref, const fs::path& assets_folder,
                                                    const core::HttpClient& client,
                                                    const GameFileSettings& settings,
                                                    const GameDownloadSettings& download, AssetStamp& stamp) {
  LinkedCancel both(download.cancel);
  GameDownloadSettings dl = download;
  dl.cancel = &both.flag();
  JointProgress progress(settings.progress);

  std::mutex mu;
  std::optional<std::string> first_error;
  auto failed = [&](const std::string& error) {
    std::lock_guard lock(mu);
    if (!first_error && !both.cancelled()) first_error = error;
    both.cancel();
  };

  std::expected<void, std::string> assets;
  std::expected<void, std::string> libraries;
  {
    std::jthread asset_thread([&] {
      assets = install_assets(index_ref, assets_folder, client, settings.sources, progress.part(1), dl, stamp);
      if (!assets) failed(assets.error());
    });
    libraries = install_game_files(std::move(library_jobs), client, progress.part(0), dl);
    if (!libraries) failed(libraries.error());
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  if (!libraries) return libraries;
  return assets;
}

}  // namespace

PrepareContext prepare_context_for(const fs::path& app_data_dir, std::string_view minecraft_version) {
  const fs::path root = app_data_dir / "minecraft";
  return PrepareContext{app_data_dir, root / "libraries", root / "assets",
                        root / "versions" / std::string(minecraft_version)};
}

Result prepare_game(PrepareContext context, const core::HttpClient& client, const provision::RuntimeStatus& status,
                    const GameFileSettings& settings) {
  // Everything the step writes is flushed once, before it succeeds.
  PendingFlush written;
  AssetStamp stamp(context.assets_folder);
  GameDownloadSettings dl = settings.download;
  dl.pending_flush = &written;
  const HostPlatform& host = settings.host ? *settings.host : host_platform();
  auto report = [&](std::string_view stage) {
    if (settings.progress) settings.progress(stage, 0, 0);
  };
  const std::string& pinned = status.minecraft_version;

  report("checking-minecraft");
  // The version names a file in the version folder.
  if (auto ok = check_file_name_part("Minecraft version", pinned); !ok) return std::unexpected(ok.error());
  if (auto made = core::ensure_dir(context.version_folder); !made) return std::unexpected(made.error());

  const fs::path version_path = context.version_folder / (pinned + ".json");
  auto bytes = load_version_json_bytes(client, pinned, version_path, settings, dl);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto version = parse_version_json(*bytes);
  if (!version) {
    return std::unexpected(fmt::format("failed to parse Minecraft {} version JSON: {}", pinned, version.error()));
  }
  if (!version->arguments || has_natives(*version)) {
    return std::unexpected(
        fmt::format("Minecraft {} uses a pre-1.13 version format, which this launcher does not support", pinned));
  }
  if (version->java_version && version->java_version->major_version > status.java_major_version) {
    return std::unexpected(fmt::format("Minecraft {} needs Java {} but the runtime manifest provides Java {}",
                                       version->id, version->java_version->major_version,
                                       status.java_major_version));
  }

  const FeatureSet& features = enabled_features();
  if (!context.libraries_folder.has_parent_path() || context.libraries_folder.parent_path().empty()) {
    return std::unexpected(std::string("libraries dir has no parent"));
  }
  const fs::path game_root = context.libraries_folder.parent_path();

  // NeoForge wins when both loaders are pinned.
  std::optional<NeoForgeProfile> neoforge;
  LibraryKeys loader_keys;
  if (status.neoforge) {
    if (auto installed = install_neoforge(game_root, status, client, settings.progress, settings.sources, dl,
                                          settings.neoforge);
        !installed) {
      return std::unexpected(std::move(installed.error()));
    }
    auto profile = load_neoforge_profile(game_root, status.neoforge->loader_version, pinned);
    if (!profile) return std::unexpected(std::move(profile.error()));
    loader_keys = collect_library_keys(profile->libraries);
    neoforge = std::move(*profile);
  }

  auto base = plan_library_files(retain_unshadowed_libraries(version->libraries, loader_keys),
                                 context.libraries_folder, features, host);
  if (!base) return std::unexpected(std::move(base.error()));
  std::vector<fs::path> classpath = std::move(base->classpath);
  if (auto ok = install_base_files(std::move(base->jobs), version->asset_index, context.assets_folder, client,
                                   settings, dl, stamp);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  std::optional<PreparedLoader> loader;
  if (neoforge) {
    auto plan = plan_library_files(neoforge->libraries, context.libraries_folder, features, host);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto ok = install_game_files(std::move(plan->jobs), client, settings.progress, dl); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    prepend(classpath, std::move(plan->classpath));
    loader = PreparedLoader{neoforge->main_class, status.neoforge->loader_version, std::move(neoforge->arguments),
                            neoforge->id, "NeoForge"};
  } else {
    // Fabric starts the game from the client jar; NeoForge brings its own.
    classpath.push_back(core::utf8_path(status.minecraft_client_jar));
    if (!status.fabric) {
      return std::unexpected(std::string(
          "the server's runtime manifest has no mod loader entry (Fabric or NeoForge), so Play was stopped "
          "(starting vanilla Minecraft cannot join the modded server). Please report this."));
    }
    report("checking-minecraft");
    auto profile =
        load_fabric_profile(client, context.version_folder, pinned, *status.fabric, settings.sources, dl);
    if (!profile) return std::unexpected(std::move(profile.error()));
    auto plan = fabric_library_jobs(client, *profile, context.libraries_folder, *status.fabric, settings.sources, dl);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto ok = install_game_files(std::move(plan->jobs), client, settings.progress, dl); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    prepend(classpath, std::move(plan->classpath));
    loader = PreparedLoader{profile->main_class, status.fabric->loader_version, std::move(profile->arguments),
                            std::nullopt, "Fabric Loader"};
  }

  if (auto flushed = written.flush_all(dl.flush); !flushed) return std::unexpected(std::move(flushed.error()));
  stamp.record();
  return PreparedGame{std::move(*version),
                      std::move(context.game_folder),
                      std::move(context.libraries_folder),
                      std::move(context.assets_folder),
                      std::move(context.version_folder),
                      std::move(classpath),
                      std::move(loader)};
}

}  // namespace launch
