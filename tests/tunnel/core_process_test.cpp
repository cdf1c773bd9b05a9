/*
 * Tests how the launcher finds its tunnel sidecars, picks a tunnel profile, builds the core's
 * command line, chooses local ports, sanitises the core's log output and watches the core process.
 * Most tests build a session from the fake world's default tunnel session through session_with,
 * call one tunnel function and compare its result. The process tests also run a TunnelRig: its
 * control file steers the sidecar programs, and its start records and log tail are read back
 * afterwards. KillOnClose runs this same test binary again as a child launcher, chosen by
 * environment variables, and checks that killing that child ends the core too.
 */
#include "tunnel/core_process.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/net.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/scratch_dir.hpp"
#include "harness.hpp"
#include "time_scale.hpp"
#ifdef _WIN32
#include "platform/windows/paths.hpp"
#endif
#include "tunnel/session_task.hpp"

namespace {

using namespace std::chrono_literals;

// An install id that serves both as an opt-in list entry and as the running install; one case
// passes it upper-cased and padded with spaces, and it still matches.
constexpr const char* kInstall = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Parses the default session again on every call and overrides only the profile offer and its
// opt-in list, so cases never share state; the dereference assumes the default session always
// parses.
tunnel::TunnelSession session_with(std::optional<std::string> offer, std::vector<std::string> installs) {
  auto s = tunnel::parse_tunnel_session(fakeworld::default_tunnel_session().dump());
  s->tunnel_profile = std::move(offer);
  s->tunnel_profile_installs = std::move(installs);
  return *s;
}

// The sidecars are found under their file names on this system (".exe" on
// Windows), in a folder whose name is not plain ASCII, and a missing one is
// named as UTF-8 text.
TEST(Sidecars, ResolvedByFileNameInAUnicodeFolder) {
  ScratchDir scratch;
  // The folder name is given as raw UTF-8 bytes, so the checks below show whether resolve_sidecar
  // and path_utf8 carry those bytes through unchanged.
  const std::filesystem::path folder = scratch / "bin \xC3\xA9\xE4\xB8\x96";
  std::filesystem::create_directory(folder);
  tunnel::TunnelEnv env;
  env.sidecar_dir = folder;
  const std::filesystem::path core_file = folder / (std::string(tunnel::kCoreSidecar) + tunnel::kSidecarSuffix);

  // Nothing exists yet, so the lookup fails, and its error must begin with the full expected file
  // name, suffix included, followed by ": ".
  auto missing = tunnel::resolve_sidecar(env, tunnel::kCoreSidecar);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with(core::path_utf8(core_file) + ": ")) << missing.error();
  EXPECT_NE(missing.error().find("bin \xC3\xA9\xE4\xB8\x96"), std::string::npos) << missing.error();

  // One byte of content is enough for resolve_sidecar to return the path.
  std::ofstream(core_file) << "x";
  auto found = tunnel::resolve_sidecar(env, tunnel::kCoreSidecar);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, core_file);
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
  // Each row gives the machine setting, the offer, the opt-in list, this install's id and the
  // pinned flag, then the expected name, source and extra arguments. A trimmed machine value wins
  // over any offer, even when pinned, but "KCP" is not recognised and falls back. A trimmed offer
  // counts only when the install is on the list, and an empty id matches nothing. "default" and
  // the unknown "turbo" both count as no offer. With nothing else set, pinned gives
  // "pinned-relay".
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
    // The rows have no index, so failures are labelled with the expected name and source.
    SCOPED_TRACE(c.name + " / " + c.source);
    auto p = tunnel::resolve_tunnel_profile(c.machine, session_with(c.offer, c.installs), c.install_id, c.pinned);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.source, c.source);
    EXPECT_EQ(p.extra_args, c.args);
    // Only a pinned-relay result ends its description with the pinned text; every other row must
    // not.
    EXPECT_EQ(p.description.ends_with("pinned to the relay after the direct-first window; install 0f8fad5b; extra "
                                      "easytier args: [\"--disable-udp-hole-punching\"])"),
              c.pinned && c.name == "pinned-relay");
  }
  // The description reads: the name, then in brackets the source, the first eight characters of
  // the install id and the extra arguments as a quoted list.
  EXPECT_EQ(tunnel::resolve_tunnel_profile(std::nullopt, session_with("nohp", {kInstall}), kInstall, false).description,
            "tunnel profile resolved: nohp (" + on_list +
                "; install 0f8fad5b; extra easytier args: [\"--disable-udp-hole-punching\"])");
}

