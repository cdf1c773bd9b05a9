/*
 * Builds an offline player's identity from the name and a version-3 UUID of "OfflinePlayer:" plus
 * the name's exact bytes, so equal names always give equal UUIDs.
 */
#include "launch/offline_uuid.hpp"

#include "core/uuid.hpp"

namespace launch {

std::string offline_player_uuid(std::string_view name) {
  std::string bytes = "OfflinePlayer:";
  bytes += name;
  return core::uuid_v3_from_bytes(bytes);
}

PlayerIdentity offline_identity(std::string username) {
  std::string uuid = offline_player_uuid(username);
  return PlayerIdentity{std::move(username), std::move(uuid)};
}

}  // namespace launch
