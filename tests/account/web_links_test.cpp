/*
 * Tests how the account web-link calls choose a page to open. is_site_url decides whether a URL
 * lies under the configured site, and web_site trims the configured base. page_to_open turns the
 * link request's outcome into a link, a fallback page on the site, or an expired-session error.
 * open_username_page and open_market_page feed that choice to an opener. The pure functions get
 * hand-made ApiAnswer values, while the open functions run against the local world with a
 * RecordingOpener that logs each URL it is given.
 */
#include "account/web_links.hpp"

#include <gtest/gtest.h>

#include "account_world.hpp"

namespace {

using account::LinkPurpose;
using account_test::AccountWorld;
using account_test::kBobToken;
using account_test::RecordingOpener;
using fakeworld::AccountEndpoint;
using fakeworld::AccountFailure;

TEST(IsSiteUrl, AcceptsOnlyAddressesUnderAnHttpsSite) {
  struct Case {
    std::string site, url;
    bool under;
  };
  const Case cases[] = {
      {"https://quarvelin.example", "https://quarvelin.example/my/username?t=1", true},
      {"https://quarvelin.example", "https://quarvelin.example/", true},
      {"https://quarvelin.example", "https://quarvelin.example", false},  // the site itself
      {"https://quarvelin.example", "https://quarvelin.example.evil.example/", false},
      {"https://quarvelin.example", "https://quarvelin.example@evil.example/", false},
      {"https://quarvelin.example", "HTTPS://quarvelin.example/x", false},  // bytes, not parsed
      {"https://quarvelin.example", "http://quarvelin.example/x", false},
      {"https://quarvelin.example/api", "https://quarvelin.example/api/my/username", true},
      {"https://quarvelin.example/api", "https://quarvelin.example/market", false},
      {"https://quarvelin.example/api", "https://quarvelin.example/apix/market", false},
      {"https://", "https:///x", true},  // eight characters is enough
      {"https:/", "https://x", false},
      {"HTTPS://quarvelin.example", "HTTPS://quarvelin.example/x", false},
      {"http://quarvelin.example", "http://quarvelin.example/x", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/my/username", false},
      {"", "/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account::is_site_url(c.site, c.url), c.under) << c.site << " | " << c.url;
}

// Any number of trailing '/' are removed and nothing else is. A path such as "/api" stays, so
// links can be checked below it.
TEST(WebSite, DropsTrailingSlashesOnly) {
  EXPECT_EQ(account::web_site("https://quarvelin.example///"), "https://quarvelin.example");
  EXPECT_EQ(account::web_site("https://quarvelin.example/api/"), "https://quarvelin.example/api");
}

// The URL is fixed; the cases vary only the status and the body.
account::ApiAnswer answer(int status, std::string body) {
  account::ApiAnswer a;
  a.status = status;
  a.url = "https://quarvelin.example/v1/account/web-link";
  a.body = std::move(body);
  return a;
}

// The link requests a real backend would answer over https, decided without
// the network.
TEST(PageToOpen, TakesTheLinkOnlyWhenItLiesUnderTheSite) {
  // These are the pages each purpose opens when no link is taken: "/my/username" for the username
  // page and the site root for the market, both built on the same site string.
  const std::string site = "https://quarvelin.example";
  const std::string link = R"({"url":"https://quarvelin.example/my/username?ticket=1"})";
  const std::string name_fallback = site + "/my/username";
  const std::string market_fallback = site + "/";
  account::ApiAnswer unreadable = answer(200, "");
  // The status stays 200 but the body becomes an HttpErrorKind::Body error, modelling a body that
  // could not be read.
  unreadable.body = std::unexpected(core::make_http_error(core::HttpErrorKind::Body, unreadable.url));
  struct Case {
    std::string name;
    std::expected<account::ApiAnswer, account::ApiError> outcome;
    std::string username_page, market_page;
  };
  const std::string linked = "https://quarvelin.example/my/username?ticket=1";
  // A link is taken only from a readable body whose "url" lies under the site, and extra keys such
  // as "ttl" are ignored. The purposes differ on status: the username page needs a 2xx, while the
  // market page still takes a valid link from the 500 answer. A foreign, bare-site, http or
  // mis-keyed link, an unreadable body, and no answer at all fall back for both purposes.
  const Case cases[] = {
      {"2xx link under the site", answer(200, link), linked, linked},
      {"link with unknown keys", answer(200, R"({"url":"https://quarvelin.example/x","ttl":60})"),
       "https://quarvelin.example/x", "https://quarvelin.example/x"},
      {"500 whose body is a link", answer(500, link), name_fallback, linked},
      {"404 without a link", answer(404, R"({"code":"nope"})"), name_fallback, market_fallback},
      {"link to another host", answer(200, R"({"url":"https://evil.example/phish"})"), name_fallback, market_fallback},
      {"link equal to the site", answer(200, R"({"url":"https://quarvelin.example"})"), name_fallback, market_fallback},
      {"link over http", answer(200, R"({"url":"http://quarvelin.example/x"})"), name_fallback, market_fallback},
      {"body that is no link", answer(200, R"({"href":"https://quarvelin.example/x"})"), name_fallback,
       market_fallback},
      {"body cut short", unreadable, name_fallback, market_fallback},
      {"no answer", std::unexpected(account::api_error_new("network", "error sending request")), name_fallback,
       market_fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account::page_to_open(LinkPurpose::Username, site, c.outcome), c.username_page);
    EXPECT_EQ(account::page_to_open(LinkPurpose::Market, site, c.outcome), c.market_page);
  }
}

// For both purposes a 401 gives the fixed invalid_token "session expired" error with status 401.
// That holds even when the body holds an acceptable link or its own code.
TEST(PageToOpen, A401IsAnExpiredSessionWhateverItsBody) {
  for (auto purpose : {LinkPurpose::Username, LinkPurpose::Market}) {
    for (std::string body : {"", R"({"url":"https://quarvelin.example/x","code":"other"})"}) {
      auto page = account::page_to_open(purpose, "https://quarvelin.example", answer(401, body));
      ASSERT_FALSE(page.has_value());
      account::ApiError expected = account::api_error_new("invalid_token", "session expired");
      expected.status = 401;
      EXPECT_EQ(page.error(), expected);
    }
  }
}

// Against the local world the base address is http, so links are never
// taken: the fallback page on the configured site opens.
TEST(OpenPages, OpenTheFallbackPageOfAnHttpSite) {
  AccountWorld w;
  // Two extra slashes are added to the base. web_site trims them, so the fallbacks equal the
  // world.url paths exactly.
  w.config.backend.api_base_url = w.world.base_url() + "//";
  RecordingOpener opener;
  ASSERT_TRUE(account::open_username_page(w.client, w.config, opener, kBobToken).has_value());
  ASSERT_TRUE(account::open_market_page(w.client, w.config, opener, kBobToken).has_value());
  // The opener receives the username fallback and then the market one, in call order.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{w.world.url("/my/username"), w.world.url("/")}));

  // Both calls still request a link, POSTing the purpose as JSON without Accept-Language, even
  // though the http site means the answer cannot be used.
  auto seen = w.asked("/v1/account/web-link");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"purpose":"username"})");
  EXPECT_EQ(seen[1].body, R"({"purpose":"market"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Accept-Language").has_value());
}

TEST(OpenPages, FailedLinkRequestsStillOpenTheFallback) {
  AccountWorld w;
  // A 300 ms call time-out bounds each link request. The fallback must open for every injected
  // fault, including a link to another host.
  w.timeouts.call = std::chrono::milliseconds(300);
  for (auto failure : {AccountFailure::ServerHtml, AccountFailure::Malformed, AccountFailure::CutBody,
                       AccountFailure::Drop, AccountFailure::ForeignLink}) {
    w.backend.fail(AccountEndpoint::WebLink, failure);
    RecordingOpener opener;
    EXPECT_TRUE(account::open_username_page(w.client, w.config, opener, kBobToken, w.timeouts).has_value());
    EXPECT_TRUE(account::open_market_page(w.client, w.config, opener, kBobToken, w.timeouts).has_value());
    EXPECT_EQ(opener.opened, (std::vector<std::string>{w.world.url("/my/username"), w.world.url("/")}));
  }
  // No answer at all within the time-out.
  w.world.answer("/v1/account/web-link", {{"delayMs", 5000}});
  // The 5000 ms delay outlasts the 300 ms time-out, so the request fails and only the market
  // fallback is opened.
  RecordingOpener opener;
  EXPECT_TRUE(account::open_market_page(w.client, w.config, opener, kBobToken, w.timeouts).has_value());
  EXPECT_EQ(opener.opened, std::vector<std::string>{w.world.url("/")});
}

// Two failures do reject. An unknown token gives a 401 "session expired" and nothing is opened. An
// opener failing with "no browser" becomes an ApiError with code open_failed, status 0 and that
// text as its message.
TEST(OpenPages, AnExpiredSessionOrABrokenBrowserFail) {
  AccountWorld w;
  RecordingOpener opener;
  auto expired = account::open_market_page(w.client, w.config, opener, "stale");
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().status, 401);
  EXPECT_EQ(expired.error().message, "session expired");
  EXPECT_TRUE(opener.opened.empty());

  opener.fail_with = "no browser";
  auto broken = account::open_username_page(w.client, w.config, opener, kBobToken);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(account::api_error_to_json(broken.error()).dump(),
            R"({"availableAt":null,"code":"open_failed","message":"no browser","reason":null,"status":0})");
}

}  // namespace
