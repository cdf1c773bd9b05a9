#include "shell/scrubber.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using Env = std::map<std::string, std::string>;

shell::EnvLookup lookup(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct Case {
  const char* what;
  Env env;
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ScrubTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScrubTable, Scrubs) {
  const Case& c = GetParam();
  shell::ScrubRules rules = shell::build_scrub_rules(lookup(c.env));
  ASSERT_EQ(rules.rules.size(), 11u);
  EXPECT_EQ(shell::scrub_with(rules, c.input), c.expected) << c.what;
}

const std::string k40(40, 'A');

INSTANTIATE_TEST_SUITE_P(
    Rules, ScrubTable,
    ::testing::Values(
        Case{"empty", {}, "", ""},
        Case{"three-letter name inside a word", {{"USERNAME", "bob"}}, "the bobcat ran", "the <user>cat ran"},
        Case{"two-letter name is no literal, the path rule still applies",
             {{"USERNAME", "bo"}},
             "bo at /home/bo/x",
             "bo at /home/<user>/x"},
        Case{"literals are case-sensitive", {{"USER", "alice"}}, "Alice and alice", "Alice and <user>"},
        Case{"home folder replaced whole before the path rule",
             {{"USERPROFILE", R"(C:\Users\alice)"}, {"USERNAME", "alice"}},
             R"(open C:\Users\alice\AppData\x.txt)",
             R"(open <user>\AppData\x.txt)"},
        Case{"Linux home and user name", {{"HOME", "/home/alice"}, {"USER", "alice"}}, "/home/alice/.cache alice",
             "<user>/.cache <user>"},
        Case{"HOME needs four bytes", {{"HOME", "/ab"}}, "/ab/c", "/ab/c"},
        Case{"other user's folder with forward slashes and lower case",
             {},
             "c:/users/Carol Smith/file.txt",
             "c:/users/<user>/file.txt"},
        Case{"Windows user folder stops at a quote", {}, R"(p="D:\\Users\\dave" x)",
             R"(p="D:\\Users\\<user>" x)"},
        Case{"macOS and Linux folders", {}, "/Users/bob/Library /home/eve/x", "/Users/<user>/Library /home/<user>/x"},
        Case{"Bearer in any case", {}, "Authorization: bearer abcdefgh", "Authorization: Bearer <token>"},
        Case{"Bearer with seven characters stays", {}, "Bearer abcdefg", "Bearer abcdefg"},
        Case{"query parameters", {}, "https://x.test/cb?code=abc123&state=xyz", "https://x.test/cb?code=<redacted>&state=<redacted>"},
        Case{"parameter at the very start stays", {}, "code=abc123", "code=abc123"},
        Case{"JSON string field in any case, non-string left alone",
             {},
             R"({"Access_Token": "abc", "token": 5})",
             R"({"Access_Token": "<redacted>", "token": 5})"},
        Case{"JSON web token before the long-string rule", {}, "t=eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCIsImtpZCI6IjEyMyJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV",
             "t=<jwt>"},
        Case{"e-mail", {}, "mail john.doe+x@example.co.uk now", "mail <email> now"},
        Case{"IPv4 with port", {}, "connect 192.168.1.10:25565", "connect <ip>:25565"},
        Case{"four-part version number", {}, "version 1.20.4.1", "version <ip>"},
        Case{"IPv6 four groups", {}, "a1:b2:c3:d4", "<ip>"},
        Case{"IPv6 three groups stay", {}, "a1:b2:c3", "a1:b2:c3"},
        Case{"IPv6 compressed forms", {}, "fe80::1 2001:DB8::1 [::1]:25565 fe80:0:0:0::1", "<ip> <ip> [<ip>]:25565 <ip>"},
        Case{"double colons that are no address", {}, "std::string a :: b Foo::bar", "std::string a :: b Foo::bar"},
        Case{"40 characters are a blob, 39 are not", {}, k40 + "== " + std::string(39, 'b'),
             "<blob> " + std::string(39, 'b')},
        Case{"Unicode word boundary: a letter before the run joins it", {}, "\xC3\xA9" + k40,
             "\xC3\xA9" + k40},
        Case{"Unicode digits are digits", {}, "\xD9\xA1\xD9\xA2.\xD9\xA3.\xD9\xA4.\xD9\xA5", "<ip>"},
        Case{"malformed UTF-8 is repaired, then scrubbed", {}, "\xFF /home/alice/x", "\xEF\xBF\xBD /home/<user>/x"}));

TEST(Scrubber, LiteralsLongestFirstStableAndValidUnicodeOnly) {
  shell::ScrubRules rules = shell::build_scrub_rules(lookup({{"USERNAME", "abcd"},
                                                             {"USER", "wxyz"},
                                                             {"LOGNAME", "\xFF\xFE\xFD"},
                                                             {"HOME", "/home/abcd"},
                                                             {"HOSTNAME", "ab"}}));
  EXPECT_EQ(rules.literals, (std::vector<std::string>{"/home/abcd", "abcd", "wxyz"}));
}

TEST(Scrubber, PatternThatDoesNotCompileIsLeftOut) {
  EXPECT_FALSE(shell::compile_scrub_rule("(unclosed", "x"));
  EXPECT_TRUE(shell::compile_scrub_rule("(closed)", "x"));
}

TEST(Scrubber, RefusesToPassOnATextTheEngineGaveUpOn) {
  shell::ScrubRules rules;
  rules.rules.push_back(*shell::compile_scrub_rule("(a+)+$", "x"));
  EXPECT_EQ(shell::scrub_with(rules, std::string(60, 'a') + "c"), shell::kUnscrubbableText);
}

TEST(Scrubber, ProcessRulesBuiltOnceFromAnyThread) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { out[i] = shell::scrub_text("key at 10.0.0.1"); });
  for (auto& t : threads) t.join();
  for (const auto& s : out) EXPECT_EQ(s, "key at <ip>");
}

