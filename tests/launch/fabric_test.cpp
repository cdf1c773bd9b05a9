/*
 * Tests the loading of a Fabric loader profile and the library plan built from it.
 * load_fabric_profile asks a mirror served by TestWorld for the profile of game version 1.21.1 and
 * the pinned loader version. It stores the answer byte for byte as fabric-loader-<version>.json in
 * the version folder and falls back to that stored copy when the service can't be used.
 * fabric_library_jobs turns each library's Maven coordinates into a classpath entry, a
 * destination, a URL and a sha1, fetching a .sha1 side file only when no digest is known. The
 * fixture shares one mirror, scratch folder, client, settings and pin per test. Errors are mostly
 * checked by prefix with rfind(prefix, 0) == 0, since transport detail after the prefix varies.
 */
#include "launch/fabric.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/game_mirror.hpp"
#include "fakeworld/test_world.hpp"
#include "launch/game_test_support.hpp"
#include "provision/runtime_test_support.hpp"

namespace launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakeworld::GameMirror;
using fakeworld::GameMirrorOptions;
using fakeworld::TestWorld;
using game_test::count_requests;
using game_test::log_lines_containing;
using nlohmann::json;
using runtime_test::write_file;

class FabricTest : public ::testing::Test {
 protected:
  // The logger is reset so log_lines_containing counts only this test's lines. Pauses of 1ms keep
  // retrying cases fast, and the pin takes the mirror's loader version so the served profile
  // matches it.
  void SetUp() override {
    core::logger_testing::reset();
    settings.retry_pause = 1ms;
    settings.move.move_pause = 1ms;
    pin.loader_version = mirror.options().fabric_loader_version;
  }
  void TearDown() override { core::logger_testing::reset(); }

  // Always asks for game version 1.21.1; the stored file name follows the pin's loader version,
  // for example fabric-loader-0.16.10.json.
  std::expected<FabricProfile, std::string> load() {
    return load_fabric_profile(client, version_folder, "1.21.1", pin, sources, settings);
  }
  // Builds the plan against the fixture's libraries folder, pin and sources, so a test can change
  // pin.loader_sha1 between calls.
  std::expected<LibraryPlan, std::string> plan(const FabricProfile& profile) {
    return fabric_library_jobs(client, profile, libraries, pin, sources, settings);
  }

  TestWorld world;
  GameMirror mirror{world};
  GameSources sources = game_test::sources_of(mirror);
  ScratchDir dir;
  fs::path version_folder = dir / "minecraft/versions/1.21.1";
  fs::path libraries = dir / "minecraft/libraries";
  core::HttpClient client;
  GameDownloadSettings settings;
  // loader_version is set in SetUp; loader_sha1 stays empty unless a test sets it.
  provision::FabricRequirement pin;
};

// The stored file must equal the served text exactly, not a re-serialised copy; the mirror's
// profile lists three libraries.
TEST_F(FabricTest, ProfileIsStoredAsServedAndChecked) {
  auto profile = load();
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->main_class, mirror.options().fabric_main_class);
  EXPECT_EQ(profile->libraries.size(), 3u);
  EXPECT_EQ(core::read_file(version_folder / "fabric-loader-0.16.10.json").value_or(""),
            mirror.served(mirror.fabric_profile_path()).value_or("?"));
}