TEST(CoreCommandLine, ArgumentsInOrderWithoutTheSecret) {
  auto session = session_with(std::nullopt, {});
  // The fields are, in order, the RPC port, the local game port, the local voice port and the
  // voice-unavailable flag.
  tunnel::CorePorts ports{40001, 40002, 24454, false};
  auto profile = tunnel::resolve_tunnel_profile("nohp", session, kInstall, false);
  // The order is fixed: network flags, the RPC port, the game forward, the voice forward, the
  // profile's extra argument (nohp's here), then the peers. The network secret is nowhere in it.
  const std::vector<std::string> expected{
      "--network-name", "ovk-play",       "--no-tun",         "--dhcp",
      "--no-listener",  "--instance-name", "ovk-launcher",    "--rpc-portal",
      "40001",          "--port-forward",  "tcp://127.0.0.1:40002/10.144.0.1:25565",
      "--port-forward", "udp://127.0.0.1:24454/10.144.0.1:24454",
      "--disable-udp-hole-punching",
      "--peers",        "tcp://127.0.0.1:11010",
      "--peers",        "udp://127.0.0.1:11011"};
  EXPECT_EQ(tunnel::core_arguments(session, ports, profile), expected);

  // With no local voice port, only the game forward remains.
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
  // The cases show two outcomes. Configuration-like lines (secret keys, section headers in any
  // case or indentation, rpc_portal) are dropped whole and yield nullopt. Elsewhere each
  // occurrence of a listed value, including a peer URL, a forward spec and the virtual address,
  // becomes <redacted>.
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

// A line too long for the process layer reaches the sanitiser cut once: its
// kept part, then the cut note. A secret the cut fell into is redacted as far
// as it came, since its rest never comes.
TEST(CoreLog, ACutLineIsSanitisedUpToItsCut) {
  // The sanitizer takes a line in pieces: piece(text, false) for a part with more to come and
  // piece(text, true) for the last part. It returns what to log, or nullopt to drop the piece.
  const std::vector<std::string> list{"s3cr3t-per-session", "tcp://127.0.0.1:11010"};
  struct Case {
    std::string kept;
    std::string logged;
  };
  const std::string note = " [cut: 9 more bytes]";
  const Case cases[] = {
      {"aaaa s3", "aaaa <redacted>" + note},
      {"aaaa s3cr3t-per-session ", "aaaa <redacted> " + note},
      {"aaaa s3cr3t-per-session bbbb s3cr3t-per-sessio", "aaaa <redacted> bbbb <redacted>" + note},
      {"peer tcp://1", "peer <redacted>" + note},
      {"tail \xc3\xa9 s3cr3t-per-session \xe2\x82\xac", "tail \xc3\xa9 <redacted> \xe2\x82\xac" + note},
      {"nothing to hide", "nothing to hide" + note},
      {std::string(100, 'x') + "s3cr", std::string(100, 'x') + "<redacted>" + note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    tunnel::CoreLineSanitizer sanitizer(list);
    std::string logged;
    // Both pieces belong to one line: the kept part with more to come, then the note as its end.
    if (auto kept = sanitizer.piece(c.kept, false)) logged += *kept;
    if (auto kept = sanitizer.piece(note, true)) logged += *kept;
    EXPECT_EQ(logged, c.logged);
    // The next line starts afresh.
    EXPECT_EQ(sanitizer.piece("s3cr3t-per-session", true), "<redacted>");
  }
  // A line that echoes the configuration is dropped from the piece that
  // shows it to the line's end; the next line starts afresh.
  tunnel::CoreLineSanitizer sanitizer(list);
  // Once a piece is dropped as configuration, the rest of that line is dropped up to the piece
  // marked last; the piece after that is judged afresh.
  EXPECT_EQ(sanitizer.piece("network_secret = x", false), std::nullopt);
  EXPECT_EQ(sanitizer.piece(" still the same line", true), std::nullopt);
  EXPECT_EQ(sanitizer.piece("a new line", true), "a new line");
}

TEST(CorePorts, VoicePortInUseTurnsTheVoiceForwardOff) {
  tunnel_test::TunnelRig rig;  // for the log
  namespace net = core::net;
  // A bound loopback UDP socket named as the session's voice port makes that port unavailable
  // while the socket lives.
  net::Socket udp = net::open_socket(net::SocketKind::Datagram);
  ASSERT_TRUE(udp.valid());
  ASSERT_EQ(net::bind_loopback(udp.get(), 0), 0);
  auto session = session_with(std::nullopt, {});
  session.voice_port = net::local_port(udp.get());

  // previous is in and out: start_core_with_ports stores the chosen game port there and reuses it
  // on the next call while it is free.
  std::optional<std::uint16_t> previous;
  auto ports = tunnel::start_core_with_ports(previous, session);
  ASSERT_TRUE(ports.has_value());
  EXPECT_FALSE(ports->local_voice_port.has_value());
  EXPECT_TRUE(ports->voice_unavailable);
  // Exactly one warning is logged, naming the port.
  EXPECT_EQ(tunnel_test::count_logged("voice forward disabled: local UDP port " + std::to_string(*session.voice_port) +
                                      " (needed for the Simple Voice Chat port-forward) is unavailable: "),
            1u);

  // The game port of the previous start is kept while it is free.
  EXPECT_EQ(previous, ports->local_game_port);
  auto again = tunnel::start_core_with_ports(previous, session);
  EXPECT_EQ(again->local_game_port, ports->local_game_port);
  // With the socket released and no voice port requested, there is nothing to be unavailable, so
  // the flag is clear.
  udp.reset();
  session.voice_port.reset();
  auto no_voice = tunnel::start_core_with_ports(previous, session);
  EXPECT_FALSE(no_voice->voice_unavailable);
}

TEST(CoreProcess, SecretAcrossTheCutOfALongLineIsRedacted) {
  tunnel_test::TunnelRig rig;
  const std::string secret = fakeworld::default_tunnel_session()["networkSecret"];
  // The process layer cuts a long line once: half the secret on each side.
  rig.control({{"secretAtCut", core::ProcessSpec{}.max_line_bytes - secret.size() / 2}});
  auto session = session_with(std::nullopt, {});
  session.voice_port.reset();  // the shared default port may be taken by a test running beside this one
  std::optional<std::uint16_t> previous;
  // secretAtCut makes the core sidecar write the secret into one long line, starting
  // max_line_bytes minus half the secret's length into it.
  auto ports = tunnel::start_core_with_ports(previous, session);
  auto core = tunnel::spawn_easytier_core(*rig.env, rig.state, session, *ports, false);
  ASSERT_TRUE(core.has_value()) << core.error();
  ASSERT_TRUE(tunnel_test::eventually([] { return tunnel_test::logged("[cut: "); }));

  std::string output;  // everything the node's lines put into the log, in order
  for (const auto& line : tunnel_test::log_lines()) {
    const auto at = line.find("[easytier-core] ");
    // 16 is the length of the prefix searched for, so only the core's own text is joined.
    if (at != std::string::npos) output += line.substr(at + 16);
  }
  // Both halves are checked apart, because a redaction that matched only the whole secret within
  // one piece would miss them. With the 18-byte secret the note then reads 28 more bytes: the 9
  // bytes of its second half plus the 19 bytes of " end of a long line".
  EXPECT_EQ(output.find(secret.substr(0, secret.size() / 2)), std::string::npos);
  EXPECT_EQ(output.find(secret.substr(secret.size() / 2)), std::string::npos);
  // The half before the cut is redacted; the rest of the line is dropped.
  EXPECT_NE(output.find(fmt::format("xx<redacted> [cut: {} more bytes]",
                                    secret.size() - secret.size() / 2 + std::string_view(" end of a long line").size())),
            std::string::npos)
      << output.substr(output.size() > 200 ? output.size() - 200 : 0);
  EXPECT_EQ(output.find("end of a long line"), std::string::npos);
  (void)core->child->kill();
}

// The launcher that CoreDiesWithTheLauncher kills: brings a tunnel up, says
// so, and waits to be killed.
[[noreturn]] void run_as_launcher(const std::string& world_url, const std::string& sidecars) {
  auto env = std::make_shared<tunnel::TunnelEnv>();
  env->sidecar_dir = core::utf8_path(sidecars);
  env->settings = tunnel_test::fast_settings();
  auto config = std::make_shared<shell::AppConfig>();
  config->backend.api_base_url = world_url;
  config->backend.tunnel.bootstrap_path = fakeworld::kTunnelBootstrapPath;
  auto state = tunnel::new_tunnel_state();
  tunnel::ensure_tunnel(state, {env, core::HttpClient{}, config, "player-token"}, false);
  // The ready line is printed and flushed only on success. On a timeout the process goes to
  // _Exit(1) instead, and the parent's wait for that line fails.
  if (state->status.wait_for([](const tunnel::TunnelStatus& s) { return s.is<tunnel::TunnelStatus::Ready>(); },
                             test_time::scaled(20s))) {
    std::printf("launcher: tunnel ready\n");
    std::fflush(stdout);
    // This sleep only keeps the process alive until the parent kills it.
    std::this_thread::sleep_for(test_time::scaled(30s));
  }
  // _Exit ends the process without destructors or atexit handlers, so nothing here shuts the
  // tunnel down; only the core's binding to this process can end the core.
  std::_Exit(1);
}

// Returns the path of the running test binary, which is started again as the launcher; on Windows
// it is an empty path if the lookup fails.
std::filesystem::path this_program() {
#ifdef _WIN32
  return platform::win::executable_path().value_or(std::filesystem::path());
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

TEST(KillOnClose, CoreDiesWithTheLauncher) {
  // When the child's variables are set, this run is the launcher and never returns from
  // run_as_launcher.
  if (auto url = core::env_utf8("TUNNEL_TEST_LAUNCHER_WORLD"))
    run_as_launcher(*url, core::env_utf8("TUNNEL_TEST_LAUNCHER_SIDECARS").value_or(""));

  tunnel_test::TunnelRig rig;
  rig.control({{"outliveParent", true}});  // only the binding can end it
  std::atomic<bool> ready{false};
  core::ProcessSpec spec;
  spec.program = core::path_utf8(this_program());
  // The filter makes the child run only this test, which then finds the variables and becomes the
  // launcher.
  spec.args = {"--gtest_filter=KillOnClose.CoreDiesWithTheLauncher"};
  spec.env_set = {{"TUNNEL_TEST_LAUNCHER_WORLD", rig.world.base_url()},
                  {"TUNNEL_TEST_LAUNCHER_SIDECARS", core::path_utf8(rig.sidecars.path())}};
  spec.stdout_mode = core::OutputMode::Lines;
  spec.stderr_mode = core::OutputMode::Discard;
  spec.on_line = [&](core::OutputStream, std::string line) {
    if (line.starts_with("launcher: tunnel ready")) ready = true;
  };
  spec.kill_on_drop = true;
  auto launcher = core::spawn(std::move(spec));
  ASSERT_TRUE(launcher.has_value()) << launcher.error();
  ASSERT_TRUE(tunnel_test::eventually([&] { return ready.load(); }, 25s));
  ASSERT_EQ(rig.sidecars.starts().size(), 1u);
  // The core's pid comes from the start record the sidecar wrote, not from the launcher.
  const int pid = rig.sidecars.starts()[0]["pid"].get<int>();
  ASSERT_TRUE(tunnel_test::process_alive(pid));

  // The launcher is killed, not asked to stop, so it runs no cleanup of its own.
  core::kill_pid(launcher->pid());
  launcher->wait();
  EXPECT_TRUE(tunnel_test::eventually([&] { return !tunnel_test::process_alive(pid); }, 5s));
  // A core that outlived the check is killed here so it does not outlive the test run.
  if (tunnel_test::process_alive(pid)) core::kill_pid(pid);
}

TEST(CoreProcess, StartWatchAndExit) {
  tunnel_test::TunnelRig rig;
  // The core sidecar exits on its own after 300 ms with code 3 and echoes its configuration, which
  // the sanitizer must drop.
  rig.control({{"exitAfterMs", 300}, {"exitCode", 3}, {"echoConfig", true}});
  // The rig's own voice port: Windows lets no two tests bind the same one.
  auto session = *tunnel::parse_tunnel_session(rig.session().dump());
  std::optional<std::uint16_t> previous;
  auto ports = tunnel::start_core_with_ports(previous, session);
  auto core = tunnel::spawn_easytier_core(*rig.env, rig.state, session, *ports, false);
  ASSERT_TRUE(core.has_value()) << core.error();
  ASSERT_TRUE(tunnel_test::eventually([&] { return core->exited->load(); }));
  EXPECT_TRUE(tunnel_test::logged(
      "[easytier-core] exited on its own or was killed: TerminatedPayload { code: Some(3), signal: None } "
      "(game_running=false)"));
  {
    // diagnostics is guarded by diagnostics_mu; its last entry must record the exit.
    std::lock_guard lock(rig.state->diagnostics_mu);
    EXPECT_EQ(rig.state->diagnostics.history.back().text,
              "easytier-core exited TerminatedPayload { code: Some(3), signal: None } game_running=false");
  }
  // The secret went by environment, not on the command line, and never into the log.
  auto starts = rig.sidecars.starts();
  ASSERT_EQ(starts.size(), 1u);
  // The sidecar records the secret it found in its environment, and the recorded arguments must
  // not contain it.
  EXPECT_EQ(starts[0]["secretEnv"], "s3cr3t-per-session");
  EXPECT_EQ(starts[0]["args"].dump().find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(tunnel_test::logged("[easytier-core] connecting to peer <redacted>"));
  // No log line may hold the secret or the configuration section header that the echoed
  // configuration would bring in.
  for (const auto& line : tunnel_test::log_lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("[network_identity]"), std::string::npos) << line;
  }
}

}  // namespace
