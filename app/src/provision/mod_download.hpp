// Downloading one mod pack file (a mod, a pack or a client configuration
// file): its sources in order, each with bounded retries, the body streamed
// into a ".part" file beside the destination while it is hashed, and the
// destination replaced only by a file whose SHA-256 matched. The access token
// goes only to addresses under the backend's base address. The transfer
// itself is the shared verified-download pipeline (provision/download.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provision/download.hpp"
#include "provision/mods_manifest.hpp"

namespace core {
class HttpClient;
}

namespace provision {

struct ModSource {
  std::string url;
  std::string label;  // "primary" or "fallback"
  bool send_token = false;

  bool operator==(const ModSource&) const = default;
};

// Code ("retrying" or "fallback"), the source's label and an attempt number.
using ModProgressNotice = std::function<void(std::string_view code, std::string_view label, std::uint32_t attempt)>;
// Bytes received so far for this entry and its expected total.
using ModBytesNotice = std::function<void(std::uint64_t received, std::uint64_t expected)>;

// Retry pauses (manifest and items share them) and the download pipeline's
// settings: move retries, the progress interval, the ceiling for entries
// without a size, the part files; the item pauses run on its clock.
struct ModDownloadSettings {
  ModRetrySettings retry;
  DownloadSettings download;
  // Bound on waiting for a server's first byte, so a server that takes the
  // connection and says nothing fails an attempt like a refused one. A far
  // or busy server may need most of a minute.
  core::Duration answer_timeout = std::chrono::seconds{60};
};

// Why an item was not installed.
enum class ModItemFailure {
  NoSource,          // the entry names no address
  AllSourcesFailed,  // every attempt of every source failed
  Disk,              // the player's disk refused the file; trying again would not help
  DeadLink,          // the link counts as dead (see LinkWatch); the caller should stop
};

struct ModItemError {
  ModItemFailure kind = ModItemFailure::AllSourcesFailed;
  // "modsync:<code>:<detail>": no_source or all_sources_failed with the cache
  // name; for the disk, disk_full with the folder, or disk_write with the
  // folder and the system's reason.
  std::string text;
  // What the last attempt met, for people (the page shows it beside the code).
  std::string reason;
  std::error_code disk_error;     // Disk: the system's code
  std::filesystem::path folder;  // Disk: the folder written to
};

// What a run has learnt of the link, shared by its items (and safe to share
// between threads). It tells a dead link from one bad item by counting the
// attempts in a row that got no answer: nothing before the answer time-out,
// a refused connection, or a body that stalled. Any answer, even a refusal,
// ends such a stretch. Sources and items share the count, so a fallback
// address does not start it afresh. It also remembers, for the rest of the
// run, each server that gave no answer at all: later items try it last,
// once, so a dead primary costs one wait per run, not one per item.
class LinkWatch {
 public:
  explicit LinkWatch(std::uint32_t dead_after = 4) : dead_after_(dead_after < 1 ? 1 : dead_after) {}

  void begin_item();
  // Attempts for a source about to start: all of them while the link
  // answers, one while it is in doubt or when that server gave no answer.
  std::uint32_t attempts(std::uint32_t full, const ModSource* source = nullptr) const;
  void record(std::string_view label, bool answered);
  // After a silent attempt: dead once `dead_after` attempts in a row, over
  // two items or more, got no answer, unless a source still to try for this
  // item is of a kind (label) that has not been silent in that stretch.
  bool dead(std::span<const ModSource> untried) const;

  // The source's server gave no answer head (`silent`), or answered.
  void remember(const ModSource& source, bool silent);
  bool remembered_silent(const ModSource& source) const;
  // The sources in the order to try them: servers remembered silent last.
  std::vector<ModSource> order(std::vector<ModSource> sources) const;

 private:
  mutable std::mutex mu_;
  std::uint32_t dead_after_;
  std::uint32_t silent_ = 0;
  std::uint32_t items_ = 0;  // items the stretch has touched
  bool item_in_stretch_ = false;
  std::set<std::string, std::less<>> labels_;
  std::set<std::string, std::less<>> silent_servers_;  // "<label> scheme://host:port"
};

// True when a request to `url` may carry the token: the base is not empty and
// the address is the base or lies under "<base>/" (byte for byte).
bool token_allowed(std::string_view url, std::string_view base);

// The primary source (url, else base + path) and the fallback source, in the
// order they are tried; base is apiBaseUrl without trailing "/".
std::vector<ModSource> mod_item_sources(const ManifestMod& entry, std::string_view api_base_url);

// Lower-case SHA-256 of the file, or "failed to read <path>: <reason>".
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Downloads the entry to `dest` (its folder must exist) through the verified
// pipeline and gives the label of the source that delivered it; on failure
// the destination is untouched. The entry's size bounds the body. A disk
// failure ends it at once; an answer that can never match ends that source.
// A source that gives no answer is left for the next one at once. `watch`,
// when given, is told of every attempt, orders the sources by what the run
// learnt, cuts the retries while the link is in doubt and ends the item with
// DeadLink once it judges the link dead.
std::expected<std::string, ModItemError> download_mod_item(const core::HttpClient& client, const ManifestMod& entry,
                                                           const std::vector<ModSource>& sources,
                                                           const std::filesystem::path& dest, std::string_view token,
                                                           const ModProgressNotice& on_progress,
                                                           const ModBytesNotice& on_bytes,
                                                           const ModDownloadSettings& settings = {},
                                                           LinkWatch* watch = nullptr);

}  // namespace provision
