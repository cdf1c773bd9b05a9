/*
 * Decodes a whole Fabric or NeoForge profile document into its record through the shared JSON
 * decoder, passing its result and error text straight on.
 */
#include "launch/records_loader.hpp"

#include "launch/records_json.hpp"

namespace launch {

std::expected<FabricProfile, std::string> parse_fabric_profile(std::string_view bytes) {
  return core::json::decode<FabricProfile>(bytes);
}

std::expected<NeoForgeProfile, std::string> parse_neoforge_profile(std::string_view bytes) {
  return core::json::decode<NeoForgeProfile>(bytes);
}

}  // namespace launch
