/*
 * Tests reading and switching the launcher's update channel against a local fake server with an
 * update feed. The fixture starts the server, points the backend address at it and clears the
 * process-wide recorded channel status, so every test begins with none recorded. Each test calls
 * update::get_channel or update::set_channel with the token "tok" and checks four things: the JSON
 * answer, the requests the server saw, the recorded status and any emitted events.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "fakeworld/update_feed.hpp"
#include "platform/events.hpp"
#include "update/channel.hpp"
#include "update/update_state.hpp"

namespace {

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.start());
    // The doubled trailing slash checks that address joins tolerate it: the manifest address
    // expected below is base_url() plus "/v1/mods/manifest", with no "//" in between.
    config.backend.api_base_url = world.base_url() + "//";
    // The status is shared across tests and guarded by this lock; resetting it lets later
    // assertions expect std::nullopt rather than a choice left over from an earlier test.
    auto locked = update::lock_channel_status();
    locked.value.reset();
  }
  // Turns either outcome into JSON text, so comparisons and failure messages show the whole view
  // or the whole error.
  std::string answer(const std::expected<update::ChannelView, account::ApiError>& r) {
    return r ? update::channel_view_to_json(*r).dump() : account::api_error_to_json(r.error()).dump();
  }
  fakeworld::World world;
  fakeworld::UpdateFeed feed{world};
  core::HttpClient client;
  shell::AppConfig config;
};

TEST_F(Channel, GetAnswersTheRecordWithTheLaunchersManifestAddress) {
  auto r = update::get_channel(client, config, "tok");
  ASSERT_TRUE(r) << answer(r);
  EXPECT_EQ(answer(r), R"({"channel":"stable","canSwitchChannel":true,"roles":["player"],"isAdmin":false,)"
                       R"("updateFeedUrl":"","modpackManifestPath":"/v1/mods/manifest","modpackVersion":"1.0.0",)"
                       R"("modpackManifestUrl":")" + world.base_url() + R"(/v1/mods/manifest"})");
  auto requests = world.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/launcher/channel");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  // Reading the channel records nothing.
  EXPECT_EQ(update::lock_channel_status().value, std::nullopt);
}

TEST_F(Channel, ManifestAddressJoin) {
  struct Case {
    const char* base;
    std::optional<std::string> path, backend_url, expected;
  };
  const Case cases[] = {
      {"https://api.example//", "/m.json", std::nullopt, "https://api.example/m.json"},
      {"https://api.example", "m.json", std::nullopt, "https://api.examplem.json"},
      {"https://api.example", std::nullopt, "https://elsewhere/m.json", std::nullopt},
  };
  for (const auto& c : cases) {
    update::ChannelView v;
    v.modpack_manifest_path = c.path;
    v.modpack_manifest_url = c.backend_url;
    EXPECT_EQ(update::with_modpack_manifest_url(c.base, v).modpack_manifest_url, c.expected) << c.base;
  }
}

// The seeded status carries lastCheckAt 1700000000; switching changes the channel and feed address
// but must keep that time. The switch also emits exactly one update-channel event, captured by the
// sink.
TEST_F(Channel, SetRecordsTheChoiceAndKeepsTheLastCheckTime) {
  std::vector<std::string> sent;
  std::mutex mu;
  platform::ScopedEventSink sink([&](std::string name, nlohmann::ordered_json payload) {
    std::lock_guard lock(mu);
    sent.push_back(name + " " + payload.dump());
  });
  update::record_channel_resolution({"stable", "https://stable/feed", 1700000000});
  fakeworld::ChannelRecord record;
  record.beta_feed_url = "https://beta/feed";
  feed.set_channel(record);

  auto r = update::set_channel(client, config, "tok", "beta");
  ASSERT_TRUE(r) << answer(r);
  EXPECT_EQ(world.requests().at(0).body, R"({"channel":"beta"})");
  EXPECT_EQ(update::channel_status_or_default(), (update::ChannelStatus{"beta", "https://beta/feed", 1700000000}));
  EXPECT_EQ(sent, std::vector<std::string>{
                      R"(update-channel {"channel":"beta","feedUrl":"https://beta/feed","lastCheckAt":1700000000})"});

  // A null feed address is recorded as empty.
  world.load_scenario({{"routes", {{{"method", "PUT"}, {"path", "/v1/launcher/channel"},
                                    {"json", {{"channel", "stable"}, {"updateFeedUrl", nullptr}}}}}}});
  // The route answers with updateFeedUrl null, which must be recorded as an empty feed address
  // while the check time stays 1700000000.
  ASSERT_TRUE(update::set_channel(client, config, "tok", "stable"));
  EXPECT_EQ(update::channel_status_or_default(), (update::ChannelStatus{"stable", "", 1700000000}));
}

// Switching is disallowed on the feed here. Channel names are checked case-sensitively before any
// request, so "Beta" and "" fail locally as invalid with status 0. "beta" reaches the server and
// fails there: forbidden (403), an unreadable body, or a cut connection.
TEST_F(Channel, Refusals) {
  fakeworld::ChannelRecord locked_record;
  locked_record.can_switch = false;
  feed.set_channel(locked_record);
  struct Case {
    const char* channel;
    nlohmann::json scenario;
    std::string error;
  };
  const Case cases[] = {
      {"Beta", nlohmann::json::object(),
       R"({"availableAt":null,"code":"invalid","message":"unknown channel Beta","reason":null,"status":0})"},
      {"", nlohmann::json::object(),
       R"({"availableAt":null,"code":"invalid","message":"unknown channel ","reason":null,"status":0})"},
      {"beta", nlohmann::json::object(),
       R"({"availableAt":null,"code":"forbidden","message":"switching channels is not allowed","reason":null,"status":403})"},
      {"beta", {{"routes", {{{"path", "/v1/launcher/channel"}, {"json", {{"roles", nlohmann::json::array()}}}}}}},
       "bad_response"},
#ifndef _WIN32  // the test world cannot cut a connection under Winsock
      {"beta", {{"routes", {{{"path", "/v1/launcher/channel"}, {"closeBeforeHead", true}}}}}, R"("code":"network")"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    world.load_scenario(c.scenario);
    // Cleared per case, so the emptiness check below sees only this case's traffic.
    world.clear_requests();
    auto r = update::set_channel(client, config, "tok", c.channel);
    ASSERT_FALSE(r);
    EXPECT_NE(answer(r).find(c.error), std::string::npos) << answer(r);
    // Only "beta" passes the local name check; every other name must fail without contacting the
    // server.
    if (std::string(c.channel) != "beta") {
      EXPECT_TRUE(world.requests().empty());
    }
  }
  // No failure changed the recorded channel.
  EXPECT_EQ(update::lock_channel_status().value, std::nullopt);
}

}  // namespace
