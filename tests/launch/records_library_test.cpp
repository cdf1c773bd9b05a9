/*
 * Tests the readers for Library entries and for the asset index: check_cases tables pin which
 * shapes are accepted and the error text for each rejected one, and the other tests check which
 * optional parts are present after reading. Required fields are name for a library, path, sha1 and
 * url for an artifact, action for a rule, and objects and hash for the index; sizes must be
 * non-negative integers within u64 and read 0 when absent. Unknown keys are skipped, while a
 * repeated known key fails except inside the objects map.
 */
#include "launch/records_library.hpp"

#include <gtest/gtest.h>

#include "launch/records_json.hpp"
#include "record_cases.hpp"

namespace launch {
namespace {

using testing::check_cases;

auto parse_library(std::string_view doc) { return core::json::decode<Library>(doc); }

// Builds a library named a:b:1 whose downloads.artifact is the given JSON text.
std::string with_artifact(const std::string& artifact) {
  return R"({"name": "a:b:1", "downloads": {"artifact": )" + artifact + "}}";
}

// Null reads for the optional downloads and natives but not for rules, which must be a list; size
// 18446744073709551615, the u64 maximum, reads, while null, negative and fractional sizes each
// fail with their own text.
TEST(LibraryRecord, Table) {
  check_cases(parse_library,
              {
                  {R"({"name": "a:b:1"})", ""},
                  {R"({"name": "a:b:1", "downloads": null, "natives": null})", ""},
                  {R"({"name": "a:b:1", "downloads": {"classifiers": {"x": 1}}})", ""},
                  {R"({"name": "a:b:1", "rules": []})", ""},
                  {with_artifact(R"({"path": "p", "sha1": "s", "url": ""})"), ""},
                  {with_artifact(R"({"path": "p", "sha1": "s", "url": "u", "size": 18446744073709551615})"), ""},
                  {R"({"downloads": {}})", "missing field `name`"},
                  {R"({"Name": "a:b:1"})", "missing field `name`"},
                  {R"({"name": "a:b:1", "name": "a:b:2"})", "duplicate field `name`"},
                  {R"({"name": "a:b:1", "rules": null})", "invalid type: null, expected a sequence"},
                  {R"({"name": "a:b:1", "rules": [{}]})", "missing field `action`"},
                  {R"({"name": "a:b:1", "rules": [{"action": "allow", "os": null, "os": null}]})",
                   "duplicate field `os`"},
                  {R"({"name": "a:b:1", "rules": ["allow"]})", "invalid type: string \"allow\", expected struct Rule"},
                  {R"({"name": "a:b:1", "rules": [{"action": "allow", "os": "linux"}]})",
                   "invalid type: string \"linux\", expected struct OsRule"},
                  {R"({"name": "a:b:1", "rules": [{"action": "allow", "features": {"is_demo_user": "true"}}]})",
                   "invalid type: string \"true\", expected a boolean"},
                  {R"({"name": "a:b:1", "downloads": []})", "invalid type: sequence, expected struct LibraryDownloads"},
                  {with_artifact("5"), "invalid type: integer `5`, expected struct Artifact"},
                  {with_artifact(R"({"sha1": "s", "url": "u"})"), "missing field `path`"},
                  {with_artifact(R"({"path": "p", "url": "u"})"), "missing field `sha1`"},
                  {with_artifact(R"({"path": "p", "sha1": "s"})"), "missing field `url`"},
                  {with_artifact(R"({"path": "p", "sha1": "s", "url": "u", "size": null})"),
                   "invalid type: null, expected u64"},
                  {with_artifact(R"({"path": "p", "sha1": "s", "url": "u", "size": -5})"),
                   "invalid value: integer `-5`, expected u64"},
                  {with_artifact(R"({"path": "p", "sha1": "s", "url": "u", "size": 1.5})"),
                   "invalid type: floating point `1.5`, expected u64"},
              });
}

TEST(LibraryRecord, PresenceOfFileRulesAndNatives) {
  auto bare = parse_library(R"({"name": "a:b:1"})");
  ASSERT_TRUE(bare);
  // Absent downloads and natives read as empty optionals and absent rules as an empty list.
  EXPECT_FALSE(bare->downloads);
  EXPECT_TRUE(bare->rules.empty());
  EXPECT_FALSE(bare->natives);

  auto no_artifact = parse_library(R"({"name": "a:b:1", "downloads": {"classifiers": {}}})");
  ASSERT_TRUE(no_artifact);
  ASSERT_TRUE(no_artifact->downloads);
  // downloads can be present without an artifact.
  EXPECT_FALSE(no_artifact->downloads->artifact);

  // Only presence counts: an empty object is there, null is not.
  auto natives = parse_library(R"({"name": "a:b:1", "natives": {}})");
  ASSERT_TRUE(natives);
  EXPECT_TRUE(natives->natives);
  EXPECT_FALSE(parse_library(R"({"name": "a:b:1", "natives": null})")->natives);

  auto full = parse_library(with_artifact(R"({"path": "a/b/1/b-1.jar", "sha1": "s", "url": "u"})"));
  ASSERT_TRUE(full) << full.error();
  const Artifact& a = *full->downloads->artifact;
  EXPECT_EQ(a.path, "a/b/1/b-1.jar");
  EXPECT_EQ(a.sha1, "s");
  EXPECT_EQ(a.url, "u");
  // size reads 0 when the artifact omits it.
  EXPECT_EQ(a.size, 0u);
}

// The index must be an object holding an objects map; any text after the closing brace fails as
// trailing characters.
TEST(AssetIndexRecord, Table) {
  check_cases(parse_asset_index,
              {
                  {R"({"objects": {}})", ""},
                  {R"({"objects": {"a": {"hash": "h"}}, "virtual": false, "map_to_resources": true})", ""},
                  {R"({})", "missing field `objects`"},
                  {R"({"objects": []})", "invalid type: sequence, expected a map"},
                  {R"({"objects": null})", "invalid type: null, expected a map"},
                  {R"({"objects": {}, "objects": {}})", "duplicate field `objects`"},
                  {R"({"objects": {"a": {"size": 1}}})", "missing field `hash`"},
                  {R"({"objects": {"a": "h"}})", "invalid type: string \"h\", expected struct AssetObject"},
                  {R"({"objects": {"a": {"hash": "h", "size": -1}}})", "invalid value: integer `-1`, expected u64"},
                  {R"({"objects": {"a": {"hash": "h", "hash": "h"}}})", "duplicate field `hash`"},
                  {R"({"objects": {}} ])", "trailing characters"},
              });
}

// Unlike record fields, a repeated object name is not an error: the later entry replaces the
// earlier, so icons/a.png ends with hash 33 and size 3, and icons/b.png, which has no size, reads
// 0.
TEST(AssetIndexRecord, RepeatedNameKeepsTheLastObject) {
  auto index = parse_asset_index(R"({"objects": {
      "icons/a.png": {"hash": "11", "size": 1},
      "icons/b.png": {"hash": "22"},
      "icons/a.png": {"hash": "33", "size": 3}}})");
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->objects.size(), 2u);
  EXPECT_EQ(index->objects.at("icons/a.png").hash, "33");
  EXPECT_EQ(index->objects.at("icons/a.png").size, 3u);
  EXPECT_EQ(index->objects.at("icons/b.png").size, 0u);
}

}  // namespace
}  // namespace launch
