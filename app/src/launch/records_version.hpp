// Mojang's version manifest and the version JSON of one game version.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch/records_args.hpp"
#include "launch/records_library.hpp"

namespace launch {

struct VersionManifestEntry {
  std::string id;
  std::string url;
  std::string sha1;
};

struct VersionManifest {
  std::vector<VersionManifestEntry> versions;
};

struct AssetIndexRef {
  std::string id;
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};

struct JavaVersion {
  std::uint32_t major_version = 0;
};

struct VersionJson {
  std::string id;
  std::string main_class;
  AssetIndexRef asset_index;
  std::vector<Library> libraries;
  std::optional<Arguments> arguments;
  std::optional<JavaVersion> java_version;
};

// Each takes a whole document and gives the record or the JSON reader's
// error text (with line and column). No file or network is touched.
std::expected<VersionManifest, std::string> parse_version_manifest(std::string_view bytes);
std::expected<VersionJson, std::string> parse_version_json(std::string_view bytes);

}  // namespace launch
