/*
 * Tests how the Arguments record reads the jvm and game lists: each element is either a plain
 * string or an object with rules and a value, unknown keys are ignored, and any element that fits
 * neither form fails with one fixed untagged-enum message. Table rows go through check_cases,
 * which also demands a line position in each error; the later tests inspect the parsed variants
 * and how one bad element fails parse_version_json.
 */
#include "launch/records_args.hpp"

#include <gtest/gtest.h>

#include "launch/records_json.hpp"
#include "launch/records_version.hpp"
#include "record_cases.hpp"

namespace launch {
namespace {

using testing::check_cases;

// Uses the same core::json::decode as whole version files, so the table sees the same error texts.
auto parse_arguments(std::string_view doc) { return core::json::decode<Arguments>(doc); }

// The text every failure inside an argument element becomes.
const std::string kArgText = "data did not match any variant of untagged enum Arg";

// Wraps one element in a jvm list; for example jvm("5") gives {"jvm": [5]}.
std::string jvm(const std::string& element) { return R"({"jvm": [)" + element + "]}"; }

// Rule action text, the shape of os versionRange and extra keys are not checked; wrong types, a
// missing rules or value, null, repeated keys and non-boolean features all collapse into kArgText
// because the element then matches no variant.
TEST(ArgumentsRecord, Table) {
  check_cases(parse_arguments,
              {
                  {R"({})", ""},
                  {R"({"game": [], "jvm": [], "other": 1})", ""},
                  {jvm(R"("${natives_directory}")"), ""},
                  {jvm(R"({"rules": [], "value": "x", "extra": {"a": [1]}})"), ""},
                  {jvm(R"({"rules": [{"action": "allow", "os": null, "features": null}], "value": []})"), ""},
                  {jvm(R"({"rules": [{"action": "sometimes"}], "value": "x"})"), ""},
                  {jvm(R"({"rules": [{"action": "allow", "os": {"versionRange": "10"}}], "value": "x"})"), ""},
                  {jvm(R"({"rules": [{"action": "allow", "os": {"versionRange": [1, 2]}}], "value": "x"})"), ""},
                  {jvm(R"({"rules": [{"action": "allow", "os": {"name": "osx", "version": "^10\\.5", "x": 1}}],
                           "value": "x"})"),
                   ""},
                  {R"({"game": null})", "invalid type: null, expected a sequence"},
                  {R"({"jvm": {}})", "invalid type: map, expected a sequence"},
                  {R"({"game": [], "game": []})", "duplicate field `game`"},
                  {R"([[], []])", "invalid type: sequence, expected struct Arguments"},
                  {jvm("5"), kArgText},
                  {jvm("true"), kArgText},
                  {jvm("null"), kArgText},
                  {jvm(R"(["-Xss1M"])"), kArgText},
                  {jvm(R"([[{"action": "allow"}], "x"])"), kArgText},
                  {jvm(R"({"value": "x"})"), kArgText},
                  {jvm(R"({"rules": {}, "value": "x"})"), kArgText},
                  {jvm(R"({"rules": null, "value": "x"})"), kArgText},
                  {jvm(R"({"rules": []})"), kArgText},
                  {jvm(R"({"rules": [], "value": ["a", 1]})"), kArgText},
                  {jvm(R"({"rules": [], "value": null})"), kArgText},
                  {jvm(R"({"rules": [], "value": "a", "value": "b"})"), kArgText},
                  {jvm(R"({"rules": [{}], "value": "x"})"), kArgText},
                  {jvm(R"({"rules": [{"action": "allow", "action": "allow"}], "value": "x"})"), kArgText},
                  {jvm(R"({"rules": [{"action": "allow", "features": {"is_demo_user": "true"}}], "value": "x"})"),
                   kArgText},
                  {jvm(R"({"rules": [{"action": "allow", "os": {"name": 1}}], "value": "x"})"), kArgText},
                  {jvm(R"({"rules": [{"action": "allow", "os": "windows"}], "value": "x"})"), kArgText},
              });
}

// Strings stay std::string and objects become RuledArg, in document order, and a value may be a
// list of strings.
TEST(ArgumentsRecord, ReadsBothFormsInOrder) {
  auto args = parse_arguments(R"({
    "game": ["--username", "${auth_player_name}",
             {"rules": [{"action": "allow", "features": {"a": true, "b": false, "a": false}}],
              "value": ["--width", "${resolution_width}"]}],
    "jvm": [{"rules": [{"action": "disallow", "os": {"name": "osx", "arch": "x86",
                                                   "versionRange": {"max": "10.0"}}}],
             "value": "-XstartOnFirstThread"}]})");
  ASSERT_TRUE(args) << args.error();
  ASSERT_EQ(args->game.size(), 3u);
  EXPECT_EQ(std::get<std::string>(args->game[1]), "${auth_player_name}");
  const auto& width = std::get<RuledArg>(args->game[2]);
  EXPECT_EQ(std::get<std::vector<std::string>>(width.value), (std::vector<std::string>{"--width", "${resolution_width}"}));
  ASSERT_EQ(width.rules.size(), 1u);
  // A repeated feature keeps its last value.
  EXPECT_EQ(*width.rules[0].features, (std::map<std::string, bool>{{"a", false}, {"b", false}}));

  ASSERT_EQ(args->jvm.size(), 1u);
  const auto& mac = std::get<RuledArg>(args->jvm[0]);
  EXPECT_EQ(std::get<std::string>(mac.value), "-XstartOnFirstThread");
  EXPECT_EQ(mac.rules[0].action, "disallow");
  ASSERT_TRUE(mac.rules[0].os);
  EXPECT_EQ(mac.rules[0].os->name, "osx");
  EXPECT_EQ(mac.rules[0].os->arch, "x86");
  // versionRange is kept as raw JSON, which is why an object reads here just as the string and
  // array forms do in the table.
  EXPECT_EQ(mac.rules[0].os->version_range, (nlohmann::json{{"max", "10.0"}}));
}

// An empty value list still picks the list alternative, not the string one.
TEST(ArgumentsRecord, AnEmptyValueListIsARuledArgumentWithNoTexts) {
  auto args = parse_arguments(jvm(R"({"rules": [], "value": []})"));
  ASSERT_TRUE(args) << args.error();
  EXPECT_TRUE(std::get<std::vector<std::string>>(std::get<RuledArg>(args->jvm[0]).value).empty());
}

TEST(ArgumentsRecord, ABadElementFailsTheWholeVersionJson) {
  auto v = parse_version_json(R"({"id": "1", "mainClass": "m", "assetIndex": {"id": "17", "sha1": "a", "url": "u"},
                                  "arguments": {"game": ["ok", 3]}})");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), kArgText + " at line 2 column 64");
}

}  // namespace
}  // namespace launch
