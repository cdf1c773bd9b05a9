// The player as the game sees him: offline mode, so the game derives nothing
// itself and the launcher hands it a name and a stable name-based UUID.
#pragma once

#include <string>
#include <string_view>

namespace launch {

// The UUID the game itself gives an offline player: version 3 (MD5) of
// "OfflinePlayer:" followed by the name exactly as given, 36 characters.
std::string offline_player_uuid(std::string_view name);

struct PlayerIdentity {
  std::string username;
  std::string uuid;
};

PlayerIdentity offline_identity(std::string username);

}  // namespace launch
