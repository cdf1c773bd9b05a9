/*
 * Tests the install planning helpers. These cover Maven name parsing, dropping base libraries a
 * loader's libraries replace, and turning libraries into classpath entries and download jobs for a
 * host. They also cover refusing unsafe relative paths from metadata, building asset object jobs
 * and checking file-name parts. lib and names make small Library lists and compare them by name.
 * The PlanLibraryFiles fixture clears the logger before and after each test, so the log assertions
 * see only that test's warnings.
 */
#include "launch/install_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/logger.hpp"

namespace launch {
namespace {

namespace fs = std::filesystem;

Library lib(std::string name, std::optional<std::string> path = std::nullopt, std::string url = "",
            std::string sha1 = "", std::uint64_t size = 0) {
  Library l;
  l.name = std::move(name);
  if (path) l.downloads = LibraryDownloads{Artifact{*path, std::move(sha1), size, std::move(url)}};
  return l;
}

std::vector<std::string> names(const std::vector<Library>& libs) {
  std::vector<std::string> out;
  for (const auto& l : libs) out.push_back(l.name);
  return out;
}

// The key is group:artifact, plus the classifier (fourth field) when there is one. The version and
// any fields after the classifier are dropped. Missing parts stay empty, so "g" gives "g:" and ""
// gives ":".
TEST(MavenGroupArtifact, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"org.ow2.asm:asm:9.6", "org.ow2.asm:asm"},
      {"com.mojang:text2speech:1.17.9:natives-windows", "com.mojang:text2speech:natives-windows"},
      {"g:a:1:c:extra", "g:a:c"},
      {"g:a", "g:a"},
      {"g", "g:"},
      {"", ":"},
  };
  for (auto [name, key] : cases) EXPECT_EQ(maven_group_artifact(name), key) << name;
}

TEST(RetainUnshadowedLibraries, LoaderReplacesByGroupAndArtifactOnly) {
  std::vector<Library> base{lib("org.ow2.asm:asm:9.6"), lib("com.mojang:text2speech:1.17.9:natives-windows"),
                            lib("com.mojang:brigadier:1.3.10"), lib("com.mojang:text2speech:1.17.9")};
  auto keys = collect_library_keys({lib("org.ow2.asm:asm:9.7"), lib("com.mojang:text2speech:1.17.9")});
  // asm 9.6 goes because the loader brings asm, whatever its version. Plain text2speech goes too,
  // but the natives-windows one stays because its key includes the classifier. With no keys every
  // library is kept, in order.
  EXPECT_EQ(names(retain_unshadowed_libraries(base, keys)),
            (std::vector<std::string>{"com.mojang:text2speech:1.17.9:natives-windows", "com.mojang:brigadier:1.3.10"}));
  EXPECT_EQ(names(retain_unshadowed_libraries(base, {})), names(base));
}

class PlanLibraryFiles : public ::testing::Test {
 protected:
  void SetUp() override { core::logger_testing::reset(); }
  void TearDown() override { core::logger_testing::reset(); }
  const fs::path root_{"/data/minecraft/libraries"};
};

