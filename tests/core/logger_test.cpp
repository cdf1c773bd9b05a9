/*
 * Checks the logger's outputs: one line per record, made of whole seconds, a level name and the
 * message, written to stderr, an optional log file and an in-memory tail. The fixture sends the
 * logger's stderr into a scratch file through logger_testing::reset(fd). drain_stderr detaches the
 * logger and returns what was written. The tests cover line format, dropped Debug and Trace
 * records, the 200-line tail, appending to a log file that can be set only once, write failures,
 * cutting oversized messages, and pre-1970 clocks.
 */
#include "core/logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/files.hpp"
#include "core/os_file.hpp"
#include "core/scratch_dir.hpp"

namespace {

// What the logger writes to stderr goes to a file here.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    err_ = core::os::open_write(dir_ / "stderr", 0600);
    ASSERT_GE(err_, 0);
    // Every test in this fixture starts with the logger writing to this file, not the real stderr.
    core::logger_testing::reset(err_);
  }
  void TearDown() override {
    core::logger_testing::reset();
    if (err_ >= 0) core::os::close(err_);
  }
  std::string drain_stderr() {
    // The logger is detached from err_ before the descriptor is closed and the file is read back.
    core::logger_testing::reset();
    core::os::close(err_);
    // Marks the descriptor as closed, so TearDown does not close it a second time.
    err_ = -1;
    // If the read fails, the placeholder text shows up in the failure message instead of an empty
    // string.
    return core::read_file(dir_ / "stderr").value_or("<unreadable>");
  }
  ScratchDir dir_;
  int err_ = -1;
};

TEST_F(LoggerTest, LineFormatHasSecondsLevelAndMessageOnly) {
  core::log_warn("app_lib::startup", "tray icon unavailable: {}", "no tray");
  core::log_info("app_lib::startup", "setup complete");
  core::log_error("app_lib::x", "two\nlines");
  auto out = drain_stderr();
  // The target argument never appears in the line, and a newline inside a message is written
  // unchanged.
  std::regex re(R"(^\d+ WARN tray icon unavailable: no tray\n\d+ INFO setup complete\n\d+ ERROR two\nlines\n$)");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST_F(LoggerTest, DebugAndTraceGoNowhere) {
  core::log_record(core::LogLevel::Debug, "t", "debug");
  core::log_record(core::LogLevel::Trace, "t", "trace");
  // Both the tail and stderr are empty, so records below Info reach none of the outputs.
  EXPECT_TRUE(core::log_tail_snapshot().empty());
  EXPECT_EQ(drain_stderr(), "");
}

TEST_F(LoggerTest, TailKeepsTheLast200Lines) {
  // Exactly 200 records fill the tail without dropping any, so r1 is still first.
  for (int i = 1; i <= 200; ++i) core::log_info("t", "r{}", i);
  auto tail = core::log_tail_snapshot();
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_TRUE(tail.front().ends_with(" INFO r1"));
  // The 201st record pushes out the oldest, so the tail now runs from r2 to r201.
  core::log_info("t", "r201");
  tail = core::log_tail_snapshot();
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_TRUE(tail.front().ends_with(" INFO r2"));
  EXPECT_TRUE(tail.back().ends_with(" INFO r201"));
}

TEST_F(LoggerTest, FileIsAppendedAndSetOnlyOnce) {
  auto path = dir_ / "launcher.log";
  { std::ofstream(path, std::ios::binary) << "old line\n"; }
  ASSERT_TRUE(core::set_log_file(path));
  // A second call returns false, and log_file_path still reports the first path.
  EXPECT_FALSE(core::set_log_file(dir_ / "other.log"));
  core::log_info("t", "hello");
  EXPECT_EQ(core::log_file_path(), path);
  // The result is discarded; the call only resets the logger before the log file is read.
  drain_stderr();
  auto content = core::read_file(path);
  ASSERT_TRUE(content);
  EXPECT_TRUE(std::regex_match(*content, std::regex("old line\n\\d+ INFO hello\n"))) << *content;
}

TEST_F(LoggerTest, FailedFileWriteStillReachesStderrAndTail) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no device like /dev/full that accepts an open and fails every write";
#endif
  // /dev/full accepts the open and fails every write.
  ASSERT_TRUE(core::set_log_file("/dev/full"));
  // The file write fails, but the record must still reach the other two outputs.
  core::log_info("t", "still here");
  EXPECT_TRUE(core::log_tail_snapshot().back().ends_with("INFO still here"));
  EXPECT_NE(drain_stderr().find("INFO still here"), std::string::npos);
}

