// The sign-in and session commands through the dispatcher, against the local
// world's provider and backend: arguments by key, answers in the page's
// shape, the run's credential store, and the tunnel stopped on sign-out.
#include <gtest/gtest.h>

#include "account/signin_fixture.hpp"
#include "fakeworld/backend_account.hpp"
#include "harness.hpp"
#include "platform/credential_store.hpp"

namespace {

using cmdtest::Json;

// Runs one provider through the whole cycle with a memory credential store, so the test can look
// at what signing in saved.
TEST(SessionCommands, SignInRefreshSignOutAndRestore) {
  fakeworld::TestWorld world;
  fakeworld::BackendAccount backend;
  backend.install(world);
  const int port = signin_test::free_port();
  fakeworld::OAuthProviderConfig oauth;
  oauth.client_id = "launcher";
  oauth.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/cb";
  oauth.access_token = "demo-token";
  backend.add_account(fakeworld::BackendAccount::demo_account());
  fakeworld::OAuthProvider provider(world, oauth);

  cmdtest::TestApp t(world.base_url());
  auto config = t.app.state.try_get<shell::AppConfig>();
  auto& p = config->auth.providers.at(0);
  p.authorize_url = provider.authorize_url();
  p.token_url = provider.token_url();
  p.client_id = "launcher";
  p.redirect_uri = *oauth.redirect_uri;
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  t.app.state.manage<platform::CredentialStore>(store);

  auto rec = std::make_shared<cmdtest::Recorded>();
  auto services = cmdtest::quiet_services(rec);
  services.opener = std::make_shared<signin_test::Browser>();
  commands::Dispatcher d(commands::build_commands(services));
  auto call = [&](const std::string& name, std::string_view args) { return cmdtest::call(d, t.app, name, args).value(); };

  // With nothing signed in, restore_session succeeds and answers null rather than failing.
  EXPECT_EQ(call("restore_session", "{}"), std::make_pair(true, Json(nullptr)));

  auto [signed_in, view] = call("begin_sign_in", R"({"providerId": "ovk"})");
  ASSERT_TRUE(signed_in) << view;
  ASSERT_TRUE(view.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : view.items()) keys.push_back(k);
  // The session view's keys are checked in order, along with the token and name the local provider
  // and backend issue.
  EXPECT_EQ(keys, (std::vector<std::string>{"providerId", "displayName", "token", "expiresAt"}));
  EXPECT_EQ(view["token"], "demo-token");
  EXPECT_EQ(view["displayName"], "Demo Player");
  // Signing in saves the tokens under the shell identifier and the provider id.
  EXPECT_TRUE(store->peek({std::string(shell::kIdentifier), "ovk"}));

  // A null stale token counts as none: the refresh goes ahead.
  auto [refreshed, fresh] = call("refresh_session", R"({"providerId": "ovk", "staleToken": null})");
  ASSERT_TRUE(refreshed) << fresh;
  EXPECT_EQ(provider.refresh_exchanges(), 1u);
  // An unknown provider id fails with its name in the error text.
  EXPECT_EQ(call("refresh_session", R"({"providerId": "nobody"})"),
            std::make_pair(false, Json("unknown auth provider: nobody")));

  {
    // Marks the tunnel as connecting under its operation lock, so sign_out finds a tunnel to stop.
    std::lock_guard lock(t.tunnel->op_lock);
    tunnel::set_tunnel_status(*t.tunnel, tunnel::TunnelStatus::Connecting{});
  }
  EXPECT_EQ(call("sign_out", R"({"providerId": "ovk"})"), std::make_pair(true, Json(nullptr)));
  // Signing out stops the tunnel with the signout reason and empties the store, so the next
  // restore finds nothing.
  EXPECT_EQ(tunnel::tunnel_status_snapshot(*t.tunnel), tunnel::TunnelStatus(tunnel::TunnelStatus::Stopped{"signout"}));
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(call("restore_session", "{}"), std::make_pair(true, Json(nullptr)));

  // Signed in again and restored, as after a restart; the backend accepts the token.
  ASSERT_TRUE(call("begin_sign_in", R"({"providerId": "ovk"})").first);
  auto& session = *t.app.state.try_get<account::SessionState>();
  // Clearing only the in-memory session makes restore read the saved tokens back from the store.
  session.clear_session();
  auto [restored, again] = call("restore_session", "{}");
  ASSERT_TRUE(restored) << again;
  EXPECT_EQ(again["token"], "demo-token");
  EXPECT_EQ(again["providerId"], "ovk");
}

}  // namespace
