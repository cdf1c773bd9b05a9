#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell/scrubber.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

void set_env(const char* name, const std::string& utf8_value) {
#ifdef _WIN32
  // Set through the wide environment, as Windows holds a user name like this.
  std::wstring wide(static_cast<std::size_t>(
                        ::MultiByteToWideChar(CP_UTF8, 0, utf8_value.data(), static_cast<int>(utf8_value.size()), nullptr, 0)),
                    L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8_value.data(), static_cast<int>(utf8_value.size()), wide.data(),
                        static_cast<int>(wide.size()));
  std::wstring wide_name(name, name + std::char_traits<char>::length(name));
  ::_wputenv_s(wide_name.c_str(), wide.c_str());
#else
  ::setenv(name, utf8_value.c_str(), 1);
#endif
}

TEST(ProcessEnvLookup, ValuesComeAsUtf8) {
  // Characters outside any one ANSI code page: a narrow lookup loses them,
  // and the scrubber would then miss this user's name in a report.
  const std::string value = "José 世界 Ωmega";
  set_env("QUARVELIN_TEST_USER", value);
  EXPECT_EQ(shell::process_env_lookup("QUARVELIN_TEST_USER"), value);
  auto rules = shell::build_scrub_rules([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "USERNAME") return shell::process_env_lookup("QUARVELIN_TEST_USER");
    return std::nullopt;
  });
  std::string scrubbed = shell::scrub_with(rules, "started by José 世界 Ωmega today");
  EXPECT_EQ(scrubbed.find("José"), std::string::npos) << scrubbed;
}

}  // namespace
