// The machine-readable command table (which the page's fake bridge also
// reads) and the C++ declarations must be the same table, and every name in
// it must reach the dispatcher.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "harness.hpp"

namespace {

using cmdtest::Json;

// Reads the JSON table from the app's source tree, found relative to TESTDATA_DIR; if the file is
// missing the stream stays empty and Json::parse throws, which fails the test.
Json load_table() {
  std::ifstream in(std::string(TESTDATA_DIR) + "/../../app/src/commands/command_table.json");
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str());
}

// Gives the spelling the table uses for a run mode; any mode other than Inline is written "task".
std::string_view run_name(commands::RunMode m) { return m == commands::RunMode::Inline ? "inline" : "task"; }
std::string_view error_name(commands::ErrorKind e) {
  switch (e) {
    case commands::ErrorKind::Text: return "text";
    case commands::ErrorKind::ApiError: return "ApiError";
    case commands::ErrorKind::None: return "none";
  }
  // Reached only for an ErrorKind value outside the three cases; "?" matches no table entry, so
  // such a command fails the comparison.
  return "?";
}

TEST(CommandTable, AgreesWithTheDeclarations) {
  const Json table = load_table();
  const auto declared = commands::build_commands();
  // Pins the table at 53 rows, so adding a command to both sides also means changing this number.
  ASSERT_EQ(table.size(), 53u);
  ASSERT_EQ(declared.size(), table.size());
  // Rows are compared by position, so the table and build_commands must list the commands in the
  // same order, not just the same set.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Json& row = table[i];
    const auto& cmd = declared[i];
    SCOPED_TRACE(row["name"].get<std::string>());
    EXPECT_EQ(cmd.name, row["name"].get<std::string>());
    EXPECT_EQ(run_name(cmd.run), row["run"].get<std::string>());
    EXPECT_EQ(error_name(cmd.error), row["error"].get<std::string>());
    // ASSERT rather than EXPECT because the inner loop indexes row["args"] by the declared count,
    // and a shorter row would be read past its end.
    ASSERT_EQ(cmd.args.size(), row["args"].size());
    for (std::size_t a = 0; a < cmd.args.size(); ++a) {
      EXPECT_EQ(cmd.args[a].key, row["args"][a]["key"].get<std::string>());
      EXPECT_EQ(commands::arg_type_name(cmd.args[a].type), row["args"][a]["type"].get<std::string>());
      EXPECT_EQ(commands::arg_optional(cmd.args[a].type), row["args"][a]["optional"].get<bool>());
    }
    // The same guard, before the shared-state names are indexed.
    ASSERT_EQ(cmd.shared.size(), row["shared"].size());
    for (std::size_t s = 0; s < cmd.shared.size(); ++s)
      EXPECT_EQ(cmd.shared[s].name, row["shared"][s].get<std::string>());
  }
}

TEST(CommandTable, CountsOfRunModesAndErrorKinds) {
  std::size_t inline_count = 0, api_errors = 0;
  for (const auto& c : commands::build_commands()) {
    inline_count += c.run == commands::RunMode::Inline;
    api_errors += c.error == commands::ErrorKind::ApiError;
  }
  // Both counts must be updated when any command's run mode or error kind changes.
  EXPECT_EQ(inline_count, 26u);
  EXPECT_EQ(api_errors, 10u);
}

// Every name is handled and answered, with or without usable arguments.
TEST(CommandTable, EveryNameIsRoutedAndAnswered) {
  cmdtest::TestApp t;
  auto rec = std::make_shared<cmdtest::Recorded>();
  // quiet_services keeps the handlers from opening URLs or touching the desktop while every
  // command runs once.
  commands::Dispatcher d(commands::build_commands(cmdtest::quiet_services(rec)));
  for (const auto& row : load_table()) {
    const std::string name = row["name"].get<std::string>();
    SCOPED_TRACE(name);
    cmdtest::Answer answer;
    // True means the name was routed; empty arguments drive each handler down its path for missing
    // arguments.
    ASSERT_TRUE(d.dispatch(t.app, name, cmdtest::args_of("{}"), answer.responder(name)));
    auto [ok, value] = answer.wait();
    // Any answer, ok or error, passes; only Answer::wait's timeout marker fails, which catches a
    // handler that never calls its responder.
    EXPECT_NE(value, Json(cmdtest::Answer::kNoAnswer));
  }
}

TEST(CommandTable, OnlyExactNamesMatch) {
  cmdtest::TestApp t;
  const auto& d = commands::launcher_dispatcher();
  // Matching is exact and case-sensitive: case changes, surrounding spaces, a prefix, a longer
  // name, an unhandled name and the empty string are all rejected.
  for (const char* name : {"Get_config", "GET_CONFIG", "get_config ", " get_config", "get_conf", "get_configs",
                           "get_server_status", ""}) {
    SCOPED_TRACE(name);
    cmdtest::Answer answer;
    EXPECT_FALSE(d.dispatch(t.app, name, cmdtest::args_of("{}"), answer.responder(name)));
  }
  // An 11-byte name ending in NUL must not match, so names are compared by their full length and
  // not as C strings.
  EXPECT_FALSE(d.dispatch(t.app, std::string("get_config\0", 11), cmdtest::args_of("{}"),
                          cmdtest::Answer().responder("x")));
  // The exact name, as a control, is handled and answers ok.
  auto answer = cmdtest::call(d, t.app, "get_config");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->first);
}

// The shell's own handler slot: an unknown name is left for the shell to reject.
TEST(CommandTable, TheShellHandlerLeavesUnknownNamesUntouched) {
  cmdtest::TestApp t;
  // dispatch_invoke takes no app argument; the current app is set first and cleared at the end so
  // later tests do not see this one's app.
  shell::set_current_app(&t.app);
  cmdtest::Answer unknown;
  auto kept = unknown.responder("get_server_status");  // the shell keeps its copy to reject with
  // False means the name was not taken, and the responder must stay unused so the shell can still
  // reject the call with it.
  EXPECT_FALSE(commands::dispatch_invoke({"get_server_status", nlohmann::json::object(), kept}));
  EXPECT_FALSE(unknown.arrived());
  cmdtest::Answer known;
  // A known name returns true and its answer arrives through the responder that was passed in.
  EXPECT_TRUE(commands::dispatch_invoke({"build_info", nlohmann::json::object(), known.responder("build_info")}));
  EXPECT_TRUE(known.wait().first);
  shell::set_current_app(nullptr);
}

}  // namespace
