// Session restore, refresh and sign-out against the local world's provider
// and backend.
#include <gtest/gtest.h>

#include <set>

#include "account/oauth.hpp"
#include "signin_fixture.hpp"

using namespace signin_test;
using account::StoredTokens;
using platform::MemoryCredentialStore;

namespace {

// Builds a record for "Ada". expires_in is counted from the current Unix time in signed
// arithmetic, so 200 gives now + 200, inside the 300 s refresh window, and an empty value leaves
// the expiry unknown.
StoredTokens tokens(std::string access, std::optional<std::string> refresh, std::optional<std::int64_t> expires_in) {
  StoredTokens t;
  t.access_token = std::move(access);
  t.refresh_token = std::move(refresh);
  if (expires_in) t.expires_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(account::unix_now_secs()) + *expires_in);
  t.display_name = "Ada";
  return t;
}

// Folds the three outcomes into one comparable string: the error text, "<null>" for no session, or
// the access token.
std::string token_of(const std::expected<std::optional<account::SessionView>, std::string>& r) {
  if (!r) return "<error: " + r.error() + ">";
  if (!*r) return "<null>";
  return (*r)->token;
}

// An empty string when the request carried no Authorization header.
std::string bearer_of(const fakeworld::RecordedRequest& r) { return r.header("Authorization").value_or(""); }

}  // namespace

// With nothing stored, restore answers no session without sending any request and leaves memory
// empty.
TEST(Restore, NoEntryAnswersNullAndAsksNobody) {
  World w;
  EXPECT_EQ(token_of(account::restore_session(w.session_context())), "<null>");
  EXPECT_TRUE(w.world.requests().empty());
  EXPECT_EQ(w.session.current_session(), std::nullopt);
}

