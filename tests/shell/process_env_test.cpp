#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell/scrubber.hpp"
#include "shell/test_env.hpp"

namespace {

TEST(ProcessEnvLookup, ValuesComeAsUtf8) {
  // Characters outside any one ANSI code page: a narrow lookup loses them,
  // and the scrubber would then miss this user's name in a report.
  const std::string value = "José 世界 Ωmega";
  shelltest::set_env("QUARVELIN_TEST_USER", value);
  EXPECT_EQ(shell::process_env_lookup("QUARVELIN_TEST_USER"), value);
  auto rules = shell::build_scrub_rules([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "USERNAME") return shell::process_env_lookup("QUARVELIN_TEST_USER");
    return std::nullopt;
  });
  std::string scrubbed = shell::scrub_with(rules, "started by José 世界 Ωmega today");
  EXPECT_EQ(scrubbed.find("José"), std::string::npos) << scrubbed;
}

}  // namespace
