/*
 * Checks name-based and random UUID generation, the accepted text form, and random_bytes lengths.
 * Random ids are drawn 2000 times, and each of their 128 bits is tallied to catch any bit stuck at
 * a constant.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/random.hpp"

namespace {

TEST(UuidTest, NameBasedMatchesJavaNameUuidFromBytes) {
  struct Case {
    std::string name, uuid;
  };
  // Values of UUID.nameUUIDFromBytes(("OfflinePlayer:" + name).getBytes(UTF_8)).
  const Case cases[] = {
      {"OfflinePlayer:Notch", "b50ad385-829d-3141-a216-7e7d7539ba7f"},
      {"OfflinePlayer:notch", "42653081-a90e-3475-b3d6-3550cdb43f8e"},  // case matters
      {"OfflinePlayer:J\xC3\xB6ns", "a152b1c9-8161-3efe-8559-7ce6f85b5bd3"},
      {"", "d41d8cd9-8f00-3204-a980-0998ecf8427e"},
  };
  // The name is hashed whole, so both the prefix and the letter case change the result.
  for (const auto& c : cases) EXPECT_EQ(core::uuid_v3_from_bytes(c.name), c.uuid) << c.name;
}

TEST(UuidTest, RandomIdsHaveVersionFourVariantBitsAndDiffer) {
  std::set<std::string> seen;
  int ones[128] = {};
  const int draws = 2000;
  for (int i = 0; i < draws; ++i) {
    std::string id = core::new_uuid_v4();
    ASSERT_TRUE(core::is_uuid_text(id)) << id;
    // Index 14 is the first digit of the third group and holds the version; index 19 starts the
    // fourth group, whose top bits fix the variant to 8, 9, a or b.
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_TRUE(std::string("89ab").find(id[19]) != std::string::npos) << id;
    seen.insert(id);
    std::string hex;
    for (char c : id) if (c != '-') hex += c;
    for (int k = 0; k < 128; ++k) {
      // Bit k lives in hex digit k/4, most significant first: bit 49 is digit 12, shifted right by
      // 3 - 1 = 2.
      int nibble = std::stoi(hex.substr(k / 4, 1), nullptr, 16);
      ones[k] += (nibble >> (3 - k % 4)) & 1;
    }
  }
  // All 2000 draws must be distinct.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(draws));
  // Every bit that is not fixed must vary: none stuck at 0 or 1.
  for (int k = 0; k < 128; ++k) {
    // Bits 48 to 51 are the version digit, and 64 and 65 are the variant's top bits. Every other
    // bit must be set in more than a quarter and fewer than three quarters of the draws.
    bool fixed = (k >= 48 && k < 52) || k == 64 || k == 65;
    if (!fixed) {
      EXPECT_GT(ones[k], draws / 4) << "bit " << k;
      EXPECT_LT(ones[k], draws * 3 / 4) << "bit " << k;
    }
  }
}

TEST(UuidTest, TextForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"b50ad385-829d-3141-a216-7e7d7539ba7f", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"B50AD385-829D-3141-A216-7E7D7539BA7F", false},  // upper case
      {"b50ad385829d3141a2167e7d7539ba7f", false},      // no hyphens
      {"b50ad385-829d-3141-a216-7e7d7539ba7", false},   // 35 characters
      {"b50ad385-829d-3141-a216-7e7d7539ba7f\n", false},
      {"b50ad385-829d-3141-a216_7e7d7539ba7f", false},
      {"b50ad385-829d-3141-a2167-e7d7539ba7f", false},  // hyphen moved
      {"g50ad385-829d-3141-a216-7e7d7539ba7f", false},
      {"", false},
  };
  // Only lower-case hex in the 8-4-4-4-12 layout passes; any extra character, length change or
  // moved hyphen fails.
  for (const auto& c : cases) EXPECT_EQ(core::is_uuid_text(c.text), c.ok) << c.text;
}

TEST(RandomTest, GivesTheRequestedLengthAndFreshBytes) {
  EXPECT_EQ(core::random_bytes(0).size(), 0u);
  EXPECT_EQ(core::random_bytes(32).size(), 32u);
  // Two 32-byte draws must differ; equal output would mean a fixed source.
  EXPECT_NE(core::random_bytes(32), core::random_bytes(32));
}

}  // namespace
