/*
 * Checks core::utf8 lossy decoding, validity, character counting, character-based cuts, trimming
 * and encoding against fixed tables and an external fixture file. Each table test loops over its
 * cases and tags every expectation with the case name or input, so a failure points at its row.
 * The lossy and fixture tests tie is_valid to decode_lossy: input counts as valid exactly when
 * decoding leaves it unchanged, or when the fixture's flag says so.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace std::string_literals;
namespace utf8 = core::utf8;

// Concatenated into expected strings: each R stands for one replaced invalid subpart.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

// A truncated but otherwise well-formed prefix collapses into one R. A byte that cannot start or
// continue a valid sequence at its position becomes an R of its own. So "overlong 3-byte" gives
// three Rs: the lead, the bad second byte and the stray third byte.
TEST(Utf8Test, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  const LossyCase cases[] = {
      {"ascii and multi-byte pass through", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"truncated 2-byte at end", "a\xC3", "a" + R},
      {"truncated 3-byte is one replacement", "\xE2\x82" "b", R + "b"},
      {"truncated 4-byte is one replacement", "\xF0\x9F\x98", R},
      {"stray continuation bytes each count", "\x80\xBF", R + R},
      {"overlong 2-byte lead C0", "\xC0\xAF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogate half", "\xED\xA0\x80", R + R + R},
      {"last scalar before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"5-byte form", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"F5..FF leads", "\xF5\xFE\xFF", R + R + R},
      {"new lead ends a broken sequence", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"NUL is a character", "a\0b"s, "a\0b"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::decode_lossy(c.input), c.expected) << c.name;
    // Validity comes from the table itself: only rows whose expected output equals their input are
    // valid, so a new row needs no separate flag.
    EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected) << c.name;
  }
}

// Reads two hex digits per output byte, so "4142" gives "AB". The i + 1 < size bound drops a
// trailing odd digit, and empty input gives empty output.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Random mixes of whole, cut and stray sequences, decoded by Python as a
// second opinion (see make_lossy_vectors.py).
TEST(Utf8Test, AgreesWithAnIndependentDecoder) {
  // TESTDATA_DIR is a build-provided string literal, joined to the path by literal concatenation.
  std::ifstream in(TESTDATA_DIR "/utf8/lossy_vectors.txt");
  ASSERT_TRUE(in) << "fixture missing";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string input_hex, expected_hex;
    std::size_t count = 0;
    int valid = 0;
    // Each line holds input hex, expected hex, a character count and a 0/1 validity flag. A blank
    // line leaves both hex fields empty and count and valid at zero.
    fields >> input_hex >> expected_hex >> count >> valid;
    std::string input = unhex(input_hex);
    EXPECT_EQ(utf8::decode_lossy(input), unhex(expected_hex)) << input_hex;
    EXPECT_EQ(utf8::count_chars(input), count) << input_hex;
    EXPECT_EQ(utf8::is_valid(input), valid == 1) << input_hex;
    ++checked;
  }
  // Fails the test if the fixture yields no lines, so an empty file cannot pass silently.
  EXPECT_GT(checked, 0);
}

TEST(Utf8Test, CountsAndCutsByCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  struct Case {
    std::size_t n;
    std::string first, last;
  };
  // n counts characters, not bytes, so a cut at 4 keeps the whole four-byte last character. Any n
  // at or past the length (5, 99) returns the whole text from either end.
  const Case cases[] = {
      {0, "", ""},
      {1, "a", "z"},
      {2, "a\xC3\xA9", "\xF0\x9F\x98\x80z"},
      {4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"},
      {5, text, text},
      {99, text, text},
  };
  EXPECT_EQ(utf8::count_chars(text), 5u);
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::first_chars(text, c.n), c.first) << c.n;
    EXPECT_EQ(utf8::last_chars(text, c.n), c.last) << c.n;
  }
}

TEST(Utf8Test, CutsOfInvalidTextAreValidAndCountReplacements) {
  const std::string bad = "ab\xE2\x82\xFF" "cd";  // a b <cut €> <FF> c d
  // The cut sequence counts as one character and the FF as another: 2 + 1 + 1 + 2 = 6.
  EXPECT_EQ(utf8::count_chars(bad), 6u);
  EXPECT_EQ(utf8::first_chars(bad, 3), "ab" + R);
  EXPECT_EQ(utf8::last_chars(bad, 3), R + "cd");
  // Each stray continuation byte is a character of its own, so the last two come back as two
  // replacements.
  EXPECT_EQ(utf8::last_chars("\x80\x80\x80", 2), R + R);
}

TEST(Utf8Test, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string input, expected;
  };
  // Broken sequences are kept as raw bytes, not replaced. A lone lead byte does not swallow the
  // whole white-space character after it, so only that character is trimmed.
  const Case cases[] = {
      {" \t\r\n x y \v\f", "x y"},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\x8A\xC2\x85", "name"},  // NBSP, ideographic, hair space, NEL
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\x1Fx", "\x1Fx"},                                          // unit separator is not either
      {"   ", ""},
      {"", ""},
      {" \xE2\x80 ", "\xE2\x80"},                // broken bytes stay
      {"\xE2\xE2\x80\x80", "\xE2"},              // lead byte then a whole U+2000
      {"\x80\x80\x80", "\x80\x80\x80"},          // tail of U+2000 alone is not white space
      {"x\xC2", "x\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.input), c.expected) << c.input;
}

TEST(Utf8Test, AppendEncodesScalarsAndReplacesTheRest) {
  struct Case {
    char32_t c;
    std::string expected;
  };
  // Boundary code points encode to one through four bytes; a surrogate or a value above the
  // maximum appends R instead.
  const Case cases[] = {
      {U'A', "A"},         {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, R},         {0x110000, R},
  };
  for (const auto& c : cases) {
    std::string out;
    utf8::append(out, c.c);
    EXPECT_EQ(out, c.expected) << static_cast<unsigned>(c.c);
  }
}

}  // namespace
