// The Fabric loader's launch profile for the pinned game and loader versions,
// fetched from Fabric's metadata service with a stored copy beside the
// version for when the service cannot be reached, and the download jobs of
// the loader's libraries, named by Maven coordinates.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "launch/game_download.hpp"
#include "launch/install_plan.hpp"
#include "launch/records_loader.hpp"
#include "provision/runtime_manifest.hpp"

namespace launch {

// "<meta base>/<minecraft>/<loader>/profile/json".
std::string fabric_profile_url(std::string_view meta_base, std::string_view minecraft_version,
                               std::string_view loader_version);

// "fabric-loader-<loader>.json" in the version folder: the last profile body
// fetched, byte for byte.
std::filesystem::path fabric_profile_path(const std::filesystem::path& version_folder,
                                          std::string_view loader_version);

// Fetches the profile, or reads the stored copy (with a warning) when the
// service cannot be used, and checks it is made for the pinned game version.
// A fetched profile is stored only once it passed those checks.
std::expected<FabricProfile, std::string> load_fabric_profile(const core::HttpClient& client,
                                                              const std::filesystem::path& version_folder,
                                                              std::string_view minecraft_version,
                                                              const provision::FabricRequirement& pin,
                                                              const GameSources& sources,
                                                              const GameDownloadSettings& settings = {});

// One classpath entry and one job per profile library, in profile order.
// A digest the profile lacks comes from the pin (for the loader itself) or
// from the library's ".sha1" side file.
std::expected<LibraryPlan, std::string> fabric_library_jobs(const core::HttpClient& client,
                                                            const FabricProfile& profile,
                                                            const std::filesystem::path& libraries_folder,
                                                            const provision::FabricRequirement& pin,
                                                            const GameSources& sources,
                                                            const GameDownloadSettings& settings = {});

}  // namespace launch
