// The whole sign-in against the local world's OAuth provider, with a stand-in
// browser that follows the authorize redirect into the loopback listener.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "account/oauth.hpp"
#include "account/oauth_url.hpp"
#include "core/net.hpp"
#include "fakeworld/scenario.hpp"
#include "core/utf8.hpp"
#include "signin_fixture.hpp"

using namespace signin_test;
using fakeworld::AuthorizeMode;

namespace {

// The page the loopback listener serves after a successful exchange; the happy path compares the
// browser's last visit with it, so the wording here must match what the listener sends.
const std::string kSignedInPage =
    account::callback_page("Signed in. You can close this window and return to the launcher.");

// Binding the port (as the next listener would) works only when no listener
// holds it any more.
bool port_is_free(int port) {
  auto s = core::net::open_socket(core::net::SocketKind::Stream);
  // A socket that cannot be opened counts as "not free", so a broken environment fails the check
  // instead of passing it.
  if (!s.valid()) return false;
  // Address reuse is allowed, as the next listener would, so only a socket that still holds the
  // port makes the bind or listen below fail.
  core::net::allow_address_reuse(s.get());
  // Both bind and listen must return 0. The probe socket is released when s leaves scope, so the
  // check itself never keeps the port.
  return core::net::bind_loopback(s.get(), static_cast<std::uint16_t>(port)) == 0 && core::net::listen(s.get(), 1) == 0;
}

}  // namespace

// One full sign-in must leave the same tokens in memory and in the credential store. The listener
// must have been counted as waiting while the browser opened, and must be gone afterwards.
TEST(SignIn, HappyPathKeepsTheSessionInMemoryAndInTheStore) {
  World w;
  std::uint32_t waiting_at_browser = 0;
  // on_open runs under the browser's lock at the moment open_url is called. Reading 1 here shows
  // that the listener was already counted as waiting before the browser was sent anywhere.
  w.browser.on_open = [&] { waiting_at_browser = w.sign_in_state.waiting.load(); };
  // Taken before signing in so the expiry can be bracketed. For example, with before = 1000 and an
  // expires_in of 3600, expires_at must lie between 4600 and the current time plus 3600.
  const auto before = account::unix_now_secs();

  auto view = w.sign_in();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->provider_id, kProvider);
  EXPECT_EQ(view->display_name, "Demo Player");  // from the id token
  EXPECT_TRUE(w.provider->issued_access_token(view->token));
  ASSERT_TRUE(view->expires_at);
  EXPECT_GE(*view->expires_at, before + 3600);
  EXPECT_LE(*view->expires_at, account::unix_now_secs() + 3600);

  // last_page joins the browser's visit thread, so this also waits for the redirect to finish and
  // checks the exact status and page the listener answered.
  EXPECT_EQ(w.browser.last_page(), std::make_pair(200, kSignedInPage));
  EXPECT_EQ(waiting_at_browser, 1u);
  EXPECT_EQ(w.sign_in_state.waiting.load(), 0u);
  // After a successful sign-in, the redirect port must have been released for the next listener.
  EXPECT_TRUE(port_is_free(w.redirect_port));

  auto memory = w.session.current_session();
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->provider_id, kProvider);
  EXPECT_EQ(memory->tokens.access_token, view->token);
  auto stored = w.stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, view->token);
  EXPECT_TRUE(stored->refresh_token);
  // The id token only supplies the display name; the stored record keeps the access and refresh
  // tokens without it.
  EXPECT_EQ(stored->id_token, std::nullopt);
  // Exactly one exchange, so the authorization code was redeemed once with no retry.
  EXPECT_EQ(w.provider->code_exchanges(), 1u);

  // What the browser was sent to.
  auto opened = w.browser.opened();
  ASSERT_EQ(opened.size(), 1u);
  // The opened authorize address is decoded back into its query pairs. This checks the PKCE
  // method, the exact redirect URI the listener serves, the scopes joined by a space, and a
  // 32-character state.
  auto query = account::form_decode(account::parse_url(opened[0])->query.value_or(""));
  EXPECT_EQ(account::last_value(query, "code_challenge_method"), "S256");
  EXPECT_EQ(account::last_value(query, "redirect_uri"), w.redirect_uri());
  EXPECT_EQ(account::last_value(query, "scope"), "openid profile");
  EXPECT_EQ(account::last_value(query, "state")->size(), 32u);
  // The store write succeeded, so no persistence warning may appear in the log.
  EXPECT_FALSE(log_has("could not persist"));
}