// Of the six libraries only two survive. The macOS-only one is ruled out on a Windows host, and
// two have no downloadable artifact. The last repeats the path a/b/1/b-1.jar, so the earlier
// library with that path keeps it.
TEST_F(PlanLibraryFiles, KeepsOrderSkipsRuledOutMissingAndRepeated) {
  Library osx_only = lib("org.lwjgl:lwjgl:3.3.3:natives-macos", "org/lwjgl/lwjgl-natives-macos.jar", "u0");
  osx_only.rules = {Rule{"allow", OsRule{"osx", std::nullopt, std::nullopt}, std::nullopt}};
  Library explicit_empty_rules = lib("a:b:1", "a/b/1/b-1.jar", "u1", "s1", 10);
  Library no_artifact = lib("c:d:1");
  no_artifact.downloads = LibraryDownloads{};
  std::vector<Library> libs{osx_only,
                            explicit_empty_rules,
                            lib("c:d:\n2"),
                            no_artifact,
                            lib("e:f:1", "e/f/1/f-1.jar", "u2", "s2", 20),
                            lib("a:b-again:1", "a/b/1/b-1.jar", "u3", "s3", 30)};

  auto plan = plan_library_files(libs, root_, enabled_features(), kWindowsHost);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->classpath, (std::vector<fs::path>{root_ / "a/b/1/b-1.jar", root_ / "e/f/1/f-1.jar"}));
  ASSERT_EQ(plan->jobs.size(), 2u);
  // Jobs and classpath run in step: the i-th job downloads the i-th classpath entry.
  for (std::size_t i = 0; i < plan->jobs.size(); ++i) EXPECT_EQ(plan->jobs[i].dest, plan->classpath[i]);
  // The first of two libraries with one path wins.
  EXPECT_EQ(plan->jobs[0].url, "u1");
  EXPECT_EQ(plan->jobs[0].sha1, "s1");
  EXPECT_EQ(plan->jobs[0].size, 10u);
  EXPECT_FALSE(plan->jobs[0].quick_check);

  auto tail = core::log_tail_snapshot();
  // Only the two libraries without an artifact log a warning, in list order. The ruled-out and
  // repeated ones are skipped silently.
  ASSERT_EQ(tail.size(), 2u);
  // The name is escaped so it cannot break the log line.
  EXPECT_TRUE(tail[0].ends_with(" WARN library c:d:\\x0a2 has no downloadable artifact, skipping")) << tail[0];
  EXPECT_TRUE(tail[1].ends_with(" WARN library c:d:1 has no downloadable artifact, skipping")) << tail[1];
}

TEST_F(PlanLibraryFiles, LinuxOnlyLibraryFollowsTheHost) {
  Library linux_only = lib("org.lwjgl:lwjgl:3.3.3:natives-linux", "org/lwjgl/natives-linux.jar");
  linux_only.rules = {Rule{"allow", OsRule{"linux", std::nullopt, std::nullopt}, std::nullopt}};
  // The plan is dereferenced unchecked because a host rule mismatch is not an error, just an empty
  // job list.
  EXPECT_TRUE(plan_library_files({linux_only}, root_, enabled_features(), kWindowsHost)->jobs.empty());
  EXPECT_EQ(plan_library_files({linux_only}, root_, enabled_features(), kLinuxHost)->jobs.size(), 1u);
}

TEST_F(PlanLibraryFiles, UnsafePathFailsTheWholePlan) {
  // One bad path fails the whole plan even after a good library, and the error quotes the raw
  // path.
  std::vector<Library> libs{lib("a:b:1", "a/b/1/b-1.jar"), lib("x:y:1", "../../x.jar")};
  auto plan = plan_library_files(libs, root_, enabled_features(), kWindowsHost);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "refusing unsafe path in Mojang metadata: ../../x.jar");
}

// Accepted paths, including empty or "." middle segments, backslashes, hidden folders and a
// trailing slash, are joined unchanged as base / rel. Refused ones include any "..", drive or
// absolute forms, a leading "./", all-dot segments, trailing dots or spaces, colons, Windows
// device names even with an extension, control, NUL or non-ASCII bytes, and the long-path prefix.
TEST(JoinMetadataPath, Table) {
  const fs::path base{"/data/libs"};
  const char* accepted[] = {
      "net/x/1.0/x-1.0.jar", "net//x.jar", "net/./x.jar", "net\\x\\x.jar", "a/.hidden/x.jar", "dir/", "x",
  };
  for (const char* rel : accepted) {
    auto joined = join_metadata_path(base, rel);
    ASSERT_TRUE(joined) << rel << ": " << joined.error();
    EXPECT_EQ(*joined, base / rel);
  }
  const std::string refused[] = {
      "",          "../../x.jar", "a/../x.jar", "..",         "C:/x.jar",     "C:x.jar",   "/x.jar",
      "\\x.jar",   "a\\..\\x.jar", "./x.jar",   ".\\x.jar",   "a/...",       "a/.. /x",   "a/x.jar.",
      "a/b:c.jar", "a/CON",        "a/nul.txt", "lpt1.jar",   std::string("a/\0b", 4), "a/\x01.jar", "a/\xff.jar",
      "\\\\?\\C:\\x.jar",
  };
  for (const auto& rel : refused) {
    auto joined = join_metadata_path(base, rel);
    EXPECT_FALSE(joined) << "accepted " << rel;
  }
  // The error shows the control byte as the escape \x01, not the raw byte.
  EXPECT_EQ(join_metadata_path(base, "a/\x01.jar").error(), "refusing unsafe path in Mojang metadata: a/\\x01.jar");
}

