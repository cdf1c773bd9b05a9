/*
 * Tests the readers for the version manifest and for a single version document through check_cases
 * tables and value checks. Both want a top-level object with their required fields, ignore unknown
 * keys and reject repeated keys, text after the document and cut-off input. Numbers are checked
 * against their unsigned width: javaVersion.majorVersion must fit in u32 and sizes in u64, and
 * fractional or exponent forms fail as floating point.
 */
#include "launch/records_version.hpp"

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace launch {
namespace {

using testing::check_cases;

// Builds a minimal valid version document and inserts extra before the closing brace, so extra
// must begin with a comma.
std::string version_doc(const std::string& extra) {
  return R"({"id": "1.21.1", "mainClass": "net.minecraft.client.main.Main",
             "assetIndex": {"id": "17", "sha1": "ab", "size": 1, "url": "u"})" +
         extra + "}";
}

// Entries need id and url; sha1 is optional but may not be null, and keys are case sensitive, so
// Versions counts as missing.
TEST(VersionManifestRecord, Table) {
  check_cases(parse_version_manifest,
              {
                  {R"({"versions": []})", ""},
                  {R"({"latest": {"release": "1.21.1"}, "versions": [{"id": "a", "url": "u", "type": "release",
                      "releaseTime": "2024-08-08T12:24:45+00:00", "extra": [1, {"x": null}]}]})",
                   ""},
                  {R"({})", "missing field `versions`"},
                  {R"({"Versions": []})", "missing field `versions`"},
                  {R"({"versions": null})", "invalid type: null, expected a sequence"},
                  {R"({"versions": [], "versions": []})", "duplicate field `versions`"},
                  {R"({"versions": [{"url": "u"}]})", "missing field `id`"},
                  {R"({"versions": [{"id": "a"}]})", "missing field `url`"},
                  {R"({"versions": [{"id": "a", "url": "u", "sha1": null}]})", "invalid type: null, expected a string"},
                  {R"({"versions": [{"id": 1.21, "url": "u"}]})", "invalid type: floating point `1.21`"},
                  {R"({"versions": ["1.21"]})", "invalid type: string \"1.21\", expected struct VersionManifestEntry"},
                  {R"("versions")", "invalid type: string \"versions\", expected struct VersionManifest"},
                  {R"([[]])", "invalid type: sequence, expected struct VersionManifest"},
                  {R"({"versions": []} {})", "trailing characters"},
                  {R"({"versions": []}x)", "trailing characters"},
                  {"\xEF\xBB\xBF{\"versions\": []}", "expected value"},
                  {R"({"versions": [)", "EOF while parsing"},
              });
}

// Entries with the same id are kept separately in document order, and absent sha1 reads as empty
// text.
TEST(VersionManifestRecord, KeepsEntriesInOrderWithDefaults) {
  auto m = parse_version_manifest(R"({"versions": [
      {"id": "1.21.1", "url": "u1", "sha1": "s1"},
      {"id": "1.21.1", "url": "u2"}]} )");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->versions.size(), 2u);
  EXPECT_EQ(m->versions[0].url, "u1");
  EXPECT_EQ(m->versions[0].sha1, "s1");
  EXPECT_EQ(m->versions[1].url, "u2");
  EXPECT_EQ(m->versions[1].sha1, "");
}

