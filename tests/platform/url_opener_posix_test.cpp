/*
 * Tests XdgUrlOpener by pointing it at small shell scripts written into a scratch folder. Each
 * script records the arguments it received and exits with a chosen code. The checks cover four
 * things: the address reaching the program as one argument that no shell reads, exit codes
 * becoming error text, bad addresses being refused before any program starts, and opening
 * returning while the launched program keeps running.
 */
#include "platform/linux/url_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "core/files.hpp"
#include "core/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::xdg::XdgOpenSettings;
using platform::xdg::XdgUrlOpener;

// A stand-in for xdg-open that writes its argument count and arguments, one
// per line, and ends with the given code.
fs::path fake_opener(const ScratchDir& dir, const std::string& name, int exit_code, const std::string& extra = "") {
  // The extra text goes before the exit line, so it can replace the shell (with exec) before exit
  // is ever reached.
  fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" << (dir / (name + ".args")).string() << "\"\n"
                        << extra << "exit " << exit_code << "\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

std::string args_seen(const ScratchDir& dir, const std::string& name) {
  // If the args file is missing, the script never ran, and "<not run>" says so.
  return core::read_file(dir / (name + ".args")).value_or("<not run>");
}

TEST(XdgUrlOpener, HandsTheAddressOverAsOneArgumentWithoutAShell) {
  ScratchDir dir;
  XdgUrlOpener opener({fake_opener(dir, "open-ok", 0).string()});
  // The address holds a space, quotes, ';', $(...) and backticks. Output of "1\n" + url proves it
  // arrived as exactly one untouched argument. A missing pwned file proves nothing evaluated it.
  const std::string url = "https://quarvelin.example/a b?x='1'&y=\"2\";$(touch " + (dir / "pwned").string() + ")`id`";
  ASSERT_TRUE(opener.open_url(url).has_value());
  EXPECT_EQ(args_seen(dir, "open-ok"), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(XdgUrlOpener, ReportsWhyTheBrowserDidNotOpen) {
  ScratchDir dir;
  struct Case {
    int code;
    std::string suffix;
  };
  // Codes 3 and 4 get worded reasons and any other code reports its number. Every message starts
  // with the program's path.
  const Case cases[] = {
      {3, " failed: no program is set up to open it"},
      {4, " failed: the action failed"},
      {9, " failed (exit code: 9)"},
  };
  for (const auto& c : cases) {
    auto program = fake_opener(dir, "open-" + std::to_string(c.code), c.code).string();
    auto result = XdgUrlOpener({program}).open_url("https://quarvelin.example/");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), program + c.suffix);
  }
  auto missing = XdgUrlOpener({(dir / "no-such-program").string()}).open_url("https://quarvelin.example/");
  ASSERT_FALSE(missing.has_value());
  // A program that does not exist fails with a different prefix, because it never got to exit with
  // a code.
  EXPECT_TRUE(missing.error().starts_with("failed to start ")) << missing.error();
}

TEST(XdgUrlOpener, RefusesAddressesThatCouldActAsOptionsOrCarryControls) {
  ScratchDir dir;
  XdgUrlOpener opener({fake_opener(dir, "open-ok", 0).string()});
  // Covered here: a leading dash, an empty address, an embedded newline and the DEL control byte.
  // The args file staying absent shows that each is refused before the program runs.
  for (std::string url : {std::string("--help"), std::string("-x"), std::string(""),
                          std::string("https://a.example/\nsecond"), std::string("https://a.example/\x7f")}) {
    EXPECT_FALSE(opener.open_url(url).has_value()) << url;
  }
  EXPECT_EQ(args_seen(dir, "open-ok"), "<not run>");
}

// Some xdg-open fallbacks run the browser in the foreground until it closes;
// opening must not wait for that.
TEST(XdgUrlOpener, ABrowserKeptInTheForegroundCountsAsOpened) {
  ScratchDir dir;
  const fs::path pid_file = dir / "browser.pid";
  // The script writes its own PID and then execs sleep 60, so that PID is the still-running
  // process. With the 200 ms setting, opening must return long before the sleep would end.
  XdgOpenSettings settings{
      fake_opener(dir, "open-slow", 0, "echo $$ > " + pid_file.string() + "\nexec sleep 60\n").string(),
      std::chrono::milliseconds(200)};
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(XdgUrlOpener(settings).open_url("https://quarvelin.example/").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Kills the leftover sleep so it does not outlive the test.
  if (auto pid = core::read_file(pid_file)) ::kill(std::stoi(*pid), SIGKILL);
}

}  // namespace
