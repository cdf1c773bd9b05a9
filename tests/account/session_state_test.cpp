/*
 * Checks the stored token record, its refresh timing, the in-memory session and the page view
 * built from it. The record is written as compact JSON with a fixed key order and read back
 * leniently about optional and unknown keys, but strictly about types, duplicates and shape. Parse
 * errors are compared word for word, including line and column, and must never echo a secret
 * value.
 */
#include "account/session_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using account::StoredTokens;

// Absent optionals are written as explicit nulls rather than dropped, so every record carries all
// five keys in the same order.
TEST(StoredTokens, WrittenCompactWithEveryKeyInOrder) {
  EXPECT_EQ(account::stored_tokens_to_json({"at", std::nullopt, std::nullopt, std::nullopt, "Ann"}),
            R"({"access_token":"at","refresh_token":null,"id_token":null,"expires_at":null,"display_name":"Ann"})");
  EXPECT_EQ(account::stored_tokens_to_json({"at", "rt", std::nullopt, 1700000000, "Ann"}),
            R"({"access_token":"at","refresh_token":"rt","id_token":null,"expires_at":1700000000,"display_name":"Ann"})");
}

TEST(StoredTokens, ReadingAcceptsMissingOptionalsAndRefusesBrokenEntries) {
  // Keys may come in any order, unknown keys such as "extra" are ignored, and the three optional
  // fields read back as empty when missing.
  auto minimal = account::parse_stored_tokens(R"({"display_name":"Ann","access_token":"at","extra":[1]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->access_token, "at");
  EXPECT_FALSE(minimal->refresh_token || minimal->id_token || minimal->expires_at);

  struct Case {
    std::string text;
    std::string error;
  };
  // Only access_token and display_name are required; expires_at must be a non-negative whole
  // number, and a duplicate key or an array in place of the object is refused.
  const Case cases[] = {
      {"{}", "missing field `access_token` at line 1 column 2"},
      {R"({"access_token":"at"})", "missing field `display_name` at line 1 column 21"},
      {"not json", "expected ident at line 1 column 2"},
      {R"({"access_token":"at","display_name":"A","expires_at":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 55"},
      {R"({"access_token":"at","display_name":"A","expires_at":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 56"},
      {R"({"access_token":"at","access_token":"b","display_name":"A"})",
       "duplicate field `access_token` at line 1 column 35"},
      {R"(["at",null,null,null,"A"])", "invalid type: sequence, expected struct StoredTokens at line 1 column 1"},
      // A string out of place may be a token: its text stays out of the message.
      {R"({"access_token":"x","display_name":"A","expires_at":"at\", expected u64"})",
       "invalid type: a string, expected u64 at line 1 column 72"},
  };
  // Each message is also searched for the quoted text "at", which the last case hides inside a
  // misplaced string value.
  for (const auto& c : cases) {
    auto tokens = account::parse_stored_tokens(c.text);
    ASSERT_FALSE(tokens) << c.text;
    EXPECT_EQ(tokens.error(), c.error);
    // The reader names fields and spots, never the secret values.
    EXPECT_EQ(tokens.error().find("\"at\""), std::string::npos);
  }
}

// A known expiry is due once it is at most 300 s away: now + 300 is due and now + 301 is not. An
// unknown expiry is never due.
TEST(StoredTokens, RefreshIsDueWithinFiveMinutesOfAKnownExpiry) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> expires_at;
    bool due;
  };
  const Case cases[] = {
      {"no expiry", std::nullopt, false},
      {"in an hour", now + 3600, false},
      {"just outside the window", now + 301, false},
      {"at the window's edge", now + 300, true},
      {"in 200 s", now + 200, true},
      {"already expired", now - 10, true},
      {"an expiry below the window", 299, true},
      {"zero", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredTokens tokens{"at", "rt", std::nullopt, c.expires_at, "Ann"};
    EXPECT_EQ(account::due_for_refresh(tokens, now), c.due);
  }
  // Early clocks: an expiry below the window is due even at time 0.
  EXPECT_TRUE(account::due_for_refresh({"at", {}, {}, 100, "Ann"}, 0));
  // At time 0, an expiry of 100 is 100 s away and due, while 400 is 400 s away, outside the 300 s
  // window.
  EXPECT_FALSE(account::due_for_refresh({"at", {}, {}, 400, "Ann"}, 0));
}

// Setting tokens keeps the access and refresh tokens but drops the id token ("idt" in, empty out).
// Clearing the session empties it again.
TEST(SessionState, StartsEmptyAndNeverKeepsTheIdToken) {
  account::SessionState session;
  EXPECT_FALSE(session.current_session_tokens());
  // try_lock succeeding shows that a fresh session's refresh gate is not held.
  EXPECT_TRUE(session.refresh_gate.try_lock());

  session.set_session_tokens({"at", "rt", "idt", 1700000300, "Ann"});
  auto current = session.current_session_tokens();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->access_token, "at");
  EXPECT_EQ(current->refresh_token, "rt");
  EXPECT_EQ(current->id_token, std::nullopt);

  session.clear_session();
  EXPECT_FALSE(session.current_session_tokens());
}

// The view renames fields to camelCase, sends the access token as "token" and leaves the refresh
// token out; an unknown expiry becomes null.
TEST(SessionView, PageRecordKeysInOrder) {
  StoredTokens tokens{"at", "rt", std::nullopt, std::nullopt, "Ann"};
  auto view = account::session_view_from_tokens("hub", tokens);
  EXPECT_EQ(account::session_view_to_json(view).dump(),
            R"({"providerId":"hub","displayName":"Ann","token":"at","expiresAt":null})");
  tokens.expires_at = 1700003600;
  EXPECT_EQ(account::session_view_to_json(account::session_view_from_tokens("hub", tokens)).dump(),
            R"({"providerId":"hub","displayName":"Ann","token":"at","expiresAt":1700003600})");
}

}  // namespace
