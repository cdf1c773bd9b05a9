/*
 * Checks the OAuth helpers against exact expected text: PKCE verifier and challenge text,
 * authorize URL building, token request bodies, token response parsing, display names from ID
 * tokens, URL splitting, and form encoding and decoding. Inputs come from the local provider()
 * fixture or from literal strings. A change in pair order, escaping or error wording therefore
 * fails here. Table-driven tests loop over a Case array and tag each failure with the input that
 * caused it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "account/oauth.hpp"
#include "account/oauth_url.hpp"
#include "core/base64.hpp"

using account::display_name_from_id_token;

namespace {

// Builds a provider with fixed values, and only the authorize address varies so the URL tests can
// pass good and bad ones. The client_id holds a space, so every request test also sees it
// form-encoded as '+'.
shell::AuthProvider provider(std::string authorize_url = "https://id.example/authorize") {
  shell::AuthProvider p;
  p.id = "corp";
  p.display_name = "Corp";
  p.authorize_url = std::move(authorize_url);
  p.token_url = "https://id.example/token";
  p.client_id = "launcher app";
  p.redirect_uri = "http://127.0.0.1:53682/callback";
  return p;
}

// Puts a JSON payload in the middle segment, base64url-encoded, between a fixed first segment and
// a fixed last one. The table below shows the first segment's content does not matter to
// display_name_from_id_token.
std::string id_token_with(std::string_view payload_json) {
  return "eyJhbGciOiJub25lIn0." + core::base64::encode_url(payload_json) + ".sig";
}

}  // namespace

// A fixed verifier and its known challenge. The expected text has no '=' padding and contains '-',
// so the URL-safe, unpadded encoding of the result is pinned as well as its value.
TEST(Pkce, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(account::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Draws 200 verifiers of 64 characters each. Every character must come from kAlnumAlphabet, and
// the set gathered across all of them must reach its 62 members.
TEST(Pkce, RandomTextsUseOnlyTheAlphabetAndCoverIt) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string verifier = account::random_alnum(account::kVerifierLength);
    ASSERT_EQ(verifier.size(), 64u);
    for (char c : verifier) {
      ASSERT_NE(account::kAlnumAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  // kStateLength yields 32 characters.
  EXPECT_EQ(account::random_alnum(account::kStateLength).size(), 32u);
  // 12,800 draws miss one of 62 characters with negligible probability.
  EXPECT_EQ(seen.size(), 62u);
  // Two separate draws being equal would mean the generator returns the same text on each call.
  EXPECT_NE(account::random_alnum(32), account::random_alnum(32));
}

// Traces the placement rules. The existing query a=1 stays first and the new pairs follow after
// '&'. The fragment #frag moves to the very end, and the host is lowercased (ID.example becomes
// id.example). The redirect URI's own ?, & and = are percent-escaped so they cannot split pairs.
// The scope list is joined with a space, which encodes as '+'.
TEST(AuthorizeUrl, PairsInOrderAfterAnExistingQueryAndBeforeTheFragment) {
  auto p = provider("https://ID.example/authorize?a=1#frag");
  p.redirect_uri = "http://127.0.0.1:53682/cb?x=1&y=2";
  p.scopes = {"openid", "profile"};
  auto url = account::authorize_url(p, "STATE", "CHALLENGE");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url,
            "https://id.example/authorize?a=1&response_type=code&client_id=launcher+app"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcb%3Fx%3D1%26y%3D2&state=STATE"
            "&code_challenge=CHALLENGE&code_challenge_method=S256&scope=openid+profile#frag");
}

// With no scopes there is no scope= pair at all, and a bare host gets the path '/' before the
// query.
TEST(AuthorizeUrl, NoScopePairForAnEmptyListAndAPathForABareHost) {
  auto url = account::authorize_url(provider("http://127.0.0.1:47800"), "S", "C");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url,
            "http://127.0.0.1:47800/?response_type=code&client_id=launcher+app"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback&state=S&code_challenge=C"
            "&code_challenge_method=S256");
}

// Covers text with no scheme, a bare path, and a port above 65535. Each error must begin with the
// provider id, so the message names the misconfigured provider, and check_authorize_url must
// reject the same inputs.
TEST(AuthorizeUrl, UnparsableAddressNamesTheProvider) {
  for (std::string bad : {"not a url", "/authorize", "https://id.example:99999/x"}) {
    auto url = account::authorize_url(provider(bad), "S", "C");
    ASSERT_FALSE(url) << bad;
    EXPECT_TRUE(url.error().starts_with("invalid authorize_url for provider 'corp': ")) << url.error();
    EXPECT_FALSE(account::check_authorize_url(provider(bad)));
  }
}

// Both token requests are POSTs to token_url with a form body in a fixed pair order and no
// Authorization header. The code 'c/1' shows '/' escaped as %2F, and a timeout given in seconds is
// carried as milliseconds (30 s becomes 30000 ms).
TEST(TokenRequests, FormBodiesInOrderWithoutSecrets) {
  auto p = provider();
  auto code = account::authorization_code_request(p, "c/1", "VER", std::chrono::seconds{30});
  EXPECT_EQ(code.method, core::HttpMethod::Post);
  EXPECT_EQ(code.url, "https://id.example/token");
  EXPECT_EQ(code.headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(code.headers.contains("Authorization"));
  EXPECT_EQ(code.body,
            "grant_type=authorization_code&code=c%2F1&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback"
            "&client_id=launcher+app&code_verifier=VER");
  EXPECT_EQ(code.timeout, std::chrono::milliseconds{30'000});

  // A '+' in the refresh token must become %2B, since a bare '+' in a form body reads back as a
  // space.
  auto refresh = account::refresh_request(p, "r+t", std::chrono::seconds{15});
  EXPECT_EQ(refresh.body, "grant_type=refresh_token&refresh_token=r%2Bt&client_id=launcher+app");
  EXPECT_EQ(refresh.timeout, std::chrono::milliseconds{15'000});
}

// Only a JSON object with a string access_token is accepted, and a null refresh_token is allowed.
// A missing token, a negative or fractional expires_in, a duplicated key, trailing text, an array
// and an empty body are all refused. Every refusal gives the same message, naming the answer's URL
// rather than the reason.
TEST(TokenResponse, ReadsTheTableAndRefusesWhatDoesNotFit) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"access_token":"a","token_type":"Bearer","scope":"x"})", true},
      {R"({"access_token":"a","expires_in":3600,"refresh_token":null,"id_token":"i"})", true},
      {R"({"expires_in":3600})", false},
      {R"({"access_token":"a","expires_in":-1})", false},
      {R"({"access_token":"a","expires_in":1.5})", false},
      {R"({"access_token":"a","access_token":"b"})", false},
      {R"({"access_token":"a"} trailing)", false},
      {R"(["a"])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Status 200 and the token URL; the URL is what the error text quotes.
    account::ApiAnswer answer{200, "https://id.example/token", c.body};
    auto parsed = account::parse_token_response(answer);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.body;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "error decoding response body for url (https://id.example/token)");
    }
  }
}

// The name key wins over email, and preferred_username or email alone is used. An empty name comes
// back as empty rather than being skipped. A missing token, a token with no dot, a payload that is
// not a JSON object, and a payload not in unpadded base64url all give no name.
TEST(IdToken, DisplayNameTable) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"no-dot-here", std::nullopt},
      {id_token_with(R"({"name":"Ada","email":"a@x"})"), "Ada"},
      {id_token_with(R"({"preferred_username":"ada"})"), "ada"},
      {id_token_with(R"({"email":"a@x"})"), "a@x"},
      {id_token_with(R"({"name":""})"), ""},
      // The first present key decides, even when it is no string.
      {id_token_with(R"({"name":42,"email":"a@x"})"), std::nullopt},
      {id_token_with(R"({"name":null,"email":"a@x"})"), std::nullopt},
      {id_token_with(R"(["name"])"), std::nullopt},
      {id_token_with("not json"), std::nullopt},
      // Two segments: the payload runs to the end.
      {"h." + core::base64::encode_url(R"({"name":"Two"})"), "Two"},
      // Padding or the standard alphabet is not the token's encoding.
      {"h." + core::base64::encode(R"({"name":"Ada"})") + ".s", std::nullopt},
      {"h.eyJuYW1lIjoiQSJ9+/.s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name_from_id_token(c.token), c.name) << c.token.value_or("<none>");
  }
}

// Hosts are lowercased. The scheme's default port (80 for http, 443 for https) is reported as no
// port, while 80 under https is kept. A missing path becomes '/', and an IPv6 literal keeps its
// brackets.
TEST(UrlParts, HostCaseAndDefaultPorts) {
  struct Case {
    std::string url;
    std::string host;
    std::optional<unsigned> port;
    std::string path;
  };
  const Case cases[] = {
      {"http://LOCALHOST:53682/callback", "localhost", 53682, "/callback"},
      {"http://127.0.0.1:80/callback", "127.0.0.1", std::nullopt, "/callback"},
      {"https://127.0.0.1:443", "127.0.0.1", std::nullopt, "/"},
      {"https://127.0.0.1:80/x", "127.0.0.1", 80, "/x"},
      {"http://[::1]:5000/cb", "[::1]", 5000, "/cb"},
  };
  for (const auto& c : cases) {
    auto parts = account::parse_url(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error();
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->path, c.path) << c.url;
  }
}

// One string covers the decode rules. b has no '=' and so an empty value. '+' becomes a space
// while %2B stays '+', and %41 decodes to 'A'. The invalid escape %zz is kept verbatim, only the
// first '=' splits so k gets 'v=w', and last_value returns the later of two duplicates.
TEST(FormPairs, DecodeRules) {
  auto pairs = account::form_decode("a=1&&b&c=x+y%2Bz%41&state=one&state=two&bad=%zz&k=v=w");
  EXPECT_EQ(account::last_value(pairs, "a"), "1");
  EXPECT_EQ(account::last_value(pairs, "b"), "");
  EXPECT_EQ(account::last_value(pairs, "c"), "x y+zA");
  EXPECT_EQ(account::last_value(pairs, "state"), "two");
  EXPECT_EQ(account::last_value(pairs, "bad"), "%zz");
  EXPECT_EQ(account::last_value(pairs, "k"), "v=w");
  EXPECT_EQ(account::last_value(pairs, "missing"), std::nullopt);
}

// Letters and * - . _ stay as they are, '~' is escaped, and a space becomes '+'. Non-ASCII text is
// escaped byte by byte in its UTF-8 form.
TEST(FormEncode, EncodesAsHtmlFormsDo) {
  const std::pair<std::string, std::string> cases[] = {
      {"Steve", "Steve"},
      {"a b", "a+b"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"*-._~", "*-._%7E"},
      {"Бат", "%D0%91%D0%B0%D1%82"},
      {"é/?#", "%C3%A9%2F%3F%23"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(account::form_encode(text), encoded) << text;
}