// A provider that sends no claims, no refresh token and no expires_in. The display name falls back
// to the configured provider name, the session has no expiry, and the missing refresh token is
// logged.
TEST(SignIn, WhatTheProviderAnswersShapesTheSession) {
  fakeworld::OAuthProviderConfig bare;
  bare.claims = std::nullopt;
  bare.refresh_tokens = false;
  bare.expires_in = std::nullopt;
  World w(bare);
  auto view = w.sign_in();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->display_name, "Local account");  // the provider's configured name
  EXPECT_EQ(view->expires_at, std::nullopt);
  EXPECT_EQ(w.stored()->refresh_token, std::nullopt);
  EXPECT_TRUE(log_has("provider issued no refresh token: this session ends when the access token expires"));
}

// Each case makes the browser step fail while an earlier session sits both in memory and in the
// store. The earlier session must survive untouched, no code may be exchanged, and the listener
// must be gone.
TEST(SignIn, FailuresOfTheBrowserStepLeaveEverythingAsItWas) {
  struct Case {
    std::string name;
    AuthorizeMode mode;
    std::string error;
    int page_status;
  };
  const std::vector<Case> cases = {
      {"denied", AuthorizeMode::Deny, "provider returned an error: access_denied The user declined", 200},
      {"wrong state", AuthorizeMode::WrongState,
       "state mismatch on OAuth callback — possible CSRF, aborting sign-in", 400},
      {"wrong path", AuthorizeMode::WrongPath, "sign-in timed out waiting for the browser redirect", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Shortened from the fixture's 20 seconds because the wrong-path visit never completes the
    // callback, so that case ends only when this wait limit runs out.
    w.sign_in_settings.listener.wait_limit = 1s;
    w.provider->set_authorize_mode(c.mode);
    account::StoredTokens earlier{"earlier", "r", std::nullopt, std::nullopt, "Earlier"};
    // The same earlier tokens are put in both places so the checks below can show that neither was
    // replaced or cleared.
    w.put_stored(earlier);
    w.session.set_session(kProvider, earlier);

    EXPECT_EQ(w.sign_in(), std::unexpected(c.error));
    // The listener's answer to the visit differs per case: 200 for a provider error, 400 for a
    // state mismatch, 404 for an unknown path.
    EXPECT_EQ(w.browser.last_page().first, c.page_status);
    EXPECT_EQ(w.session.current_session_tokens()->access_token, "earlier");
    EXPECT_EQ(w.stored()->access_token, "earlier");
    EXPECT_EQ(w.sign_in_state.waiting.load(), 0u);
    EXPECT_EQ(w.provider->code_exchanges(), 0u);
    EXPECT_TRUE(port_is_free(w.redirect_port));
  }
}

// Each case scripts the world's answer to the token endpoint. None of them may leave a session in
// memory, anything in the store, or a waiting listener.
TEST(SignIn, TokenEndpointFailures) {
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string error;
  };
  World probe;  // for the token address in the expected texts
  const std::vector<Case> cases = {
      {"refused", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}},
       R"(token exchange failed (400 Bad Request): {"error":"invalid_grant"})"},
      {"server error", {{"status", 503}}, "token exchange failed (503 Service Unavailable): "},
      // The status decides even when the body then breaks off.
      {"refused, body cut", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}, {"cutAfterBytes", 3}},
       "token exchange failed (400 Bad Request): "},
      {"accepted, body cut", {{"json", {{"access_token", "a"}}}, {"cutAfterBytes", 5}},
       "failed to parse token response: request or response body error for url ({token})"},
      {"no access token", {{"json", {{"token_type", "Bearer"}}}},
       "failed to parse token response: error decoding response body for url ({token})"},
      {"connection dropped", {{"closeBeforeHead", true}},
       "token exchange request failed: error sending request for url ({token})"},
      {"no answer in time", {{"delayMs", 3000}, {"json", {{"access_token", "late"}}}},
       "token exchange request failed: error sending request for url ({token})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // A 500 ms exchange bound is what makes the 3000 ms delayed answer fail as a send error
    // instead of arriving late and succeeding.
    w.sign_in_settings.oauth.code_exchange = 500ms;
    w.world.answer("/oauth/token", c.answer);
    std::string expected = c.error;
    // "{token}" is 7 characters long. It is replaced with this World's own token URL, because
    // every World listens on an address of its own.
    if (auto at = expected.find("{token}"); at != std::string::npos) expected.replace(at, 7, w.provider->token_url());
    EXPECT_EQ(w.sign_in(), std::unexpected(expected));
    EXPECT_EQ(w.session.current_session(), std::nullopt);
    EXPECT_EQ(w.store.size(), 0u);
    EXPECT_EQ(w.sign_in_state.waiting.load(), 0u);
  }
}