// Each case runs twice. First the version folder is removed, so the failure is returned. Then a
// good copy is stored, the load succeeds, and exactly one log line repeats the first error
// followed by "; using cached Fabric profile".
TEST_F(FabricTest, UnusableServiceFallsBackToTheStoredProfile) {
  const std::string url = fabric_profile_url(sources.fabric_meta_base, "1.21.1", "0.16.10");
  struct Case {
    std::string name;
    json answer;
    std::string error;  // without a stored copy
  };
  const std::vector<Case> cases = {
      {"unreachable", {{"closeBeforeHead", true}}, fmt::format("failed to reach Fabric meta {}: ", url)},
      {"unknown loader", {{"status", 404}}, "Fabric meta rejected Minecraft 1.21.1 + loader 0.16.10: HTTP status client error (404 Not Found)"},
      {"cut body", {{"body", std::string(100, '{')}, {"cutAfterBytes", 10}}, fmt::format("Fabric meta {} interrupted: ", url)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder makes sure no copy from the previous case can hide the error.
    fs::remove_all(version_folder);
    world.answer(mirror.fabric_profile_path(), c.answer);
    auto none = load();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind(c.error, 0), 0u) << none.error();

    write_file(version_folder / "fabric-loader-0.16.10.json", mirror.fabric_profile().dump());
    // The reset drops the first load's log lines, so the count below sees only the fallback's.
    core::logger_testing::reset();
    auto cached = load();
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(log_lines_containing(none.error() + "; using cached Fabric profile"), 1u);
  }
}

// A profile whose inheritsFrom names another game version is refused, and so is one without the
// field; the missing field shows as empty quotes in the error.
TEST_F(FabricTest, ProfileForAnotherGameVersionIsRefused) {
  json other = mirror.fabric_profile();
  other["inheritsFrom"] = "1.20.1";
  json none = mirror.fabric_profile();
  none.erase("inheritsFrom");
  for (auto [profile, shown] : {std::pair{other, "1.20.1"}, std::pair{none, ""}}) {
    mirror.set_fabric_profile(profile);
    auto r = load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Fabric profile is for Minecraft '{}', expected 1.21.1", shown));
  }
}

// An answer that arrives but is refused, because it doesn't parse or names another game version,
// fails the load without overwriting the stored copy. The following 503 falls back to that copy,
// and its bytes are unchanged.
TEST_F(FabricTest, RefusedAnswerFailsButKeepsTheStoredProfile) {
  const std::string good = mirror.fabric_profile().dump();
  json other_version = mirror.fabric_profile();
  other_version["inheritsFrom"] = "1.20.1";
  struct Case {
    std::string name;
    json served;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"does not parse", json{{"inheritsFrom", "1.21.1"}}, "failed to parse Fabric profile: missing field `mainClass`"},
      {"another game version", other_version, "Fabric profile is for Minecraft '1.20.1', expected 1.21.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(version_folder / "fabric-loader-0.16.10.json", good);
    world.answer(mirror.fabric_profile_path(), {{"status", 200}, {"json", c.served}});
    auto refused = load();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind(c.error, 0), 0u) << refused.error();

    // The next time the service is down, the good copy is still there.
    world.answer(mirror.fabric_profile_path(), {{"status", 503}});
    EXPECT_TRUE(load());
    EXPECT_EQ(core::read_file(version_folder / "fabric-loader-0.16.10.json").value_or(""), good);
  }
}

// There is one job per profile library, in profile order. classpath[i] and jobs[i].dest name the
// same file under the libraries folder, and each sha1 is the digest of the bytes the mirror
// serves.
TEST_F(FabricTest, LibraryPlanFollowsTheProfile) {
  auto profile = load();
  ASSERT_TRUE(profile) << profile.error();
  // With the loader's digest pinned, its side file is not requested.
  pin.loader_sha1 = mirror.fabric_loader_sha1();
  auto p = plan(*profile);
  ASSERT_TRUE(p) << p.error();

  const auto& libs = mirror.fabric_libraries();
  ASSERT_EQ(p->jobs.size(), libs.size());
  for (std::size_t i = 0; i < libs.size(); ++i) {
    SCOPED_TRACE(libs[i].name);
    EXPECT_EQ(p->classpath[i], libraries / libs[i].path);
    EXPECT_EQ(p->jobs[i].dest, p->classpath[i]);
    // A repository given with or without a final "/" and the default one
    // all give the same address.
    EXPECT_EQ(p->jobs[i].url, libs[i].url);
    EXPECT_EQ(p->jobs[i].sha1, core::sha1_hex(libs[i].bytes));
  }
  // Only the library without a digest in the profile or the pin needed its side file.
  EXPECT_EQ(count_requests(world, "/fabric-maven/" + libs[1].path + ".sha1"), 1u);
  EXPECT_EQ(count_requests(world, "/fabric-maven/" + libs[2].path + ".sha1"), 0u);

  // Without a pinned digest the loader's comes from its side file.
  pin.loader_sha1.clear();
  ASSERT_TRUE(plan(*profile));
  EXPECT_EQ(count_requests(world, "/fabric-maven/" + libs[2].path + ".sha1"), 1u);

  // Once that side file is gone, the whole plan fails with the error for the .sha1 address.
  mirror.remove("/fabric-maven/" + libs[1].path + ".sha1");
  auto missing = plan(*profile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind(fmt::format("download rejected for {}.sha1: ", libs[1].url), 0), 0u);
}

