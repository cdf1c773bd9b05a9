// The demo end to end without a window: the real local world program with
// the demo scenario, and the real back end (the test host) driven with curl
// the way the front end drives it, from sign-in to the stub game's exit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "shell/process_harness.hpp"
#include "shell/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port nobody holds right now, for the sign-in redirect.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The demo's files with its fixed ports replaced, so the test runs beside a
// running demo.
std::string with_redirect_port(const std::string& text, int port) {
  return std::regex_replace(text, std::regex(R"(127\.0\.0\.1:53682)"), "127.0.0.1:" + std::to_string(port));
}
std::string with_world(const std::string& text, const std::string& world) {
  return std::regex_replace(text, std::regex(R"(http://127\.0\.0\.1:47800)"), world);
}

class DemoWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = fs::path(TESTDATA_DIR).parent_path().parent_path();
    const int redirect_port = free_port();
    ASSERT_NE(redirect_port, 0);
    std::ofstream(dir.path() / "scenario.json")
        << with_redirect_port(read_text(root / "tools/fakeworld/scenarios/demo.json"), redirect_port);

    // The stub game stays long enough to count as started (the start wait
    // is 12 s), then ends by itself.
    world.emplace(FAKEWORLD_PATH,
                  std::vector<std::string>{"--scenario", (dir.path() / "scenario.json").string(), "--port", "0",
                                           "--game-seconds", "15"},
                  std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir.path() / "world.log");
    ASSERT_TRUE(world->wait_for_output("http://127.0.0.1:", 20s)) << world->output();
    std::smatch m;
    const std::string out = world->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:\d+)")));
    world_url = m[0];
    std::ofstream(dir.path() / "config.json")
        << with_world(with_redirect_port(read_text(root / "config/demo.config.json"), redirect_port), world_url);

    // The host finds the tunnel stand-ins in binaries/ beside itself.
    const fs::path host_dir = dir.path() / "host";
    fs::create_directories(host_dir);
    // A hard link where it can be (the host is large), else a copy.
    std::error_code linked;
    fs::create_hard_link(TESTHOST_PATH, host_dir / "testhost", linked);
    if (linked) fs::copy_file(TESTHOST_PATH, host_dir / "testhost");
    fs::create_directory_symlink(EASYTIER_STANDIN_DIR, host_dir / "binaries");
    for (const char* d : {"data", "config", "run"}) fs::create_directories(dir.path() / d);
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    host.emplace((host_dir / "testhost").string(), std::vector<std::string>{},
                 std::map<std::string, std::string>{
                     {"PATH", "/usr/bin:/bin"},
                     {"HOME", dir.path().string()},
                     {"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                     {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                     {"LAUNCHER_CONFIG_PATH", (dir.path() / "config.json").string()},
                     // xdg-open without a desktop hands the sign-in page to
                     // $BROWSER; the demo's one follows its redirect.
                     {"BROWSER", (root / "scripts/demo-browser").string()},
                 },
                 dir.path() / "host.log");
    ASSERT_TRUE(host->wait_for_output("testhost: http://", 30s)) << host->output();
    const std::string host_out = host->output();
    ASSERT_TRUE(std::regex_search(host_out, m, std::regex(R"((http://127\.0\.0\.1:\d+)/\?token=([0-9a-f]{64}))")));
    base = m[1];
    token_header = "X-Quarvelin-Token: " + std::string(m[2]);
  }

  void TearDown() override {
    // The host ends the tunnel core and the game with it; then the world.
    if (host) {
      host->signal(SIGTERM);
      host->wait_exit(10s);
    }
    if (world) world->signal(SIGTERM);
  }

  // One command as the page sends it; the answer's {"ok", "value"|"error"}.
  json invoke(const std::string& cmd, const json& args = json::object()) {
    core::ProcessSpec spec;
    spec.program = "/usr/bin/curl";
    spec.args = {"-s", "-X", "POST", "-H", "Content-Type: application/json", "-H", token_header, "--data-binary",
                 json{{"cmd", cmd}, {"args", args}}.dump(), base + "/invoke"};
    auto run = core::run_to_completion(spec, 90s);
    if (!run) return {{"ok", false}, {"error", run.error().message}};
    auto answer = json::parse(run->stdout_text, nullptr, false);
    if (answer.is_discarded()) return {{"ok", false}, {"error", "not JSON: " + run->stdout_text}};
    return answer;
  }

  // The payload of the first event of that name on the stream.
  std::optional<json> wait_event(const std::string& name, std::chrono::milliseconds limit) {
    const std::string needle = R"(data: {"event":")" + name + R"(","payload":)";
    if (!events->wait_for_output(needle, limit)) return std::nullopt;
    const std::string text = events->output();
    auto at = text.find(needle);
    auto end = text.find('\n', at);
    auto line = json::parse(text.substr(at + 6, end - at - 6), nullptr, false);
    if (line.is_discarded()) return std::nullopt;
    return line["payload"];
  }

  std::string logs() { return "--- host ---\n" + host->output() + "\n--- world ---\n" + world->output(); }

  shelltest::TempDir dir;
  std::optional<shelltest::Child> world;
  std::optional<shelltest::Child> host;
  std::optional<shelltest::Child> events;
  std::string world_url, base, token_header;
};