// 4294967295, the u32 maximum, reads while 4294967296 fails; 18446744073709551616, one past the
// u64 maximum, fails as a floating point number rather than as out of range.
TEST(VersionJsonRecord, Table) {
  check_cases(parse_version_json,
              {
                  {version_doc(""), ""},
                  {version_doc(R"(, "arguments": null, "javaVersion": null)"), ""},
                  {version_doc(R"(, "libraries": [], "arguments": {}, "javaVersion": {"majorVersion": 21,
                                  "component": "java-runtime-delta"}, "type": "release", "downloads": {})"),
                   ""},
                  {version_doc(R"(, "javaVersion": {"majorVersion": 4294967295})"), ""},
                  {version_doc(R"(, "libraries": null)"), "invalid type: null, expected a sequence"},
                  {version_doc(R"(, "javaVersion": {})"), "missing field `majorVersion`"},
                  {version_doc(R"(, "javaVersion": {"majorVersion": -1})"), "invalid value: integer `-1`, expected u32"},
                  {version_doc(R"(, "javaVersion": {"majorVersion": 4294967296})"),
                   "invalid value: integer `4294967296`, expected u32"},
                  {version_doc(R"(, "javaVersion": {"majorVersion": 21.0})"),
                   "invalid type: floating point `21.0`, expected u32"},
                  {version_doc(R"(, "javaVersion": {"majorVersion": 2e1})"), "invalid type: floating point"},
                  {version_doc(R"(, "javaVersion": {"majorVersion": "21"})"), "invalid type: string \"21\""},
                  {version_doc(R"(, "mainClass": "again")"), "duplicate field `mainClass`"},
                  {version_doc(R"(, "arguments": [])"), "invalid type: sequence, expected struct Arguments"},
                  {R"({"id": "1", "MainClass": "m", "assetIndex": {"id": "17", "sha1": "ab", "url": "u"}})",
                   "missing field `mainClass`"},
                  {R"({"id": "1", "mainClass": "m"})", "missing field `assetIndex`"},
                  {R"({"mainClass": "m", "assetIndex": {"id": "17", "sha1": "ab", "url": "u"}})", "missing field `id`"},
                  {R"({"id": "1", "mainClass": "m", "assetIndex": {"id": "17", "sha1": "ab"}})", "missing field `url`"},
                  {R"({"id": "1", "mainClass": "m", "assetIndex": {"id": "17", "url": "u"}})", "missing field `sha1`"},
                  {R"({"id": "1", "mainClass": "m", "assetIndex": {"id": "17", "sha1": "a", "url": "u", "size": null}})",
                   "invalid type: null, expected u64"},
                  {R"({"id": "1", "mainClass": "m", "assetIndex": {"id": "17", "sha1": "a", "url": "u", "size": -1}})",
                   "invalid value: integer `-1`, expected u64"},
                  {R"({"id": "1", "mainClass": "m", "assetIndex": {"id": "17", "sha1": "a", "url": "u",
                      "size": 18446744073709551616}})",
                   "invalid type: floating point"},
                  {R"({"id": "1", "mainClass": "m", "assetIndex": "17"})",
                   "invalid type: string \"17\", expected struct AssetIndexRef"},
                  {R"("1.21.1")", "invalid type: string \"1.21.1\", expected struct VersionJson"},
                  {version_doc("") + "\n}", "trailing characters"},
              });
}

// size 18446744073709551615 reads back as UINT64_MAX, and arguments without jvm gives an empty jvm
// list.
TEST(VersionJsonRecord, ReadsValuesAndFillsDefaults) {
  auto v = parse_version_json(R"({"id": "1.21.1", "mainClass": "M",
      "assetIndex": {"id": "17", "sha1": "ab", "url": "u", "size": 18446744073709551615},
      "javaVersion": {"majorVersion": 21},
      "arguments": {"game": ["--demo"]}})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->asset_index.size, UINT64_MAX);
  ASSERT_TRUE(v->java_version);
  EXPECT_EQ(v->java_version->major_version, 21u);
  ASSERT_TRUE(v->arguments);
  EXPECT_EQ(v->arguments->game.size(), 1u);
  EXPECT_TRUE(v->arguments->jvm.empty());
  EXPECT_TRUE(v->libraries.empty());

  // Null arguments and absent javaVersion both read as empty optionals, and absent size reads 0.
  auto bare = parse_version_json(R"({"id": "x", "mainClass": "M", "assetIndex": {"id": "17", "sha1": "ab", "url": "u"},
      "arguments": null})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->asset_index.size, 0u);
  EXPECT_FALSE(bare->arguments);
  EXPECT_FALSE(bare->java_version);
}

}  // namespace
}  // namespace launch
