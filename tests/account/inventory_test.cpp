/*
 * Tests the inventory calls against the local account world. get_entitlements and put_loadout send
 * the bearer token and the language, then either pass the answer's JSON back or turn it into an
 * ApiError. Tests replace an endpoint's canned answer with world.answer and read what was sent
 * with asked. They clear earlier requests when one test sends several. The loadout argument's JSON
 * decoder is checked on its own.
 */
#include "account/inventory.hpp"

#include <gtest/gtest.h>

#include "account_world.hpp"

namespace {

using account::ApiError;
using account_test::AccountWorld;
using account_test::kBobToken;
using fakeworld::AccountEndpoint;
using fakeworld::AccountFailure;
using nlohmann::json;

// Each answer is a canned response: "json" or "body" sets the body, "status" the code, and
// "cutAfterBytes" truncates the body. A success needs an object with an "items" member of any
// value, and anything else is bad_response. An error reads code and message from an "error" object
// when there is one, else from the top level, each member separately. Without a string code, 401
// gives invalid_token and the other statuses shown give server_error.
TEST(ReadInventoryResponse, PassesInventoriesThroughAndReadsErrorsItsOwnWay) {
  AccountWorld w;
  struct Case {
    std::string name;
    json answer;
    std::optional<json> inventory;  // passed through
    ApiError error;                 // otherwise
  };
  const json inv = {{"items", json::array()}, {"loadout", json::array({{{"slot", "head"}, {"instance_id", 1}}})}};
  // Every malformed success answer expects this one error, with status 0 rather than the HTTP
  // status.
  const ApiError bad{0, "bad_response", "unexpected response", {}, {}};
  const Case cases[] = {
      {"inventory", {{"json", inv}}, inv, {}},
      {"items of any value",
       {{"status", 203}, {"body", R"({"items":null,"z":1,"a":[1.5]})"}},
       json{{"items", nullptr}, {"z", 1}, {"a", {1.5}}},
       {}},
      {"object without items", {{"json", {{"loadout", json::array()}}}}, {}, bad},
      {"array", {{"json", json::array({inv})}}, {}, bad},
      {"null", {{"body", "null"}}, {}, bad},
      {"empty", {{"body", ""}}, {}, bad},
      {"not JSON", {{"body", "<html>"}}, {}, bad},
      {"cut short", {{"json", inv}, {"cutAfterBytes", 5}}, {}, bad},
      {"HTML 500", {{"status", 500}, {"body", "<html>oops</html>"}}, {}, {500, "server_error", "", {}, {}}},
      {"empty 401", {{"status", 401}}, {}, {401, "invalid_token", "", {}, {}}},
      {"error object",
       {{"status", 403}, {"json", {{"error", {{"code", "not_owned"}, {"message", "gone"}}}}}},
       {},
       {403, "not_owned", "gone", {}, {}}},
      {"top level",
       {{"status", 403}, {"json", {{"code", "not_owned"}, {"message", "gone"}}}},
       {},
       {403, "not_owned", "gone", {}, {}}},
      {"error object wins",
       {{"status", 400},
        {"json",
         {{"code", "top"}, {"message", "top text"}, {"error", {{"code", "inner"}, {"message", "inner text"}}}}}},
       {},
       {400, "inner", "inner text", {}, {}}},
      {"each member on its own",
       {{"status", 400}, {"json", {{"message", "top text"}, {"error", {{"code", "inner"}}}}}},
       {},
       {400, "inner", "top text", {}, {}}},
      {"error as text",
       {{"status", 429}, {"json", {{"error", "slow down"}, {"code", "rate_limited"}, {"message", "m"}}}},
       {},
       {429, "rate_limited", "m", {}, {}}},
      {"error as number",
       {{"status", 429}, {"json", {{"error", 7}, {"code", "rate_limited"}}}},
       {},
       {429, "rate_limited", "", {}, {}}},
      {"error as list",
       {{"status", 429}, {"json", {{"error", {1, 2}}, {"message", "m"}}}},
       {},
       {429, "server_error", "m", {}, {}}},
      {"code of another type",
       {{"status", 401}, {"json", {{"code", 3}, {"message", "m"}}}},
       {},
       {401, "invalid_token", "m", {}, {}}},
      {"never reason or available_at",
       {{"status", 403}, {"json", {{"code", "cooldown"}, {"reason", "r"}, {"available_at", "2030-01-01"}}}},
       {},
       {403, "cooldown", "", {}, {}}},
      {"error body cut short",
       {{"status", 502}, {"body", R"({"code":"x"})"}, {"cutAfterBytes", 3}},
       {},
       {502, "server_error", "", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One world serves every case, and each answer replaces the previous one for this path.
    w.world.answer("/v1/account/entitlements", c.answer);
    auto result = account::get_entitlements(w.client, w.config, kBobToken, "en");
    if (c.inventory) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *c.inventory);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

// The language goes out exactly as given, case and all, and the token as a Bearer authorization.
// The world's inventory for this token has four items.
TEST(Entitlements, SendsTheLanguageAsItCame) {
  AccountWorld w;
  auto inv = account::get_entitlements(w.client, w.config, kBobToken, "MN-mn");
  ASSERT_TRUE(inv.has_value()) << inv.error().message;
  EXPECT_EQ((*inv)["items"].size(), 4u);
  auto seen = w.asked("/v1/account/entitlements");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept-Language"), "MN-mn");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kBobToken);
}

// The body lists slots sorted by key bytes, so "Zeta" comes before lowercase keys. A cleared slot
// is sent as null, an empty loadout as an empty object, and INT64_MAX is written in full.
TEST(PutLoadout, SendsTheSlotsInKeyOrder) {
  AccountWorld w;
  w.world.answer("/v1/account/loadout", {{"json", {{"items", json::array()}}}});
  struct Case {
    account::Loadout loadout;
    std::string body;
  };
  const Case cases[] = {
      {{{"head", std::nullopt}}, R"({"loadout":{"head":null}})"},
      {{{"pet", 4}, {"back", 2}, {"Zeta", -1}, {"head", std::nullopt}},
       R"({"loadout":{"Zeta":-1,"back":2,"head":null,"pet":4}})"},
      {{}, R"({"loadout":{}})"},
      {{{"emote", INT64_MAX}}, R"({"loadout":{"emote":9223372036854775807}})"},
  };
  for (const auto& c : cases) {
    // Earlier requests are cleared so that asked returns only this case's single request.
    w.world.clear_requests();
    ASSERT_TRUE(account::put_loadout(w.client, w.config, kBobToken, "en", c.loadout).has_value());
    auto seen = w.asked("/v1/account/loadout");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  }
}

// The decoder accepts the whole signed 64-bit range and null. It rejects one past INT64_MAX, a
// fraction, a string and a top-level array.
TEST(PutLoadout, TheArgumentTakesSignedSixtyFourBitIdsOrNullOnly) {
  auto decode = [](const std::string& text) { return core::json::decode<account::Loadout>(text); };
  auto ok = decode(R"({"head": 9223372036854775807, "back": null, "pet": -9223372036854775808})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->at("head"), INT64_MAX);
  EXPECT_FALSE(ok->at("back").has_value());
  for (const char* bad : {R"({"head": 9223372036854775808})", R"({"head": 1.5})", R"({"head": "1"})", R"([1])"}) {
    EXPECT_FALSE(decode(bad).has_value()) << bad;
  }
}

// A successful put answers with the updated inventory: item 102 worn on the head, and the cleared
// back slot absent from the loadout list. Item 999 is refused as not owned (403) and item 101 as
// the wrong slot (400), each with a message.
TEST(PutLoadout, ChangesTheWornItemsAndPassesBackendCodesThrough) {
  AccountWorld w;
  auto after = account::put_loadout(w.client, w.config, kBobToken, "en", {{"head", 102}, {"back", std::nullopt}});
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ((*after)["loadout"], json::array({{{"instance_id", 102}, {"slot", "head"}}}));

  struct Case {
    account::Loadout loadout;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {{{"head", 999}}, 403, "not_owned"},
      {{{"head", 101}}, 400, "wrong_slot"},
  };
  for (const auto& c : cases) {
    auto result = account::put_loadout(w.client, w.config, kBobToken, "en", c.loadout);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_FALSE(result.error().message.empty());
  }
  // A forced failure on the loadout endpoint makes even a valid loadout fail with rate_limited.
  w.backend.fail(AccountEndpoint::Loadout, AccountFailure::RateLimited);
  auto limited = account::put_loadout(w.client, w.config, kBobToken, "en", {{"head", 102}});
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().code, "rate_limited");
}

}  // namespace
