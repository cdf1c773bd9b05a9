/*
 * Tests manifest parsing, the per-entry helpers and `fetch_mod_manifest`. Parsing takes JSON in
 * object or positional-array form and returns either a `ModManifest` or the parser's own error
 * text. `parse_mod_dir` and `mod_cache_file_name` turn one entry into a folder kind and a cache
 * file name. The fetch tests run against a fake backend and a misbehaving peer. Each fetch goes
 * through the `fetch` helper, which records every retry notice, backoff wait and upgrade reason,
 * so the tests can check how each kind of failure is classed, how many attempts it gets and how
 * the final error text is built.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "fakeworld/backend_mods.hpp"
#include "fakeworld/test_world.hpp"
#include "misbehaving_peer.hpp"
#include "mods_test_support.hpp"
#include "provision/mods_manifest.hpp"
#include "time_scale.hpp"

namespace provision {
namespace {

using namespace std::chrono_literals;
using testing::RecordingClock;

// A mod entry with every optional field filled; FillsDefaultsAndOptionals reads back its size 7,
// path, fallback URL and preset, and ReadsOrRefuses splices it into whole documents.
constexpr const char* kMod =
    R"({"id":"a","filename":"a.jar","version":"1","sha256":"AB","sizeBytes":7,"path":"/f/a","url":"http://x/a",)"
    R"("fallbackUrl":"http://y/a","dir":"mods","minPreset":"high"})";

struct ParseCase {
  std::string name;
  std::string json;
  std::string error;  // empty: must parse
};

// Errors are matched as substrings, so each case names only the telling part of the parser's
// message. The positional form accepts two of its four elements but not one, and `mode` may be a
// bare string or a one-key object whose value must be null.
TEST(ModManifestRecords, ReadsOrRefuses) {
  const std::string mod = kMod;
  const std::vector<ParseCase> cases = {
      {"full object", R"({"modpackVersion":"v1","mods":[)" + mod + R"(],"configs":[],"packs":[]})", ""},
      {"array form", R"(["v1",[)" + mod + R"(]])", ""},
      {"array form too short", R"(["v1"])", "invalid length 1, expected struct ModManifest with 4 elements"},
      {"no mods", R"({"modpackVersion":"v1"})", "missing field `mods`"},
      {"no version", R"({"mods":[)" + mod + "]}", "missing field `modpackVersion`"},
      {"mod without sha256", R"({"modpackVersion":"v","mods":[{"id":"a","filename":"a","version":"1"}]})",
       "missing field `sha256`"},
      {"size null", R"({"modpackVersion":"v","mods":[{"id":"a","filename":"a","version":"1","sha256":"x","sizeBytes":null}]})",
       "invalid type: null, expected u64"},
      {"size negative", R"({"modpackVersion":"v","mods":[{"id":"a","filename":"a","version":"1","sha256":"x","sizeBytes":-1}]})",
       "expected u64"},
      {"unknown mode",
       R"({"modpackVersion":"v","mods":[],"configs":[{"path":"config/a","sha256":"x","mode":"replace"}]})",
       "unknown variant `replace`, expected one of `overwrite`, `if-missing`, `merge`"},
      {"mode object form", R"({"modpackVersion":"v","mods":[],"configs":[{"path":"config/a","sha256":"x","mode":{"merge":null}}]})",
       ""},
      {"mode object with value",
       R"({"modpackVersion":"v","mods":[],"configs":[{"path":"config/a","sha256":"x","mode":{"merge":1}}]})",
       "invalid type"},
      {"mode missing", R"({"modpackVersion":"v","mods":[],"configs":[{"path":"config/a","sha256":"x"}]})",
       "missing field `mode`"},
      {"mode null", R"({"modpackVersion":"v","mods":[],"configs":[{"path":"config/a","sha256":"x","mode":null}]})",
       "invalid type: null"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mod_manifest(c.json);
    if (c.error.empty()) {
      // The streamed text is only evaluated when the expectation fails, so `error()` is read only
      // when there is no value.
      EXPECT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    } else {
      // ASSERT rather than EXPECT, because reading `error()` from an expected that holds a value
      // is undefined behaviour; the test stops before that line.
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << c.name << ": " << parsed.error();
    }
  }
}

// Absent or null optionals get defaults: a missing `sizeBytes` reads as 0, a null `url` and a
// missing `dir` stay empty, and missing `packs` gives an empty list; `keys` keeps its order.
TEST(ModManifestRecords, FillsDefaultsAndOptionals) {
  auto parsed = parse_mod_manifest(
      R"({"modpackVersion":"v2","mods":[{"id":"a","filename":"a.jar","version":"1","sha256":"x","url":null}],
          "configs":[{"path":"config/a.toml","sha256":"y","mode":"merge","keys":["k1","k2"]}]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->modpack_version, "v2");
  EXPECT_TRUE(parsed->packs.empty());
  const ManifestMod& m = parsed->mods.at(0);
  EXPECT_EQ(m.size_bytes, 0u);
  EXPECT_FALSE(m.url);
  EXPECT_FALSE(m.dir);
  const ManifestConfig& c = parsed->configs.at(0);
  EXPECT_EQ(c.mode, ConfigMode::Merge);
  EXPECT_EQ(c.keys, (std::vector<std::string>{"k1", "k2"}));

  // The filled record shows each optional being read when present.
  auto full = parse_mod_manifest(std::string(R"({"modpackVersion":"v","mods":[)") + kMod + "]}");
  ASSERT_TRUE(full) << full.error();
  const ManifestMod& f = full->mods.at(0);
  EXPECT_EQ(f.size_bytes, 7u);
  EXPECT_EQ(f.path, "/f/a");
  EXPECT_EQ(f.fallback_url, "http://y/a");
  EXPECT_EQ(f.min_preset, "high");
}

// An absent dir counts as "mods", and only exact lowercase folder names are accepted. An unknown
// dir gives "modsync:bad_dir:" plus at most 32 characters of the name, so a 40-character name is
// cut to 32. The cache name is the first 32 hash characters lowercased, with ".zip" for pack
// folders and ".jar" otherwise, even for a refused dir; a shorter hash such as "abc" is kept
// whole.
TEST(ModManifestEntries, KindAndCacheName) {
  struct Case {
    std::optional<std::string> dir;
    std::string sha256;
    std::string kind_or_error;
    std::string cache_name;
  };
  const std::string upper = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
  const std::vector<Case> cases = {
      {std::nullopt, upper, "mods", "9f86d081884c7d659a2feaa0c55ad015.jar"},
      {"mods", upper, "mods", "9f86d081884c7d659a2feaa0c55ad015.jar"},
      {"shaderpacks", upper, "shaderpacks", "9f86d081884c7d659a2feaa0c55ad015.zip"},
      {"resourcepacks", upper, "resourcepacks", "9f86d081884c7d659a2feaa0c55ad015.zip"},
      {"Mods", upper, "modsync:bad_dir:Mods", "9f86d081884c7d659a2feaa0c55ad015.jar"},
      {std::string(40, 'r'), "abc", "modsync:bad_dir:" + std::string(32, 'r'), "abc.jar"},
  };
  for (const auto& c : cases) {
    ManifestMod m;
    m.dir = c.dir;
    m.sha256 = c.sha256;
    auto kind = parse_mod_dir(m);
    // One column holds either the folder name of the kind or the error text, so a case can expect
    // either.
    EXPECT_EQ(kind ? std::string(mod_dir_folder(*kind)) : kind.error(), c.kind_or_error) << c.dir.value_or("none");
    EXPECT_EQ(mod_cache_file_name(m), c.cache_name) << c.dir.value_or("none");
  }
}

// --- the request ---

struct FetchRun {
  std::expected<ModManifest, std::string> result;
  // Attempt numbers passed to the retry callback before each new attempt, starting at 2.
  std::vector<std::uint32_t> retries;
  // Every wait the recording clock was asked for, in order.
  std::vector<std::chrono::milliseconds> sleeps;
  // Each reason handed to the upgrade callback.
  std::vector<std::string> upgrade_reasons;
};

// Runs one fetch with a fresh client and a recording clock. The deadline replaces the default
// `manifest_deadline` only when one is given.
FetchRun fetch(const shell::AppConfig& config, std::string token = "player-token",
               std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  RecordingClock clock;
  ModRetrySettings settings;
  settings.clock = &clock;
  if (deadline) settings.manifest_deadline = *deadline;
  FetchRun run;
  core::HttpClient client;
  run.result = fetch_mod_manifest(
      client, config, token, [&](std::uint32_t next) { run.retries.push_back(next); },
      [&](std::string_view reason) {
        run.upgrade_reasons.emplace_back(reason);
        // Whatever this returns becomes the fetch's error text verbatim, as
        // UpgradeDemandEndsAtOnce checks.
        return "update required: " + std::string(reason);
      },
      settings);
  // Copied after the fetch returns, so it holds every wait of the run.
  run.sleeps = clock.sleeps();
  return run;
}

// Trailing slashes of the base are dropped and the path is appended exactly as written, with no
// slash added: "/api/" plus "v1/x" requests "/apiv1/x".
TEST(ModManifestFetch, JoinsBaseAndPathWithoutNormalising) {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend(world, fakeworld::demo_mods_options());
  struct Case {
    std::string base_suffix, path, requested;
  };
  const std::vector<Case> cases = {
      {"///", "/v1/modpack/manifest", "/v1/modpack/manifest"},
      {"/api/", "v1/x", "/apiv1/x"},
  };
  for (const auto& c : cases) {
    // The world keeps requests across cases, so clearing makes `front()` this case's first
    // request.
    world.clear_requests();
    (void)fetch(testing::mods_config(world.base_url() + c.base_suffix, c.path));
    auto requests = world.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().target, c.requested);
    EXPECT_EQ(requests.front().header("Authorization"), "Bearer player-token");
  }
}

TEST(ModManifestFetch, EmptyTokenStillSendsTheHeader) {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend(world, fakeworld::demo_mods_options());
  auto run = fetch(testing::mods_config(world.base_url()), "");
  ASSERT_FALSE(run.result);
  // The server trims the blank after "Bearer"; the header is still there.
  EXPECT_EQ(world.requests().front().header("Authorization"), "Bearer");
  // 401 is not worth retrying and its number stays in the text.
  EXPECT_NE(run.result.error().find("401 Unauthorized"), std::string::npos) << run.result.error();
  // A 401 ends the fetch after the single request.
  EXPECT_EQ(world.requests().size(), 1u);
}

TEST(ModManifestFetch, RetriesPassingFailuresThenSucceeds) {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend(world, fakeworld::demo_mods_options());
  // 0: the body is cut short, an unreadable answer.
  for (int status : {502, 503, 408, 429, 0}) {
    world.clear_requests();
    backend.fail_manifest({status});
    auto run = fetch(testing::mods_config(world.base_url()));
    ASSERT_TRUE(run.result) << status << ": " << run.result.error();
    EXPECT_EQ(run.result->modpack_version, "2026.12.1");
    EXPECT_EQ(world.requests().size(), 2u) << status;
    EXPECT_EQ(run.retries, (std::vector<std::uint32_t>{2})) << status;
    EXPECT_EQ(run.sleeps, (std::vector<std::chrono::milliseconds>{2000ms})) << status;
  }
}

// A 404 is final: no retry callback, no wait, and a summary that still lists the one attempt.
TEST(ModManifestFetch, RefusalsEndAfterOneAttempt) {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend(world, fakeworld::demo_mods_options());
  const std::string url = world.url("/v1/modpack/manifest");
  backend.fail_manifest({404});
  auto run = fetch(testing::mods_config(world.base_url()));
  ASSERT_FALSE(run.result);
  const std::string rejected = "server rejected mod manifest request: 404 Not Found for " + url;
  // The error is the last attempt's message, then "(gave up after N attempt(s); attempt 1: …)",
  // with "attempt" singular for a count of 1.
  EXPECT_EQ(run.result.error(), rejected + " (gave up after 1 attempt; attempt 1: " + rejected + ")");
  EXPECT_TRUE(run.retries.empty());
  EXPECT_TRUE(run.sleeps.empty());
}

// The world is destroyed at the end of its block, so its base URL no longer answers and every
// attempt fails to connect.
TEST(ModManifestFetch, UnreachableThreeTimes) {
  std::string base;
  {
    fakeworld::TestWorld gone;
    base = gone.base_url();
  }
  auto run = fetch(testing::mods_config(base));
  ASSERT_FALSE(run.result);
  const std::string& text = run.result.error();
  // `rfind` at position 0 is a starts-with check.
  EXPECT_EQ(text.rfind("failed to reach " + base + "/v1/modpack/manifest: ", 0), 0u) << text;
  EXPECT_NE(text.find("(gave up after 3 attempts; attempt 1: failed to reach"), std::string::npos) << text;
  EXPECT_NE(text.find("; attempt 2: failed to reach"), std::string::npos) << text;
  EXPECT_NE(text.find("; attempt 3: failed to reach"), std::string::npos) << text;
  EXPECT_EQ(run.retries, (std::vector<std::uint32_t>{2, 3}));
  // The backoff doubles: 2000 ms before attempt 2, 4000 ms before attempt 3.
  EXPECT_EQ(run.sleeps, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms}));
}

// Manifests that arrive but are unusable are retried like transport failures: one with an empty
// mods list, and one with a config mode the parser refuses. Both use all three attempts.
TEST(ModManifestFetch, UnusableManifestsAreRetried) {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend(world, fakeworld::demo_mods_options());
  struct Case {
    nlohmann::json manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"modpackVersion", "v"}, {"mods", nlohmann::json::array()}}, "lists no mods"},
      {{{"modpackVersion", "v"},
        {"mods", backend.manifest()["mods"]},
        {"configs", {{{"path", "config/a"}, {"sha256", "x"}, {"mode", "replace"}}}}},
       "failed to parse mod manifest from"},
  };
  for (const auto& c : cases) {
    world.clear_requests();
    backend.set_manifest(c.manifest);
    auto run = fetch(testing::mods_config(world.base_url()));
    ASSERT_FALSE(run.result);
    EXPECT_NE(run.result.error().find(c.error), std::string::npos) << run.result.error();
    EXPECT_NE(run.result.error().find("gave up after 3 attempts"), std::string::npos) << run.result.error();
    EXPECT_EQ(world.requests().size(), 3u);
  }
}

// The manifest is small: each attempt has a deadline on the whole exchange,
// so a trickle (25 bytes a second) ends every attempt as a timed-out failure.
TEST(ModManifestFetch, ATrickleEndsEachAttemptAtTheDeadline) {
  fakeworld::TestWorld world;
  // At 5 bytes every 200 ms, the 4000-byte body would take 160 s, far beyond the 600 ms deadline
  // given to each attempt.
  auto peer = misbehaving_peer::serve_flood(world, "/v1/modpack/manifest",
                                            {.total = 4000, .chunk = 5, .pause = 200ms, .fill = ' '});
  auto run = fetch(testing::mods_config(world.base_url()), "player-token",
                   test_time::scaled(std::chrono::milliseconds(600)));
  ASSERT_FALSE(run.result);
  const std::string url = world.url("/v1/modpack/manifest");
  // A body cut by time is a failed read, never a manifest that could not be parsed.
  const std::string attempt = "failed to read mod manifest from " + url + ": ";
  const std::string& text = run.result.error();
  EXPECT_EQ(text.rfind(attempt, 0), 0u) << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  EXPECT_NE(text.find("(gave up after 3 attempts; attempt 1: " + attempt), std::string::npos) << text;
  // No attempt may have reached the parser.
  EXPECT_EQ(text.find("parse"), std::string::npos) << text;
  // Three separate requests show that each attempt opened its own exchange.
  EXPECT_EQ(peer->requests.load(), 3);
}

TEST(ModManifestFetch, UpgradeDemandEndsAtOnce) {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend(world, fakeworld::demo_mods_options());
  // Two 426 answers are queued, but only one request is made: the first one ends the fetch with no
  // wait.
  backend.fail_manifest({426, 426});
  auto run = fetch(testing::mods_config(world.base_url()));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "update required: server answered 426");
  EXPECT_EQ(run.upgrade_reasons, (std::vector<std::string>{"server answered 426"}));
  EXPECT_EQ(world.requests().size(), 1u);
  EXPECT_TRUE(run.sleeps.empty());
}

// With no mods section, the fetch fails on configuration before any request is sent.
TEST(ModManifestFetch, NotConfigured) {
  fakeworld::TestWorld world;
  shell::AppConfig config = testing::mods_config(world.base_url());
  config.backend.mods.reset();
  auto run = fetch(config);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "backend.mods.manifestPath is not configured");
  EXPECT_TRUE(world.requests().empty());
}

}  // namespace
}  // namespace provision
