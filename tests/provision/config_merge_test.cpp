/*
 * Tests the key-value merge that updates TOML or properties-style text. A parameterised table
 * gives merge_kv_text an existing text, entries of section, key and value, a TOML flag and an
 * optional key filter, and compares the output byte for byte. Separate tests cover the parsers for
 * section headers, single key=value lines and whole texts. A final test reads merged TOML back
 * with Python's tomllib to check that headers with trailing comments still give one valid table
 * each.
 */
#include "provision/config_merge.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/scratch_dir.hpp"
#include "provision/machine_test_support.hpp"
#include "skip_reasons.hpp"

namespace provision {
namespace {

using Filter = std::optional<std::vector<std::string>>;

// One row: the text before the merge, the entries to apply in order, whether the text is TOML or
// properties, the filter, and the exact text expected.
struct MergeCase {
  const char* name;
  std::string existing;
  std::vector<ConfigEntry> entries;
  bool toml;
  // An empty optional applies every entry and an empty list applies none. Otherwise only entries
  // whose key matches a listed name exactly, case included, are applied.
  Filter filter;
  std::string expected;
};

class MergeTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTable, GivesExpectedText) {
  const MergeCase& c = GetParam();
  EXPECT_EQ(merge_kv_text(c.existing, c.entries, c.toml, c.filter), c.expected);
}

// The rows fix the output format. A changed line keeps its indentation and becomes "k = v" in TOML
// or "k=v" in properties mode. A line whose value already matches is left byte for byte, and a
// trailing comment counts as a different value. New TOML keys get a tab indent and go after the
// section's last non-blank line. A missing section is appended after one blank line. Once any line
// ends in CRLF, every line does: "a=1\nb=2\r\nc=3\n" with nothing changed comes back all CRLF.
const MergeCase kMergeCases[] = {
    {"EmptyTomlGetsSectionAndKeys", "", {{"alpha", "one", "1"}, {"alpha", "two", "\"b\""}}, true, {},
     "[alpha]\n\tone = 1\n\ttwo = \"b\"\n"},
    {"CrlfKeptWhenValueChanges", "x=1\r\ny=2\r\n", {{"", "y", "3"}}, false, {}, "x=1\r\ny=3\r\n"},
    {"MixedEndingsBecomeCrlfEvenWithoutChange", "a=1\nb=2\r\nc=3\n", {{"", "a", "1"}}, false, {},
     "a=1\r\nb=2\r\nc=3\r\n"},
    {"NoFinalBreakStaysWithout", "a=1\nb=2", {{"", "b", "5"}}, false, {}, "a=1\nb=5"},
    {"LoneCarriageReturnStaysInLine", "a=1\rx\nb=2\n", {{"", "b", "3"}}, false, {}, "a=1\rx\nb=3\n"},
    {"IndentedEqualValueUntouched", "[s]\n    k   =   v\n", {{"s", "k", "v"}}, true, {}, "[s]\n    k   =   v\n"},
    {"IndentedOtherValueRewrittenKeepingIndent", "[s]\n  \tk   =   v\n", {{"s", "k", "w"}}, true, {},
     "[s]\n  \tk = w\n"},
    {"PropertiesSeparatorHasNoSpaces", "  k = v\n", {{"", "k", "w"}}, false, {}, "  k=w\n"},
    {"UnicodeIndentationKept", "\u3000k=v\n", {{"", "k", "w"}}, false, {}, "\u3000k=w\n"},
    {"TrailingCommentMeansDifferentValue", "k = 5 # five\n", {{"", "k", "5"}}, true, {}, "k = 5\n"},
    {"CommentedKeyIsNoMatch", "#k=1\n;k=2\nother=3\n", {{"", "k", "4"}}, false, {}, "#k=1\n;k=2\nother=3\nk=4\n"},
    {"OnlyFirstDuplicateUpdated", "[s]\nk = 1\nk = 2\n", {{"s", "k", "3"}}, true, {}, "[s]\nk = 3\nk = 2\n"},
    {"KeyInOtherSectionUntouched", "[a]\nk = 1\n\n[b]\nz = 0\n", {{"b", "k", "2"}}, true, {},
     "[a]\nk = 1\n\n[b]\nz = 0\n\tk = 2\n"},
    {"KeyInOtherSectionAndSectionMissing", "[a]\nk = 1\n", {{"c", "k", "2"}}, true, {},
     "[a]\nk = 1\n\n[c]\n\tk = 2\n"},
    {"NewKeyGoesBeforeTrailingBlankLinesOfSection", "[a]\nx = 1\n\n\n[b]\ny = 2\n", {{"a", "k", "2"}}, true, {},
     "[a]\nx = 1\n\tk = 2\n\n\n[b]\ny = 2\n"},
    {"CommentLineInSectionIsAnAnchor", "[a]\nx = 1\n# tail\n\n[b]\n", {{"a", "k", "2"}}, true, {},
     "[a]\nx = 1\n# tail\n\tk = 2\n\n[b]\n"},
    {"RepeatedSectionAnchorsInLastBlock", "[a]\nx = 1\n\n[b]\ny = 2\n\n[a]\nz = 3\n\n[c]\n",
     {{"a", "k", "9"}}, true, {}, "[a]\nx = 1\n\n[b]\ny = 2\n\n[a]\nz = 3\n\tk = 9\n\n[c]\n"},
    {"RepeatedSectionKeyFoundInEarlierBlock", "[a]\nk = 1\n\n[a]\nz = 3\n", {{"a", "k", "9"}}, true, {},
     "[a]\nk = 9\n\n[a]\nz = 3\n"},
    {"AppendedSectionAfterBlankLineGetsNoSecondBlank", "[a]\nx = 1\n\n", {{"b", "k", "1"}}, true, {},
     "[a]\nx = 1\n\n[b]\n\tk = 1\n"},
    {"EmptySectionHeaderOnlyAnchor", "[a]\n[b]\n", {{"a", "k", "1"}}, true, {}, "[a]\n\tk = 1\n[b]\n"},
    {"NewKeysOfOneSectionKeepListOrder", "[a]\nx = 1\n", {{"a", "p", "1"}, {"a", "q", "2"}}, true, {},
     "[a]\nx = 1\n\tp = 1\n\tq = 2\n"},
    {"TopLevelKeyGoesAheadOfFirstTable", "top = 1\n\n[a]\nx = 1\n", {{"", "k", "2"}}, true, {},
     "top = 1\n\tk = 2\n\n[a]\nx = 1\n"},
    {"TopLevelKeyStaysOutOfTablesWhenNothingPrecedesThem", "\n[a]\nx = 1\n", {{"", "k", "2"}}, true, {},
     "\tk = 2\n\n[a]\nx = 1\n"},
    {"ArrayOfTablesLineIsNoHeader", "[[a]]\nk = 1\n", {{"", "k", "2"}}, true, {}, "[[a]]\nk = 2\n"},
    {"EmptyFilterAppliesNothing", "a=1\n", {{"", "a", "2"}, {"", "b", "3"}}, false, Filter{std::vector<std::string>{}},
     "a=1\n"},
    {"FilterAppliesListedKeysOnly", "a=1\n", {{"", "a", "2"}, {"", "b", "3"}}, false,
     Filter{std::vector<std::string>{"b"}}, "a=1\nb=3\n"},
    {"FilterIsCaseSensitive", "a=1\n", {{"", "a", "2"}}, false, Filter{std::vector<std::string>{"A"}}, "a=1\n"},
    {"PropertiesIgnoreSectionWhenSearching", "[s]\nk=1\nz=2\n", {{"other", "k", "5"}}, false, {},
     "[s]\nk=5\nz=2\n"},
    {"PropertiesSectionEntryWithoutMatchGoesToEnd", "a=1\n\n", {{"s", "k", "5"}}, false, {}, "a=1\n\nk=5\n"},
    {"PropertiesNewKeyAfterLastNonBlankLine", "a=1\n\n", {{"", "k", "5"}}, false, {}, "a=1\nk=5\n\n"},
    {"KeysAndValuesCompareExactly", "K = \"v\"\nk = v\n", {{"", "k", "\"v\""}, {"", "K", "\"v\""}}, true, {},
     "K = \"v\"\nk = \"v\"\n"},
    {"EqualsInValueKept", "url=http://x/?a=b\n", {{"", "url", "http://x/?a=b"}}, false, {}, "url=http://x/?a=b\n"},
    {"EmptyTextAndNothingAppliedStaysEmpty", "", {}, true, {}, ""},
    {"InvalidBytesOutsideChangedLinesSurvive", "# caf\xe9\nk=1\n", {{"", "k", "2"}}, false, {}, "# caf\xe9\nk=2\n"},
};

// Each row's name becomes its test name, so names must stay unique and use only letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Merge, MergeTable, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSectionHeader, RecognisesHeaders) {
  struct Case {
    std::string line;
    // nullopt means the line is not a table header. A name comes back trimmed with any quotes
    // kept, and a ']' inside quotes does not end it.
    std::optional<std::string> name;
  } cases[] = {
      {"[a.b]", "a.b"},      {"  [ spaced ]  ", "spaced"}, {"[]", ""},        {"[[arr]]", std::nullopt},
      {"[open", std::nullopt}, {"x = [1]", std::nullopt},  {"", std::nullopt}, {"[", std::nullopt},
      {"[x] # note", "x"},     {"\t[x]#note ", "x"},        {"[x] y", std::nullopt},
      {"[[x]] # note", std::nullopt},                         {"[\"a]b\"] # c", "\"a]b\""},
      {"['a]b']", "'a]b'"},    {"[\"a\\\"]\"]", "\"a\\\"]\""},
  };
  // The rows are not separate tests, so the line is printed to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(parse_section_header(c.line), c.name) << c.line;
}

