#include "shell/scrubber.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "shell/scrub_env.hpp"

namespace {

using shelltest::Env;
using shelltest::lookup;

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

struct PlayerCase {
  const char* what;
  std::vector<std::string> names;
  std::string input;
  std::string expected;
};

void PrintTo(const PlayerCase& c, std::ostream* os) { *os << c.what; }

class PlayerNames : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(PlayerNames, ReplacedByTheirOwnMarker) {
  const PlayerCase& c = GetParam();
  shell::ScrubRules rules = shell::build_scrub_rules(lookup({{"USER", "alice"}, {"HOME", "/home/alice"}}));
  EXPECT_EQ(shell::scrub_with(rules, c.input, c.names), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Scrubber, PlayerNames,
    ::testing::Values(
        PlayerCase{"in-game name in the launch line",
                   {"Demo Player", "Steppe_Rider"},
                   "launching Minecraft 1.20.1 (Fabric) as Steppe_Rider via 127.0.0.1:25565",
                   "launching Minecraft 1.20.1 (Fabric) as <player> via <ip>:25565"},
        PlayerCase{"display name with a blank", {"Demo Player"}, "signed in as Demo Player.", "signed in as <player>."},
        PlayerCase{"an e-mail display name is the player's, not any address",
                   {"saraa@example.mn"},
                   "for saraa@example.mn and bob@example.mn",
                   "for <player> and <email>"},
        PlayerCase{"Cyrillic name of three characters", {"Бат"}, "Бат joined", "<player> joined"},
        PlayerCase{"two characters are too short", {"Бо", "ab"}, "Бо and ab", "Бо and ab"},
        PlayerCase{"the user's own folder stays <user>", {"alice"}, "/home/alice/x alice", "<user>/x <user>"},
        PlayerCase{"no names, no change", {}, "as Steppe_Rider", "as Steppe_Rider"}));

TEST(Scrubber, RememberedPlayerNamesReachEveryScrub) {
  EXPECT_EQ(shell::scrub_text("as Zorig_Quiet via"), "as Zorig_Quiet via");
  shell::remember_player_name("Zo");
  shell::remember_player_name("Zorig");
  shell::remember_player_name("Zorig_Quiet");
  shell::remember_player_name("Zorig_Quiet");
  EXPECT_EQ(shell::remembered_player_names(), (std::vector<std::string>{"Zorig_Quiet", "Zorig"}));
  EXPECT_EQ(shell::scrub_text("as Zorig_Quiet via, Zo"), "as <player> via, Zo");
}

}  // namespace
