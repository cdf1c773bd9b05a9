/*
 * Tests the shared behaviour of the account API client through its public calls: how api_url joins
 * base and path, how the Accept-Language value is chosen, the JSON shape of ApiError, and how an
 * answer becomes a record or one ApiError. Most tests run against the fake backend in AccountWorld
 * and check the requests it recorded. The last one serves a flood through misbehaving_peer and
 * measures peak memory. ApiError's status is 0 whenever no HTTP status applies, as with network
 * failures and bodies that do not read.
 */
#include "account/api_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "account/account_profile.hpp"
#include "account/account_status.hpp"
#include "account/inventory.hpp"
#include "account/skins.hpp"
#include "account/username.hpp"
#include "account/web_links.hpp"
#include "account_world.hpp"
#include "misbehaving_peer.hpp"

namespace {

using account::ApiError;
using account_test::AccountWorld;
using account_test::kBobToken;
using nlohmann::json;

// api_url strips every trailing slash from the base, then appends the path unchanged. So "///"
// plus "/p" leaves "" plus "/p", and a path without a leading slash runs straight into the host.
TEST(ApiUrl, RemovesEveryTrailingSlashAndAppendsThePathAsItIs) {
  struct Case {
    std::string base, path, url;
  };
  const Case cases[] = {
      {"https://api.example.com//", "/v1/account/username", "https://api.example.com/v1/account/username"},
      {"https://api.example.com", "/v1/account/username", "https://api.example.com/v1/account/username"},
      {"https://api.example.com/base/", "/v1/x", "https://api.example.com/base/v1/x"},
      {"https://api.example.com/", "v1/me", "https://api.example.comv1/me"},  // no slash is inserted
      {"///", "/p", "/p"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(account::api_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

// The match is a case-blind prefix "mn", so "mnx" counts, while a leading blank or a one-letter
// tag falls back to "en".
TEST(AcceptLanguage, MongolianOnlyForTagsThatStartWithMn) {
  const std::pair<std::string, std::string> cases[] = {
      {"mn", "mn"},    {"MN", "mn"}, {"mn-MN", "mn"}, {"Mn", "mn"},  {"mnx", "mn"},
      {"en-US", "en"}, {"m", "en"},  {"", "en"},      {" mn", "en"}, {"nm", "en"},
  };
  for (const auto& [lang, expected] : cases) EXPECT_EQ(account::accept_language_for(lang), expected) << lang;
}

// Keys come out sorted, an absent reason or availableAt comes out as null, and status is 0 for an
// error that never had an HTTP answer.
TEST(ApiErrorJson, HasEveryKeySortedWithNullsForAbsentTexts) {
  ApiError bare = account::api_error_new("network", "no route to host");
  EXPECT_EQ(account::api_error_to_json(bare).dump(),
            R"({"availableAt":null,"code":"network","message":"no route to host","reason":null,"status":0})");
  ApiError full{403, "cooldown", "wait", "renamed", "2030-01-01T00:00:00Z"};
  EXPECT_EQ(
      account::api_error_to_json(full).dump(),
      R"({"availableAt":"2030-01-01T00:00:00Z","code":"cooldown","message":"wait","reason":"renamed","status":403})");
}

// Every answer goes through the profile read, whose record has only
// optional members, so the reader alone decides.
TEST(ReadApiResponse, TurnsEveryAnswerIntoTheRecordOrOneError) {
  AccountWorld w;
  const std::string url = w.world.url("/v1/account/username");
  // A set username means the call must succeed with that name; otherwise the error is compared
  // member by member.
  struct Case {
    std::string name;
    json answer;
    std::optional<std::string> username;  // the record, when it is read
    ApiError error;                       // otherwise
    bool message_is_prefix = false;
  };
  // Error answers are read leniently: string members fill code, message, reason and available_at,
  // other types count as missing, and a repeated key keeps its last value. Without a code, 401
  // becomes invalid_token and any other status becomes server_error. Without a message, the text
  // is "server answered" with the status and its phrase. A 2xx body is read strictly: empty text,
  // trailing text, a repeated key, a wrong type or an array all give bad_response with status 0. A
  // cut body is a network error whatever the status.
  const Case cases[] = {
      {"empty 401",
       {{"status", 401}, {"body", ""}},
       {},
       {401, "invalid_token", "server answered 401 Unauthorized", {}, {}}},
      {"HTML 500",
       {{"status", 500}, {"body", "<html><body>Oops</body></html>"}, {"headers", {{"Content-Type", "text/html"}}}},
       {},
       {500, "server_error", "server answered 500 Internal Server Error", {}, {}}},
      {"cooldown 403",
       {{"status", 403},
        {"json", {{"code", "cooldown"}, {"message", "Try later"}, {"available_at", "2030-01-01T00:00:00Z"}}}},
       {},
       {403, "cooldown", "Try later", {}, "2030-01-01T00:00:00Z"}},
      {"members of other types count as missing",
       {{"status", 401}, {"json", {{"code", 5}, {"message", nullptr}, {"reason", {1}}, {"available_at", {{"a", 1}}}}}},
       {},
       {401, "invalid_token", "server answered 401 Unauthorized", {}, {}}},
      {"empty texts are kept",
       {{"status", 409}, {"json", {{"code", ""}, {"message", ""}, {"reason", "reserved"}}}},
       {},
       {409, "", "", "reserved", {}}},
      {"a repeated key keeps its last value",
       {{"status", 400}, {"body", R"({"code":"first","code":"last"})"}},
       {},
       {400, "last", "server answered 400 Bad Request", {}, {}}},
      {"404 without a body", {{"status", 404}}, {}, {404, "server_error", "server answered 404 Not Found", {}, {}}},
      {"a status without a phrase",
       {{"status", 599}},
       {},
       {599, "server_error", "server answered 599 <unknown status code>", {}, {}}},
      {"2xx empty", {{"status", 200}, {"body", ""}}, {}, {0, "bad_response", "unexpected response: ", {}, {}}, true},
      {"2xx with text after the value",
       {{"status", 200}, {"body", R"({"username":"Ann"} {})"}},
       {},
       {0, "bad_response", "unexpected response: ", {}, {}},
       true},
      {"2xx with a repeated key",
       {{"status", 200}, {"body", R"({"username":"Ann","username":"Bo"})"}},
       {},
       {0, "bad_response", "unexpected response: duplicate field `username`", {}, {}},
       true},
      {"2xx with a member of the wrong type",
       {{"status", 200}, {"json", {{"username", 7}}}},
       {},
       {0, "bad_response", "unexpected response: invalid type: integer `7`, expected a string", {}, {}},
       true},
      {"2xx array in place of the record",
       {{"status", 200}, {"json", json::array({"Ann", nullptr, nullptr, nullptr})}},
       {},
       {0, "bad_response", "unexpected response: ", {}, {}},
       true},
      {"2xx with unknown keys",
       {{"status", 201}, {"json", {{"username", "Ann"}, {"extra", {{"deep", {1, 2}}}}}}},
       "Ann",
       {}},
      {"2xx with invalid UTF-8 inside a text",
       {{"status", 200}, {"bodyBase64", "eyJ1c2VybmFtZSI6IkH/In0="}},  // {"username":"A\xff"}
       "A\xEF\xBF\xBD",
       {}},
      {"a body cut short",
       {{"status", 200}, {"body", R"({"username":"Ann"})"}, {"cutAfterBytes", 5}},
       {},
       {0, "network", "failed to read response: request or response body error for url (" + url + ")", {}, {}}},
      {"an error body cut short",
       {{"status", 500}, {"body", R"({"code":"x"})"}, {"cutAfterBytes", 3}},
       {},
       {0, "network", "failed to read response: request or response body error for url (" + url + ")", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.world.answer("/v1/account/username", c.answer);
    auto result = account::fetch_account_profile(w.client, w.config, kBobToken);
    if (c.username) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->username, c.username);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    const ApiError& e = result.error();
    EXPECT_EQ(e.status, c.error.status);
    EXPECT_EQ(e.code, c.error.code);
    // The JSON reader's texts vary, so only the prefix is fixed, and something must follow it.
    if (c.message_is_prefix) {
      EXPECT_TRUE(e.message.starts_with(c.error.message)) << e.message;
      EXPECT_GT(e.message.size(), c.error.message.size()) << "the JSON reader's text follows";
    } else {
      EXPECT_EQ(e.message, c.error.message);
    }
    EXPECT_EQ(e.reason, c.error.reason);
    EXPECT_EQ(e.available_at, c.error.available_at);
  }
}

TEST(ApiRequests, FailWithNetworkWhenNoAnswerComesBack) {
  AccountWorld w;
  w.world.answer("/v1/account/username", {{"delayMs", 5000}});
  struct Case {
    std::string name;
    std::string base;
    std::string message;
  };
  // A port that was listening a moment ago and is closed now.
  std::string closed;
  {
    // The world closes its port when this scope ends, which leaves an address that refuses
    // connections.
    fakeworld::TestWorld gone;
    closed = gone.base_url();
  }
  // An empty or unparsable base fails before any connection as a builder error. A refused
  // connection and the 5000 ms delay against the 300 ms call bound both read as send errors.
  const Case cases[] = {
      {"empty base", "", "builder error"},
      {"unparsable base", "not an address", "builder error"},
      {"refused connection", closed, "error sending request for url (" + closed + "/v1/account/username)"},
      {"time-out", w.world.base_url(), "error sending request for url (" + w.world.url("/v1/account/username") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the configuration, so a bad base never reaches the next
    // case.
    shell::AppConfig config = w.config;
    config.backend.api_base_url = c.base;
    account::ApiTimeouts timeouts;
    timeouts.call = std::chrono::milliseconds(300);
    auto result = account::fetch_account_profile(w.client, config, kBobToken, timeouts);
    ASSERT_FALSE(result.has_value());
    // The whole ApiError must match: status 0, code network and the client's text.
    EXPECT_EQ(result.error(), account::api_error_new("network", c.message));
  }
}

// A header value with a control character could end the header early and
// smuggle in another; such a request is never sent.
TEST(ApiHeaders, ControlCharactersInTokenOrLanguageNeverReachTheServer) {
  AccountWorld w;
  using Call = std::function<std::string(const std::string& token, const std::string& lang)>;
  // Calls that return ApiError are judged by code and the string-error calls by their text; either
  // gives "ok" on success.
  auto api_code = [](const auto& r) { return r ? std::string("ok") : r.error().code; };
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error(); };
  struct Case {
    std::string name;
    Call call;
    std::string failure;  // the code, or the start of the text
  };
  const Case calls[] = {
      {"check_username",
       [&](auto& t, auto& l) { return api_code(account::check_username(w.client, w.config, t, "Ann", l)); }, "network"},
      {"get_entitlements",
       [&](auto& t, auto& l) { return api_code(account::get_entitlements(w.client, w.config, t, l)); }, "network"},
      {"put_loadout",
       [&](auto& t, auto& l) {
         return api_code(account::put_loadout(w.client, w.config, t, l, {{"head", 102}}));
       },
       "network"},
      {"get_account_status", [&](auto& t, auto&) { return text(account::get_account_status(w.client, w.config, t)); },
       "failed to reach " + w.world.url("/v1/account/me") + ": builder error"},
      {"get_skin", [&](auto& t, auto&) { return text(account::get_skin(w.client, w.config, t)); },
       "failed to reach " + w.world.url("/v1/skins/me") + ": builder error"},
  };
  // A carriage return with a line feed, a bare line feed, a NUL kept by giving the length 3, and
  // DEL 0x7f are each refused in a header value.
  const std::pair<std::string, std::string> bad_values[] = {
      {std::string(kBobToken) + "\r\nX-Injected: 1", "en"},
      {std::string(kBobToken) + "\n", "en"},
      {kBobToken, "mn\r\nX-Injected: 1"},
      {kBobToken, std::string("en\0", 3)},
      {kBobToken, "en\x7f"},
  };
  for (const auto& c : calls) {
    for (const auto& [token, lang] : bad_values) {
      // Only the inventory calls send the language as it is; the others map it.
      bool lang_reaches_header = c.name == "get_entitlements" || c.name == "put_loadout";
      // For the other calls a bad language maps to a plain tag such as "mn" or "en" and would be
      // sent, so those pairs are skipped and only a bad token is tried.
      if (token == kBobToken && !lang_reaches_header) continue;
      SCOPED_TRACE(c.name + " token=" + token + " lang=" + lang);
      EXPECT_TRUE(c.call(token, lang).starts_with(c.failure));
    }
  }
  // No call in any case reached the world, so every refusal happened before sending.
  EXPECT_TRUE(w.world.requests().empty());
}

TEST(ApiHeaders, BearerCarriesTheTokenUnchangedEvenWhenEmpty) {
  AccountWorld w;
  // An empty token still sends the header, and the client passes a token with blanks through
  // without trimming it.
  for (std::string token : {std::string(kBobToken), std::string(" spaced token "), std::string()}) {
    w.world.clear_requests();
    auto result = account::fetch_account_profile(w.client, w.config, token);
    auto seen = w.asked("/v1/account/username");
    ASSERT_EQ(seen.size(), 1u);
    auto header = seen[0].header("Authorization");
    ASSERT_TRUE(header.has_value());
    // The server trims blanks around a value, so what arrives starts with
    // "Bearer" and holds the token's inner text.
    std::string trimmed = "Bearer " + token;
    while (trimmed.ends_with(' ')) trimmed.pop_back();
    // For " spaced token " this expects "Bearer  spaced token" with both inner blanks kept, and
    // for the empty token just "Bearer".
    EXPECT_EQ(*header, trimmed);
    // Tokens the backend does not hold get a 401, which is read as invalid_token.
    if (token != kBobToken) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().status, 401);
      EXPECT_EQ(result.error().code, "invalid_token");
    }
  }
}

TEST(ApiRequests, AreSentOnceAndNeverRetried) {
  AccountWorld w;
  // The first answer is 503 and the second is a good record, so any retry would succeed;
  // server_error and one recorded request show that there was none.
  w.world.answer("/v1/account/username", {{"sequence", json::array({{{"status", 503}}, {{"json", json::object()}}})}});
  auto result = account::fetch_account_profile(w.client, w.config, kBobToken);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "server_error");
  EXPECT_EQ(w.asked("/v1/account/username").size(), 1u);
}


// Every account answer is capped: a body that would run to 128 MiB is cut at
// 4 MiB, each call fails with a clear error, and the process never held the
// body (its peak memory grows by a few MiB at most).
TEST(ApiAnswers, AHugeAnswerIsRefusedAtTheCapWithoutBeingHeld) {
  fakeworld::TestWorld world;
  misbehaving_peer::Flood flood;
  // 128 << 20 is 134217728 bytes of blanks, which are valid JSON whitespace, so nothing in the
  // body gives an error before the cap.
  flood.total = 128 << 20;
  flood.content_type = "application/json";
  flood.fill = ' ';
  // Every path under /v1/ floods, so each call below meets the same answer.
  misbehaving_peer::serve_flood(world, "/v1/*", flood);
  // A fresh configuration with the same paths as AccountWorld, since this test serves the flood
  // from its own world.
  shell::AppConfig config;
  config.backend.api_base_url = world.base_url();
  config.backend.account = shell::AccountConfig{"/v1/account/me"};
  config.backend.skins = shell::SkinsConfig{"/v1/skins/me"};
  core::HttpClient client;
  auto api_error_text = [](const ApiError& e) { return fmt::format("{} {}: {}", e.status, e.code, e.message); };
  auto cut = [&](const char* path) {
    // The cap is 4 << 20, which is 4194304 bytes, and the text names the full URL.
    return fmt::format("the answer from {} is larger than {} bytes", world.url(path), 4 << 20);
  };
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string error;
  };
  // The profile and entitlement calls report through ApiError as status 0 bad_response, while the
  // status and skin calls return text naming their step.
  const std::vector<Case> cases = {
      {"get_account_profile",
       [&] { return api_error_text(account::get_account_profile(client, config, kBobToken).error()); },
       "0 bad_response: unexpected response: " + cut("/v1/account/username")},
      {"get_entitlements",
       [&] { return api_error_text(account::get_entitlements(client, config, kBobToken, "en").error()); },
       "0 bad_response: unexpected response: " + cut("/v1/account/entitlements")},
      {"get_account_status", [&] { return account::get_account_status(client, config, kBobToken).error(); },
       "failed to parse account status: " + cut("/v1/account/me")},
      {"get_skin", [&] { return account::get_skin(client, config, kBobToken).error(); },
       "failed to parse skin info: " + cut("/v1/skins/me")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peak is reset for each case, so each call is measured on its own.
    misbehaving_peer::reset_peak_memory();
    const std::uint64_t before = misbehaving_peer::peak_memory_bytes();
    EXPECT_EQ(c.call(), c.error);
    const std::uint64_t after = misbehaving_peer::peak_memory_bytes();
    // Growth must stay under 40 << 20 bytes, far below the 128 MiB body. Taking min(after, before)
    // keeps the difference from wrapping if the peak fell.
    EXPECT_LT(after - std::min(after, before), std::uint64_t{40} << 20);
  }
}

}  // namespace
