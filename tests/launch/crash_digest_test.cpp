// The crash digest: line cuts, choice under a budget, the crash report's
// stack priority, the log's error and tail lines, and the assembly from
// fixture files.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <future>

#include <gtest/gtest.h>

#include "launch/crash_digest.hpp"
#include "memory_cap.hpp"
#include "session_fixture.hpp"

namespace {

using namespace playtest;
using launch::DigestLine;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(CrashDigest, TruncateLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain  \t ", "plain"},
      {"  lead kept", "  lead kept"},
      {repeat('x', 300), repeat('x', 300)},
      {repeat('x', 500), repeat('x', 300) + "\u2026"},
      // Characters, not bytes: 301 two-byte letters are cut at 300.
      {[] { std::string s; for (int i = 0; i < 301; ++i) s += "\u00e9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 300; ++i) s += "\u00e9"; return s + "\u2026"; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(launch::truncate_line(c.in), c.out);
}

TEST(CrashDigest, LineKinds) {
  EXPECT_TRUE(launch::is_stack_frame_line("\tat net.minecraft.Main.main(Main.java:1)"));
  EXPECT_TRUE(launch::is_stack_frame_line("  ... 12 more"));
  EXPECT_FALSE(launch::is_stack_frame_line("atlas loaded"));
  EXPECT_FALSE(launch::is_stack_frame_line("Caused by: x"));
  EXPECT_TRUE(launch::is_error_log_line("[12:00:00] [Render thread/ERROR]: bad"));
  EXPECT_TRUE(launch::is_error_log_line("[ERROR] bad"));
  EXPECT_FALSE(launch::is_error_log_line("[12:00:00] [main/WARN]: error in text"));
}

TEST(CrashDigest, DigestLinesChoosesUnderTheBudgetAndMarksGaps) {
  // Budget 50 leaves 10 usable characters: each line below costs 4.
  struct Case {
    const char* name;
    std::vector<DigestLine> lines;
    std::string out;
  } cases[] = {
      {"priority first, gaps marked, none at the end",
       {{"aaa", false}, {"bbb", true}, {"ccc", false}, {"ddd", true}, {"eee", false}},
       "\t...\nbbb\n\t...\nddd"},
      {"a later shorter line still fits",
       {{"1234567", true}, {"123", true}, {"1", true}},
       "1234567\n\t...\n1"},
      {"nothing fits", {{repeat('z', 20), true}}, ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(launch::digest_lines(c.lines, 50), c.out) << c.name;
}

TEST(CrashDigest, StackFramesKeepPriorityAtTheHeadOfEachRunUpToTwentyInAll) {
  std::string report = "Description: boom\n";
  auto trace = [&](int frames) {
    report += "java.lang.RuntimeException: x\n";
    for (int i = 1; i <= frames; ++i) report += "\tat a.B.m" + std::to_string(i) + "(B.java)\n" + (i == 3 ? "\n" : "");
  };
  trace(50);
  for (int i = 0; i < 4; ++i) trace(10);
  report += "-- System Details --\nJava: 17\n";
  auto lines = launch::crash_report_lines(report);

  std::vector<int> priority_per_run;
  for (const auto& l : lines) {
    if (!launch::is_stack_frame_line(l.text)) {
      priority_per_run.push_back(0);
      continue;
    }
    if (l.priority) ++priority_per_run.back();
  }
  // "Description" line, then five traces: 6, 6, 6, 2 (20 in all), 0.
  EXPECT_EQ(priority_per_run, (std::vector<int>{0, 6, 6, 6, 2, 0}));
  EXPECT_EQ(lines.back().text, "\tat a.B.m10(B.java)");  // system details and after are left out
}

TEST(CrashDigest, LogKeepsErrorLinesAndAsManyTailLinesAsFit) {
  {
    std::string log;
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "l" + to_string(i).
    for (int i = 1; i <= 10; ++i) log.append("l").append(std::to_string(i)).append("\n");
    auto lines = launch::log_lines(log);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_FALSE(lines.front().priority);
  }
  {
    // 50 error lines before the tail: the first 30 and the last 10 stay.
    std::string log;
    for (int i = 1; i <= 50; ++i) log += "[main/ERROR]: e" + std::to_string(i) + "\n";
    for (int i = 1; i <= 30; ++i) log += repeat('t', 500) + "\n";
    auto lines = launch::log_lines(log);
    std::vector<std::string> errors;
    for (const auto& l : lines)
      if (l.priority) errors.push_back(l.text);
    ASSERT_EQ(errors.size(), 40u);
    EXPECT_EQ(errors[29], "[main/ERROR]: e30");
    EXPECT_EQ(errors[30], "[main/ERROR]: e41");
    // Room for one cut tail line (302) after the error lines, not for two.
    ASSERT_EQ(lines.size(), 41u);
    EXPECT_EQ(lines.back().text, std::string(300, 't') + "\u2026");
  }
  {
    // Long tail lines without errors: the last four (302 each) always fit.
    std::string log;
    for (int i = 1; i <= 30; ++i) log += std::to_string(i % 10) + repeat('t', 499) + "\n";
    auto lines = launch::log_lines(log);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines.front().text.starts_with("7"));
    EXPECT_EQ(launch::digest_lines(lines, launch::kLogBudget).find("\t..."), std::string::npos);
  }
}

class CrashDigestFiles : public ::testing::Test {
 protected:
  shelltest::TempDir dir;
  core::SystemTime start = std::chrono::system_clock::now() - 1h;

  void age(const fs::path& file, std::chrono::hours before_start) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - 1h - before_start);
  }
};

TEST_F(CrashDigestFiles, NoFilesGiveTheOutputTailAlone) {
  EXPECT_EQ(launch::build_crash_digest(dir.path(), start, "last words"), "last words");
}

TEST_F(CrashDigestFiles, ReportOlderThanTheStartIsIgnored) {
  const auto old = dir.path() / "crash-reports/crash-old-client.txt";
  write_file(old, "Description: old\n");
  age(old, 2h);
  EXPECT_EQ(launch::build_crash_digest(dir.path(), start, "tail"), "tail");
}

// A game that dies before its logging starts (the JVM refuses its options,
// the main class is missing) leaves the log of the last game that ran: its
// lines are not why this one ended.
TEST_F(CrashDigestFiles, LogOfAnEarlierGameIsLeftOut) {
  const auto log = dir.path() / "logs/latest.log";
  write_file(log, "[main/ERROR]: yesterday's trouble\n[main/INFO]: Stopping!\n");
  age(log, 24h);
  EXPECT_EQ(launch::build_crash_digest(dir.path(), start, "Error: Could not create the Java Virtual Machine."),
            "Error: Could not create the Java Virtual Machine.");

  // Written since the start, it is this game's.
  age(log, -0h);
  EXPECT_NE(launch::build_crash_digest(dir.path(), start, "tail").find("yesterday's trouble"), std::string::npos);
}

TEST_F(CrashDigestFiles, ReportThatStartsWithSystemDetailsGivesNoSection) {
  write_file(dir.path() / "crash-reports/crash-x-client.txt", "-- System Details --\nJava: 17\n");
  EXPECT_EQ(launch::build_crash_digest(dir.path(), start, "tail"), "tail");
}

TEST_F(CrashDigestFiles, SectionsFromTheNewestFilesThenTheLastOutput) {
  const auto older = dir.path() / "crash-reports/crash-1-client.txt";
  write_file(older, "Description: older\n");
  age(older, -0h);  // still after the start, but older than the next one
  write_file(dir.path() / "crash-reports/crash-2-client.txt",
             "---- Minecraft Crash Report ----\r\n\r\nDescription: Rendering overlay\r\n"
             "java.lang.NullPointerException\r\n\tat a.B.c(B.java:1)\r\n"
             "A detailed walkthrough of the error\r\nnot shown\r\n");
  std::string fml;
  for (int i = 1; i <= 60; ++i) fml += "fml line " + std::to_string(i) + "\n\n";
  write_file(dir.path() / "crash-reports/crash-2-fml.txt", fml);
  write_file(dir.path() / "logs/latest.log", "[main/INFO]: start\n[Render thread/ERROR]: failed\n[main/INFO]: end\n");

  const std::string digest = launch::build_crash_digest(dir.path(), start, "out 1\nout 2");
  EXPECT_TRUE(digest.starts_with("[crash report crash-2-client.txt]\n---- Minecraft Crash Report ----\n"
                                 "Description: Rendering overlay\njava.lang.NullPointerException\n\tat a.B.c(B.java:1)\n\n"
                                 "[fml report crash-2-fml.txt]\nfml line 1\n"))
      << digest;
  EXPECT_EQ(digest.find("not shown"), std::string::npos);
  EXPECT_NE(digest.find("fml line 25\n\n[logs/latest.log: ERROR lines + last 30]\n[main/INFO]: start\n"
                        "[Render thread/ERROR]: failed\n[main/INFO]: end\n\n[last output]\nout 1\nout 2"),
            std::string::npos)
      << digest;
  EXPECT_EQ(digest.find("fml line 26"), std::string::npos);
}

// An error loop can grow the log by gigabytes: only its ends are read, so
// the digest comes out right in a few megabytes of memory.
TEST_F(CrashDigestFiles, HugeFilesAreReadOnlyWhereTheDigestLooks) {
  std::string tail = "\n[12:30:00] [Render thread/ERROR]: late failure\n";
  std::string expected_tail;
  for (int i = 1; i <= 30; ++i) {
    const std::string line = "[12:30:01] [main/INFO]: line " + std::to_string(i);
    tail += line + "\n";
    expected_tail += "\n" + line;
  }
  memcap::write_sparse(dir.path() / "logs/latest.log", "[12:00:00] [main/ERROR]: first failure\n", 3 * memcap::kGiB,
                       tail);
  memcap::write_sparse(dir.path() / "crash-reports/crash-1-client.txt", "Description: huge\n\n", 3 * memcap::kGiB,
                       "");

  auto digest = memcap::run_with_memory_cap([&] { return launch::build_crash_digest(dir.path(), start, "out"); },
                                            64 << 20);
  ASSERT_TRUE(digest) << "the digest did not finish within 64 MiB";
  EXPECT_TRUE(digest->starts_with("[crash report crash-1-client.txt]\nDescription: huge\n")) << *digest;
  EXPECT_TRUE(digest->ends_with("\n\n[logs/latest.log: ERROR lines + last 30]\n"
                                "[12:00:00] [main/ERROR]: first failure\n"
                                "[12:30:00] [Render thread/ERROR]: late failure" +
                                expected_tail + "\n\n[last output]\nout"))
      << *digest;
}

TEST_F(CrashDigestFiles, LogBetweenOneAndTwoWindowsCountsEachErrorLineOnce) {
  // An error line that a head window and a tail window would both hold.
  const std::size_t third = launch::kLogWindowBytes * 2 / 3;
  std::string log = "[main/ERROR]: early\n" + repeat('x', third) + "\n[main/ERROR]: middle\n" + repeat('y', third) + "\n";
  for (int i = 1; i <= 30; ++i) log += "t\n";
  write_file(dir.path() / "logs/latest.log", log);
  const std::string digest = launch::build_crash_digest(dir.path(), start, "out");
  EXPECT_NE(digest.find("[main/ERROR]: early\n[main/ERROR]: middle\n"), std::string::npos) << digest;
  EXPECT_EQ(digest.find("middle"), digest.rfind("middle")) << digest;
}

TEST_F(CrashDigestFiles, SomethingOtherThanAFileUnderALogsNameIsSkipped) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in the file system";
#else
  // Opening a pipe that nobody writes to would wait forever.
  const fs::path fifo = dir.path() / "logs/latest.log";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto digest = std::async(std::launch::async, [&] { return launch::build_crash_digest(dir.path(), start, "tail"); });
  if (digest.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the digest is waiting on a pipe";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets it go
  }
  EXPECT_EQ(digest.get(), "tail");
#endif
}

}  // namespace