extern "C" char** environ;

// Runs a program with the given standard input and returns its standard output.
std::string run_with_input(const std::vector<std::string>& argv, const std::string& input, int* status) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    *status = -1;
    return {};
  }
  // The input is small enough for the pipe buffer.
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, status, 0);
  return text;
}

// Python's `re` on the same rules and literals, over random texts built from
// the fragments the rules care about.
TEST(Scrubber, AgreesWithPythonRe) {
  const std::vector<Env> envs = {
      {},
      {{"USERNAME", "alice"}, {"USER", "alice"}, {"HOME", "/home/alice"}, {"HOSTNAME", "desk-7"}},
      {{"USERNAME", "Bob"}, {"USERPROFILE", R"(C:\Users\Bob)"}, {"COMPUTERNAME", "ab"}, {"LOGNAME", "bob1"}},
  };
  const std::string script = (std::filesystem::path(TESTDATA_DIR).parent_path() / "shell" / "scrub_reference.py").string();
  for (std::size_t i = 0; i < envs.size(); ++i) {
    int status = 0;
    std::string out = run_with_input({"python3", script, std::to_string(1000 + i), "3000"},
                                      nlohmann::json(envs[i]).dump(), &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed: " << status;
    auto pairs = nlohmann::json::parse(out);
    ASSERT_EQ(pairs.size(), 3000u);
    shell::ScrubRules rules = shell::build_scrub_rules(lookup(envs[i]));
    int mismatches = 0;
    for (const auto& pair : pairs) {
      std::string input = pair[0], expected = pair[1];
      std::string got = shell::scrub_with(rules, input);
      if (got != expected && ++mismatches <= 5)
        ADD_FAILURE() << "input:    " << nlohmann::json(input).dump() << "\npython:   " << nlohmann::json(expected).dump()
                      << "\nscrubber: " << nlohmann::json(got).dump();
    }
    EXPECT_EQ(mismatches, 0) << "environment " << i;
  }
}

}  // namespace
