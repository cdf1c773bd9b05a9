// The test host on loopback, driven with curl: it serves only callers that
// present the run's token from this server's own origin and host.
#include <regex>

#include <gtest/gtest.h>

#include "core/launcher_version.hpp"
#include "core/process.hpp"
#include "harness.hpp"
#include "shell/process_harness.hpp"
#include "shell/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// What one curl call saw. `status` is taken from the first "HTTP/1.1 <code>" line of the header
// dump. It stays 0 when curl could not run or no status line matched.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

// Each test starts its own host in a fresh temporary folder, then reads the port and the run's
// token from the URL the host prints.
class TestHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path() / "config.json") << cmdtest::kConfigText;
    fs::create_directories(dir.path() / "data");
    // HOME, XDG_DATA_HOME and the config path all point into the temporary folder, so the host's
    // config and data paths lie inside it. The host's output goes to host.log.
    host.emplace(TESTHOST_PATH, std::vector<std::string>{"--url-file", (dir.path() / "url").string()},
                 std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"},
                                                    {"HOME", dir.path().string()},
                                                    {"XDG_DATA_HOME", (dir.path() / "data").string()},
                                                    {"LAUNCHER_CONFIG_PATH", (dir.path() / "config.json").string()}},
                 dir.path() / "host.log");
    // Nothing below can run before the host has printed its URL. On failure the message shows what
    // the host wrote.
    ASSERT_TRUE(host->wait_for_output("testhost: http://")) << host->output();
    std::smatch m;
    const std::string out = host->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")));
    port = m[1];
    token = m[2];
    base = "http://127.0.0.1:" + port;
  }

  // curl with the given extra arguments; the status line and headers come
  // back separately from the body.
  Reply curl(std::vector<std::string> args) {
    core::ProcessSpec spec;
    spec.program = "/usr/bin/curl";
    // `-s` hides curl's progress output. `-D` writes the received headers to one shared file while
    // the body arrives on stdout. Each call overwrites that file, so two curl calls through this
    // helper must not overlap.
    spec.args = {"-s", "-D", (dir.path() / "headers").string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    // If curl cannot be run within 30 seconds, a non-fatal failure is recorded and an empty Reply
    // with status 0 is returned.
    auto run = core::run_to_completion(spec, std::chrono::seconds(30));
    Reply r;
    if (!run) {
      ADD_FAILURE() << run.error().message;
      return r;
    }
    r.body = run->stdout_text;
    std::ifstream in(dir.path() / "headers");
    std::stringstream s;
    s << in.rdbuf();
    r.headers = s.str();
    std::smatch m;
    if (std::regex_search(r.headers, m, std::regex(R"(HTTP/1\.1 (\d+))"))) r.status = std::stoi(m[1]);
    return r;
  }
  // POSTs the JSON body to /invoke. The extra arguments go before the URL so they act as curl
  // options.
  Reply invoke(const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base + "/invoke");
    return curl(args);
  }
  std::string token_header() const { return "X-Quarvelin-Token: " + token; }

  shelltest::TempDir dir;
  std::optional<shelltest::Child> host;
  std::string port, token, base;
};

