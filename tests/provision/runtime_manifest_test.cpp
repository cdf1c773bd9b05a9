/*
 * Tests the runtime manifest code, mostly as tables of cases run under SCOPED_TRACE. It covers
 * building the manifest address from the configured base and path, and parsing JSON text into a
 * typed manifest with strict rules for missing, null and mistyped fields. It also covers fetching
 * the manifest over HTTP with a bearer token from a fake backend. The update-required path turns a
 * 426 answer, or a minLauncherVersion above the running launcher, into both an error text and an
 * "update-required" event. An EventLog takes over the process event sink so each test can check
 * exactly which events were sent.
 */
#include "provision/runtime_manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/http.hpp"
#include "fakeworld/backend_runtime.hpp"
#include "fakeworld/test_world.hpp"
#include "misbehaving_peer.hpp"
#include "platform/events.hpp"
#include "provision/runtime_test_support.hpp"
#include "time_scale.hpp"

namespace {

using fakeworld::RuntimeBackend;
using fakeworld::TestWorld;
using nlohmann::json;
using runtime_test::EventLog;

TEST(RuntimeManifestUrl, BaseAndPathTable) {
  struct Case {
    std::string base;
    std::optional<std::string> path;
    std::string result;  // the address, or the error
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"https://api.example", "/v1/runtime", "https://api.example/v1/runtime"},
      {"https://api.example///", "/v1/runtime", "https://api.example/v1/runtime"},
      {"https://api.example/", "v1/runtime", "https://api.examplev1/runtime"},  // no separator is added
      {"https://api.example/base/", "/m?x=1", "https://api.example/base/m?x=1"},
      {"https://api.example", std::nullopt, "backend.runtime.manifestPath is not configured", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    shell::AppConfig config;
    config.backend.api_base_url = c.base;
    // Only a present path sets a RuntimeConfig; leaving backend.runtime untouched is what produces
    // the "not configured" case.
    if (c.path) config.backend.runtime = shell::RuntimeConfig{*c.path};
    auto r = provision::runtime_manifest_url(config);
    // ASSERT rather than EXPECT, so that *r or r.error() is never read from the wrong side of the
    // expected.
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error(), c.result);
  }
}

// The smallest manifest these tests parse: the two required sections, with java.builds empty. The
// table tests start from it and change one place each.
json minimal_manifest() {
  return json::parse(R"({
    "minecraft": {"version": "1.21.1", "clientDownloadUrl": "https://m/c.jar", "clientSha1": "ab"},
    "java": {"majorVersion": 21, "builds": []}
  })");
}

// Every present field reaches its member, camelCase keys mapping to snake_case members. Unknown
// keys such as "notes", or "extra" inside a build, are ignored, and an explicit null for an
// optional section reads as absent. The minimal manifest leaves vendor empty, jvmArgs empty, the
// client size 0 and the optional parts absent.
TEST(ParseRuntimeManifest, FieldsAndDefaults) {
  auto full = json::parse(R"({
    "minecraft": {"version": "1.21.1", "clientDownloadUrl": "https://m/c.jar", "clientSha1": "AB12",
                  "clientSizeBytes": 27000000},
    "java": {"vendor": "Adoptium", "majorVersion": 21, "jvmArgs": ["-Xss4M"],
             "builds": [{"os": "linux", "arch": "x64", "archiveType": "tar.gz", "url": "https://j/a.tgz",
                         "sha256": "00", "sizeBytes": 190000000, "extra": true}]},
    "fabric": {"loaderVersion": "0.16.5", "loaderSha1": "cafe"},
    "neoforge": null,
    "minLauncherVersion": "0.3.0",
    "notes": "unknown keys are ignored"
  })");
  // The parser takes text, so the JSON is dumped back to a string first.
  auto m = provision::parse_runtime_manifest(full.dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->minecraft.version, "1.21.1");
  // The hash is kept exactly as given, upper case included.
  EXPECT_EQ(m->minecraft.client_sha1, "AB12");
  EXPECT_EQ(m->minecraft.client_size_bytes, 27000000u);
  EXPECT_EQ(m->java.vendor, "Adoptium");
  EXPECT_EQ(m->java.major_version, 21u);
  EXPECT_EQ(m->java.jvm_args, std::vector<std::string>{"-Xss4M"});
  ASSERT_EQ(m->java.builds.size(), 1u);
  EXPECT_EQ(m->java.builds[0].archive_type, "tar.gz");
  EXPECT_EQ(m->java.builds[0].size_bytes, 190000000u);
  EXPECT_EQ(m->fabric, (provision::FabricRequirement{"0.16.5", "cafe"}));
  EXPECT_FALSE(m->neoforge.has_value());
  EXPECT_EQ(m->min_launcher_version, "0.3.0");

  auto bare = provision::parse_runtime_manifest(minimal_manifest().dump());
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->java.vendor, "");
  EXPECT_TRUE(bare->java.jvm_args.empty());
  EXPECT_EQ(bare->minecraft.client_size_bytes, 0u);
  EXPECT_FALSE(bare->fabric.has_value());
  EXPECT_FALSE(bare->min_launcher_version.has_value());
}