TEST(ParseKvLine, SplitsAtFirstEquals) {
  struct Case {
    std::string line;
    // nullopt for blank lines, lines without '=', and lines starting with # or ; after whitespace.
    // Otherwise the line is split at the first '=' and both sides are trimmed, with any trailing
    // comment left in the value.
    std::optional<KvLine> kv;
  } cases[] = {
      {"  key  =  value  ", KvLine{"key", "value"}},
      {"a=b=c", KvLine{"a", "b=c"}},
      {"=v", KvLine{"", "v"}},
      {"k = 1 # note", KvLine{"k", "1 # note"}},
      {"  # k = 1", std::nullopt},
      {"; k = 1", std::nullopt},
      {"no separator", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_kv_line(c.line), c.kv) << c.line;
}

TEST(ParseKvEntries, CarriesSectionsOnlyWhenAsked) {
  // Mixes a CRLF line, a comment and a blank line with two sections. The comment and the blank
  // line must be skipped, and the CR must not end up in the value.
  const std::string text = "top=1\r\n[a]\nx = \"1\"\n# c\n\n[b]\ny=2\n";
  // With sections on, each entry carries its header's name, and values keep their quotes.
  EXPECT_EQ(parse_kv_entries(text, true),
            (std::vector<ConfigEntry>{{"", "top", "1"}, {"a", "x", "\"1\""}, {"b", "y", "2"}}));
  // With sections off, every entry's section is empty, whatever headers the text has.
  EXPECT_EQ(parse_kv_entries(text, false),
            (std::vector<ConfigEntry>{{"", "top", "1"}, {"", "x", "\"1\""}, {"", "y", "2"}}));
}

// A header with a comment behind it is the same table: the merge must add to
// it, not append a second one, which would make the file invalid TOML.
TEST(MergeKvText, HeaderWithCommentKeepsOneTable) {
  // The tomllib check below runs Python.
  SKIP_WITHOUT_PYTHON();
  const std::string existing = "# player file\n[x] # note\na = 1\n\n[y]  #other\nb = 2\n";
  // Updates a key under one commented header, adds a key under the other, and needs a new table z.
  const std::string merged =
      merge_kv_text(existing, {{"x", "c", "3"}, {"y", "b", "5"}, {"z", "d", "\"s\""}}, true);
  // Both header comments survive. c goes after a's last line and before the blank line, and z is
  // appended after one blank line.
  EXPECT_EQ(merged, "# player file\n[x] # note\na = 1\n\tc = 3\n\n[y]  #other\nb = 5\n\n[z]\n\td = \"s\"\n");

  ScratchDir dir;
  const auto file = dir.path() / "merged.toml";
  testing::write_text(file, merged);
  // TOML forbids defining a table twice, so a duplicated [x] would make tomllib fail instead of
  // printing JSON.
  const std::string read = testing::python(
      "import json,sys,tomllib\nprint(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))", {file.string()});
  // With exceptions off, bad output parses to a discarded value and the comparison fails instead
  // of throwing. JSON objects compare regardless of key order.
  EXPECT_EQ(nlohmann::json::parse(read, nullptr, false),
            nlohmann::json::parse(R"({"x": {"a": 1, "c": 3}, "y": {"b": 5}, "z": {"d": "s"}})"))
      << read;
}

}  // namespace
}  // namespace provision
