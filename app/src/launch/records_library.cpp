/*
 * Turns one whole asset index document into its record through the shared JSON decoder.
 */
#include "launch/records_library.hpp"

#include "launch/records_json.hpp"

namespace launch {

std::expected<AssetIndex, std::string> parse_asset_index(std::string_view bytes) {
  return core::json::decode<AssetIndex>(bytes);
}

}  // namespace launch