// Each case edits one place of the minimal manifest and states whether it must still parse.
// Optional sections and minLauncherVersion may be null, but defaulted fields such as vendor,
// jvmArgs and clientSizeBytes may be absent, not null. majorVersion must be a non-negative integer
// below 4294967296, which is 2^32; builds and minecraft are required.
TEST(ParseRuntimeManifest, ReadableOrNotTable) {
  struct Case {
    std::string name;
    json::json_pointer at;
    json value;  // set at `at`; a discarded value removes the key
    bool ok;
  };
  // A discarded value marks "remove this key", since null already means "set to null".
  const json removed = json::value_t::discarded;
  const std::vector<Case> cases = {
      {"fabric null", json::json_pointer("/fabric"), nullptr, true},
      {"neoforge object", json::json_pointer("/neoforge"), {{"loaderVersion", "21.1.1"}}, true},
      {"minLauncherVersion null", json::json_pointer("/minLauncherVersion"), nullptr, true},
      {"vendor null", json::json_pointer("/java/vendor"), nullptr, false},
      {"jvmArgs null", json::json_pointer("/java/jvmArgs"), nullptr, false},
      {"sizeBytes null", json::json_pointer("/minecraft/clientSizeBytes"), nullptr, false},
      {"majorVersion negative", json::json_pointer("/java/majorVersion"), -1, false},
      {"majorVersion beyond 32 bits", json::json_pointer("/java/majorVersion"), 4294967296ull, false},
      {"majorVersion as text", json::json_pointer("/java/majorVersion"), "21", false},
      {"builds missing", json::json_pointer("/java/builds"), removed, false},
      {"fabric without loaderVersion", json::json_pointer("/fabric"), json::object(), false},
      {"a build without sha256", json::json_pointer("/java/builds/0"),
       {{"os", "linux"}, {"arch", "x64"}, {"archiveType", "zip"}, {"url", "u"}}, false},
      {"minecraft missing", json::json_pointer("/minecraft"), removed, false},
      {"manifest as an array", json::json_pointer(""), json::array({1, 2}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = minimal_manifest();
    if (c.value.is_discarded()) {
      // For "/java/builds", parent_pointer gives "/java" and back gives "builds", so the key
      // itself is erased from its parent object.
      doc[c.at.parent_pointer()].erase(c.at.back());
    } else {
      // With the empty pointer this replaces the whole document, which is how the array case is
      // built.
      doc[c.at] = c.value;
    }
    EXPECT_EQ(provision::parse_runtime_manifest(doc.dump()).has_value(), c.ok);
  }
  // A repeated key is an error even when both values would be fine.
  std::string text = minimal_manifest().dump();
  // A json object cannot hold one key twice, so the dumped text is edited instead: the two members
  // go in just before its final closing brace.
  text.insert(text.size() - 1, R"(,"fabric":null,"fabric":null)");
  auto r = provision::parse_runtime_manifest(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("duplicate field `fabric`"), std::string::npos) << r.error();
}

// Each test gets its own fake world with the runtime backend, an HTTP client and an EventLog live
// for the whole test. fetch() defaults to launcher version 0.3.12, the version the minimum-version
// cases compare against.
class FetchManifestTest : public ::testing::Test {
 protected:
  std::expected<provision::RuntimeManifest, std::string> fetch(std::string_view token = "player-token",
                                                               std::string_view launcher_version = "0.3.12") {
    return provision::fetch_runtime_manifest(client, url, token, launcher_version);
  }

  TestWorld world;
  // Members initialize in declaration order, so world must come before backend, which is built
  // from it, and before url, which asks it for the address.
  RuntimeBackend backend{world};
  core::HttpClient client;
  EventLog events;
  std::string url = world.url("/v1/runtime/manifest");
};

// A successful fetch makes exactly one GET, carries the token as "Bearer <token>" and sends no
// event.
TEST_F(FetchManifestTest, SendsTheTokenAndReadsTheManifest) {
  auto m = fetch();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->java.major_version, 21u);
  auto seen = world.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer player-token");
  EXPECT_TRUE(events.events().empty());
}

// Errors fall into three groups: "failed to reach" when no answer head arrives, "server rejected"
// for a non-success status, and "failed to parse" for body and content errors. Only 426 also sends
// an event, whose payload is the reason without the "update required: " prefix. The 5 MiB case is
// 5 << 20 = 5242880 bytes, above the 4194304-byte limit.
TEST_F(FetchManifestTest, FailuresTable) {
  struct Case {
    std::string name;
    json answer;  // scenario answer for the manifest path; null: the backend's own handler
    std::string token;
    std::string error;
    std::optional<std::string> event = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"426 with an unreadable body", {{"status", 426}, {"body", "<html>upgrade"}}, "player-token",
       "update required: server answered 426", "server answered 426"},
      {"500", {{"status", 500}, {"body", "{}"}}, "player-token",
       fmt::format("server rejected runtime manifest request: HTTP status server error (500 Internal Server Error) "
                   "for url ({})",
                   url)},
      // An empty token is still sent; the backend refuses it and 401 is in the text.
      {"empty token", nullptr, "",
       fmt::format("server rejected runtime manifest request: HTTP status client error (401 Unauthorized) for url ({})",
                   url)},
      {"403", {{"status", 403}}, "player-token",
       fmt::format("server rejected runtime manifest request: HTTP status client error (403 Forbidden) for url ({})",
                   url)},
      {"not JSON", {{"body", "<html>maintenance</html>"}}, "player-token",
       "failed to parse runtime manifest: expected value at line 1 column 1"},
      {"not a manifest", {{"json", {{"other", 1}}}}, "player-token",
       "failed to parse runtime manifest: missing field `minecraft` at line 1 column 11"},
      {"body cut off", {{"body", minimal_manifest().dump()}, {"cutAfterBytes", 20}}, "player-token",
       fmt::format("failed to parse runtime manifest: request or response body error for url ({})", url)},
      // Not held in memory past a sane size.
      {"body of 5 MiB", {{"body", std::string(5 << 20, ' ')}}, "player-token",
       "failed to parse runtime manifest: body is larger than 4194304 bytes"},
      {"closed before answering", {{"closeBeforeHead", true}}, "player-token",
       fmt::format("failed to reach {0}: error sending request for url ({0})", url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh EventLog takes the sink for this case only, so events from earlier cases never show
    // up here.
    EventLog fresh;
    // A null answer hands the path back to the backend's own handler, which refuses the empty
    // token with 401.
    if (c.answer.is_null()) {
      world.use(json::object());
    } else {
      world.answer("/v1/runtime/manifest", c.answer);
    }
    auto r = provision::fetch_runtime_manifest(client, url, c.token, "0.3.12");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto sent = fresh.payloads("update-required");
    if (c.event) {
      EXPECT_EQ(sent, std::vector<nlohmann::ordered_json>{*c.event});
    } else {
      EXPECT_TRUE(fresh.events().empty());
    }
  }
}

TEST_F(FetchManifestTest, MinimumLauncherVersionTable) {
  struct Case {
    json minimum;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {nullptr, false},     {"", false},       {"   ", false},      {"v0.3.12-rc1", false}, {"0.3.12", false},
      {"abc", false},       {"0.3.9", false},  {"0.3.12.1", true}, {"0.4", true},          {" 0.4 \t", true},
      {"v0.3.13", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum.dump());
    EventLog fresh;
    // Only minLauncherVersion is changed on the backend's current manifest, so every other field
    // stays valid.
    json m = backend.manifest();
    m["minLauncherVersion"] = c.minimum;
    backend.set_manifest(m);
    auto r = provision::fetch_runtime_manifest(client, url, "player-token", "0.3.12");
    if (!c.blocks) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(fresh.events().empty());
      continue;
    }
    // The reason carries the text exactly as received, blanks included.
    std::string reason = "minimum launcher version is " + c.minimum.get<std::string>();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update required: " + reason);
    EXPECT_EQ(fresh.payloads("update-required"), std::vector<nlohmann::ordered_json>{reason});
  }
}

// emit_update_required returns its error text whether the sink throws or is null; the sink's
// exception does not escape.
TEST(EmitUpdateRequired, ASinkThatFailsStillGivesTheError) {
  platform::ScopedEventSink failing([](std::string, nlohmann::ordered_json) {
    throw std::runtime_error("window is gone");
  });
  EXPECT_EQ(provision::emit_update_required("server answered 426"), "update required: server answered 426");
  // The inner sink replaces the failing one until the end of the test.
  platform::ScopedEventSink none(nullptr);
  EXPECT_EQ(provision::emit_update_required("x"), "update required: x");
}

// The manifest is small: the whole exchange has a deadline, so a server that
// trickles it (25 bytes a second, slow enough to take minutes) or never
// answers ends the check within the deadline, saying it timed out.
TEST_F(FetchManifestTest, ATrickleOrASilentServerEndsAtTheDeadline) {
  // 4000 bytes in 5-byte chunks 200 ms apart is 800 chunks, 160 seconds in all, far past the
  // deadline.
  misbehaving_peer::serve_flood(world, "/trickle",
                                {.total = 4000, .chunk = 5, .pause = std::chrono::milliseconds(200), .fill = ' '});
  // The silent path holds its whole answer, head included, for 60 seconds.
  world.answer("/silent", {{"delayMs", 60'000}, {"body", "{}"}});
  // The 800 ms deadline is scaled by test_time::scaled, so it stays reachable on slow test
  // machines.
  const auto deadline = test_time::scaled(std::chrono::milliseconds(800));
  struct Case {
    const char* path;
    std::string error;
  };
  // The trickle fails while reading the body, and the silent server while waiting for the head.
  const std::vector<Case> cases = {
      {"/trickle", "failed to parse runtime manifest: request or response body error for url ({}) (timed out)"},
      {"/silent", "failed to reach {0}: error sending request for url ({0}) (timed out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string at = world.url(c.path);
    auto r = provision::fetch_runtime_manifest(client, at, "player-token", "0.3.12", deadline);
    ASSERT_FALSE(r);
    // fmt::runtime is needed because the format text is not a compile-time constant; "{}" and
    // "{0}" both take the one address.
    EXPECT_EQ(r.error(), fmt::format(fmt::runtime(c.error), at));
  }
}

}  // namespace
