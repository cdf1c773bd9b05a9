// Tokens in the credential store: the record, the entry address, the errors,
// and the old session file that is only ever deleted.
#include <gtest/gtest.h>

#include <fstream>

#include "account/credential_store.hpp"
#include "core/scratch_dir.hpp"

using account::CredentialContext;
using account::StoredTokens;
using platform::MemoryCredentialStore;

namespace {

// The identifier every entry is filed under. The store addresses an entry by the pair of this
// identifier and a provider name, as each peek({kId, provider}) below shows.
constexpr const char* kId = "com.ovk.quarvelin-launcher";

// Each test builds its own Fixture, so the scratch folder and the in-memory store start empty. The
// context points the code under test at this store, this identifier and this folder, which is
// where old session files are looked for.
struct Fixture {
  ScratchDir dir;
  MemoryCredentialStore store;
  // Members initialise in declaration order, so dir and store exist before context takes the
  // store's address and the folder path.
  CredentialContext context{&store, kId, dir.path()};

  // Builds the old file's path with the same naming function the code under test uses, so these
  // tests follow any change to that naming.
  std::filesystem::path legacy(std::string_view provider) const {
    return dir.path() / account::legacy_session_file_name(provider);
  }
  // Writes a placeholder old session file so tests can check whether store and clear delete it.
  void plant_legacy(std::string_view provider) const { std::ofstream(legacy(provider)) << "old"; }
};

// Only the access token and display name are set; refresh token, id token and expiry stay empty,
// and they are stored as JSON null.
StoredTokens tokens(std::string access = "acc") {
  return StoredTokens{std::move(access), std::nullopt, std::nullopt, std::nullopt, "Ada"};
}

}  // namespace

// Storing writes compact JSON with every field, nulls included, then deletes the old file. A
// second provider gets its own entry under the same identifier, and each entry loads back with its
// own fields.
TEST(CredentialStore, StoreWritesCompactJsonUnderIdentifierAndProviderThenDropsTheOldFile) {
  Fixture f;
  f.plant_legacy("corp");
  ASSERT_TRUE(account::store_tokens(f.context, "corp", tokens()));
  EXPECT_EQ(f.store.peek({kId, "corp"}),
            R"({"access_token":"acc","refresh_token":null,"id_token":null,"expires_at":null,"display_name":"Ada"})");
  EXPECT_FALSE(std::filesystem::exists(f.legacy("corp")));

  // Two providers keep two entries under the same service.
  StoredTokens other{"acc2", "ref2", "idt", 1700000000, "Bob"};
  ASSERT_TRUE(account::store_tokens(f.context, "other", other));
  EXPECT_EQ(f.store.size(), 2u);
  auto loaded = account::load_stored_tokens(f.context, "other");
  // The load result is an expected holding an optional: the outer layer is failure, the inner one
  // a missing entry. Both must hold before dereferencing.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->refresh_token, "ref2");
  EXPECT_EQ((*loaded)->expires_at, 1700000000u);
  EXPECT_EQ(account::load_stored_tokens(f.context, "corp").value()->access_token, "acc");
}

// A missing entry loads as an empty optional, and unknown extra members are ignored. A missing
// required field, text that is not JSON or a negative expiry fails as corrupt. A read failure in
// the store fails without the corrupt flag.
TEST(CredentialStore, LoadOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> secret;  // none: no entry
    std::optional<std::string> read_failure;
    std::string error_prefix;  // empty: loads
    bool corrupt = false;
  };
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, std::nullopt, ""},
      {"minimal", R"({"access_token":"a","display_name":"D","extra":[1]})", std::nullopt, ""},
      {"empty object", "{}", std::nullopt, "stored session is corrupt: missing field `access_token`", true},
      {"no json", "not json", std::nullopt, "stored session is corrupt: ", true},
      {"no display name", R"({"access_token":"a"})", std::nullopt,
       "stored session is corrupt: missing field `display_name`", true},
      {"negative expiry", R"({"access_token":"a","display_name":"D","expires_at":-5})", std::nullopt,
       "stored session is corrupt: ", true},
      {"store unreachable", std::nullopt, "no Secret Service on the bus", "failed to read OS credential store: no Secret Service on the bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A case without a secret plants no entry, which gives the "no entry" path.
    if (c.secret) f.store.put({kId, "corp"}, *c.secret);
    if (c.read_failure) f.store.set_failure(MemoryCredentialStore::Op::Read, c.read_failure);
    auto loaded = account::load_stored_tokens(f.context, "corp");
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      // An entry that is present loads as a value, and an absent entry loads as an empty optional.
      EXPECT_EQ(loaded->has_value(), c.secret.has_value());
      if (*loaded) {
        EXPECT_EQ((*loaded)->refresh_token, std::nullopt);
        EXPECT_EQ((*loaded)->expires_at, std::nullopt);
      }
    } else {
      ASSERT_FALSE(loaded);
      // Only the prefix is compared, because the parser's text after "corrupt: " is not pinned by
      // these cases.
      EXPECT_TRUE(loaded.error().message.starts_with(c.error_prefix)) << loaded.error().message;
      EXPECT_EQ(loaded.error().corrupt, c.corrupt);
      // A failed load never touches the entry.
      EXPECT_EQ(f.store.peek({kId, "corp"}), c.secret);
    }
  }
}

