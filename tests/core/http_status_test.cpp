/*
 * Checks status_text, which gives a status number with its registered reason phrase or "<unknown
 * status code>". Also checks status_error, which turns only statuses 400 to 599 into an error; its
 * text says client or server error, embeds status_text and ends with the url. decode_error and
 * make_http_error add the " for url (...)" suffix only when they are given a non-empty url.
 */
#include "core/http_status.hpp"

#include <gtest/gtest.h>

#include "core/http.hpp"

namespace {

TEST(HttpStatusText, NumberAndReasonPhrase) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {426, "426 Upgrade Required"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      // Codes without a registered phrase.
      {306, "306 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  // Zero and numbers past 599 are still formatted, with the unknown phrase.
  for (const auto& c : cases) EXPECT_EQ(core::status_text(c.status), c.text);
}

TEST(HttpErrorText, StatusErrorsOnlyForFourAndFiveHundreds) {
  const std::string url = "http://h/p";
  struct Case {
    int status;
    const char* text;  // empty: not refused
  };
  const Case cases[] = {
      {200, ""},
      {304, ""},
      {399, ""},
      {400, "HTTP status client error (400 Bad Request) for url (http://h/p)"},
      {499, "HTTP status client error (499 <unknown status code>) for url (http://h/p)"},
      {500, "HTTP status server error (500 Internal Server Error) for url (http://h/p)"},
      {599, "HTTP status server error (599 <unknown status code>) for url (http://h/p)"},
      {600, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto e = core::status_error(c.status, url);
    // An empty expected text marks a status for which status_error returns nothing; 399 and 600
    // sit just outside the refused range.
    if (std::string(c.text).empty()) {
      EXPECT_FALSE(e.has_value());
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->text(), c.text);
      EXPECT_EQ(e->status, c.status);
    }
  }
}

TEST(HttpErrorText, UrlSuffixOnlyWhenTheAddressIsKnown) {
  EXPECT_EQ(core::decode_error("http://h/m.json").text(), "error decoding response body for url (http://h/m.json)");
  EXPECT_EQ(core::make_http_error(core::HttpErrorKind::Body, "").text(), "request or response body error");
}

}  // namespace
