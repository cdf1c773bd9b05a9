// The launch profiles of the two mod loaders: Fabric's from its metadata
// service, NeoForge's as its installer writes it.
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

// A library named by Maven coordinates only.
struct FabricLibrary {
  std::string name;
  std::optional<std::string> url;  // repository base; Fabric's own when absent
  std::optional<std::string> sha1;
  std::uint64_t size = 0;
};

struct FabricProfile {
  std::string inherits_from;
  std::string main_class;
  std::vector<FabricLibrary> libraries;
  std::optional<Arguments> arguments;
};

struct NeoForgeProfile {
  std::string id;
  std::string inherits_from;
  std::string main_class;
  std::vector<Library> libraries;
  std::optional<Arguments> arguments;
};

// Each takes a whole profile document and gives the record or the JSON
// reader's error text. Whether the profile fits the pinned versions is for
// the loader steps to check.
std::expected<FabricProfile, std::string> parse_fabric_profile(std::string_view bytes);
std::expected<NeoForgeProfile, std::string> parse_neoforge_profile(std::string_view bytes);

}  // namespace launch
