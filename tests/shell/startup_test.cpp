/*
 * Checks the shell's start-up helpers through their outputs: the start log line, opening and
 * rotating the log file, the start-up error dialog, the panic text and pending crash file, and
 * what the panic hook prints when the process dies. open_log_file and log_info act on shared
 * logger state that outlives a test, so the LogFile fixture resets it before and after each test,
 * and tests that open a log more than once reset it again in between. Death tests install the
 * panic hook inside the dying statement, so only the child process carries it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/panic.hpp"
#include "shell/panic.hpp"
#include "shell/startup.hpp"
#include "shell/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

TEST(StartLine, Format) {
  struct Case {
    std::optional<std::string> product;
    std::optional<fs::path> exe;
    std::string expected;
  };
  const Case cases[] = {
      {"Quarvelin Launcher", fs::path("/opt/q/quarvelin-launcher"),
       R"(starting Quarvelin Launcher v0.3.12 (0123abcde) on linux x86_64; exe Some("/opt/q/quarvelin-launcher"))"},
      {std::nullopt, std::nullopt, "starting launcher v0.3.12 (0123abcde) on linux x86_64; exe None"},
      {"Q", fs::path(R"(C:\Program Files\Q "x".exe)"),
       R"(starting Q v0.3.12 (0123abcde) on linux x86_64; exe Some("C:\\Program Files\\Q \"x\".exe"))"},
      {"Q", fs::path("/a\nb\tc\x01"), R"(starting Q v0.3.12 (0123abcde) on linux x86_64; exe Some("/a\nb\tc\u{1}"))"},
  };
  // Version, commit, system and architecture are fixed, so only the product and exe vary between
  // the expected lines.
  for (const auto& c : cases)
    EXPECT_EQ(shell::start_line(c.product, "0.3.12", "0123abcde", "linux", "x86_64", c.exe), c.expected);
}

struct LogFile : ::testing::Test {
  shelltest::TempDir tmp;
  void SetUp() override { core::logger_testing::reset(); }
  void TearDown() override { core::logger_testing::reset(); }
  // Creates the parent folders, then writes exactly size bytes of fill, truncating any existing
  // file; binary mode keeps the size exact.
  static void write_size(const fs::path& p, std::uintmax_t size, char fill) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
  }
};

TEST_F(LogFile, RotatesOnlyAboveOneMebibyte) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // The boundary sits at exactly 1 MiB: 1,048,576 bytes is appended to, 1,048,577 rotates, and an
  // empty log is kept.
  for (auto c : {Case{1'048'576, false}, Case{1'048'577, true}, Case{0, false}}) {
    // Reset again for each case, otherwise the logger would still hold the previous case's open
    // file.
    core::logger_testing::reset();
    // Each size gets its own base folder, so no case sees another's files.
    fs::path base = tmp.path() / std::to_string(c.size);
    fs::path log = base / "Quarvelin Launcher" / "launcher.log";
    write_size(log, c.size, 'a');
    // A 10-byte .old copy exists beforehand; after a rotation its size equals the moved log, which
    // shows that it was replaced.
    write_size(fs::path(log) += ".old", 10, 'o');  // an older copy is replaced
    auto used = shell::open_log_file({base}, "Quarvelin Launcher");
    ASSERT_EQ(used, log);
    // Writes one record, so a freshly started log holds only that record and stays under 100
    // bytes.
    core::log_info("t", "after");
    auto old_size = fs::file_size(fs::path(log) += ".old");
    if (c.rotated) {
      EXPECT_EQ(old_size, c.size);
      EXPECT_LT(fs::file_size(log), 100u) << "a fresh log is started";
    } else {
      EXPECT_EQ(old_size, 10u);
      EXPECT_GT(fs::file_size(log), c.size) << "appended to";
    }
  }
}

TEST_F(LogFile, SkipsUnusableFolders) {
  fs::path blocked = tmp.path() / "blocked";
  // A regular file at the folder's path makes it unusable, so open_log_file moves on to the next
  // candidate.
  std::ofstream(blocked) << "a file where a folder should be";
  fs::path good = tmp.path() / "good";
  auto used = shell::open_log_file({blocked, good}, "Launcher");
  EXPECT_EQ(used, good / "Launcher" / "launcher.log");

  core::logger_testing::reset();
  // With no usable folder the result is empty, but records still reach the in-memory tail; the
  // reset above leaves exactly this one there.
  EXPECT_FALSE(shell::open_log_file({blocked}, "Launcher"));
  core::log_info("t", "still reaches the tail");
  EXPECT_EQ(core::log_tail_snapshot().size(), 1u);
}

TEST(StartupErrorDialog, Text) {
  // The caption is the product plus " - startup error". The text sections are separated by blank
  // lines, and the log path stands on its own line.
  auto d = shell::startup_error_dialog("Quarvelin Launcher", "failed to initialise GTK", fs::path("/s/launcher.log"));
  EXPECT_EQ(d.caption, "Quarvelin Launcher - startup error");
  EXPECT_EQ(d.text,
            "Quarvelin Launcher could not start.\n\nfailed to initialise GTK\n\nA log was saved to:\n/s/launcher.log\n\n"
            "Please send a screenshot of this message and that file to support.");
  // Without a log path, the log section reads "No log file could be written." and the closing
  // request still follows.
  auto none = shell::startup_error_dialog("Launcher", "x", std::nullopt);
  EXPECT_EQ(none.caption, "Launcher - startup error");
  EXPECT_NE(none.text.find("\n\nNo log file could be written.\n\nPlease send"), std::string::npos);
}

// The dialog adds no install advice of its own: a WebView2 failure that is not
// a missing runtime (a crashed view, a refused environment) keeps its cause,
// and the window host's "not installed" text is the only one that says so.
TEST(StartupErrorDialog, WebView2FailuresKeepTheirOwnCause) {
  // Two messages mention WebView2 and one does not; each is passed through verbatim into the same
  // template.
  const char* errors[] = {"Failed to setup app: the WebView2 environment could not be created (0x80070005)",
                          "WEBVIEW failed", "failed to initialise GTK"};
  for (const char* error : errors) {
    auto d = shell::startup_error_dialog("Q", error, std::nullopt);
    EXPECT_EQ(d.text, fmt::format("Q could not start.\n\n{}\n\nNo log file could be written.\n\nPlease send a "
                                  "screenshot of this message and that file to support.",
                                  error));
  }
}

TEST(Panic, TextAndPendingCrashFile) {
  // The location line comes first, then the message; an empty message leaves only the location
  // line, with no trailing newline.
  EXPECT_EQ(shell::panic_text("Failed to setup app: x", "src/a.cpp:12:5"), "panic: src/a.cpp:12:5\nFailed to setup app: x");
  EXPECT_EQ(shell::panic_text("", "src/a.cpp:1:2"), "panic: src/a.cpp:1:2");

  shelltest::TempDir tmp;
  // Neither folder exists yet, so write_pending_crash must create them.
  fs::path dir = tmp.path() / "not" / "yet";
  shell::write_pending_crash(dir, "first");
  // The second write replaces the first, and its text is stored exactly as given.
  shell::write_pending_crash(dir, "panic: second");
  std::ifstream in(dir / "pending-crash.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "panic: second") << "replaced, no line end added";
  EXPECT_FALSE(fs::exists(dir / "pending-crash.txt.tmp"));
}

// Every way into the panic path names a place before the message: the
// caller of core::panic (as the shell's own panic() does), or "<unknown>"
// where nothing names one.
// One or more digits in the death test's regular expressions: GoogleTest's
// own simple syntax on Windows, POSIX extended ones elsewhere.
#ifdef GTEST_USES_SIMPLE_RE
constexpr const char* kDigits = "\\d+";
#else
// Matches the column number that follows the line in the panic location.
constexpr const char* kDigits = "[0-9]+";
#endif

TEST(PanicDeathTest, TextNamesThePlaceThenTheMessage) {
  // The threadsafe style re-runs the test binary for each death statement, so the child starts
  // clean even for the statement that spawns a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Holds the number of the next line, where core::panic is called, so the two lines must stay
  // adjacent.
  const int line = __LINE__ + 1;
  auto raise = [] { shell::install_panic_hook(); core::panic("state broken"); };
  EXPECT_DEATH(raise(), "ERROR panic: tests/shell/startup_test\\.cpp:" + std::to_string(line) + ":" + kDigits + "\nstate broken\n");
  // std::terminate without an exception names no place, so the location is "<unknown>".
  EXPECT_DEATH(([] { shell::install_panic_hook(); std::terminate(); }()),
               "ERROR panic: <unknown>\nterminate called without an active exception\n");
  // An exception escaping a thread's function reaches terminate; the hook reports it as "uncaught
  // exception: " followed by what().
  EXPECT_DEATH(([] {
                 shell::install_panic_hook();
                 std::thread([] { throw std::runtime_error("worker failed"); }).join();
               }()),
               "ERROR panic: <unknown>\nuncaught exception: worker failed\n");
}

}  // namespace
