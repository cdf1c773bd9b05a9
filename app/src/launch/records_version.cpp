/*
 * Decodes a whole version manifest or one version's JSON document into its record through the
 * shared JSON decoder, passing its result straight on.
 */
#include "launch/records_version.hpp"

#include "launch/records_json.hpp"

namespace launch {

std::expected<VersionManifest, std::string> parse_version_manifest(std::string_view bytes) {
  return core::json::decode<VersionManifest>(bytes);
}

std::expected<VersionJson, std::string> parse_version_json(std::string_view bytes) {
  return core::json::decode<VersionJson>(bytes);
}

}  // namespace launch
