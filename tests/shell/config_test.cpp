/*
 * Tests the configuration reader. Cases cover the JSON forms parse_app_config accepts or refuses
 * with their exact error texts, how app_config_to_json writes defaults back, where
 * resolve_config_path and config_sources look for the file, and how read_app_config and
 * load_app_config report failures. Doc builds a minimal valid document and each with_* helper
 * replaces one slot, so every case differs from a known-good file in one place. Errors are
 * compared by prefix where the position is incidental and in full where line and column are the
 * point. ConfigEnvironment saves and restores LAUNCHER_CONFIG_PATH around tests that change the
 * process environment.
 */
#include "shell/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"
#include "shell/test_env.hpp"

namespace {

using shell::AppConfig;

// A configuration assembled so that each case changes one spot of an
// otherwise minimal file (only the required keys).
struct Doc {
  // Inner text of the branding object, without braces, holding only its two required keys.
  std::string branding = R"("appName":"A","accentColor":"#112233")";
  std::string auth = R"("activeProvider":"p","providers":[])";
  // The whole tunnel value including its braces, so a case can swap in null, an empty object or an
  // array form.
  std::string tunnel = R"({"bootstrapPath":"/t"})";
  // Appended inside backend right after the tunnel value, so it must begin with a comma;
  // root_extra does the same after backend.
  std::string backend_extra;
  std::string root_extra;

