#include "provision/version_compare.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using provision::parse_version_numbers;
using provision::version_lower_than;

TEST(VersionNumbers, ParseTable) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> numbers;
  };
  const std::vector<Case> cases = {
      {"v1.2.3-beta", {1, 2, 3}},
      {"1..2", {1, 0, 2}},
      {"2", {2}},
      {"", {0}},
      {"   ", {0}},
      {" \t0.3.12\n", {0, 3, 12}},
      {"vvv4.5", {4, 5}},
      {"V4.5", {0, 5}},              // only a lower-case v is a prefix
      {"1.2+build.7", {1, 2}},       // build suffix cut at "+"
      {"1.2-rc.1+b", {1, 2}},        // first of "-" and "+"
      {"1.x.3", {1, 0, 3}},          // a part with a letter counts as 0
      {"1.-2", {1, 0}},              // cut at "-" first, then split
      {"abc", {0}},
      {"1.", {1, 0}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616.1", {0, 1}},  // beyond 64 bits counts as 0
      {"+1.2", {0}},                       // "+" ends the text before anything
      {"1. 2", {1, 0}},                    // inner blanks are not digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(parse_version_numbers(c.text), c.numbers);
  }
}

TEST(VersionNumbers, CompareTable) {
  struct Case {
    std::string version, minimum;
    bool lower;
  };
  const std::vector<Case> cases = {
      {"0.3.12", "0.3.12", false},
      {"0.3.12", "0.3.12.0", false},
      {"0.3.12.0", "0.3.12", false},
      {"0.3.12", "0.4", true},
      {"0.3.12", "0.3.13", true},
      {"0.3.12", "0.3.9", false},  // numbers, not text
      {"0.3.12", "v0.3.12-rc1", false},
      {"0.3.12", "0.3.12.1", true},
      {"0.3.12", "abc", false},  // a single 0 never blocks
      {"0.3.12", "1", true},
      {"0.3.12", "0.3.12+build9", false},
      {"0.3.12", "0.3.012", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " vs " + c.minimum);
    EXPECT_EQ(version_lower_than(c.version, c.minimum), c.lower);
  }
}

}  // namespace