// Every refused case must get 403, and its body must not contain the version string. That string
// appears only in a successful build_info answer, so its absence shows the command did not run.
TEST_F(TestHost, RefusesCallersWithoutTheTokenOrFromElsewhere) {
  const std::string call = R"({"cmd": "build_info", "args": {}})";
  const struct {
    const char* what;
    std::vector<std::string> extra;
  } refused[] = {
      {"no token", {}},
      {"wrong token", {"-H", "X-Quarvelin-Token: " + std::string(64, '0')}},
      {"foreign origin", {"-H", token_header(), "-H", "Origin: http://evil.example"}},
      {"origin on another port", {"-H", token_header(), "-H", "Origin: http://127.0.0.1:1"}},
      {"foreign host", {"-H", token_header(), "-H", "Host: evil.example:" + port}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto reply = invoke(call, r.extra);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body.find("v" + std::string(core::kLauncherVersion)), std::string::npos);
  }

  // The query form is only for opening the page.
  EXPECT_EQ(curl({"-X", "POST", "--data-binary", call, base + "/invoke?token=" + token}).status, 403);

  // A request is accepted only with the header token and an Origin equal to this server's own base
  // URL.
  auto ok = invoke(call, {"-H", token_header(), "-H", "Origin: " + base});
  EXPECT_EQ(ok.status, 200);
  // The accepted answer is {"ok":true,"value":"v<launcher version> (<9 hex digits>)"}. This line
  // fixes the prefix up to the opening parenthesis, and the regex checks the remainder.
  const std::string answer = R"({"ok":true,"value":"v)" + std::string(core::kLauncherVersion) + " (";
  ASSERT_TRUE(ok.body.starts_with(answer)) << ok.body;
  EXPECT_TRUE(std::regex_match(ok.body.substr(answer.size()), std::regex(R"re([0-9a-f]{9}\)"\})re"))) << ok.body;
}

// A page request without the token, or with a well-formed but wrong token, is refused before any
// cookie is issued.
TEST_F(TestHost, ThePageGetsACookieAndItsBridge) {
  EXPECT_EQ(curl({base + "/index.html"}).status, 403);
  EXPECT_EQ(curl({base + "/?token=" + std::string(64, 'a')}).status, 403);

  // Without `-L`, curl does not follow the 303, so the redirect itself is seen. Its Set-Cookie
  // carries the token as an HttpOnly, SameSite=Strict cookie.
  auto enter = curl({base + "/?token=" + token});
  EXPECT_EQ(enter.status, 303);
  EXPECT_NE(enter.headers.find("Set-Cookie: quarvelin_testhost=" + token + "; Path=/; HttpOnly; SameSite=Strict"),
            std::string::npos)
      << enter.headers;

  // With only the cookie, the page is served with the bridge script first in its head and a
  // same-origin Content-Security-Policy. The bridge script is served under the same cookie.
  auto page = curl({"-H", "Cookie: quarvelin_testhost=" + token, base + "/index.html"});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(<head><script src="/__testhost/bridge.js"></script>)"), std::string::npos);
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  auto bridge = curl({"-H", "Cookie: quarvelin_testhost=" + token, base + "/__testhost/bridge.js"});
  EXPECT_NE(bridge.body.find("__QUARVELIN_BRIDGE__"), std::string::npos);
}

TEST_F(TestHost, AnswersAsTheWindowDoes) {
  const std::vector<std::string> auth = {"-H", token_header()};
  // An unknown command and a command outside the allowed set give different error texts.
  EXPECT_EQ(invoke(R"({"cmd": "get_server_status"})", auth).body,
            R"({"ok":false,"error":"unknown command get_server_status"})");
  EXPECT_EQ(invoke(R"({"cmd": "plugin:app|version"})", auth).body,
            R"({"ok":false,"error":"command plugin:app|version is not allowed"})");
  // The body is read with its repeated keys, so the dispatcher sees them.
  EXPECT_EQ(invoke(R"({"cmd": "tunnel_game_running", "args": {"running": true, "running": false}})", auth).body,
            R"({"ok":false,"error":"invalid args `running` for command `tunnel_game_running`: duplicate field `running`"})");
  // A freshly started host reports its tunnel as stopped.
  EXPECT_EQ(invoke(R"({"cmd": "tunnel_status"})", auth).body,
            R"({"ok":true,"value":{"state":"stopped","reason":"signout"}})");
}

TEST_F(TestHost, EventsStreamAndQuitEndsTheHost) {
  // `-N` turns off curl's buffering, so each event line reaches events.log as it arrives.
  shelltest::Child stream("/usr/bin/curl", {"-s", "-N", "-H", token_header(), base + "/events"}, {},
                          dir.path() / "events.log");
  // The test waits for the stream's ": connected" line before starting the tunnel, so the status
  // event cannot be sent before anyone is listening.
  ASSERT_TRUE(stream.wait_for_output(": connected", std::chrono::seconds(10)));
  // The reply is ignored; only the event on the stream is checked.
  invoke(R"({"cmd": "tunnel_start", "args": {"token": "t", "force": true}})", {"-H", token_header()});
  EXPECT_TRUE(stream.wait_for_output(
      R"(data: {"event":"tunnel-status","payload":{"state":"connecting"}})",
      std::chrono::seconds(10)))
      << stream.output();

  EXPECT_EQ(invoke(R"({"cmd": "quit_app"})", {"-H", token_header()}).body, R"({"ok":true,"value":null})");
  // quit_app answers with a null value, and the host process must then exit with code 0 within ten
  // seconds.
  EXPECT_EQ(host->wait_exit(std::chrono::seconds(10)), 0);
}

}  // namespace
