/*
 * Decides whether a ruled argument or library applies here: rules_allow walks the rules in order,
 * skips any whose OS test or feature test fails, and the last rule left sets the answer.
 */
#include "launch/rules.hpp"

namespace launch {
namespace {

bool os_matches(const OsRule& os, const HostPlatform& host) {
  if (os.name && *os.name != host.rule_os_name) return false;
  // Any rule asking for x86 is rejected outright, because the host is taken to be 64-bit.
  if (os.arch && *os.arch == "x86") return false;
  // A range with an upper bound only names older systems than any we run on.
  if (os.version_range && os.version_range->is_object() && os.version_range->contains("max") &&
      !os.version_range->contains("min")) {
    return false;
  }
  return true;
}

bool features_match(const std::map<std::string, bool>& wanted, const FeatureSet& enabled) {
  for (const auto& [name, state] : wanted) {
    // A feature wanted true must be in the set and one wanted false must be absent, so names not
    // in the set count as disabled.
    if (enabled.contains(name) != state) return false;
  }
  return true;
}

}  // namespace

const FeatureSet& enabled_features() {
  static const FeatureSet features{"is_quick_play_multiplayer", "has_quick_plays_support"};
  return features;
}

bool rules_allow(const std::vector<Rule>& rules, const FeatureSet& features, const HostPlatform& host) {
  if (rules.empty()) return true;
  bool allow = false;
  for (const Rule& rule : rules) {
    if (rule.os && !os_matches(*rule.os, host)) continue;
    if (rule.features && !features_match(*rule.features, features)) continue;
    // Later rules overwrite earlier ones: with allow, then disallow for os "osx", a host whose
    // rule name is osx is denied and any other host is allowed.
    allow = rule.action == "allow";
  }
  return allow;
}

}  // namespace launch
