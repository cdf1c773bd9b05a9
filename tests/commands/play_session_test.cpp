// What the Play wiring hands to the watchers of a game: here, the tunnel
// restart that the in-game mod asks for while the game runs.
#include <gtest/gtest.h>

#include "commands/services.hpp"
#include "harness.hpp"

namespace {

struct TunnelStart {
  std::string token;
  bool force = false;
};

account::StoredTokens tokens(std::string access) {
  account::StoredTokens t;
  t.access_token = std::move(access);
  t.display_name = "Demo Player";
  return t;
}

// The retry comes long after Play: the token Play was given may have
// expired by then, while the page kept the sign-in fresh. A sign-out since
// stopped the tunnel, and a retry must not bring it back with the dropped
// player's token.
TEST(PlaySession, InGameTunnelRestartSendsTheSessionsTokenAsItIsNow) {
  cmdtest::TestApp t;
  auto services = cmdtest::quiet_services(std::make_shared<cmdtest::Recorded>());
  std::vector<TunnelStart> starts;
  services.ensure_tunnel = [&](shell::App&, tunnel::TunnelState& state, core::HttpClient&, const shell::AppConfig&,
                               const std::string& token, bool force) {
    EXPECT_EQ(&state, t.tunnel.get());
    starts.push_back({token, force});
  };
  auto sessions = t.app.state.try_get<account::SessionState>();
  sessions->set_session("ovk", tokens("play-token"));
  const auto config = t.app.state.try_get<shell::AppConfig>();
  launch::PlaySession session = commands::play_session(t.app, *t.game, *t.tunnel, *config, "play-token", services);
  ASSERT_TRUE(session.restart_tunnel);

  sessions->set_session("ovk", tokens("renewed-token"));
  session.restart_tunnel();
  sessions->clear_session();
  session.restart_tunnel();

  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].token, "renewed-token");
  EXPECT_TRUE(starts[0].force);
  EXPECT_EQ(starts.size(), 1u) << "started after the sign-out";
}

}  // namespace
