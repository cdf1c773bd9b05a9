#include "core/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(pipe_), 0);
    core::logger_testing::reset(pipe_[1]);
  }
  void TearDown() override {
    core::logger_testing::reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  std::string drain_stderr() {
    ::close(pipe_[1]);
    pipe_[1] = -1;
    core::logger_testing::reset();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int pipe_[2]{-1, -1};
};

TEST_F(LoggerTest, LineFormatHasSecondsLevelAndMessageOnly) {
  core::log_warn("app_lib::startup", "tray icon unavailable: {}", "no tray");
  core::log_info("app_lib::startup", "setup complete");
  core::log_error("app_lib::x", "two\nlines");
  auto out = drain_stderr();
  std::regex re(R"(^\d+ WARN tray icon unavailable: no tray\n\d+ INFO setup complete\n\d+ ERROR two\nlines\n$)");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST_F(LoggerTest, DebugAndTraceGoNowhere) {
  core::log_record(core::LogLevel::Debug, "t", "debug");
  core::log_record(core::LogLevel::Trace, "t", "trace");
  EXPECT_TRUE(core::log_tail_snapshot().empty());
  EXPECT_EQ(drain_stderr(), "");
}

TEST_F(LoggerTest, TailKeepsTheLast200Lines) {
  for (int i = 1; i <= 200; ++i) core::log_info("t", "r{}", i);
  auto tail = core::log_tail_snapshot();
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_TRUE(tail.front().ends_with(" INFO r1"));
  core::log_info("t", "r201");
  tail = core::log_tail_snapshot();
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_TRUE(tail.front().ends_with(" INFO r2"));
  EXPECT_TRUE(tail.back().ends_with(" INFO r201"));
}

TEST_F(LoggerTest, FileIsAppendedAndSetOnlyOnce) {
  auto dir = std::filesystem::temp_directory_path() / ("logger-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "launcher.log";
  { std::ofstream(path) << "old line\n"; }
  ASSERT_TRUE(core::set_log_file(path));
  EXPECT_FALSE(core::set_log_file(dir / "other.log"));
  core::log_info("t", "hello");
  EXPECT_EQ(core::log_file_path(), path);
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(std::regex_match(content, std::regex("old line\n\\d+ INFO hello\n"))) << content;
  drain_stderr();
  std::filesystem::remove_all(dir);
}

TEST_F(LoggerTest, FailedFileWriteStillReachesStderrAndTail) {
  // /dev/full accepts the open and fails every write.
  ASSERT_TRUE(core::set_log_file("/dev/full"));
  core::log_info("t", "still here");
  EXPECT_TRUE(core::log_tail_snapshot().back().ends_with("INFO still here"));
  EXPECT_NE(drain_stderr().find("INFO still here"), std::string::npos);
}

TEST(LogLine, ClockBefore1970GivesZero) {
  EXPECT_EQ(core::format_log_line(-5, core::LogLevel::Info, "m"), "0 INFO m");
  EXPECT_EQ(core::format_log_line(1700000000, core::LogLevel::Error, "m"), "1700000000 ERROR m");
}

}  // namespace
