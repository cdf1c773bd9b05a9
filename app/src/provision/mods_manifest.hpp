// The mod pack manifest: the backend's list of mods, resource and shader
// packs and client configuration files that the game folder must hold, and
// its request with the player's token and bounded retries.
//
// Entries are stored under a name made from their digest (the cache name),
// never under the display name the manifest gives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace core {
class HttpClient;
}
namespace shell {
struct AppConfig;
}

namespace provision {

inline constexpr std::string_view kModsLogTarget = "app_lib::mods_sync";

// One file for the mods, shader packs or resource packs folder.
struct ManifestMod {
  std::string id;
  std::string filename;  // display name only
  std::string version;
  std::string sha256;  // hexadecimal, either letter case
  std::uint64_t size_bytes = 0;
  std::optional<std::string> path;  // on the backend, when url is absent or empty
  std::optional<std::string> url;
  std::optional<std::string> fallback_url;
  std::optional<std::string> dir;         // none, "mods", "shaderpacks", "resourcepacks"
  std::optional<std::string> min_preset;  // none, "low", "medium", "high"
};

enum class ConfigMode : std::uint8_t { Overwrite = 0, IfMissing = 1, Merge = 2 };

std::string_view config_mode_text(ConfigMode mode);

// One client configuration file, relative to the game folder.
struct ManifestConfig {
  std::string path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> served_path;
  std::optional<std::string> url;
  std::optional<std::string> fallback_url;
  ConfigMode mode = ConfigMode::Overwrite;
  std::optional<std::vector<std::string>> keys;  // merge: the only keys taken
};

struct ModManifest {
  std::string modpack_version;
  std::vector<ManifestMod> mods;
  std::vector<ManifestConfig> configs;
  std::vector<ManifestMod> packs;
};

enum class ModDir : std::uint8_t { Mods = 0, ShaderPacks = 1, ResourcePacks = 2 };

// "mods", "shaderpacks", "resourcepacks": the folder under the game folder.
std::string_view mod_dir_folder(ModDir dir);
// "jar" for mods, "zip" for both pack kinds.
std::string_view mod_dir_extension(ModDir dir);

// "modsync:<code>:<detail>", the form the front end reads the code from.
std::string modsync_error(std::string_view code, std::string_view detail);

// The entry's kind from its `dir` (exact, case-sensitive), or the bad_dir
// error with the value cut to 32 characters.
std::expected<ModDir, std::string> parse_mod_dir(const ManifestMod& entry);

// First 32 characters of the lower-case digest, "." and "jar" (mods or an
// invalid dir) or "zip" (packs).
std::string mod_cache_file_name(const ManifestMod& entry);

// Reads one manifest from JSON text.
std::expected<ModManifest, std::string> parse_mod_manifest(std::string_view text);

// Attempts and pauses of the manifest and item requests; tests shorten them.
struct ModRetrySettings {
  std::uint32_t attempts = 3;
  // The pause after failed attempt n is n times this.
  core::Duration retry_unit = std::chrono::seconds{2};
  // Bound on one manifest exchange, head and body: the manifest is small, so
  // a server that trickles it ends the attempt instead of holding the sync.
  std::chrono::milliseconds manifest_deadline{30'000};
  // Pauses run on this clock; the real one when null.
  core::Clock* clock = nullptr;

  core::Clock& clock_or_real() const { return clock ? *clock : core::real_clock(); }
};

// Called before each pause with the number of the attempt about to be made.
using ManifestRetryNotice = std::function<void(std::uint32_t next_attempt)>;

// Sends "update-required" with the reason and gives the error text the caller
// fails with ("update required: <reason>"). Empty: emit_update_required.
using UpdateRequiredNotice = std::function<std::string(std::string_view reason)>;

// A manifest body larger than this is refused rather than held in memory.
inline constexpr std::size_t kMaxModManifestBytes = 8 * 1024 * 1024;

// GETs apiBaseUrl + backend.mods.manifestPath with the bearer token. 5xx, 408,
// 429, unreachable, unreadable and empty manifests are retried; 426 sends
// "update-required" and ends at once.
std::expected<ModManifest, std::string> fetch_mod_manifest(const core::HttpClient& client,
                                                           const shell::AppConfig& config, std::string_view token,
                                                           const ManifestRetryNotice& on_retry,
                                                           const UpdateRequiredNotice& update_required,
                                                           const ModRetrySettings& settings = {});

}  // namespace provision

template <>
struct core::json::Record<provision::ManifestMod> {
  using T = provision::ManifestMod;
  static constexpr std::string_view name = "struct ManifestMod";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("filename", &T::filename), required("version", &T::version),
      required("sha256", &T::sha256), with_default("sizeBytes", &T::size_bytes), optional("path", &T::path),
      optional("url", &T::url), optional("fallbackUrl", &T::fallback_url), optional("dir", &T::dir),
      optional("minPreset", &T::min_preset));
};

// The value name as a string, or an object holding that one name as its only
// key with a null value.
template <>
struct core::json::Decoder<provision::ConfigMode> {
  static constexpr std::string_view name = "enum ConfigMode";
  static std::expected<provision::ConfigMode, core::json::Error> decode(const core::json::Node& node);
};

template <>
struct core::json::Encoder<provision::ConfigMode> {
  static nlohmann::ordered_json encode(provision::ConfigMode mode) {
    return std::string(provision::config_mode_text(mode));
  }
};

template <>
struct core::json::Record<provision::ManifestConfig> {
  using T = provision::ManifestConfig;
  static constexpr std::string_view name = "struct ManifestConfig";
  static constexpr auto fields = std::make_tuple(
      required("path", &T::path), required("sha256", &T::sha256), with_default("sizeBytes", &T::size_bytes),
      optional("servedPath", &T::served_path), optional("url", &T::url),
      optional("fallbackUrl", &T::fallback_url), required("mode", &T::mode), optional("keys", &T::keys));
};

template <>
struct core::json::Record<provision::ModManifest> {
  using T = provision::ModManifest;
  static constexpr std::string_view name = "struct ModManifest";
  static constexpr auto fields =
      std::make_tuple(required("modpackVersion", &T::modpack_version), required("mods", &T::mods),
                      with_default("configs", &T::configs), with_default("packs", &T::packs));
};
