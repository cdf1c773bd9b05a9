/*
 * Loads the Fabric launch profile for a pinned Minecraft and loader version and turns its
 * libraries into download jobs. load_fabric_profile fetches the profile within size and time
 * limits. If the fetch fails and the load was not cancelled, it falls back to the stored copy,
 * checks whichever body it got, and refreshes the stored copy only from a checked fetched body.
 * fabric_library_jobs maps each library's Maven coordinates to a path and URL and settles a SHA-1
 * for each.
 */
#include "launch/fabric.hpp"

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/logger.hpp"

namespace launch {

namespace fs = std::filesystem;

namespace {

std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

}  // namespace

std::string fabric_profile_url(std::string_view meta_base, std::string_view minecraft_version,
                               std::string_view loader_version) {
  return fmt::format("{}/{}/{}/profile/json", without_trailing_slashes(meta_base), minecraft_version,
                     loader_version);
}

fs::path fabric_profile_path(const fs::path& version_folder, std::string_view loader_version) {
  return version_folder / fmt::format("fabric-loader-{}.json", loader_version);
}

std::expected<FabricProfile, std::string> load_fabric_profile(const core::HttpClient& client,
                                                              const fs::path& version_folder,
                                                              std::string_view minecraft_version,
                                                              const provision::FabricRequirement& pin,
                                                              const GameSources& sources,
                                                              const GameDownloadSettings& settings) {
  // Both versions become part of an address and the loader's of a file name.
  if (auto ok = check_file_name_part("Minecraft version", minecraft_version); !ok) return std::unexpected(ok.error());
  if (auto ok = check_file_name_part("Fabric loader version", pin.loader_version); !ok) {
    return std::unexpected(ok.error());
  }
  const std::string url = fabric_profile_url(sources.fabric_meta_base, minecraft_version, pin.loader_version);
  const fs::path stored = fabric_profile_path(version_folder, pin.loader_version);

  std::string bytes;
  bool fetched = false;
  auto body = fetch_bounded(client, url, settings.max_metadata_bytes, settings.metadata_timeout, settings.cancel);
  if (body) {
    bytes = std::move(*body);
    fetched = true;
  } else {
    std::string reason = fetch_failure_text(
        body.error(), fmt::format("failed to reach Fabric meta {}", url),
        fmt::format("Fabric meta rejected Minecraft {} + loader {}", minecraft_version, pin.loader_version),
        fmt::format("Fabric meta {} interrupted", url));
    // A cancelled load never falls back to the stored copy; it returns the fetch error.
    if (settings.cancelled()) return std::unexpected(std::move(reason));
    auto cached = core::read_file(stored);
    // With no stored copy, the fetch error is returned as it is.
    if (!cached) return std::unexpected(std::move(reason));
    core::log_warn(kLaunchLogTarget, "{}; using cached Fabric profile", reason);
    bytes = std::move(*cached);
  }

  auto profile = parse_fabric_profile(bytes);
  if (!profile) return std::unexpected(fmt::format("failed to parse Fabric profile: {}", profile.error()));
  // An exact match is required, and it applies to a stored copy as much as to a fetched body.
  if (profile->inherits_from != minecraft_version) {
    return std::unexpected(fmt::format("Fabric profile is for Minecraft '{}', expected {}", profile->inherits_from,
                                       minecraft_version));
  }
  // Only a body that passed every check replaces the stored copy: a broken
  // or mismatched answer must not destroy the fallback for the next time the
  // service is down. An unchanged copy is left alone, so a warm start writes
  // nothing.
  if (fetched) {
    auto current = core::read_file(stored);
    // The stored copy is rewritten when it cannot be read or differs from the fetched body.
    if (!current || *current != bytes) {
      if (auto stored_ok = store_file(stored, bytes, settings); !stored_ok) return std::unexpected(stored_ok.error());
    }
  }
  return std::move(*profile);
}

std::expected<LibraryPlan, std::string> fabric_library_jobs(const core::HttpClient& client,
                                                            const FabricProfile& profile,
                                                            const fs::path& libraries_folder,
                                                            const provision::FabricRequirement& pin,
                                                            const GameSources& sources,
                                                            const GameDownloadSettings& settings) {
  const std::string loader_name = "net.fabricmc:fabric-loader:" + pin.loader_version;
  LibraryPlan plan;
  for (const FabricLibrary& lib : profile.libraries) {
    auto rel = maven_path(lib.name);
    if (!rel) return std::unexpected(fmt::format("unsupported Maven coordinates in Fabric profile: {}", lib.name));
    auto dest = join_metadata_path(libraries_folder, *rel);
    if (!dest) return std::unexpected(std::move(dest.error()));
    // A library's own repository address takes the place of the default Fabric Maven base.
    std::string_view base = without_trailing_slashes(lib.url ? *lib.url : sources.fabric_maven_base);
    std::string url = fmt::format("{}/{}", base, *rel);

    std::string sha1;
    // The digest comes first from the profile when present and non-empty. Next, for the library
    // whose coordinates equal the pinned loader's, from the pin. Otherwise it comes from the
    // ".sha1" side file, one request per library.
    if (lib.sha1 && !lib.sha1->empty()) {
      sha1 = *lib.sha1;
    } else if (lib.name == loader_name && !pin.loader_sha1.empty()) {
      sha1 = pin.loader_sha1;
    } else {
      // A side file that cannot be fetched fails the whole plan; no partial plan is returned.
      auto fetched = fetch_sha1_sidecar(client, url, settings);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      sha1 = std::move(*fetched);
    }
    // Classpath entries and jobs are appended together, so they stay in profile order and pair up
    // by index.
    plan.classpath.push_back(*dest);
    plan.jobs.push_back(DownloadJob{std::move(url), std::move(*dest), std::move(sha1), lib.size, false});
  }
  return plan;
}

}  // namespace launch