// A huge record (a child's output without line ends) is cut before any of
// the three outputs sees it, at a character boundary, and says how much went.
TEST(LogRecord, HugeMessagesAreCutAndMarked) {
  const std::size_t max = 64 * 1024;
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string message;
    std::string kept_end;  // how the kept part ends
    std::string marker;    // "" when nothing is cut
  };
  const Case cases[] = {
      {"exactly the limit", std::string(max, 'a'), "aaa", ""},
      {"one byte over", std::string(max, 'a') + "b", "aaa", " [cut: 1 more bytes]"},
      {"a character across the limit goes whole", std::string(max - 1, 'a') + euro + "z", "aaa",
       " [cut: 4 more bytes]"},
      {"a mebibyte", std::string(1 << 20, 'x'), "xxx", " [cut: " + std::to_string((1 << 20) - max) + " more bytes]"},
  };
  // This test has no fixture, so it makes its own directory, named with the process id.
  auto dir = std::filesystem::temp_directory_path() / ("logger-cut-" + std::to_string(core::os::process_id()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old files are removed so each case reads back only its own single record.
    std::filesystem::remove(dir / "stderr");
    std::filesystem::remove(dir / "launcher.log");
    int err = core::os::open_write(dir / "stderr", 0600);
    ASSERT_GE(err, 0);
    core::logger_testing::reset(err);
    ASSERT_TRUE(core::set_log_file(dir / "launcher.log"));
    // Passing the message through "{}" keeps format braces in the payload from being interpreted.
    core::log_info("t", "{}", c.message);
    const auto tail = core::log_tail_snapshot();
    core::logger_testing::reset();
    core::os::close(err);

    ASSERT_EQ(tail.size(), 1u);
    std::ifstream file_in(dir / "launcher.log", std::ios::binary), err_in(dir / "stderr", std::ios::binary);
    std::string in_file((std::istreambuf_iterator<char>(file_in)), {});
    std::string in_stderr((std::istreambuf_iterator<char>(err_in)), {});
    EXPECT_EQ(in_file, in_stderr);
    // The file, stderr and the one tail entry must hold the same text, which shows the cut happens
    // before any output.
    EXPECT_EQ(in_file, tail[0] + "\n");
    // For the multi-byte case there are max+3 bytes: max-1 'a' bytes, three character bytes, then
    // 'z'. Keeping the character would exceed max, so the cut falls before it and removes 3+1 = 4
    // bytes.
    ASSERT_TRUE(in_file.ends_with(c.kept_end + c.marker + "\n")) << in_file.substr(in_file.size() - 40);
    const std::size_t prefix = in_file.find(" INFO ") + 6;
    // Kept message bytes equal the line length minus the trailing newline, minus the marker, minus
    // the prefix up to and including " INFO ".
    const std::size_t kept = in_file.size() - 1 - c.marker.size() - prefix;
    EXPECT_LE(kept, max);
    EXPECT_EQ(c.message.compare(0, kept, in_file, prefix, kept), 0) << "the start of the message is kept";
  }
  std::filesystem::remove_all(dir);
}

TEST(LogLine, ClockBefore1970GivesZero) {
  // A negative clock reading is printed as 0, while a positive one is printed unchanged.
  EXPECT_EQ(core::format_log_line(-5, core::LogLevel::Info, "m"), "0 INFO m");
  EXPECT_EQ(core::format_log_line(1700000000, core::LogLevel::Error, "m"), "1700000000 ERROR m");
}

}  // namespace
