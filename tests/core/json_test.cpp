/*
 * Exercises core::json, which has two layers. A parser turns text into Node trees that carry line
 * and column positions. A decode/encode layer is driven by Record specializations, which list each
 * field with its presence kind (required, with_default or optional), and by hand-written Decoder
 * and Encoder specializations. The fixture structs and their Record entries are declared first,
 * and the tests then check exact error texts with their positions, the width rules for integers,
 * the rules for duplicate keys, the array form of records, decoding from nlohmann values, and the
 * key order of encoded output.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

// size is the only member with a default, so a document without "size" still decodes and leaves it
// at 0.
struct AssetIndexRef {
  std::string id, sha1;
  std::uint64_t size = 0;
  std::string url;
};

struct JavaVersion {
  std::uint32_t majorVersion = 0;
};

// Holds a nested record, a list and an optional record, so errors raised inside nested objects can
// be checked for position.
struct VersionJson {
  std::string id;
  std::string mainClass;
  AssetIndexRef assetIndex;
  std::vector<std::string> libraries;
  std::optional<JavaVersion> javaVersion;
};

// One member of every presence kind, for the null/missing rules.
struct Probe {
  std::string name;
  // The value 7 is kept when "count" is missing, because its with_default entry declares no
  // default of its own.
  std::uint32_t count = 7;
  std::string theme;
  std::optional<std::string> note;
  // Starts as {"x"} so the tests can tell the member's initializer apart from a decoded empty
  // list.
  std::vector<std::string> tags{"x"};
};

// One member per integer width plus a double. Every field has a default, so each test document can
// set just one key.
struct Numbers {
  std::uint64_t u64 = 0;
  std::uint32_t u32 = 0;
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};

// A pair read only from an object, as an untagged variant wants.
struct Ruled {
  std::vector<std::string> rules;
  std::string value;
};

// Decoded by the custom Decoder below: a plain string, or otherwise a Ruled object.
struct Arg {
  std::variant<std::string, Ruled> v;
};

enum class Choice { Auto, Low, High };

struct Settings {
  Choice choice = Choice::Auto;
  std::vector<Arg> args;
  std::map<std::string, bool> features;
  core::json::OrderedMap<int> order;
  nlohmann::json raw;
  std::optional<nlohmann::json> natives;
  std::optional<std::string> skipped;
  std::optional<std::string> kept;
};

}  // namespace

// The order of the fields is also the order of values in the array form, so ["17", "abc", 5, "u"]
// fills id, sha1, size and url. The name text appears in "expected ..." messages.
template <>
struct core::json::Record<AssetIndexRef> {
  static constexpr std::string_view name = "struct AssetIndexRef";
  static constexpr auto fields = std::make_tuple(
      required("id", &AssetIndexRef::id), required("sha1", &AssetIndexRef::sha1),
      with_default("size", &AssetIndexRef::size), required("url", &AssetIndexRef::url));
};

template <>
struct core::json::Record<JavaVersion> {
  static constexpr std::string_view name = "struct JavaVersion";
  static constexpr auto fields = std::make_tuple(required("majorVersion", &JavaVersion::majorVersion));
};

template <>
struct core::json::Record<VersionJson> {
  static constexpr std::string_view name = "struct VersionJson";
  static constexpr auto fields = std::make_tuple(
      required("id", &VersionJson::id), required("mainClass", &VersionJson::mainClass),
      required("assetIndex", &VersionJson::assetIndex),
      with_default("libraries", &VersionJson::libraries),
      optional("javaVersion", &VersionJson::javaVersion));
};

// The third argument of with_default("theme") replaces the member's empty initializer: a missing
// theme decodes as "auto", while a missing count keeps its own 7.
template <>
struct core::json::Record<Probe> {
  static constexpr std::string_view name = "struct Probe";
  static constexpr auto fields = std::make_tuple(
      required("name", &Probe::name), with_default("count", &Probe::count),
      with_default("theme", &Probe::theme, "auto"), optional("note", &Probe::note),
      with_default("tags", &Probe::tags));
};

template <>
struct core::json::Record<Numbers> {
  static constexpr std::string_view name = "struct Numbers";
  static constexpr auto fields = std::make_tuple(
      with_default("u64", &Numbers::u64), with_default("u32", &Numbers::u32),
      with_default("u8", &Numbers::u8), with_default("i32", &Numbers::i32),
      with_default("i64", &Numbers::i64), with_default("f64", &Numbers::f64));
};

// array_form = false makes this record accept only an object, so an array is refused with this
// record's name.
template <>
struct core::json::Record<Ruled> {
  static constexpr std::string_view name = "struct variant Arg::Ruled";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::make_tuple(required("rules", &Ruled::rules), required("value", &Ruled::value));
};

template <>
struct core::json::Decoder<Arg> {
  // Tries a string first, then a Ruled object. Any failure inside Ruled is replaced by the single
  // untagged message, so the details are lost. The caller adds the position, which points at the
  // element's end.
  static std::expected<Arg, Error> decode(const Node& n) {
    if (n.kind == Kind::String) return Arg{n.string};
    if (auto r = read<Ruled>(n)) return Arg{std::move(*r)};
    return std::unexpected(Error{"data did not match any variant of untagged enum Arg", {}});
  }
};

template <>
struct core::json::Encoder<Arg> {
  // A string is written as a JSON string, and a Ruled value goes through its record encoder.
  static nlohmann::ordered_json encode(const Arg& a) {
    if (auto* s = std::get_if<std::string>(&a.v)) return *s;
    return core::json::encode(std::get<Ruled>(a.v));
  }
};

template <>
struct core::json::Decoder<Choice> {
  static std::expected<Choice, Error> decode(const Node& n) {
    // read_enum matches exactly, so "Low" is refused even though "low" is accepted, and the
    // message lists the names in table order.
    return read_enum<Choice>(n, "enum Choice",
                             {{"auto", Choice::Auto}, {"low", Choice::Low}, {"high", Choice::High}});
  }
};

template <>
struct core::json::Encoder<Choice> {
  static nlohmann::ordered_json encode(Choice c) {
    // Any value that is neither Auto nor Low is written as "high".
    return c == Choice::Auto ? "auto" : c == Choice::Low ? "low" : "high";
  }
};

template <>
struct core::json::Record<Settings> {
  static constexpr std::string_view name = "struct Settings";
  // The skip_if_none() calls leave natives and skipped out of the encoded object when they are
  // empty, while kept is written as null. The round-trip test relies on this.
  static constexpr auto fields = std::make_tuple(
      with_default("choice", &Settings::choice), with_default("args", &Settings::args),
      with_default("features", &Settings::features), with_default("order", &Settings::order),
      with_default("raw", &Settings::raw), optional("natives", &Settings::natives).skip_if_none(),
      optional("skipped", &Settings::skipped).skip_if_none(), optional("kept", &Settings::kept));
};

namespace {

using core::json::decode;

template <class T>
std::string error_of(std::string_view text) {
  // When decoding unexpectedly succeeds, this returns "<decoded>", so the EXPECT_EQ comparison
  // fails with readable text instead of reading a missing error.
  auto r = decode<T>(text);
  if (r) return "<decoded>";
  return r.error();
}

struct TextCase {
  std::string input;
  std::string error;
};

TEST(JsonSyntax, MalformedInputIsRefusedWithPosition) {
  // Each position names the last character read, counted from 1, or column 0 when nothing was
  // read. For example, in "{}x" the x is column 3, and in "nul" the input ends after column 3.
  // 1e400 fails as out of range, whereas 1e-400 in the next test underflows to zero.
  const std::vector<TextCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"a\": 1 ", "EOF while parsing an object at line 1 column 8"},
      {"{\"a\": 1,", "EOF while parsing a value at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":\n  tru }", "expected ident at line 2 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e999999999999999999999]", "number out of range at line 1 column 24"},
      // Invalid UTF-8 inside a string: a stray continuation byte, an overlong
      // form, an encoded surrogate, a value above U+10FFFF, a cut-off sequence.
      {"\"a\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},
      // ...and outside a string it is simply not JSON.
      {"[\xC3\xA9]", "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = core::json::parse(c.input);
    // ASSERT stops at the first input that parses, since error() would be meaningless there.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(JsonSyntax, NestingIsBoundedBeforeTheStackIs) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // One level below kMaxDepth parses; reaching kMaxDepth is refused at the bracket that reaches
  // the limit, which is before any stack problem.
  EXPECT_TRUE(core::json::parse(nested(core::json::kMaxDepth - 1)).has_value());
  auto r = core::json::parse(nested(core::json::kMaxDepth));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
  // Hostile depth inside a key a record does not even read.
  std::string deep = "{\"id\": \"x\", \"extra\": " + std::string(100000, '[');
  // The prefix takes 21 columns, so the brackets start at column 22 and column 148 is bracket 127.
  // Together with the enclosing object that makes 128 levels. The limit fires during parsing,
  // before the record could report its missing field or the unclosed input.
  EXPECT_EQ(error_of<JavaVersion>(deep), "recursion limit exceeded at line 1 column 148");
}

TEST(JsonSyntax, StringsAndNumbersKeepTheirMeaning) {
  auto r = core::json::parse(
      "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"\\u00e9\\uD83D\\uDE00\\u0000\", \"\xC3\xA9\xF0\x9F\x98\x80\","
      " 0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1E2, 1e-400, -1.5e-3]");
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& it = r->items;
  EXPECT_EQ(it[0].string, "\"\\/\b\f\n\r\t");
  EXPECT_EQ(it[1].string, std::string("\xC3\xA9\xF0\x9F\x98\x80\0", 7));
  EXPECT_EQ(it[2].string, "\xC3\xA9\xF0\x9F\x98\x80");
  using F = core::json::Number::Form;
  // A plain 0 is Unsigned, but -0 becomes Float with its sign bit kept. One past UINT64_MAX falls
  // back to Float, and text keeps the original digits.
  EXPECT_EQ(it[3].number.form, F::Unsigned);
  EXPECT_EQ(it[4].number.form, F::Float);
  EXPECT_TRUE(std::signbit(it[4].number.f));
  EXPECT_EQ(it[5].number.form, F::Unsigned);
  EXPECT_EQ(it[5].number.u, UINT64_MAX);
  EXPECT_EQ(it[6].number.form, F::Float);
  EXPECT_EQ(it[6].number.text, "18446744073709551616");
  EXPECT_EQ(it[7].number.form, F::Signed);
  EXPECT_EQ(it[7].number.i, INT64_MIN);
  // 1E2 and 1e-400 are both Float; the second underflows to 0.0 instead of failing.
  EXPECT_EQ(it[8].number.f, 100.0);
  EXPECT_EQ(it[9].number.f, 0.0);
  EXPECT_DOUBLE_EQ(it[10].number.f, -0.0015);
  EXPECT_EQ(it[10].number.text, "-1.5e-3");
}

TEST(JsonSyntax, NodesAndKeysKnowWhereTheyAre) {
  auto r = core::json::parse("{\n  \"a\": [true,\n    \"xy\"],\n  \"a\": null\n}");
  ASSERT_TRUE(r.has_value());
  // Both "a" members stay in members, in source order, while find() returns the later one.
  ASSERT_EQ(r->members.size(), 2u);  // repeats are kept
  const auto& a = r->members[0];
  EXPECT_EQ(a.key_begin, (core::json::Position{2, 3}));
  EXPECT_EQ(a.key_end, (core::json::Position{2, 5}));
  EXPECT_EQ(a.value.begin, (core::json::Position{2, 8}));
  EXPECT_EQ(a.value.end, (core::json::Position{3, 9}));
  EXPECT_EQ(a.value.items[1].begin, (core::json::Position{3, 5}));
  EXPECT_EQ(r->end, (core::json::Position{5, 1}));
  EXPECT_EQ(r->find("a")->kind, core::json::Kind::Null);  // the last one, as a plain object keeps
}

struct NumberCase {
  std::string doc;
  std::string error;  // empty: decodes
};

TEST(JsonRecords, IntegersAreStrictForTheirWidth) {
  // The error column is the last character of the value; in {"u64": -1}, -1 spans columns 9 and
  // 10. A value past the u64 or i64 range was parsed as Float, so it is reported as a floating
  // point in float_text form. Integral floats such as 1.0 and 1e3 are still refused.
  const std::vector<NumberCase> cases = {
      {R"({"u64": 18446744073709551615})", ""},
      {R"({"u64": 0})", ""},
      {R"({"u64": 18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 28"},
      {R"({"u64": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"u64": -0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 10"},
      {R"({"u64": 1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
      {R"({"u64": 1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 11"},
      {R"({"u64": "5"})", "invalid type: string \"5\", expected u64 at line 1 column 11"},
      {R"({"u64": null})", "invalid type: null, expected u64 at line 1 column 12"},
      {R"({"u32": 4294967295})", ""},
      {R"({"u32": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"u32": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
      {R"({"u8": 256})", "invalid value: integer `256`, expected u8 at line 1 column 10"},
      {R"({"i32": -2147483648})", ""},
      {R"({"i32": 2147483647})", ""},
      {R"({"i32": 2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"({"i32": -2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 19"},
      {R"({"i64": -9223372036854775808})", ""},
      {R"({"i64": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"i64": -9223372036854775809})",
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 28"},
      {R"({"f64": 5})", ""},
      {R"({"f64": -2.5e-7})", ""},
      {R"({"f64": true})", "invalid type: boolean `true`, expected f64 at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = decode<Numbers>(c.doc);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.doc << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.doc;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Decodes every extreme at once to show it is stored exactly, not only accepted.
  auto r = decode<Numbers>(
      R"({"u64": 18446744073709551615, "u32": 4294967295, "i32": -2147483648, "i64": -9223372036854775808, "f64": -2.5e-7})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->u64, UINT64_MAX);
  EXPECT_EQ(r->u32, UINT32_MAX);
  EXPECT_EQ(r->i32, INT32_MIN);
  EXPECT_EQ(r->i64, INT64_MIN);
  EXPECT_DOUBLE_EQ(r->f64, -2.5e-7);
}

TEST(JsonRecords, PresenceKindsTreatMissingAndNullDifferently) {
  // Null is accepted only by the optional member. A with_default member treats null as a wrong
  // type instead of falling back to its default.
  auto all_missing = decode<Probe>(R"({"name": "n"})");
  ASSERT_TRUE(all_missing.has_value());
  EXPECT_EQ(all_missing->count, 7u);       // the record's own default
  EXPECT_EQ(all_missing->theme, "auto");   // the declared default
  EXPECT_EQ(all_missing->note, std::nullopt);
  EXPECT_EQ(all_missing->tags, std::vector<std::string>{"x"});

  auto note_null = decode<Probe>(R"({"name": "n", "note": null})");
  ASSERT_TRUE(note_null.has_value());
  EXPECT_EQ(note_null->note, std::nullopt);

  // A missing required field is reported at the object's closing brace, which is column 12 in
  // {"count": 1}.
  const std::vector<TextCase> cases = {
      {R"({"count": 1})", "missing field `name` at line 1 column 12"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"name": "n", "count": null})", "invalid type: null, expected u32 at line 1 column 27"},
      {R"({"name": "n", "theme": null})", "invalid type: null, expected a string at line 1 column 27"},
      {R"({"name": "n", "tags": null})", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"name": "n", "note": 5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"name": "n", "tags": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 29"},
      {R"({"name": "n", "tags": {}})", "invalid type: map, expected a sequence at line 1 column 23"},
      {R"({"name": {"x": 1}})", "invalid type: map, expected a string at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Probe>(c.input), c.error) << c.input;
}

TEST(JsonRecords, KeysAreExactAndListedKeysMayNotRepeat) {
  // A duplicate is reported at the closing quote of the repeated key, before its value is read.
  // For example, column 35 closes the second "majorVersion".
  const std::vector<TextCase> cases = {
      {"{\n  \"id\": \"1.21\",\n  \"mainClass\": \"a\",\n  \"mainClass\": \"b\"}",
       "duplicate field `mainClass` at line 4 column 13"},
      // A repeated listed key fails even when its first value was fine and
      // before the record is complete.
      {R"({"majorVersion": 21, "majorVersion": 21})", "duplicate field `majorVersion` at line 1 column 35"},
      // Only letter case differs: the key is an extra one, so the real one is missing.
      {"{\"MajorVersion\": 21\n}", "missing field `majorVersion` at line 2 column 1"},
  };
  EXPECT_EQ(error_of<VersionJson>(cases[0].input), cases[0].error);
  EXPECT_EQ(error_of<JavaVersion>(cases[1].input), cases[1].error);
  EXPECT_EQ(error_of<JavaVersion>(cases[2].input), cases[2].error);

  // Keys that are not listed may repeat and hold anything well-formed.
  auto r = decode<JavaVersion>(
      R"({"x": 1, "x": [null, {"y": -1.5e300}], "majorVersion": 21, "x": "again"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->majorVersion, 21u);
}

TEST(JsonRecords, WrongTypesNameTheRecord) {
  // The expected text comes from each Record's name. In the missing `id` case, the error is raised
  // inside the empty assetIndex object at its "}" in column 46, before javaVersion is looked at.
  const std::vector<TextCase> cases = {
      {R"("1.21")", "invalid type: string \"1.21\", expected struct VersionJson at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct VersionJson at line 1 column 1"},
      {"null", "invalid type: null, expected struct VersionJson at line 1 column 4"},
      {R"({"id": "a", "mainClass": "m", "assetIndex": true})",
       "invalid type: boolean `true`, expected struct AssetIndexRef at line 1 column 48"},
      {R"({"id": "a", "mainClass": "m", "assetIndex": {}, "javaVersion": {}})",
       "missing field `id` at line 1 column 46"},
      {R"({"id": "a\n\"b", "mainClass": 1})",
       "invalid type: integer `1`, expected a string at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<VersionJson>(c.input), c.error) << c.input;
  // The found string is shown escaped, invisible characters included.
  EXPECT_EQ(error_of<JavaVersion>(R"({"majorVersion": "a\"b\n\u0001"})"),
            "invalid type: string \"a\\\"b\\n\\u{1}\", expected u32 at line 1 column 31");
  EXPECT_EQ(error_of<JavaVersion>(R"({"majorVersion": "caf\u00e9\u200b\u007f"})"),
            "invalid type: string \"caf\u00e9\\u{200b}\\u{7f}\", expected u32 at line 1 column 40");
}

TEST(JsonRecords, NestedErrorsPointIntoTheDocument) {
  const std::string doc = R"({
  "id": "1.21",
  "mainClass": "net.minecraft.client.main.Main",
  "assetIndex": {
    "id": "17",
    "sha1": "abc",
    "size": -5,
    "url": "https://example.invalid/17.json"
  }
})";
  EXPECT_EQ(error_of<VersionJson>(doc), "invalid value: integer `-5`, expected u64 at line 7 column 14");

  const std::string missing_major = "{\"id\": \"a\", \"mainClass\": \"m\",\n"
                                    " \"assetIndex\": {\"id\": \"i\", \"sha1\": \"s\", \"url\": \"u\"},\n"
                                    " \"javaVersion\": {\"component\": \"x\"}}";
  EXPECT_EQ(error_of<VersionJson>(missing_major), "missing field `majorVersion` at line 3 column 34");
}

TEST(JsonRecords, WholeDocumentDecodes) {
  // The unlisted "type", "totalSize" and "component" keys are ignored, and the missing "size"
  // leaves 0.
  auto r = decode<VersionJson>(R"({
    "id": "1.21", "mainClass": "M", "type": "release",
    "assetIndex": {"id": "17", "sha1": "abc", "url": "u", "totalSize": 5},
    "libraries": ["a", "b"],
    "javaVersion": {"majorVersion": 21, "component": "java-runtime-delta"}
  })");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->assetIndex.size, 0u);
  EXPECT_EQ(r->libraries, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r->javaVersion.has_value());
  EXPECT_EQ(r->javaVersion->majorVersion, 21u);
}

TEST(JsonRecords, ARecordMayBeWrittenAsAnArrayOfItsValues) {
  // Array values bind to fields in declaration order.
  auto full = decode<AssetIndexRef>(R"(["17", "abc", 5, "u"])");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->size, 5u);
  EXPECT_EQ(full->url, "u");

  // Trailing values with defaults may be left off.
  auto short_probe = decode<Probe>(R"(["n", 3])");
  ASSERT_TRUE(short_probe.has_value()) << short_probe.error();
  EXPECT_EQ(short_probe->count, 3u);
  EXPECT_EQ(short_probe->theme, "auto");

  // A short array is measured against the full field count, 4, while a long one gets a different
  // message that gives no count.
  const std::vector<TextCase> cases = {
      {R"(["17"])", "invalid length 1, expected struct AssetIndexRef with 4 elements at line 1 column 6"},
      {R"(["17", "abc", 5])", "invalid length 3, expected struct AssetIndexRef with 4 elements at line 1 column 16"},
      {R"(["17", "abc", 5, "u", "extra"])", "invalid length 5, expected fewer elements in array at line 1 column 23"},
      {R"(["17", "abc", "5", "u"])", "invalid type: string \"5\", expected u64 at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<AssetIndexRef>(c.input), c.error) << c.input;
  EXPECT_EQ(error_of<JavaVersion>("[]"),
            "invalid length 0, expected struct JavaVersion with 1 element at line 1 column 2");
  // A record that opts out of the array form takes only an object.
  EXPECT_EQ(error_of<Ruled>(R"([[], "x"])"),
            "invalid type: sequence, expected struct variant Arg::Ruled at line 1 column 1");
}

TEST(JsonRecords, CustomDecodersForUntaggedUnionsAndEnumerations) {
  // The extra key inside the Ruled object is accepted, as for any record.
  auto ok = decode<Settings>(R"({"choice": "low", "args": ["--demo", {"rules": [], "value": "x", "extra": 1}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->choice, Choice::Low);
  ASSERT_EQ(ok->args.size(), 2u);
  EXPECT_EQ(std::get<std::string>(ok->args[0].v), "--demo");
  EXPECT_EQ(std::get<Ruled>(ok->args[1].v).value, "x");

  const std::string untagged = "data did not match any variant of untagged enum Arg";
  // Each untagged failure is placed at the end of the offending array element. For example, the 5
  // in {"args": [5]} is column 11. A duplicate "rules" key and the array form of Ruled fail this
  // way too.
  const std::vector<TextCase> cases = {
      {R"({"args": [5]})", untagged + " at line 1 column 11"},
      {R"({"args": [{"value": "x"}]})", untagged + " at line 1 column 24"},
      {R"({"args": [{"rules": [], "value": [1]}]})", untagged + " at line 1 column 37"},
      {R"({"args": [{"rules": [], "rules": [], "value": "x"}]})", untagged + " at line 1 column 50"},
      {R"({"args": [[[], "x"]]})", untagged + " at line 1 column 19"},
      {R"({"choice": "medium"})", "unknown variant `medium`, expected one of `auto`, `low`, `high` at line 1 column 19"},
      {R"({"choice": "Low"})", "unknown variant `Low`, expected one of `auto`, `low`, `high` at line 1 column 16"},
      {R"({"choice": 1})", "invalid type: integer `1`, expected enum Choice at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Settings>(c.input), c.error) << c.input;
}

TEST(JsonRecords, MapsAndRawValues) {
  auto r = decode<Settings>(R"({
    "features": {"b": true, "a": false, "b": false},
    "order": {"z": 1, "a": 2, "z": 3},
    "raw": {"k": [1, -2, 3.5, "s", null], "k": {"last": true}, "big": 18446744073709551616}
  })");
  ASSERT_TRUE(r.has_value()) << r.error();
  // std::map keeps the last value of a repeated key and sorts the keys.
  EXPECT_EQ(r->features, (std::map<std::string, bool>{{"a", false}, {"b", false}}));
  // OrderedMap keeps "z" in its first position but with its last value, 3.
  EXPECT_EQ(r->order, (core::json::OrderedMap<int>{{"z", 3}, {"a", 2}}));
  // A raw nlohmann::json member keeps the last duplicate, and a number too big for u64 becomes a
  // float.
  EXPECT_EQ(r->raw["k"], nlohmann::json({{"last", true}}));
  EXPECT_TRUE(r->raw["big"].is_number_float());

  // A raw value takes anything, but as an optional member null still means none.
  auto natives_null = decode<Settings>(R"({"natives": null})");
  ASSERT_TRUE(natives_null.has_value());
  EXPECT_FALSE(natives_null->natives.has_value());
  auto natives_empty = decode<Settings>(R"({"natives": {}})");
  ASSERT_TRUE(natives_empty.has_value());
  EXPECT_EQ(natives_empty->natives, nlohmann::json::object());

  EXPECT_EQ(error_of<Settings>(R"({"features": {"a": "true"}})"),
            "invalid type: string \"true\", expected a boolean at line 1 column 25");
  EXPECT_EQ(error_of<Settings>(R"({"features": []})"),
            "invalid type: sequence, expected a map at line 1 column 14");
}

TEST(JsonValues, DecodingAnNlohmannValueHasNoPositions) {
  // Decodes from an nlohmann value, using the same messages without the " at line ... column ..."
  // suffix.
  auto ok = core::json::decode_value<AssetIndexRef>(
      nlohmann::json{{"id", "17"}, {"sha1", "s"}, {"size", 9}, {"url", "u"}});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size, 9u);

  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {nlohmann::json{{"majorVersion", -1}}, "invalid value: integer `-1`, expected u32"},
      {nlohmann::json{{"majorVersion", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {nlohmann::json{{"majorVersion", "8"}}, "invalid type: string \"8\", expected u32"},
      {nlohmann::json::object(), "missing field `majorVersion`"},
      {nlohmann::json::array({8, 9}), "invalid length 2, expected fewer elements in array"},
      {nlohmann::json("x"), "invalid type: string \"x\", expected struct JavaVersion"},
  };
  for (const auto& [value, error] : cases) {
    auto r = core::json::decode_value<JavaVersion>(value);
    ASSERT_FALSE(r.has_value()) << value.dump();
    EXPECT_EQ(r.error(), error);
  }

  nlohmann::json deep = nlohmann::json::array();
  // 200 nested arrays go past the depth limit, which also applies to nlohmann input.
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  EXPECT_EQ(core::json::decode_value<nlohmann::json>(deep).error(), "recursion limit exceeded");

  // An nlohmann::ordered_json input is accepted too.
  auto ordered = core::json::decode_value<Choice>(nlohmann::ordered_json("high"));
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(*ordered, Choice::High);
}

TEST(JsonWriting, RecordsKeepDeclaredOrderAndRoundTrip) {
  Settings s;
  s.choice = Choice::High;
  s.args = {Arg{"--a"}, Arg{Ruled{{"r"}, "v"}}};
  s.features = {{"z", true}, {"a", false}};
  s.order = {{"z", 1}, {"a", 2}};
  s.raw = nlohmann::json{{"b", 1}, {"a", 2}};
  // Record fields are written in declaration order. std::map and plain nlohmann::json are written
  // with sorted keys, and OrderedMap keeps insertion order.
  auto j = core::json::encode(s);
  EXPECT_EQ(j.dump(),
            R"({"choice":"high","args":["--a",{"rules":["r"],"value":"v"}],"features":{"a":false,"z":true},)"
            R"("order":{"z":1,"a":2},"raw":{"a":2,"b":1},"kept":null})");

  auto back = decode<Settings>(j.dump());
  ASSERT_TRUE(back.has_value()) << back.error();
  // Decoding the encoded text and encoding again must give the same value.
  EXPECT_EQ(core::json::encode(*back), j);

  // Aggregate order is name, count, theme, note, tags. The empty tags list is still written as [],
  // because only skip_if_none fields are left out.
  Probe p{"n", 3, "dark", "hi", {}};
  EXPECT_EQ(core::json::encode(p).dump(),
            R"({"name":"n","count":3,"theme":"dark","note":"hi","tags":[]})");
}

TEST(JsonValues, NodesConvertBackForPassThrough) {
  auto node = core::json::parse(R"({"b": 1, "a": [true, -3, 2.5], "b": 18446744073709551615})");
  ASSERT_TRUE(node.has_value());
  // to_ordered_json keeps "b" where it first appeared but with its later value. to_json sorts the
  // keys. Both keep UINT64_MAX as an integer.
  EXPECT_EQ(core::json::to_ordered_json(*node).dump(), R"({"b":18446744073709551615,"a":[true,-3,2.5]})");
  EXPECT_EQ(core::json::to_json(*node).dump(), R"({"a":[true,-3,2.5],"b":18446744073709551615})");
}

TEST(JsonText, FloatsReadAsTheyWouldInRust) {
  // float_text always writes a decimal point and never an exponent, so 1e21 and 1e-7 are spelled
  // out and -0.0 keeps its sign. This is the form the "floating point" error messages show.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},       {1000.0, "1000.0"},   {-0.0, "-0.0"},           {0.1, "0.1"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000.0"}, {-123.456, "-123.456"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(core::json::float_text(value), text);
}

}  // namespace
