// Downloading one mod pack file (a mod, a pack or a client configuration
// file): its sources in order, each with bounded retries, the body streamed
// into a ".part" file beside the destination while it is hashed, and the
// destination replaced only by a file whose SHA-256 matched. The access token
// goes only to addresses under the backend's base address.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// Retry pauses (manifest and items share them) and the download pieces'
// settings: move retries and the progress interval.
struct ModDownloadSettings {
  ModRetrySettings retry;
  DownloadSettings download;
  // Bound on waiting for a server's answer to one request, so a server that
  // takes the connection and says nothing fails an attempt like a refused one.
  core::Duration answer_timeout = std::chrono::seconds{30};
};

// What one item's attempts learnt of the link.
struct ModItemReport {
  // Some attempt got an answer from a server (any status), so the link works.
  bool answered = false;
};

// True when a request to `url` may carry the token: the base is not empty and
// the address is the base or lies under "<base>/" (byte for byte).
bool token_allowed(std::string_view url, std::string_view base);

// The primary source (url, else base + path) and the fallback source, in the
// order they are tried; base is apiBaseUrl without trailing "/".
std::vector<ModSource> mod_item_sources(const ManifestMod& entry, std::string_view api_base_url);

// Lower-case SHA-256 of the file, or "failed to read <path>: <reason>".
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Downloads the entry to `dest` (its folder must exist) and gives the label
// of the source that delivered it. Failures: "modsync:no_source:<cache
// name>" without sources, "modsync:all_sources_failed:<cache name>" once every
// attempt of every source failed; the destination is then untouched.
// `report`, when given, is filled in either way.
std::expected<std::string, std::string> download_mod_item(const core::HttpClient& client, const ManifestMod& entry,
                                                          const std::vector<ModSource>& sources,
                                                          const std::filesystem::path& dest, std::string_view token,
                                                          const ModProgressNotice& on_progress,
                                                          const ModBytesNotice& on_bytes,
                                                          const ModDownloadSettings& settings = {},
                                                          ModItemReport* report = nullptr);

}  // namespace provision
