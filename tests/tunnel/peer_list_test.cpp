/*
 * Tests reading the cli's JSON peer list. It covers latency values in many forms, finding this
 * node's row and the game node's row by virtual IP, rejecting unreadable lists with a fixed error
 * prefix, and the whole path through the real cli against a fake core. The last test spawns a core
 * child and hands it to the rig state before polling the list.
 */
#include "tunnel/peer_list.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "tunnel/core_process.hpp"

namespace {

// Numbers round to nearest with halves up (12.5 to 13, 2.5 to 3, 7.4 to 7). Strings may carry
// blanks and trailing "ms", even "msms". Negative strings, null, absent, words, bools, arrays and
// empty strings give no value. -0.0 gives 0, and 5e12 saturates at 4294967295.
TEST(PeerList, LatencyValues) {
  using nlohmann::json;
  struct Case {
    std::optional<json> value;
    std::optional<std::uint32_t> ms;
  };
  const Case cases[] = {
      {json("12.5ms"), 13},  {json(7.4), 7},          {json(" 8 ms "), 8},       {json("3msms"), 3},
      {json("-3"), {}},      {json(nullptr), {}},     {std::nullopt, {}},         {json("fast"), {}},
      {json(-0.0), 0},       {json(true), {}},        {json(5e12), 4294967295u}, {json(2.5), 3},
      {json::array(), {}},   {json(""), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tunnel::deserialize_lat_ms(c.value), c.ms) << (c.value ? c.value->dump() : "absent");
}

// Each row's cost decides its role. "Local" is this node, giving its NAT type and trimmed ipv4,
// with an empty NAT type read as none. "p2p" is a direct game node and "relay(2)" a relayed one.
// The game node is the row whose ipv4 equals the given address exactly.
TEST(PeerList, FindsThisNodeAndTheGameNode) {
  struct Case {
    std::string json;
    std::optional<std::string> nat, ipv4;
    std::optional<bool> direct;  // none: game node not seen
    std::optional<std::uint32_t> latency;
  };
  const Case cases[] = {
      {"[]", {}, {}, {}, {}},
      {R"(  [{"cost":"Local","ipv4":" 10.144.0.2 ","nat_type":"FullCone"},
            {"cost":"p2p","ipv4":"10.144.0.1","lat_ms":"12.5ms"}])",
       "FullCone", "10.144.0.2", true, 13},
      // A relayed row gives no latency; an unknown key is skipped.
      {R"x([{"cost":"relay(2)","ipv4":"10.144.0.1","lat_ms":40,"extra":1},{"cost":"Local","nat_type":""}])x",
       {}, {}, false, {}},
      // The match is exact: a blank in front is another address.
      {R"([{"cost":"p2p","ipv4":" 10.144.0.1"}])", {}, {}, {}, {}},
      {R"([{"cost":"p2p","ipv4":"10.144.0.1"}])", {}, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The second argument is the game node's virtual IP.
    auto snap = tunnel::parse_peer_list(c.json, "10.144.0.1");
    ASSERT_TRUE(snap.has_value()) << snap.error();
    EXPECT_EQ(snap->own_nat_type, c.nat);
    EXPECT_EQ(snap->own_ipv4, c.ipv4);
    // The game node is present exactly when the case gives a direction.
    ASSERT_EQ(snap->game_node.has_value(), c.direct.has_value());
    if (c.direct) {
      EXPECT_EQ(snap->game_node->direct, *c.direct);
      EXPECT_EQ(snap->game_node->latency_ms, c.latency);
    }
  }
}

TEST(PeerList, UnreadableLists) {
  // An object instead of an array, plain text, a repeated key and a numeric ipv4 all fail to
  // parse.
  for (const char* text : {"{}", "Peer list unavailable", R"([{"cost":"p2p","cost":"Local"}])", R"([{"ipv4":3}])"}) {
    auto snap = tunnel::parse_peer_list(text, "10.144.0.1");
    ASSERT_FALSE(snap.has_value()) << text;
    EXPECT_TRUE(snap.error().starts_with("failed to parse easytier-cli peer list JSON: ")) << snap.error();
  }
  // The error names the duplicated key.
  EXPECT_NE(tunnel::parse_peer_list(R"([{"cost":"p2p","cost":"Local"}])", "x").error().find("duplicate field `cost`"),
            std::string::npos);
}

// The cli against a stand-in node: the list it prints, and its failures.
TEST(PeerList, ThroughTheCli) {
  tunnel_test::TunnelRig rig;
  // Builds the session from the default bootstrap answer, as the session task would.
  auto session = tunnel::parse_tunnel_session(fakeworld::default_tunnel_session().dump());
  ASSERT_TRUE(session.has_value());
  std::optional<std::uint16_t> previous;
  auto ports = tunnel::start_core_with_ports(previous, *session);
  ASSERT_TRUE(ports.has_value());
  auto core = tunnel::spawn_easytier_core(*rig.env, rig.state, *session, *ports, false);
  ASSERT_TRUE(core.has_value()) << core.error();
  // The child is handed to the state under its current generation.
  ASSERT_TRUE(tunnel::adopt_core_child(*rig.state, rig.state->generation.load(), std::move(core->child)));

  std::expected<tunnel::PeerListSnapshot, std::string> snap;
  // The core needs time before its rpc port answers, so the list is polled until it parses.
  ASSERT_TRUE(tunnel_test::eventually([&] {
    snap = tunnel::easytier_peer_list(*rig.env, ports->rpc_port, "10.144.0.1");
    return snap.has_value();
  }));
  EXPECT_EQ(snap->own_nat_type, "FullCone");
  ASSERT_TRUE(snap->game_node.has_value());
  EXPECT_TRUE(snap->game_node->direct);
  EXPECT_EQ(snap->game_node->latency_ms, 12u);

  rig.control({{"cli", "fail"}});
  snap = tunnel::easytier_peer_list(*rig.env, ports->rpc_port, "10.144.0.1");
  ASSERT_FALSE(snap.has_value());
  // The error carries the exit status and the cli's stderr verbatim, trailing newline included.
  EXPECT_EQ(snap.error(), "easytier-cli peer list exited with Some(1): error: rpc call failed: stand-in told to fail\n");

  // With the cli's file gone, the failure comes from resolving the sidecar, before anything runs.
  rig.sidecars.remove("easytier-cli");
  snap = tunnel::easytier_peer_list(*rig.env, ports->rpc_port, "10.144.0.1");
  ASSERT_FALSE(snap.has_value());
  EXPECT_TRUE(snap.error().starts_with("failed to resolve bundled easytier-cli sidecar: ")) << snap.error();
}

}  // namespace
