/*
 * Tests get_account_status against the fake backend in AccountWorld. The call needs the
 * backend.account section, sends one GET to the configured path with the token as a bearer header,
 * and keeps only accountId and isAdmin. Every failure becomes one text whose prefix names the
 * step: reaching the server, the status, or parsing the body. The time-out test shortens the
 * transfer bound so that a stalled answer ends the call.
 */
#include "account/account_status.hpp"

#include <gtest/gtest.h>

#include "account_world.hpp"

namespace {

using account_test::AccountWorld;
using account_test::kAliceToken;
using account_test::kBobToken;
using nlohmann::json;

TEST(AccountStatus, WithoutTheSectionNothingIsSent) {
  AccountWorld w;
  // Without the section the call fails before any request is built, so the world records none.
  w.config.backend.account.reset();
  auto result = account::get_account_status(w.client, w.config, kBobToken);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "backend.account.mePath is not configured");
  EXPECT_TRUE(w.world.requests().empty());
}

TEST(AccountStatus, AnswersTheTwoKeysOfTheMeRecord) {
  AccountWorld w;
  // Trailing slashes on the base are dropped, so the request still lands on "/v1/account/me" and
  // is counted once below.
  w.config.backend.api_base_url += "///";
  auto alice = account::get_account_status(w.client, w.config, kAliceToken);
  ASSERT_TRUE(alice.has_value()) << alice.error();
  // The world's record has a third key, which is dropped.
  EXPECT_EQ(account::account_status_to_json(*alice).dump(), R"({"accountId":"acc-alice","isAdmin":false})");
  auto seen = w.asked("/v1/account/me");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kAliceToken);
}

TEST(AccountStatus, FailsWithTextsThatNameTheStep) {
  AccountWorld w;
  const std::string url = w.world.url("/v1/account/me");
  struct Case {
    std::string name;
    json answer;
    std::string error;
  };
  // A refused status wins over a valid body, as in the 401 case. A repeated key or text after the
  // record fails decoding, while a body cut after 4 bytes fails reading instead.
  const Case cases[] = {
      {"refused",
       {{"status", 401}, {"json", {{"accountId", "a"}, {"isAdmin", true}}}},
       "server rejected account status request: HTTP status client error (401 Unauthorized) for url (" + url + ")"},
      {"server failure",
       {{"status", 503}},
       "server rejected account status request: HTTP status server error (503 Service Unavailable) for url (" + url +
           ")"},
      // A status that no client error names is refused just the same.
      {"redirect without a target",
       {{"status", 302}},
       "server rejected account status request: HTTP status error (302 Found) for url (" + url + ")"},
      {"missing key",
       {{"json", {{"accountId", "a"}}}},
       "failed to parse account status: error decoding response body for url (" + url + ")"},
      {"wrong type",
       {{"json", {{"accountId", 1}, {"isAdmin", true}}}},
       "failed to parse account status: error decoding response body for url (" + url + ")"},
      {"repeated key",
       {{"body", R"({"accountId":"a","isAdmin":true,"isAdmin":false})"}},
       "failed to parse account status: error decoding response body for url (" + url + ")"},
      {"text after the record",
       {{"body", R"({"accountId":"a","isAdmin":true}x)"}},
       "failed to parse account status: error decoding response body for url (" + url + ")"},
      {"body cut short",
       {{"body", R"({"accountId":"a","isAdmin":true})"}, {"cutAfterBytes", 4}},
       "failed to parse account status: request or response body error for url (" + url + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each answer replaces the previous one for the path, so one world serves every case.
    w.world.answer("/v1/account/me", c.answer);
    auto result = account::get_account_status(w.client, w.config, kBobToken);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(AccountStatus, AnAnswerThatNeverComesEndsAtTheBound) {
  AccountWorld w;
  w.timeouts.transfer = std::chrono::milliseconds(300);
  const std::string url = w.world.url("/v1/account/me");
  // A 10000 ms delay before the head, against a 300 ms bound, ends as a send error under "failed
  // to reach".
  w.world.answer("/v1/account/me", {{"delayMs", 10000}});
  auto before_head = account::get_account_status(w.client, w.config, kBobToken, w.timeouts);
  ASSERT_FALSE(before_head.has_value());
  EXPECT_EQ(before_head.error(), "failed to reach " + url + ": error sending request for url (" + url + ")");

  // When the body stalls, the same bound ends in a body error that is reported under the parse
  // step rather than as unreachable.
  w.world.answer("/v1/account/me", {{"body", R"({"accountId":"a","isAdmin":true})"}, {"stallMs", 10000}});
  auto in_body = account::get_account_status(w.client, w.config, kBobToken, w.timeouts);
  ASSERT_FALSE(in_body.has_value());
  EXPECT_EQ(in_body.error(), "failed to parse account status: request or response body error for url (" + url + ")");
}

}  // namespace
