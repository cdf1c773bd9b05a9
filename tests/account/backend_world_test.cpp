// The account part of the local world as the demo and the browser tests
// configure it.
#include <gtest/gtest.h>

#include "account/account_profile.hpp"
#include "account/inventory.hpp"
#include "account_world.hpp"

namespace {

using account_test::AccountWorld;
using nlohmann::json;

TEST(BackendWorld, ConfiguresAccountsAndFailuresFromJson) {
  AccountWorld w;
  auto configured = w.backend.configure(json::parse(R"({
    "accounts": [{"token": "tok-cfg", "username": "Cfg_1",
                  "items": [{"instanceId": 7, "name": "Hat", "type": "head"}],
                  "loadout": {"head": 7}}],
    "failures": {"entitlements": "rate-limited"}
  })"));
  ASSERT_TRUE(configured.has_value()) << configured.error();
  auto profile = account::fetch_account_profile(w.client, w.config, "tok-cfg");
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_EQ(profile->username, "Cfg_1");
  auto inv = account::get_entitlements(w.client, w.config, "tok-cfg", "en");
  ASSERT_FALSE(inv.has_value());
  EXPECT_EQ(inv.error().code, "rate_limited");

  w.backend.clear_failures();
  inv = account::get_entitlements(w.client, w.config, "tok-cfg", "en");
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ((*inv)["loadout"], json::array({{{"instance_id", 7}, {"slot", "head"}}}));
}

TEST(BackendWorld, RefusesConfigurationItDoesNotKnow) {
  fakeworld::BackendAccount backend;
  const json bad[] = {
      {{"failures", {{"nowhere", "drop"}}}},
      {{"failures", {{"profile", "explode"}}}},
      json::parse(R"({"accounts": [{"username": "no token"}]})"),
      {{"colour", "blue"}},
      json::array(),
  };
  for (const auto& config : bad) EXPECT_FALSE(backend.configure(config).has_value()) << config.dump();
}

}  // namespace

namespace {

TEST(BackendWorld, CanAdoptTokensFromTheLocalSignIn) {
  fakeworld::TestWorld world;
  fakeworld::BackendAccountOptions options;
  options.adopt_unknown_tokens = true;
  fakeworld::BackendAccount backend(options);
  backend.install(world);
  core::HttpClient client;
  shell::AppConfig config;
  config.backend.api_base_url = world.base_url();
  auto profile = account::fetch_account_profile(client, config, "issued-by-sign-in");
  ASSERT_TRUE(profile.has_value()) << profile.error().message;
  EXPECT_TRUE(backend.account("issued-by-sign-in").has_value());
  // An empty token is still no token.
  EXPECT_EQ(account::fetch_account_profile(client, config, "").error().status, 401);
}

}  // namespace
