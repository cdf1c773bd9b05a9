/*
 * Table-driven checks of rules_allow. Each case builds a rule list from the helpers below and
 * states the expected verdict on kWindowsHost and on kLinuxHost, always with enabled_features().
 * The expectations pin down the rules: an empty list allows, a later applicable rule overrides an
 * earlier one, an unknown action denies, and a list where no rule applies denies. A rule applies
 * only when its OS name, architecture, versionRange and every feature it names all match. The
 * second test shows that features are looked up in the FeatureSet passed in.
 */
#include "launch/rules.hpp"

#include <gtest/gtest.h>

namespace launch {
namespace {

// A rule with no OS and no feature condition, so it applies on every host; the case table expects
// it to allow everywhere.
Rule allow() { return Rule{"allow", std::nullopt, std::nullopt}; }
Rule disallow() { return Rule{"disallow", std::nullopt, std::nullopt}; }
// Replaces any OS condition of `r`. A nullopt name or arch leaves that key unchecked, as in "os
// without keys applies".
Rule with_os(Rule r, std::optional<std::string> name, std::optional<std::string> arch = std::nullopt,
             std::optional<nlohmann::json> range = std::nullopt) {
  r.os = OsRule{std::move(name), std::move(arch), std::move(range)};
  return r;
}
// Replaces the feature map. Each entry says whether that feature must be on (true) or off (false)
// for the rule to apply.
Rule with_features(Rule r, std::map<std::string, bool> f) {
  r.features = std::move(f);
  return r;
}

// The verdict expected from the whole list on each host. `what` names the case in failure
// messages.
struct RuleCase {
  const char* what;
  std::vector<Rule> rules;
  bool on_windows;
  bool on_linux;
};

TEST(RulesAllow, Table) {
  const RuleCase cases[] = {
      {"empty list", {}, true, true},
      {"plain allow", {allow()}, true, true},
      {"plain disallow", {disallow()}, false, false},
      {"unknown action denies", {Rule{"Allow", std::nullopt, std::nullopt}}, false, false},
      {"allow only on osx", {with_os(allow(), "osx")}, false, false},
      {"allow only on windows", {with_os(allow(), "windows")}, true, false},
      {"allow only on linux", {with_os(allow(), "linux")}, false, true},
      {"os name compared exactly", {with_os(allow(), "Windows")}, false, false},
      {"allow, then disallow on osx", {allow(), with_os(disallow(), "osx")}, true, true},
      {"disallow, then allow on windows", {disallow(), with_os(allow(), "windows")}, true, false},
      {"allow, then disallow on windows", {allow(), with_os(disallow(), "windows")}, false, true},
      {"x86 arch never matches", {with_os(allow(), std::nullopt, "x86")}, false, false},
      {"other arch applies", {with_os(allow(), std::nullopt, "x86_64")}, true, true},
      {"os without keys applies", {with_os(allow(), std::nullopt)}, true, true},
      {"versionRange with only max does not apply",
       {with_os(allow(), std::nullopt, std::nullopt, nlohmann::json{{"max", "10.0"}})}, false, false},
      {"versionRange with min and max applies",
       {with_os(allow(), std::nullopt, std::nullopt, nlohmann::json{{"min", "6.0"}, {"max", "10.0"}})}, true, true},
      {"versionRange with only min applies",
       {with_os(allow(), std::nullopt, std::nullopt, nlohmann::json{{"min", nullptr}})}, true, true},
      {"versionRange as a string applies", {with_os(allow(), std::nullopt, std::nullopt, nlohmann::json("max"))},
       true, true},
      {"versionRange as an array applies",
       {with_os(allow(), std::nullopt, std::nullopt, nlohmann::json::array({"max"}))}, true, true},
      {"enabled feature wanted", {with_features(allow(), {{"is_quick_play_multiplayer", true}})}, true, true},
      {"other enabled feature wanted", {with_features(allow(), {{"has_quick_plays_support", true}})}, true, true},
      {"disabled feature wanted", {with_features(allow(), {{"is_demo_user", true}})}, false, false},
      {"custom resolution is off", {with_features(allow(), {{"has_custom_resolution", true}})}, false, false},
      {"disabled feature wanted off", {with_features(allow(), {{"is_demo_user", false}})}, true, true},
      {"enabled feature wanted off", {with_features(allow(), {{"is_quick_play_multiplayer", false}})}, false, false},
      {"every feature must match",
       {with_features(allow(), {{"is_quick_play_multiplayer", true}, {"is_demo_user", true}})}, false, false},
      {"empty feature map applies", {with_features(allow(), {})}, true, true},
      {"os and features both needed",
       {with_features(with_os(allow(), "windows"), {{"has_quick_plays_support", true}})}, true, false},
      {"no rule applies denies", {with_os(allow(), "osx"), with_features(allow(), {{"is_demo_user", true}})}, false,
       false},
  };
  // Each case runs once per host with the same feature set, so a difference between the two
  // expectations comes only from the OS part of a rule. For example, {disallow(), allow on
  // windows} expects true on Windows and false on Linux.
  for (const auto& c : cases) {
    EXPECT_EQ(rules_allow(c.rules, enabled_features(), kWindowsHost), c.on_windows) << c.what << " (windows)";
    EXPECT_EQ(rules_allow(c.rules, enabled_features(), kLinuxHost), c.on_linux) << c.what << " (linux)";
  }
}

// Here the feature set is passed in directly, so "is_demo_user" is on in the first call and off in
// the second. That flips the verdict of the same rule.
TEST(RulesAllow, FeaturesComeFromTheGivenSet) {
  std::vector<Rule> rules{with_features(allow(), {{"is_demo_user", true}})};
  EXPECT_TRUE(rules_allow(rules, FeatureSet{"is_demo_user"}, kWindowsHost));
  EXPECT_FALSE(rules_allow(rules, FeatureSet{}, kWindowsHost));
}

}  // namespace
}  // namespace launch
