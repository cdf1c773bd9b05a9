// Verified downloads of the game's files: version JSON, asset index,
// libraries, asset objects and the NeoForge installer. A file already on disk
// that matches is kept; anything else is streamed into a ".part" file beside
// its destination while it is hashed, and moved into place once its SHA-1
// matched, with three attempts. Batches run sixteen at a time and report
// progress as "installing-minecraft".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/http.hpp"
#include "launch/install_plan.hpp"
#include "provision/download.hpp"

namespace launch {

inline constexpr std::string_view kLaunchLogTarget = "app_lib::launch";

// Where the game's metadata and files come from. The defaults are the public
// services; the local world replaces them in tests and the demo.
struct GameSources {
  // Serves "/mc/game/version_manifest_v2.json".
  std::string version_manifest_base = "https://piston-meta.mojang.com";
  std::string asset_object_base = std::string(kAssetObjectBaseUrl);
  // Profiles live under "<base>/<minecraft>/<loader>/profile/json".
  std::string fabric_meta_base = "https://meta.fabricmc.net/v2/versions/loader";
  // For Fabric libraries that name no repository of their own.
  std::string fabric_maven_base = "https://maven.fabricmc.net";
  // The releases repository, holding net/neoforged/neoforge/...
  std::string neoforge_maven_base = "https://maven.neoforged.net/releases";
};

// The services the configuration names, else the public ones.
GameSources game_sources_for(const shell::AppConfig& config);

// Makes the files a batch wrote durable before the batch reports success;
// the error text names what could not be flushed.
using FlushFiles = std::function<std::expected<void, std::string>(const std::vector<std::filesystem::path>& files)>;

// Files written but not yet flushed, for an owner that flushes once for
// several downloads and batches.
class PendingFlush {
 public:
  void add(const std::filesystem::path& file);
  // Flushes what was added (with `flush`, else `core::flush_files_to_disk`) and forgets it.
  std::expected<void, std::string> flush_all(const FlushFiles& flush);

 private:
  std::mutex mu_;
  std::vector<std::filesystem::path> files_;
};

// Attempts, pauses, limits and the cancel request of the game's downloads.
// Production values are the defaults; tests shorten the durations.
struct GameDownloadSettings {
  int attempts = 3;
  // Paused after each failed attempt, times the attempt number.
  core::Duration retry_pause = std::chrono::milliseconds{400};
  std::size_t parallel = 16;
  core::Duration progress_interval = std::chrono::milliseconds{100};
  // The largest file a download of an entry without a size accepts; an
  // entry's size is its bound otherwise.
  std::uint64_t max_file_bytes = std::uint64_t{1} << 30;
  // Metadata documents and side files are small.
  std::uint64_t max_metadata_bytes = std::uint64_t{64} << 20;
  // Bound on one metadata exchange. A file's transfer is bounded by its
  // size, the answer time-out and the client's stall guard.
  core::Duration metadata_timeout = std::chrono::minutes{2};
  // The pipeline's settings: moves into place, the answer time-out, the
  // part files, and the clock the pauses run on.
  provision::DownloadSettings move;
  // Set when Play is abandoned: transfers stop, pauses end, nothing new starts.
  const core::CancelFlag* cancel = nullptr;
  // How a finished batch flushes what it wrote; empty: `core::flush_files_to_disk`.
  // Single downloads flush their own file before it is moved into place.
  FlushFiles flush;
  // When set, nothing is flushed here: written files are added to it, and
  // its owner flushes them before it reports success.
  PendingFlush* pending_flush = nullptr;
  // Runs before each verified file is moved into place; its error fails that
  // download. Lets a stamp that vouches for a folder withdraw itself first.
  std::function<std::expected<void, std::string>()> before_move;

  core::Clock& clock() const { return move.clock_or_real(); }
  bool cancelled() const { return cancel && cancel->cancelled(); }
};

// A cancel flag of its own that is also set when the parent is: one part of
// a job can stop its siblings without cancelling the whole job.
class LinkedCancel {
 public:
  explicit LinkedCancel(const core::CancelFlag* parent) {
    if (parent) link_.emplace(*parent, [this] { flag_.cancel(); });
  }
  LinkedCancel(const LinkedCancel&) = delete;
  LinkedCancel& operator=(const LinkedCancel&) = delete;

  core::CancelFlag& flag() { return flag_; }
  void cancel() { flag_.cancel(); }
  bool cancelled() const { return flag_.cancelled(); }

 private:
  core::CancelFlag flag_;
  std::optional<core::CancelFlag::Callback> link_;
};

// Receives stage, bytes done and bytes total. The application passes one
// that sends "runtime-setup-progress"; an empty one reports nothing.
using ProgressReport = std::function<void(std::string_view stage, std::uint64_t done, std::uint64_t total)>;

// A report that sends the front end's "runtime-setup-progress" event.
ProgressReport runtime_progress_events();

// A plain GET for url: no headers, nothing else set.
core::HttpRequest http_get_request(std::string url);

// Why a bounded GET failed; the texts are the client's own.
struct FetchFailure {
  enum class Kind { Send, Status, Body };
  Kind kind;
  std::string text;
};

// "<what was tried>: <the client's text>", the words chosen by the kind:
// `send`, `status` and `body` name the step as the player should read it.
std::string fetch_failure_text(const FetchFailure& failure, std::string_view send, std::string_view status,
                               std::string_view body);

// A GET whose whole body is read into memory, at most `max_bytes` of it and
// within `timeout`. A status of 400 or above is a Status failure.
std::expected<std::string, FetchFailure> fetch_bounded(const core::HttpClient& client, const std::string& url,
                                                       std::uint64_t max_bytes, core::Duration timeout,
                                                       const core::CancelFlag* cancel);

// Writes bytes to a ".part" file beside dest (creating dest's folder) and
// moves it into place.
std::expected<void, std::string> store_file(const std::filesystem::path& dest, std::string_view bytes,
                                            const GameDownloadSettings& settings = {});

// Keeps dest when it matches the job (by size alone for quick-check jobs),
// otherwise downloads, verifies and installs it through the verified
// pipeline, bounded by the job's size; up to `attempts` tries.
std::expected<void, std::string> download_verified(const core::HttpClient& client, const DownloadJob& job,
                                                   const GameDownloadSettings& settings = {});

// Runs the jobs, `parallel` at a time in list order. The first failure ends
// the batch with its text: transfers still running are dropped and later
// jobs never start. Reports "installing-minecraft" with the bytes of the jobs
// finished so far, spaced out, and once more at the end unless the total is 0.
std::expected<void, std::string> install_game_files(std::vector<DownloadJob> jobs, const core::HttpClient& client,
                                                    const ProgressReport& progress,
                                                    const GameDownloadSettings& settings = {});

// Installs one metadata document (an existing dest is always re-hashed) and
// gives its bytes; `size` is the one its reference gives (0: none).
std::expected<std::string, std::string> download_and_read(const core::HttpClient& client, const std::string& url,
                                                          const std::string& sha1,
                                                          const std::filesystem::path& dest,
                                                          const GameDownloadSettings& settings = {},
                                                          std::uint64_t size = 0);

// The digest published beside a file as url + ".sha1": its first 40
// characters after trimming, which must be hexadecimal. No retry.
std::expected<std::string, std::string> fetch_sha1_sidecar(const core::HttpClient& client, const std::string& url,
                                                           const GameDownloadSettings& settings = {});

}  // namespace launch
