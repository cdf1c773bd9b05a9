// Pure planning of the game's files: which libraries apply, which base
// libraries a loader replaces, where each library and asset object goes and
// where it comes from. Nothing here touches the network or the disk; the one
// guard enforced is that no name or path from metadata leaves its folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "launch/host_platform.hpp"
#include "launch/records_library.hpp"
#include "launch/rules.hpp"

namespace launch {

// One file to install: fetched from url unless dest already matches.
struct DownloadJob {
  std::string url;
  std::filesystem::path dest;
  std::string sha1;        // hexadecimal, compared without regard to case
  std::uint64_t size = 0;  // 0 when unknown
  bool quick_check = false;  // accept an existing file by its size alone
};

// classpath[i] is the destination of jobs[i].
struct LibraryPlan {
  std::vector<std::filesystem::path> classpath;
  std::vector<DownloadJob> jobs;
};

inline constexpr std::string_view kAssetObjectBaseUrl = "https://resources.download.minecraft.net";

// "group:artifact", or "group:artifact:classifier" for a four-part name: the
// key under which a loader's library replaces a base library of any version.
std::string maven_group_artifact(std::string_view name);

using LibraryKeys = std::unordered_set<std::string>;

LibraryKeys collect_library_keys(const std::vector<Library>& libraries);

// Copies of the base libraries whose key is not among the loader's, in order.
std::vector<Library> retain_unshadowed_libraries(const std::vector<Library>& base, const LibraryKeys& keys);

// The classpath and download jobs of the libraries that apply here, in
// order, each artifact path once. Libraries without a file are skipped with a
// warning; an unsafe artifact path fails the whole plan.
std::expected<LibraryPlan, std::string> plan_library_files(const std::vector<Library>& libraries,
                                                           const std::filesystem::path& libraries_folder,
                                                           const FeatureSet& features,
                                                           const HostPlatform& host = host_platform());

// base joined with a relative path from metadata, refused unless every
// component ("/" and "\" both separate) is a plain name: no root, drive or
// device prefix, no "..", no leading ".", no ":" and no control character.
std::expected<std::filesystem::path, std::string> join_metadata_path(const std::filesystem::path& base,
                                                                     std::string_view relative);

// One job per distinct usable hash (at least two hexadecimal digits); the
// order follows the map and means nothing.
std::vector<DownloadJob> asset_download_jobs(const std::map<std::string, AssetObject>& objects,
                                             const std::filesystem::path& assets_folder,
                                             std::string_view object_base_url = kAssetObjectBaseUrl);

// The repository path of group:artifact:version[:classifier], e.g.
// "net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar"; none unless
// the name has three or four parts and none of them is empty.
std::optional<std::string> maven_path(std::string_view coordinates);

// Checks a name from metadata or the backend (a version id, an asset index
// id, a loader version) before it becomes part of a file or folder name:
// ASCII letters, digits, ".", "-" and "+" only, not empty and not only dots.
// `what` names it in the error, e.g. "Minecraft version".
std::expected<void, std::string> check_file_name_part(std::string_view what, std::string_view value);

}  // namespace launch
