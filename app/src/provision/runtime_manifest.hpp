// The runtime manifest: what the backend pins besides the mod pack (Java,
// the Minecraft client jar, the loader, extra JVM arguments and the oldest
// launcher allowed to play), and its request with the player's token.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "provision/version_compare.hpp"
#include "shell/config.hpp"

namespace core {
class HttpClient;
}

namespace provision {

inline constexpr std::string_view kUpdateRequiredEvent = "update-required";

struct JavaBuild {
  std::string os;
  std::string arch;
  std::string archive_type;  // "zip" or "tar.gz"
  std::string url;
  std::string sha256;  // hexadecimal, either letter case
  std::uint64_t size_bytes = 0;
};

struct JavaRequirement {
  std::string vendor;  // descriptive only
  std::uint32_t major_version = 0;
  std::vector<JavaBuild> builds;
  std::vector<std::string> jvm_args;
};

struct MinecraftRequirement {
  std::string version;
  std::string client_download_url;
  std::string client_sha1;  // hexadecimal, either letter case
  std::uint64_t client_size_bytes = 0;
};

struct FabricRequirement {
  std::string loader_version;
  std::string loader_sha1;
  bool operator==(const FabricRequirement&) const = default;
};

struct NeoForgeRequirement {
  std::string loader_version;
  std::string installer_sha1;
  bool operator==(const NeoForgeRequirement&) const = default;
};

struct RuntimeManifest {
  MinecraftRequirement minecraft;
  JavaRequirement java;
  std::optional<FabricRequirement> fabric;
  std::optional<NeoForgeRequirement> neoforge;
  std::optional<std::string> min_launcher_version;
};

// The manifest address: apiBaseUrl without trailing "/" plus manifestPath.
std::expected<std::string, std::string> runtime_manifest_url(const shell::AppConfig& config);

// Reads one manifest from JSON text.
std::expected<RuntimeManifest, std::string> parse_runtime_manifest(std::string_view text);

// Sends "update-required" with the reason (a failure to send is ignored) and
// gives the error text the caller fails with.
std::string emit_update_required(std::string_view reason);

// Requests the manifest with the access token. A 426 answer or a
// minLauncherVersion above `launcher_version` sends "update-required" and
// fails with "update required: ...".
std::expected<RuntimeManifest, std::string> fetch_runtime_manifest(const core::HttpClient& client,
                                                                   const std::string& url, std::string_view token,
                                                                   std::string_view launcher_version = kLauncherVersion);

// A manifest body larger than this is refused rather than held in memory.
inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// Bound on the whole manifest exchange, head and body: a manifest is small,
// so a server that trickles it ends as a failure instead of holding the
// runtime check.
inline constexpr std::chrono::milliseconds kManifestDeadline{30'000};

// The same request with its own bound on the whole exchange.
std::expected<RuntimeManifest, std::string> fetch_runtime_manifest(const core::HttpClient& client,
                                                                   const std::string& url, std::string_view token,
                                                                   std::string_view launcher_version,
                                                                   std::chrono::milliseconds deadline);

}  // namespace provision

template <>
struct core::json::Record<provision::JavaBuild> {
  using T = provision::JavaBuild;
  static constexpr std::string_view name = "struct JavaBuild";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(
      required("os", &T::os), required("arch", &T::arch), required("archiveType", &T::archive_type),
      required("url", &T::url), required("sha256", &T::sha256), with_default("sizeBytes", &T::size_bytes));
};

template <>
struct core::json::Record<provision::JavaRequirement> {
  using T = provision::JavaRequirement;
  static constexpr std::string_view name = "struct JavaRequirement";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::make_tuple(with_default("vendor", &T::vendor), required("majorVersion", &T::major_version),
                      required("builds", &T::builds), with_default("jvmArgs", &T::jvm_args));
};

template <>
struct core::json::Record<provision::MinecraftRequirement> {
  using T = provision::MinecraftRequirement;
  static constexpr std::string_view name = "struct MinecraftRequirement";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(
      required("version", &T::version), required("clientDownloadUrl", &T::client_download_url),
      required("clientSha1", &T::client_sha1), with_default("clientSizeBytes", &T::client_size_bytes));
};

template <>
struct core::json::Record<provision::FabricRequirement> {
  using T = provision::FabricRequirement;
  static constexpr std::string_view name = "struct FabricRequirement";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::make_tuple(required("loaderVersion", &T::loader_version), with_default("loaderSha1", &T::loader_sha1));
};

template <>
struct core::json::Record<provision::NeoForgeRequirement> {
  using T = provision::NeoForgeRequirement;
  static constexpr std::string_view name = "struct NeoForgeRequirement";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(required("loaderVersion", &T::loader_version),
                                                 with_default("installerSha1", &T::installer_sha1));
};

template <>
struct core::json::Record<provision::RuntimeManifest> {
  using T = provision::RuntimeManifest;
  static constexpr std::string_view name = "struct RuntimeManifest";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::make_tuple(required("minecraft", &T::minecraft), required("java", &T::java),
                      optional("fabric", &T::fabric), optional("neoforge", &T::neoforge),
                      optional("minLauncherVersion", &T::min_launcher_version));
};
