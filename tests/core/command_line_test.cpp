/*
 * Checks that windows_command_line joins a program and its arguments into one line that the C
 * runtime's rules split back into the same words. It returns an error instead of a line when a
 * value cannot be written that way.
 */
#include "core/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LineCase {
  const char* what;
  std::string program;
  std::vector<std::string> args;
  std::string expected;
};

// The expected lines follow the C runtime's splitting rules: backslashes are
// literal unless they come right before a double quote.
TEST(WindowsCommandLine, QuotesEachArgumentSoItSplitsBack) {
  const std::vector<LineCase> cases = {
      {"plain words stay bare", "java", {"-version", "a=b"}, R"(java -version a=b)"},
      {"an empty argument is kept as a pair of quotes", "java", {""}, R"(java "")"},
      {"blanks and tabs are quoted", "java", {"two words", "tab\there"}, "java \"two words\" \"tab\there\""},
      {"a quote is escaped", "java", {R"(say "hi")"}, R"(java "say \"hi\"")"},
      {"backslashes without a quote stay single", "java", {R"(C:\Program Files\x)"}, R"(java "C:\Program Files\x")"},
      {"a bare path with backslashes needs no quotes", "java", {R"(C:\dir\)"}, R"(java C:\dir\)"},
      {"trailing backslashes inside quotes are doubled", "java", {R"(C:\my dir\)"}, R"(java "C:\my dir\\")"},
      {"backslashes before a quote are doubled", "java", {R"(a\"b)"}, R"(java "a\\\"b")"},
      {"only a quote", "java", {R"(")"}, R"(java "\"")"},
      {"non-ASCII text passes unchanged", "java", {"démo 世"}, "java \"démo 世\""},
      {"a program path with blanks is quoted without escapes", R"(C:\Program Files\Java\bin\java.exe)", {"-jar"},
       R"("C:\Program Files\Java\bin\java.exe" -jar)"},
      {"a program path ending in a backslash is not escaped", R"(C:\a b\)", {}, R"("C:\a b\")"},
      {"newline and vertical tab are quoted", "java", {"a\nb", "c\vd"}, "java \"a\nb\" \"c\vd\""},
  };
  for (const auto& c : cases) {
    auto line = core::windows_command_line(c.program, c.args);
    // ASSERT stops at the first failing case and prints its name together with the error text.
    ASSERT_TRUE(line.has_value()) << c.what << ": " << line.error();
    EXPECT_EQ(*line, c.expected) << c.what;
  }
}

TEST(WindowsCommandLine, RefusesWhatCannotBeWritten) {
  // A quote in the program path cannot be written, since the program name gets no escapes; a NUL
  // byte cannot appear in any argument.
  EXPECT_FALSE(core::windows_command_line(R"(C:\a"b.exe)", {}).has_value());
  const std::vector<std::string> with_nul = {std::string("a\0b", 3)};
  EXPECT_FALSE(core::windows_command_line("java", with_nul).has_value());
}

}  // namespace
