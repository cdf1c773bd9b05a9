/*
 * Tests the account username, legal-acceptance and profile calls against the fake account world.
 * Each test builds a fresh AccountWorld and calls an account:: function with its client, its
 * config and a token. It then checks the returned value or ApiError, and also the requests the
 * world recorded, which it reads back through asked(). The cases show availability checks going
 * out as GET with the name as a query pair, and claims and acceptance going out as JSON POST
 * bodies. A language argument becomes a lower-case Accept-Language header on the username calls
 * only.
 */
#include "account/username.hpp"

#include <gtest/gtest.h>

#include "account/account_profile.hpp"
#include "account_world.hpp"

namespace {

using account_test::AccountWorld;
using account_test::kAliceToken;
using account_test::kBobToken;
using fakeworld::AccountEndpoint;
using fakeworld::AccountFailure;
using nlohmann::json;

// Each case traces one name and language. " Ann Lee " becomes name=+Ann+Lee+: spaces turn into '+'
// and the outer ones are kept, not trimmed. In "a&b=c" the '&' and '=' are percent-escaped so the
// name stays one pair. Non-ASCII letters go as percent-encoded UTF-8 bytes. Languages fold to
// lower case, a region suffix is dropped, and the unsupported "fr" falls back to "en".
TEST(CheckUsername, SendsTheNameAsTheOnlyQueryPairAndTheMappedLanguage) {
  AccountWorld w;
  struct Case {
    std::string name, lang, query, accept_language;
  };
  const Case cases[] = {
      {"Ann", "en", "name=Ann", "en"},
      {" Ann Lee ", "MN", "name=+Ann+Lee+", "mn"},
      {"a&b=c", "mn-MN", "name=a%26b%3Dc", "mn"},
      {"Бат", "fr", "name=%D0%91%D0%B0%D1%82", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log per case keeps earlier cases' requests out of asked(), so the
    // single-request check holds.
    w.world.clear_requests();
    auto result = account::check_username(w.client, w.config, kAliceToken, c.name, c.lang);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    auto seen = w.asked("/v1/username/available");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].query, c.query);
    EXPECT_EQ(seen[0].header("Accept-Language"), c.accept_language);
    EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kAliceToken);
  }
}

TEST(CheckUsername, ResolvesWithTheBackendsVerdict) {
  AccountWorld w;
  auto free = account::check_username(w.client, w.config, kAliceToken, "Ann", "en");
  ASSERT_TRUE(free.has_value());
  // A free name serialises with all four keys in sorted order, with the absent optional texts as
  // null.
  EXPECT_EQ(account::username_check_to_json(*free).dump(),
            R"({"available":true,"code":null,"message":null,"reason":null})");

  // Not available is an answer, not a failure.
  auto taken = account::check_username(w.client, w.config, kAliceToken, "bob_2", "en");
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->available);
  EXPECT_EQ(taken->code, "taken");
  // A reserved name is refused with code "invalid" and reason "reserved", and its message is the
  // backend's text for the requested "mn" language.
  auto reserved = account::check_username(w.client, w.config, kAliceToken, "Admin", "mn");
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ(reserved->code, "invalid");
  EXPECT_EQ(reserved->reason, "reserved");
  EXPECT_EQ(reserved->message, "Энэ нэр нөөцлөгдсөн.");
}

// A body that does not decode as the check record becomes an ApiError rather than a partial
// result. The three bodies are one missing "available", one non-boolean "available", and one
// optional text of another type.
TEST(CheckUsername, RejectsAnAnswerThatIsNotTheRecord) {
  AccountWorld w;
  const json bodies[] = {
      {{"code", "taken"}},                 // no "available"
      {{"available", "yes"}},              // wrong type
      {{"available", true}, {"code", 1}},  // a text of the wrong type
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    // This replaces what the route replies, so the body under test reaches check_username
    // unchanged.
    w.world.answer("/v1/username/available", {{"json", body}});
    auto result = account::check_username(w.client, w.config, kAliceToken, "Ann", "en");
    ASSERT_FALSE(result.has_value());
    // Status 0 is expected here rather than the answer's HTTP status, because the failure is in
    // decoding.
    EXPECT_EQ(result.error().status, 0);
    EXPECT_EQ(result.error().code, "bad_response");
  }
}