  std::string text() const {
    return R"({"branding":{)" + branding + R"(},"auth":{)" + auth + R"(},"backend":{"apiBaseUrl":"http://b","tunnel":)" +
           tunnel + backend_extra + "}" + root_extra + "}";
  }
};

// Each builder starts from the defaults, so only the named slot differs.
Doc with_branding(std::string s) { Doc d; d.branding = std::move(s); return d; }
Doc with_auth(std::string s) { Doc d; d.auth = std::move(s); return d; }
Doc with_tunnel(std::string s) { Doc d; d.tunnel = std::move(s); return d; }
Doc with_backend(std::string s) { Doc d; d.backend_extra = std::move(s); return d; }
Doc with_root(std::string s) { Doc d; d.root_extra = std::move(s); return d; }

// A provider with exactly the keys the refused-forms cases show to be required; tokenUrl and
// scopes are left to their defaults.
constexpr const char* kProvider =
    R"({"id":"p","displayName":"P","authorizeUrl":"https://a","redirectUri":"http://127.0.0.1:1/cb"})";

// The expected text fixes both every default value and the order in which keys are written back.
// Optional backend sections come out as null, features as all false, and update as disabled with a
// 60-minute interval.
TEST(ConfigParse, OnlyRequiredKeysGiveEveryDefault) {
  auto config = shell::parse_app_config(Doc{}.text());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(shell::app_config_to_json(*config).dump(),
            R"({"branding":{"appName":"A","shortName":"","logoPath":"","accentColor":"#112233","theme":"auto"},)"
            R"("auth":{"activeProvider":"p","providers":[]},)"
            R"("backend":{"apiBaseUrl":"http://b","tunnel":{"bootstrapPath":"/t","protocol":"easytier",)"
            R"("p2pTimeoutSeconds":25,"idleTimeoutMinutes":30,"playWaitSeconds":45},)"
            R"("mods":null,"runtime":null,"skins":null,"account":null},)"
            R"("features":{"skinChanger":false,"modSync":false,"runtimeCheck":false,"openWorldNotice":false},)"
            R"("update":{"enabled":false,"feedUrl":"","fallbackFeedUrls":[],"pubkey":"",)"
            R"("checkIntervalMinutes":60,"autostartOnLogin":true}})");
}

TEST(ConfigParse, AcceptedFormsAndTheirValues) {
  struct Case {
    const char* name;
    std::string text;
    // Runs against the parsed result; a case with nothing to check only needs the parse to
    // succeed.
    std::function<void(const AppConfig&)> check;
  };
  const Case cases[] = {
      {"empty update section equals a missing one", with_root(R"(,"update":{})").text(),
       [](const AppConfig& c) {
         EXPECT_FALSE(c.update.enabled);
         EXPECT_EQ(c.update.check_interval_minutes, 60u);
         EXPECT_TRUE(c.update.autostart_on_login);
       }},
      {"null optional backend section is none", with_backend(R"(,"mods":null,"skins":{"mePath":"/s"})").text(),
       [](const AppConfig& c) {
         EXPECT_FALSE(c.backend.mods);
         ASSERT_TRUE(c.backend.skins);
         EXPECT_EQ(c.backend.skins->me_path, "/s");
       }},
      {"zero and the largest u64 load as written",
       with_tunnel(R"({"bootstrapPath":"/t","p2pTimeoutSeconds":0,"playWaitSeconds":18446744073709551615})").text(),
       [](const AppConfig& c) {
         // An explicit zero is kept rather than replaced by the default 25, while the untouched
         // idle timeout takes 30; 18446744073709551615 is 2^64 - 1, the top of u64.
         EXPECT_EQ(c.backend.tunnel.p2p_timeout_seconds, 0u);
         EXPECT_EQ(c.backend.tunnel.idle_timeout_minutes, 30u);
         EXPECT_EQ(c.backend.tunnel.play_wait_seconds, 18446744073709551615u);
       }},
      {"unknown keys at every level are skipped, even repeated",
       with_root(R"(,"x":1,"x":{"deep":[null]},"update":{"enabled":true,"future":null,"future":2})").text(),
       [](const AppConfig& c) {
         EXPECT_TRUE(c.update.enabled);
         auto json = shell::app_config_to_json(c);
         EXPECT_FALSE(json.contains("x"));
         // Written back, update has its six known keys: enabled, feedUrl, fallbackFeedUrls,
         // pubkey, checkIntervalMinutes and autostartOnLogin.
         EXPECT_EQ(json["update"].size(), 6u);  // "future" is not written back
       }},
      {"values are taken as written, blanks and placeholders included",
       with_branding(R"("appName":"  A  ","accentColor":"not a colour","theme":"")").text(),
       [](const AppConfig& c) {
         EXPECT_EQ(c.branding.app_name, "  A  ");
         EXPECT_EQ(c.branding.accent_color, "not a colour");
         EXPECT_EQ(c.branding.theme, "");
       }},
      {"a record written as an array takes defaults for what it leaves off", with_tunnel(R"(["/t","wg"])").text(),
       [](const AppConfig& c) {
         // The array form fills fields by position, bootstrapPath then protocol; fields past the
         // array's end keep their defaults.
         EXPECT_EQ(c.backend.tunnel.bootstrap_path, "/t");
         EXPECT_EQ(c.backend.tunnel.protocol, "wg");
         EXPECT_EQ(c.backend.tunnel.p2p_timeout_seconds, 25u);
       }},
      {"providers keep file order and their own defaults",
       with_auth(std::string(R"("activeProvider":"q","providers":[)") + kProvider +
                 R"(,{"id":"q","displayName":"Q","authorizeUrl":"a","redirectUri":"r","scopes":["openid","x"]}])")
           .text(),
       [](const AppConfig& c) {
         ASSERT_EQ(c.auth.providers.size(), 2u);
         EXPECT_EQ(c.auth.providers[0].id, "p");
         EXPECT_EQ(c.auth.providers[0].token_url, "");
         EXPECT_TRUE(c.auth.providers[0].scopes.empty());
         EXPECT_EQ(c.auth.providers[1].scopes, (std::vector<std::string>{"openid", "x"}));
       }},
      {"no game services mirror means the public hosts", Doc{}.text(),
       [](const AppConfig& c) { EXPECT_FALSE(c.game_services); }},
      {"a game services mirror replaces only what it names and stays out of get_config",
       with_root(R"(,"gameServices":{"versionManifestBase":"http://127.0.0.1:9/m"})").text(),
       [](const AppConfig& c) {
         ASSERT_TRUE(c.game_services);
         EXPECT_EQ(c.game_services->version_manifest_base, "http://127.0.0.1:9/m");
         // Only the named base is replaced; the mirror's other bases keep the public hosts.
         EXPECT_EQ(c.game_services->fabric_maven_base, "https://maven.fabricmc.net");
         EXPECT_FALSE(shell::app_config_to_json(c).contains("gameServices"));
       }},
      {"the backend record knows no mirror key: it is skipped there",
       with_backend(R"(,"gameServices":{"versionManifestBase":"http://127.0.0.1:9/m"})").text(),
       [](const AppConfig& c) { EXPECT_FALSE(c.game_services); }},
      {"surrounding white space", " \t\r\n" + Doc{}.text() + "\n\n ", [](const AppConfig&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = shell::parse_app_config(c.text);
    // A failed parse stops this case with its message shown instead of running the check on an
    // empty result.
    ASSERT_TRUE(config) << config.error();
    c.check(*config);
  }
}

TEST(ConfigParse, RefusedFormsNameTheFault) {
  struct Case {
    std::string text;
    std::string message;  // the reader's text, before " at line L column C"
  };
  // Numbers must be unsigned integers in plain form. 1e2 is reported as floating point 100.0 even
  // though it is whole, and 18446744073709551616, one past u64's top, is read as a float and shown
  // rounded. A UTF-8 byte order mark is not skipped and counts as the first unexpected character.
  // A second value after a complete document is refused.
  const Case cases[] = {
      // missing required keys, at each level
      {R"({"auth":{"activeProvider":"p","providers":[]},"backend":{"apiBaseUrl":"b","tunnel":["/t"]}})",
       "missing field `branding`"},
      {with_branding(R"("accentColor":"#1")").text(), "missing field `appName`"},
      {with_branding(R"("appName":"A")").text(), "missing field `accentColor`"},
      {with_auth(R"("providers":[])").text(), "missing field `activeProvider`"},
      {with_auth(R"("activeProvider":"p")").text(), "missing field `providers`"},
      {with_auth(R"("activeProvider":"p","providers":[{"id":"p","displayName":"P","authorizeUrl":"a"}])").text(),
       "missing field `redirectUri`"},
      {with_tunnel("{}").text(), "missing field `bootstrapPath`"},
      {with_backend(R"(,"mods":{})").text(), "missing field `manifestPath`"},
      {with_backend(R"(,"account":{})").text(), "missing field `mePath`"},
      // null where a value is required; features and update may be left out but not null
      {with_root(R"(,"features":null)").text(), "invalid type: null, expected struct FeatureFlags"},
      {with_root(R"(,"update":null)").text(), "invalid type: null, expected struct UpdateConfig"},
      {with_branding(R"("appName":null,"accentColor":"#1")").text(), "invalid type: null, expected a string"},
      {with_tunnel("null").text(), "invalid type: null, expected struct TunnelConfig"},
      // wrong types
      {with_branding(R"("appName":"A","accentColor":"#1","theme":1)").text(),
       "invalid type: integer `1`, expected a string"},
      {R"({"branding":"x"})", "invalid type: string \"x\", expected struct Branding"},
      {"null", "invalid type: null, expected struct AppConfig"},
      {with_auth(R"("activeProvider":"p","providers":{})").text(), "invalid type: map, expected a sequence"},
      {with_root(R"(,"update":{"fallbackFeedUrls":[1]})").text(), "invalid type: integer `1`, expected a string"},
      {with_root(R"(,"update":{"enabled":"true"})").text(), "invalid type: string \"true\", expected a boolean"},
      {with_root(R"(,"features":{"modSync":1})").text(), "invalid type: integer `1`, expected a boolean"},
      // numbers: unsigned integers only
      {with_tunnel(R"({"bootstrapPath":"/t","playWaitSeconds":1.5})").text(),
       "invalid type: floating point `1.5`, expected u64"},
      {with_tunnel(R"({"bootstrapPath":"/t","playWaitSeconds":-1})").text(),
       "invalid value: integer `-1`, expected u64"},
      {with_tunnel(R"({"bootstrapPath":"/t","playWaitSeconds":"45"})").text(),
       "invalid type: string \"45\", expected u64"},
      {with_tunnel(R"({"bootstrapPath":"/t","playWaitSeconds":1e2})").text(),
       "invalid type: floating point `100.0`, expected u64"},
      {with_root(R"(,"update":{"checkIntervalMinutes":18446744073709551616})").text(),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      // a listed key twice
      {with_branding(R"("appName":"A","appName":"B","accentColor":"#1")").text(), "duplicate field `appName`"},
      // array forms
      {with_backend(R"(,"mods":["/m","/n"])").text(), "invalid length 2, expected fewer elements in array"},
      {R"({"branding":{"appName":"A","accentColor":"#1"},"auth":{"activeProvider":"p","providers":[]},)"
       R"("backend":["http://b",["/t"],null,null,null,null,null]})",
       "invalid length 7, expected fewer elements in array"},
      {with_root(R"(,"gameServices":"x")").text(), "invalid type: string \"x\", expected struct GameServicesConfig"},
      {with_root(R"(,"gameServices":{},"gameServices":{})").text(), "duplicate field `gameServices`"},
      // the text itself
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {"\xEF\xBB\xBF" + Doc{}.text(), "expected value"},
      {Doc{}.text() + " x", "trailing characters"},
      {Doc{}.text() + "{}", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = shell::parse_app_config(c.text);
    ASSERT_FALSE(config);
    // The message is followed by " at line L column C", whose numbers vary with each case's text,
    // so only the part before them is compared.
    const std::string prefix = "failed to parse launcher config: " + c.message + " at line ";
    EXPECT_TRUE(config.error().starts_with(prefix)) << config.error();
  }
}

// Each record with a required key, written as an empty array where it
// belongs, names its own length.
TEST(ConfigParse, ArrayLengthTextOfEveryRecord) {
  struct Case {
    std::string text;
    const char* record;
  };
  // An empty array where a record belongs names that record and its field count; records with one
  // field use the singular "element".
  const Case cases[] = {
      {"[]", "struct AppConfig with 5 elements"},
      {R"({"branding":[]})", "struct Branding with 5 elements"},
      {with_auth(R"("activeProvider":"p","providers":[[]])").text(), "struct AuthProvider with 7 elements"},
      {R"({"branding":{"appName":"A","accentColor":"#1"},"auth":[]})", "struct AuthConfig with 2 elements"},
      {R"({"branding":{"appName":"A","accentColor":"#1"},"auth":{"activeProvider":"p","providers":[]},)"
       R"("backend":[]})",
       "struct BackendConfig with 6 elements"},
      {with_tunnel("[]").text(), "struct TunnelConfig with 5 elements"},
      {with_backend(R"(,"mods":[])").text(), "struct ModsConfig with 1 element"},
      {with_backend(R"(,"runtime":[])").text(), "struct RuntimeConfig with 1 element"},
      {with_backend(R"(,"skins":[])").text(), "struct SkinsConfig with 1 element"},
      {with_backend(R"(,"account":[])").text(), "struct AccountConfig with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = shell::parse_app_config(c.text);
    ASSERT_FALSE(config);
    const std::string prefix = std::string("failed to parse launcher config: invalid length 0, expected ") + c.record +
                               " at line ";
    EXPECT_TRUE(config.error().starts_with(prefix)) << config.error();
  }
  // The whole backend as an array of its six values loads.
  auto six = shell::parse_app_config(
      R"({"branding":{"appName":"A","accentColor":"#1"},"auth":{"activeProvider":"p","providers":[]},)"
      R"("backend":["http://b",["/t"],null,null,["/s"],null]})");
  // The six positions are apiBaseUrl, tunnel (itself in array form), mods, runtime, skins and
  // account, so "/s" in the fifth lands in skins.
  ASSERT_TRUE(six) << six.error();
  ASSERT_TRUE(six->backend.skins);
  EXPECT_EQ(six->backend.skins->me_path, "/s");
}

TEST(ConfigParse, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "failed to parse launcher config: expected value at line 1 column 1"},
      {"{\n  \"branding\": {\"appName\": \"A\",\n    \"appName\": \"B\"}}",
       "failed to parse launcher config: duplicate field `appName` at line 3 column 13"},
      {"{\n\"features\": null}", "failed to parse launcher config: invalid type: null, expected struct FeatureFlags "
                                 "at line 2 column 16"},
  };
  for (const auto& c : cases) {
    auto config = shell::parse_app_config(c.text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), c.error);
  }
}

// The shipped files must load, and get_config must give back each of them
// key for key: they list every key in the records' order.
TEST(ConfigParse, ShippedFilesLoadAndRoundTrip) {
  for (const char* name : {"launcher.config.json", "demo.config.json"}) {
    SCOPED_TRACE(name);
    // The shipped files sit two folders above the test data root, in config.
    auto path = std::filesystem::path(TESTDATA_DIR) / ".." / ".." / "config" / name;
    auto config = shell::read_app_config(path);
    ASSERT_TRUE(config) << config.error();
    std::ifstream in(path);
    // ordered_json keeps the file's key order, so the comparison of dumps checks order as well as
    // values.
    auto as_written = nlohmann::ordered_json::parse(in);
    // The demo's mirror of the game's services is read but not given back.
    EXPECT_EQ(config->game_services.has_value(), as_written.contains("gameServices"));
    // Removed before comparing because app_config_to_json never writes it.
    as_written.erase("gameServices");
    EXPECT_EQ(shell::app_config_to_json(*config).dump(), as_written.dump());
  }
}

// The file beside the program, or the one the environment names; never a
// path of the machine that built the program.
TEST(ConfigLocation, EnvironmentElseBesideTheProgram) {
  ScratchDir with_file, without_file;
  std::filesystem::create_directories(with_file / "config");
  // The content is irrelevant: resolve_config_path only chooses a path and does not read the file.
  std::ofstream(with_file / "config/launcher.config.json") << "{}";
  const auto relative = std::filesystem::path("config") / "launcher.config.json";

  struct Case {
    const char* name;
    shell::ConfigSources sources;
    std::filesystem::path expected;
  };
  // ConfigSources pairs the environment's path with the program's folder, in that order.
  const Case cases[] = {
      {"environment beats an existing file beside the program, even when it names nothing",
       {"relative/missing.json", with_file.path()}, "relative/missing.json"},
      {"beside the program", {std::nullopt, with_file.path()}, with_file.path() / relative},
      {"beside the program, named even when missing", {std::nullopt, without_file.path()}, without_file.path() / relative},
      {"below the current folder when the program's is unknown", {std::nullopt, std::nullopt}, relative},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::resolve_config_path(c.sources), c.expected);
  }
}

// A program with no configuration beside it says where it looked.
TEST(ConfigLocation, MissingFileIsReportedWhereItWasLookedFor) {
  ScratchDir program_dir;
  auto path = shell::resolve_config_path({std::nullopt, program_dir.path()});
  auto config = shell::read_app_config(path);
  ASSERT_FALSE(config);
  // The error must name the resolved path under the program folder, followed by the cause.
  EXPECT_TRUE(config.error().starts_with("failed to read launcher config at " + (program_dir / "config" / "launcher.config.json").string() + ": "))
      << config.error();
}

class ConfigEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved here and put back in TearDown so the tests' changes to the variable do not reach later
    // tests.
    saved_ = core::env_utf8("LAUNCHER_CONFIG_PATH");
  }
  void TearDown() override {
    if (saved_) shelltest::set_env("LAUNCHER_CONFIG_PATH", *saved_);
    else shelltest::unset_env("LAUNCHER_CONFIG_PATH");
  }
  std::optional<std::string> saved_;
};

TEST_F(ConfigEnvironment, ValueIsTakenUnchangedUnlessItIsNotText) {
  shelltest::unset_env("LAUNCHER_CONFIG_PATH");
  EXPECT_FALSE(shell::config_sources(std::nullopt).env_path);
  shelltest::set_env("LAUNCHER_CONFIG_PATH", " ./x.json ");
  // Spaces are kept and the relative form is not resolved.
  EXPECT_EQ(shell::config_sources(std::nullopt).env_path, " ./x.json ");
#ifndef _WIN32
  // Windows' environment is UTF-16 and is read through one conversion to
  // UTF-8; only here can a value hold bytes that are not text.
  shelltest::set_env("LAUNCHER_CONFIG_PATH", "/tmp/\xff.json");
  // A value that is not valid UTF-8 counts as unset.
  EXPECT_FALSE(shell::config_sources(std::nullopt).env_path);
#endif
}

TEST_F(ConfigEnvironment, MissingFileNamedByTheEnvironmentIsAReadErrorWithoutFallback) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "config");
  std::ofstream(dir / "config/launcher.config.json") << Doc{}.text();
  const auto missing = core::path_utf8(dir / "nowhere.json");
  shelltest::set_env("LAUNCHER_CONFIG_PATH", missing);

  // The environment's path wins even though dir holds a valid file, and its absence is a read
  // error rather than a fallback.
  auto config = shell::load_app_config(dir.path());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "failed to read launcher config at " + missing + ": No such file or directory");
  // The last log line records which path the loader tried before failing.
  auto tail = core::log_tail_snapshot();
  ASSERT_FALSE(tail.empty());
  EXPECT_TRUE(tail.back().ends_with(" INFO loading launcher config from " + missing)) << tail.back();

  shelltest::unset_env("LAUNCHER_CONFIG_PATH");
  // With the variable gone, the same call loads the file under dir's config folder.
  auto from_resource = shell::load_app_config(dir.path());
  ASSERT_TRUE(from_resource) << from_resource.error();
  EXPECT_EQ(from_resource->branding.app_name, "A");
}

TEST(ConfigRead, UnreadableFilesNameThePathAndTheCause) {
  ScratchDir scratch;
  // Named as UTF-8 text whatever the system's code page.
  const std::filesystem::path dir = scratch.path() / core::utf8_path("конфиг 設定");
  std::filesystem::create_directories(dir);
  // A lone 0xE9 byte is not valid UTF-8, so this file fails while being read, before any JSON
  // parsing.
  std::ofstream(dir / "latin1.json") << "{\"branding\":{\"appName\":\"Caf\xe9\"}}";
  // The player's own edit: the file is named as for one that cannot be read.
  std::ofstream(dir / "trailing.json") << "{\"branding\":{\"appName\":\"A\"},}";
  struct Case {
    std::filesystem::path path;
    std::string verb;
    std::string cause;
  };
  const Case cases[] = {
      {dir / "missing.json", "read", "No such file or directory"},
#ifndef _WIN32
      // Windows answers a folder opened as a file with its own code, which
      // core's file layer maps separately.
      {dir, "read", "Is a directory"},
#endif
      {dir / "latin1.json", "read", "stream did not contain valid UTF-8"},
      {dir / "trailing.json", "parse", "trailing comma at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto config = shell::read_app_config(c.path);
    ASSERT_FALSE(config);
    // Read failures and parse failures share one form: verb, the path as UTF-8, then the cause.
    EXPECT_EQ(config.error(),
              "failed to " + c.verb + " launcher config at " + core::path_utf8(c.path) + ": " + c.cause);
  }
}

}  // namespace