// A loader version containing "+" is kept as is in the stored profile name, the Maven folder and
// the jar name. The resulting jobs then download and verify through install_game_files. These
// calls pass no settings and use the defaults.
TEST(FabricLoaderName, BuildSuffixWithPlusWorksEndToEnd) {
  TestWorld world;
  GameMirrorOptions options;
  options.fabric_loader_version = "0.7.2+build.175";
  GameMirror mirror(world, options);
  ScratchDir dir;
  const fs::path version_folder = dir / "minecraft/versions/1.21.1";
  core::HttpClient client;
  provision::FabricRequirement pin;
  pin.loader_version = options.fabric_loader_version;
  pin.loader_sha1 = mirror.fabric_loader_sha1();

  auto profile = load_fabric_profile(client, version_folder, "1.21.1", pin, game_test::sources_of(mirror));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_TRUE(fs::exists(version_folder / "fabric-loader-0.7.2+build.175.json"));
  auto p = fabric_library_jobs(client, *profile, dir / "minecraft/libraries", pin, game_test::sources_of(mirror));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->classpath.back(),
            dir / "minecraft/libraries/net/fabricmc/fabric-loader/0.7.2+build.175/fabric-loader-0.7.2+build.175.jar");
  auto installed = install_game_files(p->jobs, client, {});
  EXPECT_TRUE(installed) << installed.error();
}

// Coordinates are group:artifact:version with an optional classifier; dots in the group become
// folders, as in g.h:art:1.0:natives-linux → g/h/art/1.0/art-1.0-natives-linux.jar. Two parts,
// five parts, or an empty part are rejected as unsupported. A path containing ".." is refused: the
// group ".." turns into "//" and gives ///a/1/a-1.jar.
TEST_F(FabricTest, CoordinatesTable) {
  struct Case {
    std::string name;
    std::string result;  // the file below libraries, or the error
  };
  const std::vector<Case> cases = {
      {"org.ow2.asm:asm:9.7", "org/ow2/asm/asm/9.7/asm-9.7.jar"},
      {"g.h:art:1.0:natives-linux", "g/h/art/1.0/art-1.0-natives-linux.jar"},
      {"g:a", "unsupported Maven coordinates in Fabric profile: g:a"},
      {"g:a:1:c:e", "unsupported Maven coordinates in Fabric profile: g:a:1:c:e"},
      {"g::1", "unsupported Maven coordinates in Fabric profile: g::1"},
      {"g:..:1", "refusing unsafe path in Mojang metadata: g/../1/..-1.jar"},
      {"..:a:1", "refusing unsafe path in Mojang metadata: ///a/1/a-1.jar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FabricProfile profile;
    // Each library carries a 40-character digest, so the plan has one known sha1 to use for it.
    profile.libraries.push_back(FabricLibrary{c.name, std::nullopt, std::string(40, 'a'), 0});
    auto p = plan(profile);
    // A result with no space is a path; any result with a space is the expected error text.
    if (c.result.find(' ') == std::string::npos) {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(p->classpath.at(0), libraries / c.result);
      // The URL is the Maven base joined to the same relative path with "/".
      EXPECT_EQ(p->jobs.at(0).url, sources.fabric_maven_base + "/" + c.result);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), c.result);
    }
  }
}

}  // namespace
}  // namespace launch