// The claim posts the name with its case kept, while the language "MN" still folds to "mn". The
// backend's own record is read as well, to show the claim was stored and not only echoed back.
TEST(ClaimUsername, SendsTheNameAsGivenAndRecordsIt) {
  AccountWorld w;
  auto profile = account::claim_username(w.client, w.config, kAliceToken, "Ann_1", "MN");
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->username, "Ann_1");
  EXPECT_TRUE(profile->can_change_at.has_value());
  EXPECT_EQ(w.backend.account(kAliceToken)->username, "Ann_1");

  auto seen = w.asked("/v1/account/username");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"username":"Ann_1"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Accept-Language"), "mn");
}

// The first two refusals come from the fake backend itself, and the other three are injected with
// fail(). Each must surface as an ApiError carrying the backend's HTTP status and code. That
// includes the 500 with an HTML body, which maps to server_error.
TEST(ClaimUsername, RejectsWithTheBackendsCodeAndStatus) {
  AccountWorld w;
  struct Case {
    std::string name;
    std::optional<AccountFailure> failure;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"Bob_2", {}, 409, "taken"},
      {"quarvelin", {}, 400, "invalid"},
      {"Ann", AccountFailure::Cooldown, 403, "cooldown"},
      {"Ann", AccountFailure::RateLimited, 429, "rate_limited"},
      {"Ann", AccountFailure::ServerHtml, 500, "server_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Injected failures are cleared per case, so one case's failure does not carry into the next.
    w.backend.clear_failures();
    if (c.failure) w.backend.fail(AccountEndpoint::UsernameClaim, *c.failure);
    auto result = account::claim_username(w.client, w.config, kAliceToken, c.name, "en");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().code, c.code);
    // A cooldown refusal must also carry available_at.
    if (c.code == "cooldown") {
      EXPECT_TRUE(result.error().available_at.has_value());
    }
  }
  // After every refusal the account still has no username: no failed claim wrote one.
  EXPECT_FALSE(w.backend.account(kAliceToken)->username.has_value());
}

// Acceptance sends only the version as JSON and, unlike the username calls, no Accept-Language
// header.
TEST(AcceptLegal, SendsTheVersionWithoutALanguage) {
  AccountWorld w;
  auto profile = account::accept_legal(w.client, w.config, kAliceToken, "2025-06");
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->tos_version, "2025-06");
  EXPECT_TRUE(profile->tos_accepted_at.has_value());
  auto seen = w.asked("/v1/account/legal/accept");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"tos_version":"2025-06"})");
  EXPECT_FALSE(seen[0].header("Accept-Language").has_value());
}

// The profile is raw JSON with its four keys in a fixed, unsorted order. It shows null for a name
// or terms the account does not have.
TEST(AccountProfile, AnswersFourKeysInOrderWithNullsForAbsentValues) {
  AccountWorld w;
  auto fresh = account::get_account_profile(w.client, w.config, kAliceToken);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
  EXPECT_EQ(fresh->dump(), R"({"username":null,"can_change_at":null,"tos_version":null,"tos_accepted_at":null})");

  auto named = account::get_account_profile(w.client, w.config, kBobToken);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ((*named)["username"], "Bob_2");
  // Both profile fetches use the claim's path, as GETs without a language header.
  auto seen = w.asked("/v1/account/username");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_FALSE(seen[0].header("Accept-Language").has_value());
}

// An empty token is unknown to the backend. The resulting 401 serialises with camelCase
// availableAt, sorted keys, and null for the absent values.
TEST(AccountProfile, AnUnknownTokenIsAnExpiredSession) {
  AccountWorld w;
  auto result = account::get_account_profile(w.client, w.config, "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      account::api_error_to_json(result.error()).dump(),
      R"({"availableAt":null,"code":"invalid_token","message":"missing or unknown access token","reason":null,"status":401})");
}

}  // namespace
