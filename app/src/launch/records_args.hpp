// Launch arguments and the rules attached to arguments and libraries, as a
// version JSON or a loader profile gives them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace launch {

struct OsRule {
  std::optional<std::string> name;
  std::optional<std::string> arch;
  // Kept as written; only an object's "min" and "max" keys ever matter.
  std::optional<nlohmann::json> version_range;
};

struct Rule {
  std::string action;  // "allow" allows, anything else denies
  std::optional<OsRule> os;
  std::optional<std::map<std::string, bool>> features;
};

// One argument text, or several used together in order (possibly none).
using ArgValue = std::variant<std::string, std::vector<std::string>>;

struct RuledArg {
  std::vector<Rule> rules;
  ArgValue value;
};

// A plain argument, always used, or one that applies only where its rules allow.
using Arg = std::variant<std::string, RuledArg>;

struct Arguments {
  std::vector<Arg> game;
  std::vector<Arg> jvm;
};

}  // namespace launch
