// Libraries with their files, and the asset index document.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch/records_args.hpp"

namespace launch {

struct Artifact {
  std::string path;  // relative to the libraries folder
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;
};

struct LibraryDownloads {
  std::optional<Artifact> artifact;
};

struct Library {
  std::string name;  // group:artifact:version[:classifier]
  std::optional<LibraryDownloads> downloads;
  std::vector<Rule> rules;
  // Only its presence counts: old-style native libraries carry it.
  std::optional<nlohmann::json> natives;
};

struct AssetObject {
  std::string hash;
  std::uint64_t size = 0;
};

struct AssetIndex {
  std::map<std::string, AssetObject> objects;
};

// The whole asset index document, or the JSON reader's error text.
std::expected<AssetIndex, std::string> parse_asset_index(std::string_view bytes);

}  // namespace launch