// Two names sharing h1 yield one job. Hashes that are too short, not hex or empty are skipped, and
// uppercase hex is kept as written. The folder is the hash's first two characters.
TEST(AssetDownloadJobs, SkipsUnusableAndRepeatedHashes) {
  const std::string h1 = "a6e7e4dd4d2bb04b8fd3ce1ccd0e6a3d1fbfd3c7";
  std::map<std::string, AssetObject> objects{
      {"icons/a.png", {h1, 100}},
      {"icons/copy.png", {h1, 100}},
      {"one-char", {"a", 1}},
      {"not-hex", {"zz12", 1}},
      {"empty", {"", 1}},
      {"upper", {"AB12CD", 7}},
  };
  auto jobs = asset_download_jobs(objects, "/data/assets", "https://objects.test");
  // The jobs come back in no set order, so they are sorted by hash: "AB12CD" comes first because
  // 'A' (65) sorts before 'a' (97).
  std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.sha1 < b.sha1; });
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].url, "https://objects.test/AB/AB12CD");
  EXPECT_EQ(jobs[0].dest, fs::path("/data/assets/objects/AB/AB12CD"));
  EXPECT_EQ(jobs[0].sha1, "AB12CD");
  EXPECT_EQ(jobs[0].size, 7u);
  EXPECT_TRUE(jobs[0].quick_check);
  EXPECT_EQ(jobs[1].url, "https://objects.test/a6/" + h1);
  EXPECT_EQ(jobs[1].dest, fs::path("/data/assets/objects/a6") / h1);

  // An empty map gives no jobs, here with the default object base.
  EXPECT_TRUE(asset_download_jobs({}, "/data/assets").empty());
}

TEST(MavenPath, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"net.fabricmc:fabric-loader:0.16.10", "net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar"},
      {"org.ow2.asm:asm:9.7:sources", "org/ow2/asm/asm/9.7/asm-9.7-sources.jar"},
      {"g:a:1", "g/a/1/a-1.jar"},
      {"g:a", std::nullopt},
      {"g:a:1:c:d", std::nullopt},
      {"g::1", std::nullopt},
      {"g:a:1:", std::nullopt},
      {"", std::nullopt},
  };
  // g:a:v[:c] becomes the group with dots turned into slashes, then a/v/a-v[-c].jar. Too few or
  // too many fields, or an empty field, give nullopt.
  for (const auto& [name, path] : cases) EXPECT_EQ(maven_path(name), path) << name;
}

TEST(CheckFileNamePart, Table) {
  // Only letters, digits, '.', '-' and '+' pass. Names made only of dots fail, while "a..b"
  // passes. Device names fail in any case, even with an extension. The first argument only names
  // the value in the error.
  for (const char* ok : {"1.21.1", "24w14a", "1.20.5-pre1", "21.1.77", "17", "legacy", "a..b", "0.7.2+build.175"}) {
    EXPECT_TRUE(check_file_name_part("Minecraft version", ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "...", "../x", "a/b", "a\\b", "1.0 beta", "1_2", "C:", "con", "COM3.json",
                          "+/..", "1+\n", "1\t2"}) {
    EXPECT_FALSE(check_file_name_part("Minecraft version", bad)) << bad;
  }
  EXPECT_EQ(check_file_name_part("asset index id", "../x").error(),
            "refusing unsafe asset index id '../x': only letters, digits, '.', '-' and '+' may name a file");
}

}  // namespace
}  // namespace launch
