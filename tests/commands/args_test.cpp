// Argument decoding: every kind against the values the page could send,
// through the dispatcher so the error texts are the ones the page sees.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "harness.hpp"

namespace {

using cmdtest::Json;
using commands::ArgType;

// One command per kind, answering what it decoded.
commands::Dispatcher echo_dispatcher() {
  // Each command declares one argument of one ArgType, runs inline, rejects with a text, and
  // answers the decoded value encoded back to JSON. A case can therefore compare what the page
  // sent with what the decoder made of it.
  std::vector<commands::Command> c;
  auto echo = [](std::string_view key, ArgType type) {
    // key and type are captured by value because the body outlives echo; key views the string
    // literals given to add.
    return [key, type](commands::Call& call) -> commands::Outcome {
      switch (type) {
        // A missing key and a null both read as no value and answer null.
        case ArgType::OptionalString: {
          auto v = call.optional_string(key);
          return v ? Json(*v) : Json(nullptr);
        }
        case ArgType::String: return Json(call.arg<std::string>(key));
        case ArgType::Boolean: return Json(call.arg<bool>(key));
        case ArgType::Unsigned: return Json(call.arg<std::uint64_t>(key));
        // Prefs and choices are answered in their canonical JSON, so the array and single-key-map
        // inputs below show up in their normal form.
        case ArgType::Prefs: return launch::launcher_prefs_to_json(call.arg<launch::LauncherPrefs>(key));
        case ArgType::Loadout: return core::json::encode(call.arg<commands::Loadout>(key));
        case ArgType::GraphicsChoice:
          return Json(provision::graphics_choice_text(call.arg<commands::GraphicsChoice>(key)));
      }
      // This is reached only for a type value outside the cases above.
      return Json();
    };
  };
  auto add = [&](std::string_view name, std::string_view key, ArgType type) {
    c.push_back({name, commands::RunMode::Inline, {{key, type}}, {}, commands::ErrorKind::Text, echo(key, type)});
  };
  add("str", "token", ArgType::String);
  add("opt", "staleToken", ArgType::OptionalString);
  add("flag", "force", ArgType::Boolean);
  add("num", "ramMb", ArgType::Unsigned);
  add("prefs", "prefs", ArgType::Prefs);
  add("loadout", "loadout", ArgType::Loadout);
  add("choice", "choice", ArgType::GraphicsChoice);
  // "two" declares token before force and answers a constant. Its cases show which argument is
  // reported first and whether the body ran.
  c.push_back({"two", commands::RunMode::Inline, {{"token", ArgType::String}, {"force", ArgType::Boolean}}, {},
               commands::ErrorKind::Text, [](commands::Call&) -> commands::Outcome { return Json("ran"); }});
  return commands::Dispatcher(std::move(c));
}

struct Case {
  const char* command;
  const char* args;
  bool ok;
  const char* answer;  // JSON text of the value, or the error text
};

class Decoding : public ::testing::TestWithParam<Case> {};

// The dispatcher is built once and shared by every parameter. A success is compared by its dump
// text, so number forms and key order count. An error is compared as a JSON string.
TEST_P(Decoding, AnswersAsExpected) {
  const Case& c = GetParam();
  cmdtest::TestApp t;
  static const auto d = echo_dispatcher();
  auto answer = cmdtest::call(d, t.app, c.command, c.args);
  // This first checks that an answer came back at all, before its flag and value are compared.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, c.ok);
  if (c.ok)
    EXPECT_EQ(answer->second.dump(), c.answer);
  else
    EXPECT_EQ(answer->second, Json(c.answer));
}

// The empty string is accepted. Key matching is case-sensitive, so "Token" counts as missing.
// null, numbers and arrays are type errors naming what was found, and a declared key given twice
// is refused.
const Case kStrings[] = {
    {"str", R"({"token": "t-1"})", true, R"("t-1")"},
    {"str", R"({"token": ""})", true, R"("")"},
    {"str", R"({})", false, "invalid args `token` for command `str`: command str missing required key token"},
    {"str", R"({"Token": "t"})", false, "invalid args `token` for command `str`: command str missing required key token"},
    {"str", R"({"token": null})", false, "invalid args `token` for command `str`: invalid type: null, expected a string"},
    {"str", R"({"token": 7})", false, "invalid args `token` for command `str`: invalid type: integer `7`, expected a string"},
    {"str", R"({"token": ["t"]})", false, "invalid args `token` for command `str`: invalid type: sequence, expected a string"},
    {"str", R"({"token": "a", "token": "b"})", false, "invalid args `token` for command `str`: duplicate field `token`"},
    // Keys a command does not declare are ignored, repeated or not.
    {"str", R"({"token": "a", "x": 1, "x": 2})", true, R"("a")"},
};
INSTANTIATE_TEST_SUITE_P(String, Decoding, ::testing::ValuesIn(kStrings));

// Absent and null are alike for an optional string, but any other non-string is still a type
// error.
const Case kOptional[] = {
    {"opt", R"({})", true, "null"},
    {"opt", R"({"staleToken": null})", true, "null"},
    {"opt", R"({"staleToken": "old"})", true, R"("old")"},
    {"opt", R"({"staleToken": false})", false,
     "invalid args `staleToken` for command `opt`: invalid type: boolean `false`, expected a string"},
};
INSTANTIATE_TEST_SUITE_P(OptionalString, Decoding, ::testing::ValuesIn(kOptional));

// Only JSON true and false are accepted; the string "true", 1 and null are not coerced.
const Case kBooleans[] = {
    {"flag", R"({"force": true})", true, "true"},
    {"flag", R"({"force": false})", true, "false"},
    {"flag", R"({})", false, "invalid args `force` for command `flag`: command flag missing required key force"},
    {"flag", R"({"force": "true"})", false,
     "invalid args `force` for command `flag`: invalid type: string \"true\", expected a boolean"},
    {"flag", R"({"force": 1})", false, "invalid args `force` for command `flag`: invalid type: integer `1`, expected a boolean"},
    {"flag", R"({"force": null})", false, "invalid args `force` for command `flag`: invalid type: null, expected a boolean"},
};
INSTANTIATE_TEST_SUITE_P(Boolean, Decoding, ::testing::ValuesIn(kBooleans));

// The full range 0 to 18446744073709551615 is accepted. -1 is a value error, and any floating
// point is a type error even when whole, like 2048.0. One past the maximum, 18446744073709551616,
// is read as floating point and reported rounded to 18446744073709552000.0, so it fails as a type
// error and not a range error.
const Case kUnsigned[] = {
    {"num", R"({"ramMb": 0})", true, "0"},
    {"num", R"({"ramMb": 18446744073709551615})", true, "18446744073709551615"},
    {"num", R"({"ramMb": -1})", false, "invalid args `ramMb` for command `num`: invalid value: integer `-1`, expected u64"},
    {"num", R"({"ramMb": 2048.5})", false,
     "invalid args `ramMb` for command `num`: invalid type: floating point `2048.5`, expected u64"},
    {"num", R"({"ramMb": 2048.0})", false,
     "invalid args `ramMb` for command `num`: invalid type: floating point `2048.0`, expected u64"},
    {"num", R"({"ramMb": 18446744073709551616})", false,
     "invalid args `ramMb` for command `num`: invalid type: floating point `18446744073709552000.0`, expected u64"},
    {"num", R"({"ramMb": "4096"})", false,
     "invalid args `ramMb` for command `num`: invalid type: string \"4096\", expected u64"},
};
INSTANTIATE_TEST_SUITE_P(Unsigned, Decoding, ::testing::ValuesIn(kUnsigned));

// Loadout slots hold signed item ids or null.
const Case kLoadouts[] = {
    {"loadout", R"({"loadout": {}})", true, "{}"},
    {"loadout", R"({"loadout": {"hat": 12, "cape": null}})", true, R"({"cape":null,"hat":12})"},
    {"loadout", R"({"loadout": {"hat": 12, "hat": 13}})", true, R"({"hat":13})"},
    {"loadout", R"({"loadout": {"hat": -9223372036854775808}})", true, R"({"hat":-9223372036854775808})"},
    {"loadout", R"({"loadout": {"hat": 9223372036854775808}})", false,
     "invalid args `loadout` for command `loadout`: invalid value: integer `9223372036854775808`, expected i64"},
    {"loadout", R"({"loadout": {"hat": 1.5}})", false,
     "invalid args `loadout` for command `loadout`: invalid type: floating point `1.5`, expected i64"},
    {"loadout", R"({"loadout": {"hat": "12"}})", false,
     "invalid args `loadout` for command `loadout`: invalid type: string \"12\", expected i64"},
    {"loadout", R"({"loadout": [12]})", false,
     "invalid args `loadout` for command `loadout`: invalid type: sequence, expected a map"},
    {"loadout", R"({"loadout": null})", false,
     "invalid args `loadout` for command `loadout`: invalid type: null, expected a map"},
};
// The loadout cases show three rules. Slots are answered sorted by name. A repeated slot inside
// the map keeps its last value instead of failing, unlike a repeated argument. The i64 bounds
// hold: the minimum fits, while 9223372036854775808, one past the maximum, is a value error.
INSTANTIATE_TEST_SUITE_P(Loadout, Decoding, ::testing::ValuesIn(kLoadouts));

// Prefs decode from an object, where a missing field takes its default ("hide" and true) and an
// unknown field such as "theme" is ignored. They also decode from an array in field order, but a
// third element is too many. Variant names match exactly, so "minimize" and "Hide" fail. A variant
// may also be written as a single-key map with a null value, and a field named twice is refused.
const Case kPrefs[] = {
    {"prefs", R"({"prefs": {}})", true, R"({"onGameStart":"hide","showOnExit":true})"},
    {"prefs", R"({"prefs": {"onGameStart": "minimise"}})", true, R"({"onGameStart":"minimise","showOnExit":true})"},
    {"prefs", R"({"prefs": {"showOnExit": false, "theme": "x"}})", true, R"({"onGameStart":"hide","showOnExit":false})"},
    {"prefs", R"({"prefs": {"onGameStart": {"keep": null}}})", true, R"({"onGameStart":"keep","showOnExit":true})"},
    // The array form: values in field order, missing trailing values take their defaults.
    {"prefs", R"({"prefs": []})", true, R"({"onGameStart":"hide","showOnExit":true})"},
    {"prefs", R"({"prefs": ["keep"]})", true, R"({"onGameStart":"keep","showOnExit":true})"},
    {"prefs", R"({"prefs": ["keep", false]})", true, R"({"onGameStart":"keep","showOnExit":false})"},
    {"prefs", R"({"prefs": ["keep", false, true]})", false,
     "invalid args `prefs` for command `prefs`: invalid length 3, expected fewer elements in array"},
    {"prefs", R"({"prefs": {"onGameStart": "minimize"}})", false,
     "invalid args `prefs` for command `prefs`: unknown variant `minimize`, expected one of `hide`, `minimise`, `keep`"},
    {"prefs", R"({"prefs": {"onGameStart": "Hide"}})", false,
     "invalid args `prefs` for command `prefs`: unknown variant `Hide`, expected one of `hide`, `minimise`, `keep`"},
    {"prefs", R"({"prefs": {"onGameStart": "hide", "onGameStart": "keep"}})", false,
     "invalid args `prefs` for command `prefs`: duplicate field `onGameStart`"},
    {"prefs", R"({"prefs": {"showOnExit": "no"}})", false,
     "invalid args `prefs` for command `prefs`: invalid type: string \"no\", expected a boolean"},
    {"prefs", R"({"prefs": {"onGameStart": null}})", false,
     "invalid args `prefs` for command `prefs`: invalid type: null, expected enum OnGameStart"},
    {"prefs", R"({"prefs": "hide"})", false,
     "invalid args `prefs` for command `prefs`: invalid type: string \"hide\", expected struct LauncherPrefs"},
};
INSTANTIATE_TEST_SUITE_P(Prefs, Decoding, ::testing::ValuesIn(kPrefs));

// A choice is one of four lowercase names, given either as a string or as a single-key map with a
// null value. A non-null map value, a map with zero or two keys, and a bare number are each
// refused with their own message.
const Case kChoices[] = {
    {"choice", R"({"choice": "auto"})", true, R"("auto")"},
    {"choice", R"({"choice": "high"})", true, R"("high")"},
    {"choice", R"({"choice": {"medium": null}})", true, R"("medium")"},
    {"choice", R"({"choice": "ultra"})", false,
     "invalid args `choice` for command `choice`: unknown variant `ultra`, expected one of `auto`, `low`, `medium`, `high`"},
    {"choice", R"({"choice": "Low"})", false,
     "invalid args `choice` for command `choice`: unknown variant `Low`, expected one of `auto`, `low`, `medium`, `high`"},
    {"choice", R"({"choice": {"low": 1}})", false,
     "invalid args `choice` for command `choice`: invalid type: integer `1`, expected unit variant"},
    {"choice", R"({"choice": {"low": null, "high": null}})", false,
     "invalid args `choice` for command `choice`: invalid value: map, expected map with a single key"},
    {"choice", R"({"choice": {}})", false,
     "invalid args `choice` for command `choice`: invalid value: map, expected map with a single key"},
    {"choice", R"({"choice": 2})", false,
     "invalid args `choice` for command `choice`: invalid type: integer `2`, expected enum GraphicsChoice"},
};
INSTANTIATE_TEST_SUITE_P(GraphicsChoice, Decoding, ::testing::ValuesIn(kChoices));

// The first failing argument in declared order is the one reported; the body never runs.
const Case kOrder[] = {
    {"two", R"({})", false, "invalid args `token` for command `two`: command two missing required key token"},
    {"two", R"({"token": "t"})", false, "invalid args `force` for command `two`: command two missing required key force"},
    {"two", R"({"force": "yes"})", false, "invalid args `token` for command `two`: command two missing required key token"},
    {"two", R"({"token": 1, "force": "yes"})", false,
     "invalid args `token` for command `two`: invalid type: integer `1`, expected a string"},
    {"two", R"({"token": "t", "force": true})", true, R"("ran")"},
    {"two", R"([])", false, "the arguments of command `two` must be an object"},
};
// The last case shows that an argument set which is not an object fails before any key is looked
// up.
INSTANTIATE_TEST_SUITE_P(Order, Decoding, ::testing::ValuesIn(kOrder));

// Values parsed by the shell (no positions, no repeats) read the same.
TEST(DecodingParsedValues, ErrorsCarryNoPosition) {
  cmdtest::TestApp t;
  const auto d = echo_dispatcher();
  cmdtest::Answer answer;
  // The arguments go in as an already parsed JSON value, not text, and dispatch must return true.
  // The answer comes back through the responder, and wait() blocks for it.
  ASSERT_TRUE(d.dispatch(t.app, {"flag", nlohmann::json{{"force", "yes"}}, answer.responder("flag")}));
  EXPECT_EQ(answer.wait().second,
            Json("invalid args `force` for command `flag`: invalid type: string \"yes\", expected a boolean"));
}

// Real commands: a rejected argument leaves the shared state alone.
TEST(DecodingRealCommands, BadArgumentsTouchNothing) {
  cmdtest::TestApp t;
  auto rec = std::make_shared<cmdtest::Recorded>();
  auto services = cmdtest::quiet_services(rec);
  int starts = 0;
  // ensure_tunnel is replaced by a counter, so the test can see whether tunnel_start's body ran;
  // its arguments are ignored.
  services.ensure_tunnel = [&](auto&, auto&, auto&, auto&, auto&, bool) { ++starts; };
  commands::Dispatcher d(commands::build_commands(services));

  // A missing force and a string "true" for force both reject while starts stays 0, so decoding
  // fails before the service is reached.
  for (const char* args : {R"({"token": "t"})", R"({"token": "t", "force": "true"})"}) {
    auto answer = cmdtest::call(d, t.app, "tunnel_start", args);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first) << args;
  }
  EXPECT_EQ(starts, 0);
  // With valid arguments the same command answers null and calls ensure_tunnel exactly once.
  auto ok = cmdtest::call(d, t.app, "tunnel_start", R"({"token": "t", "force": false})");
  EXPECT_EQ(ok->second, Json(nullptr));
  EXPECT_EQ(starts, 1);

  // A null staleToken is accepted as an optional, so the error names providerId, the required key
  // that is absent.
  auto refresh = cmdtest::call(d, t.app, "refresh_session", R"({"staleToken": null})");
  EXPECT_EQ(refresh->second,
            Json("invalid args `providerId` for command `refresh_session`: command refresh_session missing required key "
                 "providerId"));
}

}  // namespace
