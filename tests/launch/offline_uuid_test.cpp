/*
 * Checks that a player's offline id depends on the exact name text and always has UUID shape, and
 * that offline_identity pairs the unchanged name with that id.
 */
#include "launch/offline_uuid.hpp"

#include <gtest/gtest.h>

#include "core/uuid.hpp"

namespace launch {
namespace {

TEST(OfflinePlayerUuid, KnownNamesAndCaseSensitivity) {
  // The game's own offline id for this name.
  EXPECT_EQ(offline_player_uuid("Notch"), "b50ad385-829d-3141-a216-7e7d7539ba7f");
  EXPECT_NE(offline_player_uuid("abc"), offline_player_uuid("ABC"));
  EXPECT_NE(offline_player_uuid("abc"), offline_player_uuid(" abc"));
  for (const char* name : {"abc", "", "Ünïcødé"}) {
    std::string id = offline_player_uuid(name);
    EXPECT_TRUE(core::is_uuid_text(id)) << id;
    // In 8-4-4-4-12 text, index 14 is the version digit and index 19 the variant digit; the empty
    // name must still give a well-formed id.
    EXPECT_EQ(id[14], '3') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(OfflineIdentity, KeepsTheNameUnchanged) {
  PlayerIdentity p = offline_identity(" Steve ");
  EXPECT_EQ(p.username, " Steve ");
  EXPECT_EQ(p.uuid, offline_player_uuid(" Steve "));
}

}  // namespace
}  // namespace launch