TEST(SignIn, AGatewayErrorPageIsCutInTheSignInError) {
  // A proxy in front of the provider answers with its own page; the player
  // sees its start, not kilobytes of markup.
  std::string page = "<html><head><title>502 Bad Gateway</title></head><body>";
  while (page.size() < 20'000) page += "<p>The upstream server did not answer — try later.</p>";
  // The loop has built a page of at least 20,000 bytes, far longer than the excerpt the error may
  // carry.
  page += "</body></html>";
  World w;
  w.world.answer("/oauth/token", {{"status", 502}, {"body", page}});
  auto result = w.sign_in();
  ASSERT_FALSE(result);
  const std::string prefix = "token exchange failed (502 Bad Gateway): ";
  ASSERT_TRUE(result.error().starts_with(prefix)) << result.error();
  const std::string excerpt = result.error().substr(prefix.size());
  // count_chars counts UTF-8 characters, not bytes, and the page contains multi-byte dashes. So
  // the cut must fall on a character boundary: 500 characters of the page plus the one "…" gives
  // 501.
  EXPECT_EQ(core::utf8::count_chars(excerpt), 501u);  // 500 characters of the page and "…"
  EXPECT_EQ(excerpt, core::utf8::first_chars(page, 500) + "…");
  EXPECT_EQ(w.session.current_session(), std::nullopt);
  EXPECT_EQ(w.sign_in_state.waiting.load(), 0u);
}

// Store writes are made to fail with a given message. Sign-in still succeeds with a session kept
// only in memory, the store's message is logged, and the token itself must never reach the log.
TEST(SignIn, StoreFailureLeavesAMemoryOnlySession) {
  World w;
  w.store.set_failure(platform::MemoryCredentialStore::Op::Write, "the keyring is locked");
  auto view = w.sign_in();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(w.session.current_session_tokens()->access_token, view->token);
  EXPECT_EQ(w.store.size(), 0u);
  EXPECT_TRUE(log_has("could not persist session, login will not survive a restart: "
                      "failed to store session in OS credential store: the keyring is locked"));
  EXPECT_FALSE(log_has(view->token));
}

TEST(SignIn, SecondSignInCancelsTheFirstAndTheFirstStateNoLongerFits) {
  World w;
  // The first browser visit is ignored, so the first sign-in stays blocked on its listener.
  w.browser.script({Browser::Act::Ignore});  // the user never finishes the first one
  auto first = core::spawn_task("first", [&] { return w.sign_in(); });
  // Polls up to 500 times at 10 ms, about 5 seconds, until the first sign-in has opened the
  // browser.
  for (int i = 0; i < 500 && w.browser.opened().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(w.browser.opened().size(), 1u);
  EXPECT_EQ(w.sign_in_state.waiting.load(), 1u);

  // The second one: its browser visit is played late, with the first page's
  // address, as a user who went back to the old tab would.
  w.browser.script({Browser::Act::Ignore});
  auto second = core::spawn_task("second", [&] { return w.sign_in(); });
  // Timing starts once the second sign-in is spawned. The first must end as cancelled within 2
  // seconds, so cancelling interrupts its wait rather than letting it run out the 20-second limit.
  auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(first.join().value(), std::unexpected("sign-in cancelled"));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
  for (int i = 0; i < 500 && w.browser.opened().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto opened = w.browser.opened();
  ASSERT_EQ(opened.size(), 2u);
  // Different addresses show that the second sign-in made its own state and challenge.
  EXPECT_NE(opened[0], opened[1]);  // a new state and challenge
  // Replaying the first address delivers the old state to the second sign-in's listener, which
  // must reject it as a mismatch.
  w.browser.follow(opened[0]);
  EXPECT_EQ(second.join().value(),
            std::unexpected("state mismatch on OAuth callback — possible CSRF, aborting sign-in"));
  EXPECT_EQ(w.sign_in_state.waiting.load(), 0u);

  // And a third, followed properly, signs in.
  auto third = w.sign_in();
  ASSERT_TRUE(third) << third.error();
}

TEST(SignIn, ASignInCancelledWhileWaitingForThePortOpensNoBrowser) {
  // The port is still held (an earlier listener winding down) while a later
  // click cancels this sign-in: its page would carry a state nobody waits
  // for, and finishing it there would abort the sign-in that replaced it.
  World w;
  // The held port makes the sign-in's listener fail to bind, so it keeps retrying while counted as
  // waiting.
  core::net::Socket holder = core::net::open_socket(core::net::SocketKind::Stream);
  ASSERT_EQ(core::net::bind_loopback(holder.get(), static_cast<std::uint16_t>(w.redirect_port)), 0);
  ASSERT_EQ(core::net::listen(holder.get(), 1), 0);
  auto first = core::spawn_task("first", [&] { return w.sign_in(); });
  // Waiting becomes 1 while the bind is still being retried, before any browser could be opened.
  for (int i = 0; i < 500 && w.sign_in_state.waiting.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(w.sign_in_state.waiting.load(), 1u);
  (void)account::renew_cancel_flag(w.sign_in_state);  // the later click
  // The pause spans many 20 ms retry pauses while the port is still held, so the cancel is seen
  // during the port wait rather than after a bind.
  std::this_thread::sleep_for(200ms);
  // Assigning an empty Socket releases the held one and frees the port.
  holder = core::net::Socket();  // the port comes free

  EXPECT_EQ(first.join().value(), std::unexpected("sign-in cancelled"));
  EXPECT_TRUE(w.browser.opened().empty());
  EXPECT_EQ(w.sign_in_state.waiting.load(), 0u);
  EXPECT_TRUE(port_is_free(w.redirect_port));
}

TEST(SignIn, SettingsAreCheckedBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::function<void(shell::AuthProvider&)> edit;
    std::string error;  // "<browser>": the checks passed and the (failing) browser was asked
  };
  // The browser is scripted to fail. This error therefore marks the cases whose settings passed
  // every check and reached the browser step.
  const std::string browser = "failed to open system browser: no browser is installed";
  const std::vector<Case> cases = {
      {"placeholder client", [](auto& p) { p.client_id = "REPLACE_WITH_CLIENT_ID"; },
       "auth provider 'local' isn't configured yet — launcher.config.json still has REPLACE_WITH_* placeholders for it"},
      {"placeholder token url", [](auto& p) { p.token_url = "REPLACE_WITH_TOKEN_URL"; },
       "auth provider 'local' isn't configured yet — launcher.config.json still has REPLACE_WITH_* placeholders for it"},
      {"placeholder text later on", [](auto& p) { p.client_id = "app-REPLACE_WITH_"; }, browser},
      {"capital host", [](auto& p) { p.redirect_uri = "http://LOCALHOST:" + std::to_string(free_port()) + "/cb"; },
       browser},
      {"other loopback address", [](auto& p) { p.redirect_uri = "http://127.0.0.2:5000/cb"; },
       "redirect_uri for provider 'local' must be a loopback address, got '127.0.0.2'"},
      {"IPv6 loopback", [](auto& p) { p.redirect_uri = "http://[::1]:5000/cb"; },
       "redirect_uri for provider 'local' must be a loopback address, got '[::1]'"},
      {"no port", [](auto& p) { p.redirect_uri = "http://127.0.0.1/cb"; },
       "redirect_uri for provider 'local' must include a port"},
      {"default port", [](auto& p) { p.redirect_uri = "http://127.0.0.1:80/cb"; },
       "redirect_uri for provider 'local' must include a port"},
      {"https", [](auto& p) { p.redirect_uri = "https://127.0.0.1:5000/cb"; },
       "redirect_uri for provider 'local' must use http, got 'https'"},
      {"relative redirect", [](auto& p) { p.redirect_uri = "/callback"; },
       "invalid redirect_uri for provider 'local': relative URL without a base"},
      {"bad authorize url", [](auto& p) { p.authorize_url = "id.example/authorize"; },
       "invalid authorize_url for provider 'local': relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Each case edits the single configured provider before signing in.
    c.edit(w.config.auth.providers[0]);
    w.browser.script({Browser::Act::Fail});
    EXPECT_EQ(w.sign_in(), std::unexpected(c.error));
    // The browser is asked only when every check passed; a rejected setting must open nothing.
    EXPECT_EQ(w.browser.opened().size(), c.error == browser ? 1u : 0u);
    EXPECT_EQ(w.sign_in_state.waiting.load(), 0u);
    EXPECT_TRUE(port_is_free(w.redirect_port));
  }
  World w;
  // An unknown provider id fails before any cancel flag is created, so sign_in_state.cancel stays
  // empty.
  EXPECT_EQ(w.sign_in("nobody"), std::unexpected("unknown auth provider: nobody"));
  EXPECT_TRUE(w.browser.opened().empty());
  EXPECT_FALSE(w.sign_in_state.cancel.has_value());
}

// The demo's configuration and the demo world's provider belong together:
// same client, same redirect path, same endpoint paths.
TEST(SignIn, DemoConfigurationSignsInAgainstTheDemoWorld) {
  // The source root is taken as two folders above TESTDATA_DIR; the demo config and the scenario
  // are both read relative to it.
  const std::filesystem::path source = std::filesystem::path(TESTDATA_DIR).parent_path().parent_path();
  std::ifstream config_file(source / "config/demo.config.json");
  std::stringstream config_text;
  config_text << config_file.rdbuf();
  auto demo = core::json::decode<shell::AppConfig>(config_text.str());
  ASSERT_TRUE(demo) << demo.error();
  auto scenario = fakeworld::read_scenario_sections(source / "tools/fakeworld/scenarios/demo.json");
  ASSERT_TRUE(scenario) << scenario.error();
  auto oauth = fakeworld::parse_oauth_config(scenario->at("oauth"));
  ASSERT_TRUE(oauth) << oauth.error();

  // The same setup on ports of this test's own.
  const int port = free_port();
  const auto& configured = demo->auth.providers.at(0);
  auto on_port = [&](const std::string& uri) {
    auto parts = account::parse_url(uri);
    return "http://127.0.0.1:" + std::to_string(port) + parts->path;
  };
  // Before moving to the test port, the scenario's redirect URI must equal the demo config's. This
  // is the check that the two belong together.
  ASSERT_EQ(oauth->redirect_uri, configured.redirect_uri);
  oauth->redirect_uri = on_port(configured.redirect_uri);
  fakeworld::TestWorld world;
  fakeworld::OAuthProvider provider(world, *oauth);
  shell::AppConfig config = *demo;
  auto& p = config.auth.providers.at(0);
  // The authorize and token addresses keep their configured paths but point at this test's world.
  p.authorize_url = world.url(account::parse_url(p.authorize_url)->path);
  p.token_url = world.url(account::parse_url(p.token_url)->path);
  p.redirect_uri = on_port(p.redirect_uri);

  core::HttpClient client;
  platform::MemoryCredentialStore store;
  account::CredentialContext credentials{&store, kIdentifier, std::nullopt};
  account::SignInState sign_in_state;
  account::SessionState session;
  Browser browser;
  // Calls begin_sign_in directly with default-constructed settings, not the fixture's shortened
  // ones.
  auto view = account::begin_sign_in(config.auth.active_provider,
                                     {config, client, sign_in_state, session, credentials, browser, {}});
  ASSERT_TRUE(view) << view.error();
  // The token must be the scenario's configured access token, or empty when the scenario sets
  // none.
  EXPECT_EQ(view->token, oauth->access_token.value_or(""));
  EXPECT_EQ(view->display_name, "Demo Player");
}