// The refresh token and expiry have the wrong types. The check is that the error text does not
// echo the string value back.
TEST(CredentialStore, CorruptEntryErrorNeverQuotesATokenValue) {
  Fixture f;
  f.store.put({kId, "corp"}, R"({"access_token":"a","display_name":"D","refresh_token":7,"expires_at":"sEcReT"})");
  auto loaded = account::load_stored_tokens(f.context, "corp");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message.find("sEcReT"), std::string::npos) << loaded.error().message;
}

// Clearing deletes the old file even when the store holds nothing for the provider, and it removes
// only the named provider's entry. When the store's remove fails, the file is still gone and the
// store's error is returned.
TEST(CredentialStore, ClearRemovesTheOldFileFirstAndCountsAMissingEntryAsDone) {
  Fixture f;
  f.plant_legacy("corp");
  ASSERT_TRUE(account::clear_stored_tokens(f.context, "corp"));
  EXPECT_FALSE(std::filesystem::exists(f.legacy("corp")));

  f.store.put({kId, "corp"}, "{}");
  f.store.put({kId, "other"}, "{}");
  ASSERT_TRUE(account::clear_stored_tokens(f.context, "corp"));
  EXPECT_EQ(f.store.peek({kId, "corp"}), std::nullopt);
  EXPECT_TRUE(f.store.peek({kId, "other"}));

  // The file goes even when the store then fails.
  f.plant_legacy("corp");
  f.store.set_failure(MemoryCredentialStore::Op::Remove, "locked");
  EXPECT_EQ(account::clear_stored_tokens(f.context, "corp"),
            std::unexpected("failed to clear OS credential store entry: locked"));
  EXPECT_FALSE(std::filesystem::exists(f.legacy("corp")));
}

// After a failed write, the first entry still loads and the old file stays. The file is only
// deleted once a write succeeds.
TEST(CredentialStore, FailedStoreKeepsTheEarlierEntryAndTheOldFile) {
  Fixture f;
  ASSERT_TRUE(account::store_tokens(f.context, "corp", tokens("first")));
  f.plant_legacy("corp");
  f.store.set_failure(MemoryCredentialStore::Op::Write, "keyring is locked");
  EXPECT_EQ(account::store_tokens(f.context, "corp", tokens("second")),
            std::unexpected("failed to store session in OS credential store: keyring is locked"));
  EXPECT_EQ(account::load_stored_tokens(f.context, "corp").value()->access_token, "first");
  EXPECT_TRUE(std::filesystem::exists(f.legacy("corp")));
}

// An open failure reaches load, store and clear with the same message.
TEST(CredentialStore, OpenFailureNamesTheStore) {
  Fixture f;
  f.store.set_failure(MemoryCredentialStore::Op::Open, "no backend");
  const std::string expected = "failed to open OS credential store: no backend";
  EXPECT_EQ(account::load_stored_tokens(f.context, "corp").error().message, expected);
  EXPECT_EQ(account::store_tokens(f.context, "corp", tokens()), std::unexpected(expected));
  EXPECT_EQ(account::clear_stored_tokens(f.context, "corp"), std::unexpected(expected));
}

// Names keep the "session-" prefix and ".enc" suffix, and each character outside the kept set
// becomes one "_" per character, not per byte. For example, "../../etc" has six such characters
// and gives "______etc". An empty provider gives "session-.enc".
TEST(CredentialStore, LegacyFileNames) {
  struct Case {
    std::string provider, file;
  };
  const Case cases[] = {
      {"corp sso/2", "session-corp_sso_2.enc"},
      {"caf\xC3\xA9", "session-caf_.enc"},            // é: one character, one "_"
      {"\xF0\x9F\x98\x80x", "session-_x.enc"},        // a four-byte character
      {"../../etc", "session-______etc.enc"},
      {"", "session-.enc"},
  };
  for (const auto& c : cases) EXPECT_EQ(account::legacy_session_file_name(c.provider), c.file) << c.provider;
}

// With no folder resolved, with no file present, or with a directory at the file's path, removal
// returns without throwing, and a directory is left in place.
TEST(CredentialStore, OldFileRemovalIgnoresAnUnresolvedFolderAndMissingFiles) {
  MemoryCredentialStore store;
  CredentialContext no_folder{&store, kId, std::nullopt};
  account::remove_legacy_session_file(no_folder, "corp");  // nothing to do, nothing thrown
  Fixture f;
  account::remove_legacy_session_file(f.context, "corp");
  // A folder in the file's place is not removed.
  std::filesystem::create_directories(f.legacy("corp") / "inner");
  account::remove_legacy_session_file(f.context, "corp");
  EXPECT_TRUE(std::filesystem::exists(f.legacy("corp")));
}