TEST_F(DemoWorld, SignInPrepareTunnelPlayAndTheGameEnds) {
  events.emplace("/usr/bin/curl", std::vector<std::string>{"-s", "-N", "-H", token_header, base + "/events"},
                 std::map<std::string, std::string>{}, dir.path() / "events.log");
  ASSERT_TRUE(events->wait_for_output(": connected", 10s)) << events->output();

  // Nothing stored yet: the first screen offers the sign-in.
  auto restored = invoke("restore_session");
  ASSERT_TRUE(restored["ok"]) << restored << logs();
  EXPECT_TRUE(restored["value"].is_null()) << restored;

  auto signed_in = invoke("begin_sign_in", {{"providerId", "fakeworld"}});
  ASSERT_TRUE(signed_in["ok"]) << signed_in << logs();
  const std::string token = signed_in["value"].value("token", "");
  ASSERT_EQ(token, "demo-token") << signed_in;

  // Onboarding: a name and the terms.
  auto claimed = invoke("claim_username", {{"token", token}, {"name", "DemoPlayer"}, {"lang", "en"}});
  ASSERT_TRUE(claimed["ok"]) << claimed << logs();

  // Java comes from the system (17 is installed), the client jar from the world.
  auto runtime = invoke("ensure_runtime", {{"token", token}});
  ASSERT_TRUE(runtime["ok"]) << runtime << logs();
  EXPECT_EQ(runtime["value"]["javaSource"], "system") << runtime;
  EXPECT_GE(runtime["value"]["javaMajorVersion"].get<int>(), 17);
  EXPECT_EQ(runtime["value"]["minecraftVersion"], "1.21.1");

  auto mods = invoke("sync_mods", {{"token", token}});
  ASSERT_TRUE(mods["ok"]) << mods << logs();

  auto tunnel = invoke("tunnel_start", {{"token", token}, {"force", false}});
  ASSERT_TRUE(tunnel["ok"]) << tunnel << logs();

  // Play waits for the tunnel, prepares the game files from the mirror and
  // answers once the game has survived its start.
  auto play = invoke("play_game", {{"token", token}});
  ASSERT_TRUE(play["ok"]) << play << logs();
  EXPECT_EQ(play["value"]["launched"], true) << play << logs();
  EXPECT_EQ(play["value"]["message"], "Minecraft 1.21.1 started.") << play;
  EXPECT_TRUE(play["value"]["pid"].is_number()) << play;
  EXPECT_TRUE(invoke("game_busy")["value"].get<bool>());

  auto exited = wait_event("game-exited", 30s);
  ASSERT_TRUE(exited) << events->output() << logs();
  EXPECT_EQ((*exited)["code"], 0) << *exited;
  // The stub was started as the Fabric loader with the pinned game.
  const std::string tail = (*exited)["logTail"].get<std::string>();
  EXPECT_NE(tail.find("arg: --username"), std::string::npos) << tail;
  EXPECT_NE(tail.find("arg: DemoPlayer"), std::string::npos) << tail;
  EXPECT_NE(tail.find("Backend library: LWJGL"), std::string::npos) << tail;
  EXPECT_FALSE(invoke("game_busy")["value"].get<bool>());
}

}  // namespace
