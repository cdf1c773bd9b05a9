#include "tunnel/core_process.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.hpp"

namespace {

constexpr const char* kInstall = "0f8fad5b-d9cb-469f-a165-70867728950e";

tunnel::TunnelSession session_with(std::optional<std::string> offer, std::vector<std::string> installs) {
  auto s = tunnel::parse_tunnel_session(fakeworld::default_tunnel_session().dump());
  s->tunnel_profile = std::move(offer);
  s->tunnel_profile_installs = std::move(installs);
  return *s;
}

TEST(TunnelProfile, Resolution) {
  const std::string on_list = "offered by the control plane, this install is on the opt-in list";
  const std::string not_on_list = "offered by the control plane, this install is NOT on the opt-in list";
  struct Case {
    std::optional<std::string> machine;
    std::optional<std::string> offer;
    std::vector<std::string> installs;
    std::string install_id;
    bool pinned;
    std::string name, source;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {" kcp ", "relayonly", {kInstall}, kInstall, false, "kcp", "OVK_TUNNEL_PROFILE set on this machine",
       {"--enable-kcp-proxy"}},
      {"KCP", std::nullopt, {}, kInstall, false, "default", "no profile offered", {}},
      {"default", "nohp", {kInstall}, kInstall, false, "default", "OVK_TUNNEL_PROFILE set on this machine", {}},
      {std::nullopt, " relayonly ", {" 0F8FAD5B-D9CB-469F-A165-70867728950E "}, kInstall, false, "relayonly", on_list,
       {"--disable-p2p", "--disable-udp-hole-punching", "--disable-tcp-hole-punching"}},
      {std::nullopt, "relayonly", {}, kInstall, false, "default", not_on_list, {}},
      {std::nullopt, "nohp", {""}, "", false, "default", not_on_list, {}},
      {std::nullopt, "default", {kInstall}, kInstall, false, "default", "no profile offered", {}},
      {std::nullopt, "turbo", {kInstall}, kInstall, false, "default", "no profile offered", {}},
      {std::nullopt, std::nullopt, {}, kInstall, true, "pinned-relay", "no profile offered",
       {"--disable-udp-hole-punching"}},
      {"kcp", std::nullopt, {}, kInstall, true, "kcp", "OVK_TUNNEL_PROFILE set on this machine", {"--enable-kcp-proxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.source);
    auto p = tunnel::resolve_tunnel_profile(c.machine, session_with(c.offer, c.installs), c.install_id, c.pinned);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.source, c.source);
    EXPECT_EQ(p.extra_args, c.args);
    EXPECT_EQ(p.description.ends_with("pinned to the relay after the direct-first window; install 0f8fad5b; extra "
                                      "easytier args: [\"--disable-udp-hole-punching\"])"),
              c.pinned && c.name == "pinned-relay");
  }
  EXPECT_EQ(tunnel::resolve_tunnel_profile(std::nullopt, session_with("nohp", {kInstall}), kInstall, false).description,
            "tunnel profile resolved: nohp (" + on_list +
                "; install 0f8fad5b; extra easytier args: [\"--disable-udp-hole-punching\"])");
}

TEST(CoreCommandLine, ArgumentsInOrderWithoutTheSecret) {
  auto session = session_with(std::nullopt, {});
  tunnel::CorePorts ports{40001, 40002, 24454, false};
  auto profile = tunnel::resolve_tunnel_profile("nohp", session, kInstall, false);
  const std::vector<std::string> expected{
      "--network-name", "ovk-play",       "--no-tun",         "--dhcp",
      "--no-listener",  "--instance-name", "ovk-launcher",    "--rpc-portal",
      "40001",          "--port-forward",  "tcp://127.0.0.1:40002/10.144.0.1:25565",
      "--port-forward", "udp://127.0.0.1:24454/10.144.0.1:24454",
      "--disable-udp-hole-punching",
      "--peers",        "tcp://127.0.0.1:11010",
      "--peers",        "udp://127.0.0.1:11011"};
  EXPECT_EQ(tunnel::core_arguments(session, ports, profile), expected);

  ports.local_voice_port.reset();
  auto args = tunnel::core_arguments(session, ports, profile);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--port-forward"), 1);
}

TEST(CoreLog, Sanitising) {
  auto session = session_with(std::nullopt, {});
  tunnel::CorePorts ports{40001, 40002, std::nullopt, false};
  const auto list = tunnel::core_redactions(session, ports);
  struct Case {
    std::string line;
    std::optional<std::string> logged;
  };
  const Case cases[] = {
      {"NETWORK_SECRET = \"x\"", std::nullopt},
      {"  [Network_Identity]", std::nullopt},
      {"[[peer]]", std::nullopt},
      {"rpc_portal = 127.0.0.1:1", std::nullopt},
      {"connecting to peer tcp://127.0.0.1:11010", "connecting to peer <redacted>"},
      {"secret s3cr3t-per-session twice s3cr3t-per-session", "secret <redacted> twice <redacted>"},
      {"forward tcp://127.0.0.1:40002/10.144.0.1:25565 up", "forward <redacted> up"},
      {"route to 10.144.0.1 ok", "route to <redacted> ok"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel::sanitize_core_log_line(c.line, list), c.logged) << c.line;
}

TEST(CorePorts, VoicePortInUseTurnsTheVoiceForwardOff) {
  tunnel_test::TunnelRig rig;  // for the log
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  auto session = session_with(std::nullopt, {});
  session.voice_port = ntohs(a.sin_port);

  std::optional<std::uint16_t> previous;
  auto ports = tunnel::start_core_with_ports(previous, session);
  ASSERT_TRUE(ports.has_value());
  EXPECT_FALSE(ports->local_voice_port.has_value());
  EXPECT_TRUE(ports->voice_unavailable);
  EXPECT_EQ(tunnel_test::count_logged("voice forward disabled: local UDP port " + std::to_string(*session.voice_port) +
                                      " (needed for the Simple Voice Chat port-forward) is unavailable: "),
            1u);

  // The game port of the previous start is kept while it is free.
  EXPECT_EQ(previous, ports->local_game_port);
  auto again = tunnel::start_core_with_ports(previous, session);
  EXPECT_EQ(again->local_game_port, ports->local_game_port);
  ::close(udp);
  session.voice_port.reset();
  auto no_voice = tunnel::start_core_with_ports(previous, session);
  EXPECT_FALSE(no_voice->voice_unavailable);
}

TEST(CoreProcess, StartWatchAndExit) {
  tunnel_test::TunnelRig rig;
  rig.control({{"exitAfterMs", 300}, {"exitCode", 3}, {"echoConfig", true}});
  auto session = session_with(std::nullopt, {});
  std::optional<std::uint16_t> previous;
  auto ports = tunnel::start_core_with_ports(previous, session);
  auto core = tunnel::spawn_easytier_core(*rig.env, rig.state, session, *ports, false);
  ASSERT_TRUE(core.has_value()) << core.error();
  ASSERT_TRUE(tunnel_test::eventually([&] { return core->exited->load(); }));
  EXPECT_TRUE(tunnel_test::logged(
      "[easytier-core] exited on its own or was killed: TerminatedPayload { code: Some(3), signal: None } "
      "(game_running=false)"));
  {
    std::lock_guard lock(rig.state->diagnostics_mu);
    EXPECT_EQ(rig.state->diagnostics.history.back().text,
              "easytier-core exited TerminatedPayload { code: Some(3), signal: None } game_running=false");
  }
  // The secret went by environment, not on the command line, and never into the log.
  auto starts = rig.sidecars.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["secretEnv"], "s3cr3t-per-session");
  EXPECT_EQ(starts[0]["args"].dump().find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(tunnel_test::logged("[easytier-core] connecting to peer <redacted>"));
  for (const auto& line : tunnel_test::log_lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("[network_identity]"), std::string::npos) << line;
  }
}

}  // namespace