// Both cases fall back to sign-in with a warning and no network traffic. Only an entry that fails
// to parse is deleted; when the store cannot be read, the entry is kept for a later try.
TEST(Restore, OnlyACorruptEntryIsDeleted) {
  struct Case {
    std::string name;
    bool unreachable;
    std::string warning;
    bool kept;
  };
  const Case cases[] = {
      {"corrupt", false,
       "could not restore session, falling back to sign-in: stored session is corrupt: missing field `display_name`",
       false},
      {"unreachable", true,
       "could not restore session, falling back to sign-in: failed to read OS credential store: bus is down", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The entry lacks display_name, so it parses as corrupt.
    w.store.put({kIdentifier, kProvider}, R"({"access_token":"a"})");
    // An injected read failure makes the entry's content unknowable, which must not count as
    // corruption.
    if (c.unreachable) w.store.set_failure(MemoryCredentialStore::Op::Read, "bus is down");
    EXPECT_EQ(token_of(account::restore_session(w.session_context())), "<null>");
    EXPECT_TRUE(log_has(c.warning));
    EXPECT_EQ(w.store.peek({kIdentifier, kProvider}).has_value(), c.kept);
    EXPECT_TRUE(w.world.requests().empty());
  }
}

// An expiry 200 s away falls inside the refresh window, so the token exchange comes first and the
// account check is the second request; at 3600 s only the check is sent. Either way the check
// carries the final token, and memory and store both end up holding it.
TEST(Restore, ADueTokenIsRefreshedBeforeTheAccountCheck) {
  struct Case {
    std::string name;
    std::int64_t expires_in;
    bool refreshed;
  };
  const Case cases[] = {{"expires in 200 s", 200, true}, {"expires in an hour", 3600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.world.answer("/v1/account/me", {{"json", {{"accountId", "acc-1"}, {"isAdmin", false}}}});
    w.put_stored(tokens("old", w.provider->issue_refresh_token(), c.expires_in));

    auto restored = account::restore_session(w.session_context());
    ASSERT_TRUE(restored && *restored) << token_of(restored);
    auto paths = w.world.requests();
    ASSERT_EQ(paths.size(), c.refreshed ? 2u : 1u);
    EXPECT_EQ(paths.back().path, "/v1/account/me");
    EXPECT_EQ(bearer_of(paths.back()), "Bearer " + (*restored)->token);
    EXPECT_EQ((*restored)->token != "old", c.refreshed);
    EXPECT_EQ((*restored)->provider_id, kProvider);
    EXPECT_EQ(w.session.current_session_tokens()->access_token, (*restored)->token);
    EXPECT_EQ(w.stored()->access_token, (*restored)->token);
  }
}

// Each case sets the expiry, the account check's scripted answer and an optional change to the
// provider, then compares the restored token and whether the stored entry survived.
TEST(Restore, ExchangeAndAccountCheckOutcomes) {
  struct Case {
    std::string name;
    std::int64_t expires_in;         // 200: due at start
    nlohmann::json me;               // the account check's answer
    std::function<void(World&)> setup;
    std::string result;              // "<null>", "old" or "<new>"
    bool entry_kept;
    std::string warning;
  };
  // Revoked refresh tokens make the next exchange end in invalid_grant.
  auto revoke = [](World& w) { w.provider->revoke_refresh_tokens(); };
  // Replaces the routes so that the token endpoint answers 503 while the account check still
  // succeeds.
  auto token_503 = [](World& w) {
    w.world.use({{"routes", {{{"path", "/oauth/token"}, {"status", 503}},
                             {{"path", "/v1/account/me"}, {"json", {{"accountId", "a"}, {"isAdmin", false}}}}}}});
  };
  const nlohmann::json ok = {{"json", {{"accountId", "a"}, {"isAdmin", false}}}};
  // A refused exchange ends the session; a provider outage keeps the old token with a warning; a
  // check that fails with 500 or times out keeps the old token; a 401 from the check triggers a
  // refresh, and a 403 after revocation ends the session.
  const std::vector<Case> cases = {
      {"due, refresh token revoked", 200, ok, revoke, "<null>", false, ""},
      {"due, provider down", 200, ok, token_503, "old", true,
       "could not refresh session at startup, keeping it: refresh failed (503 Service Unavailable)"},
      {"check answers 500", 3600, {{"status", 500}}, nullptr, "old", true, ""},
      {"check answers nothing in time", 3600, {{"delayMs", 3000}}, nullptr, "old", true, ""},
      {"check refuses with 401", 3600, {{"status", 401}}, nullptr, "<new>", true, ""},
      {"check refuses with 401, body cut", 3600, {{"status", 401}, {"body", "expired"}, {"cutAfterBytes", 2}}, nullptr,
       "<new>", true, ""},
      {"check refuses with 403, token revoked", 3600, {{"status", 403}}, revoke, "<null>", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // With a 300 ms limit, the 3000 ms delayed answer counts as no answer in time.
    w.session_settings.account_check = 300ms;
    w.world.answer("/v1/account/me", c.me);
    w.put_stored(tokens("old", w.provider->issue_refresh_token(), c.expires_in));
    if (c.setup) c.setup(w);

    std::string got = token_of(account::restore_session(w.session_context()));
    // A new token cannot be known in advance, so it is accepted if the provider says it issued it
    // and the store holds it.
    if (c.result == "<new>") {
      EXPECT_TRUE(w.provider->issued_access_token(got)) << got;
      EXPECT_EQ(w.stored()->access_token, got);
    } else {
      EXPECT_EQ(got, c.result);
    }
    // The store holds one entry exactly when the session survived.
    EXPECT_EQ(w.store.size() == 1, c.entry_kept);
    if (!c.warning.empty()) {
      EXPECT_TRUE(log_has(c.warning)) << c.warning;
    }
  }
}

// A refused token with no refresh token cannot be renewed, so the session ends and its entry is
// deleted without any exchange being tried.
TEST(Restore, ATokenWithoutRefreshTokenThatIsRefusedEndsTheSession) {
  World w;
  w.world.answer("/v1/account/me", {{"status", 401}});
  w.put_stored(tokens("old", std::nullopt, std::nullopt));
  EXPECT_EQ(token_of(account::restore_session(w.session_context())), "<null>");
  EXPECT_EQ(w.store.size(), 0u);
  EXPECT_TRUE(w.seen("/oauth/token").empty());
}

// With no account section configured, no check request is made and the stored token is returned as
// it is.
TEST(Restore, WithoutAnAccountSectionTheCheckIsSkipped) {
  World w;
  w.config.backend.account.reset();
  w.put_stored(tokens("old", "r", 3600));
  EXPECT_EQ(token_of(account::restore_session(w.session_context())), "old");
  EXPECT_TRUE(w.world.requests().empty());
}

// The active provider id names no configured provider, which is an error rather than an empty
// session.
TEST(Restore, NeedsTheActiveProvider) {
  World w;
  w.config.auth.active_provider = "gone";
  EXPECT_EQ(token_of(account::restore_session(w.session_context())), "<error: no active auth provider configured>");
}

// Each case starts from a stored and in-memory session holding "old" and a refresh token the
// provider issued. By default the answer rotates the refresh token and replaces the name "Ada"
// with "Demo Player".
TEST(Refresh, ExchangeOutcomes) {
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    std::string result;  // "<new>", "<null>" or "<error: ...>"
    bool refresh_rotated = true;
    std::string display_name = "Demo Player";
  };
  auto scripted = [](nlohmann::json answer) {
    return [answer](World& w) { w.world.answer("/oauth/token", answer); };
  };
  const std::vector<Case> cases = {
      {"rotated", nullptr, "<new>"},
      {"not rotated, no id token",
       [](World& w) {
         // The provider stops rotating refresh tokens and sends no id token, so the old refresh
         // token and the name "Ada" are expected to stay.
         w.provider->set_refresh_tokens(true, false);
         w.provider->set_claims(std::nullopt);
       },
       "<new>", false, "Ada"},
      {"invalid_grant", [](World& w) { w.provider->revoke_refresh_tokens(); }, "<null>"},
      {"400, other error", scripted({{"status", 400}, {"json", {{"error", "invalid_request"}}}}),
       "<error: refresh refused (400 Bad Request) without invalid_grant>"},
      {"401, not JSON", scripted({{"status", 401}, {"body", "nope"}}),
       "<error: refresh refused (401 Unauthorized) without invalid_grant>"},
      {"503", scripted({{"status", 503}, {"json", {{"error", "invalid_grant"}}}}),
       "<error: refresh failed (503 Service Unavailable)>"},
      {"unreadable answer", scripted({{"json", {{"refresh_token", "r"}}}}),
       "<error: failed to parse refresh response: error decoding response body for url ({token})>"},
      // The status decides even when the body then breaks off.
      {"503, body cut", scripted({{"status", 503}, {"body", "down for now"}, {"cutAfterBytes", 2}}),
       "<error: refresh failed (503 Service Unavailable)>"},
      {"400, body cut", scripted({{"status", 400}, {"json", {{"error", "invalid_grant"}}}, {"cutAfterBytes", 3}}),
       "<error: refresh refused (400 Bad Request) without invalid_grant>"},
      {"200, body cut", scripted({{"json", {{"access_token", "n"}}}, {"cutAfterBytes", 4}}),
       "<error: failed to parse refresh response: request or response body error for url ({token})>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string refresh = w.provider->issue_refresh_token();
    StoredTokens start = tokens("old", refresh, 3600);
    w.put_stored(start);
    w.session.set_session(kProvider, start);
    if (c.setup) c.setup(w);

    auto r = account::refresh_session(kProvider, std::nullopt, w.session_context());
    std::string expected = c.result;
    // Seven is the length of "{token}", which is replaced by the provider's token URL that the
    // parse errors name.
    if (auto at = expected.find("{token}"); at != std::string::npos) expected.replace(at, 7, w.provider->token_url());
    // On success, memory and store agree on both the new access token and the refresh token.
    if (expected == "<new>") {
      ASSERT_TRUE(r && *r) << token_of(r);
      EXPECT_TRUE(w.provider->issued_access_token((*r)->token));
      auto memory = w.session.current_session_tokens();
      EXPECT_EQ(memory->access_token, (*r)->token);
      EXPECT_EQ(memory->refresh_token != refresh, c.refresh_rotated);
      EXPECT_EQ(memory->display_name, c.display_name);
      EXPECT_EQ(w.stored()->access_token, (*r)->token);
      EXPECT_EQ(w.stored()->refresh_token, memory->refresh_token);
    } else if (expected == "<null>") {
      EXPECT_EQ(token_of(r), "<null>");
      EXPECT_EQ(w.session.current_session(), std::nullopt);
      EXPECT_EQ(w.store.size(), 0u);
      EXPECT_TRUE(log_has("session ended: hub rejected the refresh token (invalid_grant), asking for sign-in"));
    } else {
      EXPECT_EQ(token_of(r), expected);
      EXPECT_EQ(w.session.current_session_tokens()->access_token, "old");
      EXPECT_EQ(w.stored()->access_token, "old");
    }
  }
}

// With no refresh token, the session ends at once: nothing is sent, memory is cleared and the
// entry is deleted.
TEST(Refresh, NoRefreshTokenEndsTheSessionWithoutAsking) {
  World w;
  w.session.set_session(kProvider, tokens("old", std::nullopt, 100));
  w.put_stored(tokens("old", std::nullopt, 100));
  EXPECT_EQ(token_of(account::refresh_session(kProvider, std::nullopt, w.session_context())), "<null>");
  EXPECT_EQ(w.store.size(), 0u);
  EXPECT_EQ(w.session.current_session(), std::nullopt);
  EXPECT_TRUE(w.world.requests().empty());
}

// A stale token that differs from the current one means another caller already refreshed, so the
// current token is returned without an exchange, unless the current token is itself due (100 s
// away).
TEST(Refresh, StaleTokenGuard) {
  struct Case {
    std::string name;
    std::optional<std::string> stale;
    std::int64_t expires_in;
    bool exchanges;
  };
  const Case cases[] = {
      {"no stale token", std::nullopt, 3600, true},
      {"stale token is the current one", "current", 3600, true},
      {"someone refreshed already", "older", 3600, false},
      {"someone refreshed, but it is due again", "older", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.session.set_session(kProvider, tokens("current", w.provider->issue_refresh_token(), c.expires_in));
    auto r = account::refresh_session(kProvider, c.stale, w.session_context());
    ASSERT_TRUE(r && *r) << token_of(r);
    EXPECT_EQ((*r)->token != "current", c.exchanges);
    EXPECT_EQ(w.provider->refresh_exchanges(), c.exchanges ? 1u : 0u);
  }
}

// Four callers that all report "stale" as their old token run at once; the provider must see
// exactly one exchange and every caller must get the same resulting token.
TEST(Refresh, ConcurrentCallsWithTheSameStaleTokenMakeOneExchange) {
  World w;
  w.session.set_session(kProvider, tokens("stale", w.provider->issue_refresh_token(), 3600));
  std::vector<core::Task<std::expected<std::optional<account::SessionView>, std::string>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(core::spawn_task("refresh", [&] {
      return account::refresh_session(kProvider, std::string("stale"), w.session_context());
    }));
  }
  std::set<std::string> answers;
  for (auto& call : calls) answers.insert(token_of(call.join().value()));
  EXPECT_EQ(w.provider->refresh_exchanges(), 1u);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*answers.begin(), w.session.current_session_tokens()->access_token);
}

// Refreshing "other" must use only that provider's stored entry, never the in-memory session of
// kProvider, and an unknown provider id is an error.
TEST(Refresh, AnotherProvidersSessionIsNeverSent) {
  World w;
  shell::AuthProvider other = w.config.auth.providers[0];
  other.id = "other";
  w.config.auth.providers.push_back(other);
  // Two distinct refresh tokens let the request body show which one was sent.
  const std::string mine = w.provider->issue_refresh_token(), theirs = w.provider->issue_refresh_token();
  w.session.set_session(kProvider, tokens("local-access", mine, 3600));

  // Nothing stored for "other": nothing to refresh, nothing sent.
  EXPECT_EQ(token_of(account::refresh_session("other", std::nullopt, w.session_context())), "<null>");
  EXPECT_TRUE(w.world.requests().empty());

  w.put_stored(tokens("other-access", theirs, 3600), "other");
  auto r = account::refresh_session("other", std::nullopt, w.session_context());
  ASSERT_TRUE(r && *r) << token_of(r);
  auto sent = w.seen("/oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(theirs), std::string::npos);
  EXPECT_EQ(sent[0].body.find(mine), std::string::npos);
  EXPECT_EQ(w.stored("other")->access_token, (*r)->token);
  EXPECT_EQ(token_of(account::refresh_session("nobody", std::nullopt, w.session_context())),
            "<error: unknown auth provider: nobody>");
}

// The token endpoint answers after 400 ms; meanwhile a sign-out or a new sign-in happens. The late
// answer must not replace what came after it, and the caller receives the current state instead.
TEST(Refresh, ALateAnswerNeverOverwritesWhatCameAfterIt) {
  struct Case {
    std::string name;
    nlohmann::json answer;
    bool sign_in_meanwhile;  // else a sign-out
  };
  const nlohmann::json late = {{"delayMs", 400}, {"json", {{"access_token", "late"}, {"refresh_token", "late-r"}}}};
  const nlohmann::json late_end = {{"delayMs", 400}, {"status", 400}, {"json", {{"error", "invalid_grant"}}}};
  const Case cases[] = {
      {"tokens after a sign-out", late, false},
      {"tokens after a new sign-in", late, true},
      {"invalid_grant after a new sign-in", late_end, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.world.answer("/oauth/token", c.answer);
    StoredTokens start = tokens("old", "r", 3600);
    w.put_stored(start);
    w.session.set_session(kProvider, start);

    auto refresh = core::spawn_task("refresh", [&] {
      return account::refresh_session(kProvider, std::nullopt, w.session_context());
    });
    // Waits up to 500 × 5 ms = 2.5 s for the exchange to reach the server, so the change below
    // lands while the answer is pending.
    for (int i = 0; i < 500 && w.seen("/oauth/token").empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(w.seen("/oauth/token").size(), 1u);
    StoredTokens fresh = tokens("signed-in", "r2", 3600);
    if (c.sign_in_meanwhile) {
      // Memory and store are both updated while the session's persist_mu is held, as a sign-in
      // would do.
      std::lock_guard persist(w.session.persist_mu);
      w.session.set_session(kProvider, fresh);
      ASSERT_TRUE(account::store_tokens(w.credentials, kProvider, fresh));
    } else {
      ASSERT_TRUE(account::sign_out(kProvider, w.session, w.credentials, nullptr));
    }

    std::string answered = token_of(refresh.join().value());
    if (c.sign_in_meanwhile) {
      EXPECT_EQ(answered, "signed-in");
      EXPECT_EQ(w.session.current_session_tokens()->access_token, "signed-in");
      EXPECT_EQ(w.stored()->access_token, "signed-in");
    } else {
      EXPECT_EQ(answered, "<null>");
      EXPECT_EQ(w.session.current_session(), std::nullopt);
      EXPECT_EQ(w.store.size(), 0u);
    }
  }
}

// Every case calls the stop callback once with "signout", clears memory and logs the ending. A
// failing remove is reported as an error, and the entry stays.
TEST(SignOut, ClearsMemoryStopsTheTunnelAndDeletesTheEntry) {
  struct Case {
    std::string name;
    bool stored;
    std::optional<std::string> remove_failure;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"stored session", true, std::nullopt, std::nullopt},
      {"nothing stored", false, std::nullopt, std::nullopt},
      {"store fails", true, "access denied", "failed to clear OS credential store entry: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.session.set_session(kProvider, tokens("a", "r", 3600));
    if (c.stored) w.put_stored(tokens("a", "r", 3600));
    if (c.remove_failure) w.store.set_failure(MemoryCredentialStore::Op::Remove, c.remove_failure);
    std::vector<std::string> stops;
    auto r = account::sign_out(kProvider, w.session, w.credentials, [&](std::string reason) { stops.push_back(reason); });
    EXPECT_EQ(r.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
    }
    EXPECT_EQ(stops, std::vector<std::string>{"signout"});
    EXPECT_EQ(w.session.current_session(), std::nullopt);
    // The entry remains only when removing it failed.
    EXPECT_EQ(w.store.size(), c.remove_failure ? 1u : 0u);
    EXPECT_TRUE(log_has("session ended: explicit sign out"));
  }
}
