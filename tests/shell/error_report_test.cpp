/*
 * Tests how an error report is built and sent: mod files are listed and packed into chunked report
 * lines, the log tail is trimmed to make room for a version line and the mod lines, Java is probed
 * through JAVA_HOME and then PATH, and system facts, Java text, error text and log lines are
 * scrubbed of personal data and cut to length. Most tests replace the machine through
 * ReportSources: FakeFacts or BrokenFacts answer the fact queries, and JavaProbe's env and run
 * hooks answer variable lookups and program runs. Collected and Steady tie such sources to a
 * scratch folder that also holds the install id and mods. One test uses the real machine, its log
 * and the process-wide scrubber. The last group posts reports to a test world and checks statuses,
 * time-outs and the body's shape.
 */
#include "shell/error_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "core/launcher_version.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "fakeworld/error_report.hpp"
#include "fakeworld/test_world.hpp"
#include "shell/install_id.hpp"
#include "shell/scrubber.hpp"
#include "skip_reasons.hpp"

namespace {

namespace fs = std::filesystem;
using platform::FactQuery;
using Lines = std::vector<std::string>;
// The report names the build's own version.
const std::string kLauncherLine = "[report] launcher " + std::string(core::kLauncherVersion);

// Answers each query from `answers` and records every query in `asked`, so a test can check which
// facts were read and in what order.
class FakeFacts : public platform::SystemFacts {
 public:
  std::map<FactQuery, Lines> answers;
  std::vector<FactQuery> asked;
  Lines lines(FactQuery q) override {
    asked.push_back(q);
    // operator[] inserts an empty list for a query with no entry, so an unset fact reads as no
    // lines; the collection then gives an empty string or no RAM.
    return answers[q];
  }
  std::uint32_t logical_processors() override { return 4; }
};

// Binary mode writes the bytes unchanged, including "\r\n" and bytes that are not UTF-8; an
// existing file is overwritten.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Joins n copies of s; repeat("zz ", 3) is "zz zz zz ".
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A mod entry of exactly `chars` characters, with a two-byte letter so that
// a byte count would differ.
std::string entry_of(std::size_t chars, char tag) {
  // One ASCII tag and chars-1 copies of é, two bytes each, so entry_of(200, 'a') is 200 characters
  // but 399 bytes; chars must be at least one.
  return std::string(1, tag) + repeat("\xC3\xA9", chars - 1);
}

// ---- mod listing ----

struct ChunkCase {
  // Case name, printed by PrintTo when a case fails.
  const char* what;
  Lines entries;
  Lines expected;
};

// gtest prints the case by its name instead of dumping the vectors.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.what; }

class ModChunks : public ::testing::TestWithParam<ChunkCase> {};

// Each case passes its entries to mod_listing_lines and expects these exact lines.
TEST_P(ModChunks, Lines) { EXPECT_EQ(shell::mod_listing_lines(GetParam().entries), GetParam().expected); }

// Entries are joined with ", " under a "[report] mods i/n: " header, and chunk length is counted
// in characters: 200 + 2 + 174 = 376 fits one chunk, while 200 + 2 + 175 = 377 splits. An entry
// longer than the limit (500) is kept whole in a chunk of its own. No entries gives a single
// "none" line.
INSTANTIATE_TEST_SUITE_P(
    Listing, ModChunks,
    ::testing::Values(
        ChunkCase{"no entries", {}, {"[report] mods: none"}},
        ChunkCase{"one entry", {"a.jar (3B)"}, {"[report] mods 1/1: a.jar (3B)"}},
        ChunkCase{"joined with a comma", {"a.jar (3B)", "b.jar (4B)"}, {"[report] mods 1/1: a.jar (3B), b.jar (4B)"}},
        ChunkCase{"exactly 376 characters share a chunk",
                  {entry_of(200, 'a'), entry_of(174, 'b')},
                  {"[report] mods 1/1: " + entry_of(200, 'a') + ", " + entry_of(174, 'b')}},
        ChunkCase{"377 characters split",
                  {entry_of(200, 'a'), entry_of(175, 'b')},
                  {"[report] mods 1/2: " + entry_of(200, 'a'), "[report] mods 2/2: " + entry_of(175, 'b')}},
        ChunkCase{"a long entry is its own chunk and not cut",
                  {"x.jar (1B)", entry_of(500, 'l'), "y.jar (1B)"},
                  {"[report] mods 1/3: x.jar (1B)", "[report] mods 2/3: " + entry_of(500, 'l'),
                   "[report] mods 3/3: y.jar (1B)"}}));

TEST(ModListing, FortyChunksThenASummary) {
  Lines entries;
  // Two 300-character entries can never share a chunk (300 + 2 + 300 = 602 > 376), so 45 entries
  // make 45 chunks.
  for (int i = 0; i < 45; ++i) entries.push_back(entry_of(300, static_cast<char>('a' + i % 26)));
  Lines lines = shell::mod_listing_lines(entries);
  // Only the first 40 chunks are shown, then one summary line for the 5 dropped: 41 lines in all.
  // The headers still count to 45.
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0], "[report] mods 1/45: " + entries[0]);
  EXPECT_EQ(lines[39], "[report] mods 40/45: " + entries[39]);
  EXPECT_EQ(lines[40], "[report] mods: 5 more lines not shown");
}

// Only direct children of mods whose names end in lowercase ".jar" are listed, sorted by name,
// with sizes in bytes. A folder named folder.jar counts with 0B, while Upper.JAR, notes.txt and
// sub/deep.jar are left out.
TEST(ModListing, ReadsOnlyJarFilesSortedWithSizes) {
  ScratchDir dir;
  fs::create_directories(dir / "mods" / "folder.jar");
  write_file(dir / "mods" / "zeta.jar", "1234567890");
  write_file(dir / "mods" / "alpha.jar", "abc");
  write_file(dir / "mods" / "Upper.JAR", "x");
  write_file(dir / "mods" / "notes.txt", "x");
  Lines expected{"alpha.jar (3B)", "folder.jar (0B)", "zeta.jar (10B)"};
#ifndef _WIN32
  // A name that is not text; Wine cannot store a lone surrogate, Windows' kind of it.
  write_file(dir / "mods" / "bad\xFFname.jar", "xy");
  // The 0xFF byte becomes U+FFFD (EF BF BD), and the entry sorts between alpha and folder.
  expected.insert(expected.begin() + 1, "bad\xEF\xBF\xBDname.jar (2B)");
#endif
  fs::create_directories(dir / "mods" / "sub");
  write_file(dir / "mods" / "sub" / "deep.jar", "x");
  EXPECT_EQ(shell::list_mod_entries(dir.path()), expected);
}

TEST(ModListing, FallbackEntries) {
  ScratchDir dir;
  // With no app data folder the listing is "unknown".
  EXPECT_EQ(shell::list_mod_entries(std::nullopt), Lines{"unknown"});
  // A missing mods folder is named with the system's error text.
  EXPECT_EQ(shell::list_mod_entries(dir.path()), Lines{"unreadable (No such file or directory)"});
  fs::create_directories(dir / "mods");
  // An empty mods folder gives no entries at all, not a fallback line.
  EXPECT_EQ(shell::list_mod_entries(dir.path()), Lines{});
}

TEST(LogLines, NewestLinesMakeRoomForVersionAndMods) {
  Lines log;
  for (int i = 0; i < 200; ++i) log.push_back("line " + std::to_string(i));
  Lines mods{"m1", "m2", "m3"};
  Lines out = shell::assemble_log_lines(log, mods);
  ASSERT_EQ(out.size(), 200u);
  EXPECT_EQ(out[0], "line 4");
  EXPECT_EQ(out[195], "line 199");
  EXPECT_EQ(out[196], kLauncherLine);
  EXPECT_EQ((Lines{out[197], out[198], out[199]}), mods);

  // Short input is neither padded nor cut: log lines, then the launcher line, then the mods.
  EXPECT_EQ(shell::assemble_log_lines({"a", "b"}, {"m"}), (Lines{"a", "b", kLauncherLine, "m"}));
}

// ---- Java probe ----

// JAVA_HOME as an absolute path of this system, and its candidate.
#ifdef _WIN32
const std::string kOptJdk = "C:\\opt\\jdk";
// The probe is expected to try JAVA_HOME/bin/java (java.exe on Windows), so the case table names
// that path per system.
const std::string kOptJava = "C:\\opt\\jdk\\bin\\java.exe";
const char* const kPathJavaName = "java.exe";
const char* const kPathSeparator = ";";
#else
const std::string kOptJdk = "/opt/jdk";
const std::string kOptJava = "/opt/jdk/bin/java";
const char* const kPathJavaName = "java";
const char* const kPathSeparator = ":";
#endif

struct JavaRun {
  // An empty answer makes the run hook report that the program could not be started.
  std::optional<shell::CommandOutput> answer;  // nothing: cannot be started
};

// In `programs` and `expected_calls`, "java" stands for the Java found on PATH.
struct JavaCase {
  const char* what;
  // Unset when empty; "" stands for a set but empty variable.
  std::optional<std::string> java_home;
  // Program path, or "java" for the PATH Java, mapped to its answer; programs not listed cannot be
  // started.
  std::map<std::string, JavaRun> programs;
  // Programs the probe must run, in order.
  Lines expected_calls;
  std::string expected;
  // When false, bin/ stays empty, so PATH holds no Java.
  bool java_on_path = true;
};

void PrintTo(const JavaCase& c, std::ostream* os) { *os << c.what; }

class JavaProbeTable : public ::testing::TestWithParam<JavaCase> {};

// PATH is "bin", an empty entry, then the absolute bin folder. The relative and empty entries must
// be skipped, so only the absolute folder can give a candidate, and only when the file exists
// there, as the "no Java on PATH" case shows.
TEST_P(JavaProbeTable, Probes) {
  const JavaCase& c = GetParam();
  // PATH: a relative entry and an empty one, then a folder holding a Java
  // when the case has one.
  ScratchDir dir;
  fs::create_directories(dir / "bin");
  const fs::path path_java = dir / "bin" / kPathJavaName;
  if (c.java_on_path) {
    write_file(path_java, "#!/bin/sh\n");
    // Gives the owner execute permission, as a program on PATH would have; the script body is
    // never run because the run hook answers instead.
    fs::permissions(path_java, fs::perms::owner_all);
  }
  const std::string path_value =
      std::string("bin") + kPathSeparator + kPathSeparator + core::path_utf8(dir.path() / "bin");
  Lines calls;
  shell::JavaProbe probe;
  // Only JAVA_HOME and PATH are known to the probe; every other variable reads as unset.
  probe.env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "JAVA_HOME") return c.java_home;
    if (std::string_view(name) == "PATH") return path_value;
    return std::nullopt;
  };
  // Each call must be "<program> -version" with a positive time-out. The PATH Java is recorded as
  // "java" so the table can name it the same way on every system.
  probe.run = [&](const Lines& argv, std::chrono::milliseconds timeout) -> std::optional<shell::CommandOutput> {
    EXPECT_EQ(argv.size(), 2u);
    EXPECT_EQ(argv[1], "-version");
    EXPECT_GT(timeout.count(), 0);
    const std::string program = argv[0] == core::path_utf8(path_java) ? "java" : argv[0];
    calls.push_back(program);
    auto it = c.programs.find(program);
    return it == c.programs.end() ? std::nullopt : it->second.answer;
  };
  EXPECT_EQ(shell::probe_java_version(probe), c.expected);
  EXPECT_EQ(calls, c.expected_calls);
}

// The version sits on standard error after a blank line and ends in "\r\n". The result is the
// first non-blank line with its spaces and line end trimmed.
const shell::CommandOutput kStderrVersion{"", "\n  openjdk version \"21.0.2\" 2024-01-16\r\nOpenJDK Runtime\n", false};

// JAVA_HOME comes first and PATH second; the first candidate with non-blank output wins, and
// standard output beats standard error. A JAVA_HOME that is empty, relative or not valid UTF-8 is
// never run. When no candidate answers, the result is "not found".
INSTANTIATE_TEST_SUITE_P(
    Candidates, JavaProbeTable,
    ::testing::Values(
        JavaCase{"no JAVA_HOME: only the search path", std::nullopt, {{"java", {kStderrVersion}}}, {"java"},
                 "openjdk version \"21.0.2\" 2024-01-16"},
        JavaCase{"empty JAVA_HOME: only the search path", "", {{"java", {kStderrVersion}}}, {"java"},
                 "openjdk version \"21.0.2\" 2024-01-16"},
        JavaCase{"JAVA_HOME first", kOptJdk, {{kOptJava, {shell::CommandOutput{"", "jdk 17", false}}}},
                 {kOptJava}, "jdk 17"},
        JavaCase{"JAVA_HOME cannot start: the search path",
                 kOptJdk,
                 {{"java", {kStderrVersion}}},
                 {kOptJava, "java"},
                 "openjdk version \"21.0.2\" 2024-01-16"},
        JavaCase{"standard output wins over standard error", std::nullopt,
                 {{"java", {shell::CommandOutput{"out line\n", "err line\n", false}}}}, {"java"}, "out line"},
        JavaCase{"blank output is passed over",
                 kOptJdk,
                 {{kOptJava, {shell::CommandOutput{" \n\t\n", "", false}}}, {"java", {kStderrVersion}}},
                 {kOptJava, "java"},
                 "openjdk version \"21.0.2\" 2024-01-16"},
        JavaCase{"invalid JAVA_HOME text is not used", kOptJdk + "\xFF", {}, {"java"}, "not found"},
        JavaCase{"relative JAVA_HOME is not used", "jdk", {{"java", {kStderrVersion}}}, {"java"},
                 "openjdk version \"21.0.2\" 2024-01-16"},
        JavaCase{"no Java on PATH", kOptJdk, {}, {kOptJava}, "not found", false},
        JavaCase{"nothing anywhere", kOptJdk, {}, {kOptJava, "java"}, "not found"}));

TEST(JavaProbe, RealProcessWithTimeOut) {
  SKIP_WITHOUT_SH();
  ScratchDir dir;
  fs::create_directories(dir / "bin");
  write_file(dir / "bin" / "java", "#!/bin/sh\necho 'fake jdk 99' >&2\n");
  fs::permissions(dir / "bin" / "java", fs::perms::owner_all);
  shell::JavaProbe probe;
  // Every variable reads as the scratch folder, so JAVA_HOME finds bin/java there, while the PATH
  // entry (the folder itself) holds no java.
  probe.env = [&](const char*) -> std::optional<std::string> { return dir.path().string(); };
  // Without a run hook the probe starts the script for real, and its standard error line is the
  // answer.
  EXPECT_EQ(shell::probe_java_version(probe), "fake jdk 99");

  // A candidate that never ends is killed at the time-out and passed over.
  write_file(dir / "bin" / "java", "#!/bin/sh\nexec sleep 30\n");
  // The candidate now sleeps 30 s. The run hook runs only the JAVA_HOME candidate for real, so the
  // PATH search cannot start anything else.
  probe.timeout = std::chrono::milliseconds(200);
  probe.run = [&](const Lines& argv, std::chrono::milliseconds t) -> std::optional<shell::CommandOutput> {
    if (argv[0] != (dir / "bin" / "java").string()) return std::nullopt;
    return shell::run_command(argv, t);
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell::probe_java_version(probe), "not found");
  // The 10 s bound shows the probe killed the sleeper at 200 ms instead of waiting out its 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- collection ----

struct Collected {
  // Sources over a scratch app data folder. sources() captures `this`, so the Collected must
  // outlive the sources it returns.
  ScratchDir dir;
  FakeFacts facts;
  Lines tail;
  shell::ReportSources sources() {
    shell::ReportSources s;
    s.facts = &facts;
    s.log_tail = [this] { return tail; };
    s.app_data_dir = dir.path();
    // A Java home, whatever the machine has on PATH.
    s.java.env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "JAVA_HOME") return kOptJdk;
      return std::nullopt;
    };
    s.java.run = [](const Lines&, std::chrono::milliseconds) -> std::optional<shell::CommandOutput> {
      // The version text holds a home path, so the test can see it scrubbed to /home/<user>.
      return shell::CommandOutput{"", "openjdk version \"21\" at /home/alice/jdk\n", false};
    };
    return s;
  }
};

TEST(CollectErrorReport, FieldsInOrderWithFactsScrubbedAndCut) {
  Collected c;
  c.facts.answers[FactQuery::OperatingSystem] = {"Debian GNU/Linux 12 (bookworm) 6.1.0", "second"};
  c.facts.answers[FactQuery::ProcessorName] = {"CPU of bob@example.com"};
  c.facts.answers[FactQuery::TotalMemoryMb] = {"+16384"};
  c.facts.answers[FactQuery::VideoAdapterNames] = {"Intel UHD 770", "NVIDIA RTX 3060 at 10.1.2.3"};
  // Log lines of 1002 and 1000 characters, so the cut to 400 characters per line can be checked.
  c.tail = {"first /home/alice/x", repeat("zz ", 334), repeat("\xC3\xA9 ", 500)};
  fs::create_directories(c.dir / "mods");
  write_file(c.dir / "mods" / "sodium.jar", "12345");

  // The error text is 21 characters of prefix plus 5000 characters of é, far past the
  // 4000-character cap.
  std::string error_text = "mail bob@example.com " + repeat("\xC3\xA9", 5000);
  shell::ErrorReport r = shell::collect_error_report(error_text, c.sources());

  // Only the first OS line is kept.
  EXPECT_EQ(r.os_version, "Debian GNU/Linux 12 (bookworm) 6.1.0");
  EXPECT_EQ(r.cpu, "CPU of <email>");
  EXPECT_EQ(r.ram_mb, 16384u);
  // GPU names are joined with "; " and then scrubbed.
  EXPECT_EQ(r.gpu, "Intel UHD 770; NVIDIA RTX 3060 at <ip>");
  EXPECT_EQ(r.java_version, "openjdk version \"21\" at /home/<user>/jdk");
  EXPECT_EQ(r.launcher_version, core::kLauncherVersion);
#ifdef _WIN32
  EXPECT_EQ(r.os, "windows");
#else
  EXPECT_EQ(r.os, "linux");
#endif
  // The cut comes after scrubbing: "mail <email> " is 13 characters, and é fills the rest up to
  // 4000 characters, not bytes.
  EXPECT_EQ(r.error_text, "mail <email> " + repeat("\xC3\xA9", 4000 - 13));
  EXPECT_EQ(core::utf8::count_chars(r.error_text), 4000u);
  // Collection creates the install id and stores it in the app data folder.
  EXPECT_EQ(r.install_id, read_all(c.dir / "install-id"));
  EXPECT_EQ(r.log_lines,
            (Lines{"first /home/<user>/x", repeat("zz ", 134).substr(0, 400), repeat("\xC3\xA9 ", 200),
                   kLauncherLine, "[report] mods 1/1: sodium.jar (5B)"}));
  // Each fact is asked exactly once, in this order.
  EXPECT_EQ(c.facts.asked, (std::vector<FactQuery>{FactQuery::OperatingSystem, FactQuery::ProcessorName,
                                                   FactQuery::TotalMemoryMb, FactQuery::VideoAdapterNames}));

  // ordered_json keeps insertion order, so the key list pins the order the record writes its
  // fields.
  nlohmann::ordered_json j = shell::error_report_json(r);
  Lines keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Lines{"installId", "launcherVersion", "os", "osVersion", "arch", "cpu", "ramMb", "gpu",
                         "javaVersion", "errorText", "logLines"}));
}

TEST(CollectErrorReport, MemoryLine) {
  struct Row {
    Lines lines;
    std::optional<std::uint64_t> ram;
  };
  // Only the first line counts, with an optional "+". Fractions, negatives and values above the
  // 64-bit range (about 1.8e19) give no RAM, and so do no lines.
  for (const Row& row : std::initializer_list<Row>{{{"+8192"}, 8192},
                                                   {{"8192", "junk"}, 8192},
                                                   {{"8192.5"}, std::nullopt},
                                                   {{"-8192"}, std::nullopt},
                                                   {{"99999999999999999999"}, std::nullopt},
                                                   {{}, std::nullopt}}) {
    Collected c;
    c.facts.answers[FactQuery::TotalMemoryMb] = row.lines;
    EXPECT_EQ(shell::collect_error_report("", c.sources()).ram_mb, row.ram) << ::testing::PrintToString(row.lines);
  }
}

// No app data folder and no Java run, so every field takes its fallback.
TEST(CollectErrorReport, NothingKnownGivesFallbacks) {
  FakeFacts facts;
  shell::ReportSources s;
  s.facts = &facts;
  s.log_tail = [] { return Lines{}; };
  s.java.run = [](const Lines&, std::chrono::milliseconds) -> std::optional<shell::CommandOutput> {
    return std::nullopt;
  };
  shell::ErrorReport r = shell::collect_error_report("", s);
  EXPECT_EQ(r.os_version, "");
  EXPECT_EQ(r.cpu, "");
  EXPECT_EQ(r.ram_mb, std::nullopt);
  EXPECT_EQ(r.gpu, "");
  EXPECT_EQ(r.java_version, "not found");
  // Without a folder the id is still a fresh UUID, though it cannot be stored.
  EXPECT_TRUE(core::is_uuid_text(r.install_id));
  EXPECT_EQ(r.log_lines, (Lines{kLauncherLine, "[report] mods 1/1: unknown"}));
  // A missing RAM value is written as JSON null, not left out.
  EXPECT_NE(shell::error_report_json(r).dump().find("\"ramMb\":null"), std::string::npos);
}

TEST(CollectErrorReport, MissingModsFolderIsNamed) {
  Collected c;
  // Collected makes no mods folder, so the last line names the error from listing it.
  shell::ErrorReport r = shell::collect_error_report("", c.sources());
  ASSERT_GE(r.log_lines.size(), 2u);
  EXPECT_EQ(r.log_lines[r.log_lines.size() - 2], kLauncherLine);
  EXPECT_EQ(r.log_lines.back(), "[report] mods 1/1: unreadable (No such file or directory)");
}

// ---- install id ----

TEST(InstallId, RulesOfTheFile) {
  struct Row {
    const char* what;
    // An empty value means no file is written.
    std::optional<std::string> stored;  // nothing: no file
    // Whether the stored text must come back unchanged instead of being replaced.
    bool kept;
  };
  const std::string id = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  // A stored id is kept when its trimmed text is exactly 36 bytes, whatever those bytes are.
  // Anything else, or no file, is replaced by a new UUID.
  for (const Row& row : std::initializer_list<Row>{{"missing", std::nullopt, false},
                                                   {"exact", id, true},
                                                   {"with a line end", id + "\r\n", true},
                                                   {"35 characters", id.substr(1), false},
                                                   {"37 characters", id + "x", false},
                                                   {"any 36 bytes", std::string(36, 'Z'), true}}) {
    ScratchDir dir;
    if (row.stored) write_file(dir / "install-id", *row.stored);
    std::string got = shell::load_install_id(dir.path());
    if (row.kept) {
      EXPECT_EQ(got, std::string(core::utf8::trim(*row.stored))) << row.what;
      // A kept id is not rewritten, so its "\r\n" stays in the file.
      EXPECT_EQ(read_all(dir / "install-id"), *row.stored) << row.what << ": file left as it was";
    } else {
      EXPECT_TRUE(core::is_uuid_text(got)) << row.what;
      // Offsets 14 and 19 hold the version 4 digit and the variant digit (8, 9, a or b) of a
      // random UUID.
      EXPECT_EQ(got[14], '4') << row.what;
      EXPECT_NE(std::string("89ab").find(got[19]), std::string::npos) << row.what;
      // A new id is stored without a line end and read back the same.
      EXPECT_EQ(read_all(dir / "install-id"), got) << row.what << ": stored without a line end";
      EXPECT_EQ(shell::load_install_id(dir.path()), got) << row.what << ": read back";
    }
  }
}

TEST(InstallId, MadeWithItsFolderAndNeverStoredWithout) {
  ScratchDir dir;
  // Missing parent folders are created before the id is stored.
  std::string id = shell::load_install_id(dir / "a" / "b");
  EXPECT_EQ(read_all(dir / "a" / "b" / "install-id"), id);

  // With no folder there is nothing to reuse, so every call makes a new id.
  EXPECT_NE(shell::load_install_id(std::nullopt), shell::load_install_id(std::nullopt));

  // A file where the folder should be: nothing can be stored, each call is new.
  write_file(dir / "blocked", "x");
  EXPECT_NE(shell::load_install_id(dir / "blocked"), shell::load_install_id(dir / "blocked"));
}

// Eight threads race on the first call; all must get the id that ends up in the file, so only one
// of them may create it.
TEST(InstallId, FirstCallersAgree) {
  ScratchDir dir;
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = shell::load_install_id(dir.path()); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(read_all(dir / "install-id"), ids[0]);
}

}  // namespace

namespace {

// The report as this machine gives it: real facts, the real log tail and
// the process-wide scrubber, with personal data logged just before.
TEST(CollectErrorReport, ThisMachineShowsFactsButNoPersonalData) {
  ScratchDir dir;
  // These are Windows variable names; where unset they read as empty, and the size checks below
  // then skip them.
  auto env = [](const char* name) { return shell::process_env_lookup(name).value_or(""); };
  const std::string user = env("USERNAME"), home = env("USERPROFILE"), host = env("COMPUTERNAME");
  // Personal data goes through the process logger so it reaches the real log tail that the report
  // reads.
  core::log_info("report_test", "saved {}/world for someone@example.org at 192.168.4.20 and fe80::1c", home);

  shell::ReportSources sources;
  // Only the app data folder is given; facts, log tail and Java come from this machine.
  sources.app_data_dir = dir.path();
  shell::ErrorReport r = shell::collect_error_report(
      fmt::format("failed to open {}/.local/x as {} (Bearer abcdefgh12345678)", home, user), sources);
  const std::string dump = shell::error_report_json(r).dump();

#ifndef _WIN32
  // Windows' facts come from PowerShell, which prints nothing under Wine;
  // their parsing is tested on recorded outputs.
  std::string release = read_all("/proc/sys/kernel/osrelease");
  // The kernel release ends with a newline that os_version would not hold.
  release.erase(release.find_last_not_of('\n') + 1);
  EXPECT_NE(r.os_version.find(release), std::string::npos) << r.os_version;
  EXPECT_FALSE(r.cpu.empty());
  ASSERT_TRUE(r.ram_mb);
  EXPECT_GT(*r.ram_mb, 0u);
#endif
  // Only when a java on PATH really starts must the report have found a version.
  if (shell::run_command({"java", "-version"}, std::chrono::seconds(20))) {
    EXPECT_NE(r.java_version, "not found");
  }
  EXPECT_EQ(r.install_id, read_all(dir / "install-id"));
  EXPECT_TRUE(std::any_of(r.log_lines.begin(), r.log_lines.end(), [](const std::string& l) {
    return l.ends_with("saved <user>/world for <email> at <ip> and <ip>");
  })) << dump;
  EXPECT_NE(r.error_text.find("Bearer <token>"), std::string::npos) << r.error_text;

  // Very short names are skipped, since they could appear by chance in other text of the dump.
  if (user.size() >= 3) {
    EXPECT_EQ(dump.find(user), std::string::npos) << "user name " << user << " in " << dump;
  }
  if (home.size() >= 4) {
    EXPECT_EQ(dump.find(home), std::string::npos) << "home folder " << home << " in " << dump;
  }
  if (host.size() >= 3) {
    EXPECT_EQ(dump.find(host), std::string::npos) << "host name " << host << " in " << dump;
  }
  // No email address, IPv4 address or link-local IPv6 prefix may survive anywhere in the JSON.
  EXPECT_FALSE(std::regex_search(dump, std::regex(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"))) << dump;
  EXPECT_FALSE(std::regex_search(dump, std::regex(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)"))) << dump;
  EXPECT_EQ(dump.find("fe80"), std::string::npos) << dump;
}

}  // namespace

namespace {

// ---- preview and send ----

// Sources that give the same report every time, so what was sent can be
// compared with a collection of our own.
struct Steady {
  // Fixed facts, a stored install id, a fixed log tail with é and a fixed Java answer, so any two
  // collections give the same JSON.
  ScratchDir dir;
  FakeFacts facts;
  Steady() {
    facts.answers[FactQuery::OperatingSystem] = {"Test OS 1"};
    facts.answers[FactQuery::TotalMemoryMb] = {"4096"};
    write_file(dir / "install-id", "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  }
  shell::ReportSources sources() {
    shell::ReportSources s;
    s.facts = &facts;
    s.log_tail = [] { return Lines{"1 INFO caf\xC3\xA9 ready"}; };
    s.app_data_dir = dir.path();
    // A Java home, whatever the machine has on PATH.
    s.java.env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "JAVA_HOME") return kOptJdk;
      return std::nullopt;
    };
    s.java.run = [](const Lines&, std::chrono::milliseconds) -> std::optional<shell::CommandOutput> {
      return shell::CommandOutput{"", "openjdk 21\n", false};
    };
    return s;
  }
};

// Every fact query throws, so a test can check how a failed collection is reported.
class BrokenFacts : public platform::SystemFacts {
 public:
  Lines lines(FactQuery) override { throw std::runtime_error("facts broke"); }
  std::uint32_t logical_processors() override { return 1; }
};

TEST(SendErrorReport, PostsTheCompactRecordWithOnlyAJsonContentType) {
  Steady steady;
  fakeworld::TestWorld world;
  fakeworld::add_error_report_endpoint(world);
  core::HttpClient client;

  // The trailing "//" on the base URL still leads to /v1/launcher/error-report, so the extra
  // slashes are dropped.
  auto sent = shell::send_error_report("boom", world.base_url() + "//", client, steady.sources());
  ASSERT_TRUE(sent) << sent.error();

  auto requests = world.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/launcher/error-report");
  // The body is the compact dump of a fresh collection, compared byte for byte.
  EXPECT_EQ(req.body, shell::error_report_json(shell::collect_error_report("boom", steady.sources())).dump());
  EXPECT_TRUE(req.body.starts_with(R"({"installId":"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","launcherVersion":)"))
      << "compact, in key order";
  EXPECT_NE(req.body.find("caf\xC3\xA9"), std::string::npos) << "UTF-8 as is";
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    // Header names are compared in lower case, since HTTP names are not case-sensitive.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(lower == "host" || lower == "accept" || lower == "content-type" || lower == "content-length")
        << "unexpected header " << name << ": " << value;
  }
  // Reports go out without any credentials.
  EXPECT_FALSE(req.header("Authorization"));
}

TEST(SendErrorReport, AnswerStatuses) {
  struct Row {
    nlohmann::json answer;
    std::optional<std::string> error;
  };
  Steady steady;
  fakeworld::TestWorld world;
  core::HttpClient client;
  // Any 2xx status is a success whatever the body holds. Other statuses give an error with the
  // reason phrase, and an unknown code gives "<unknown status code>".
  for (const Row& row : std::initializer_list<Row>{
           {{{"status", 204}}, std::nullopt},
           {{{"status", 200}, {"body", "not even JSON"}}, std::nullopt},
           {{{"status", 200}, {"body", std::string(1000, 'x')}, {"cutAfterBytes", 10}}, std::nullopt},
           {{{"status", 404}}, "report server answered 404 Not Found"},
           {{{"status", 500}}, "report server answered 500 Internal Server Error"},
           {{{"status", 599}}, "report server answered 599 <unknown status code>"},
       }) {
    // Each row replaces the answer for the report path before the send.
    world.answer("/v1/launcher/error-report", row.answer);
    auto sent = shell::send_error_report("x", world.base_url(), client, steady.sources());
    if (row.error) {
      ASSERT_FALSE(sent) << row.answer.dump();
      EXPECT_EQ(sent.error(), *row.error);
    } else {
      EXPECT_TRUE(sent) << row.answer.dump() << ": " << sent.error();
    }
  }
}

TEST(SendErrorReport, NoAnswer) {
  Steady steady;
  core::HttpClient client;
  std::string base;
  {
    // The world is gone when this scope ends, so nothing listens at its address any more.
    fakeworld::TestWorld closed;
    base = closed.base_url();
  }
  auto refused = shell::send_error_report("x", base, client, steady.sources());
  ASSERT_FALSE(refused);
  // A refused connection gives a generic message naming the full URL.
  EXPECT_EQ(refused.error(), "could not send report: error sending request for url (" + base +
                                 "/v1/launcher/error-report)");

  fakeworld::TestWorld slow;
  slow.answer("/v1/launcher/error-report", {{"status", 204}, {"delayMs", 3000}});
  auto start = std::chrono::steady_clock::now();
  // The answer is delayed 3000 ms while the send waits only 200 ms, so it fails with the same
  // message as a refused connection.
  auto late = shell::send_error_report("x", slow.base_url(), client, steady.sources(), std::chrono::milliseconds(200));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "could not send report: error sending request for url (" + slow.base_url() +
                              "/v1/launcher/error-report)");
  // The 2500 ms bound shows the send stopped at its own time-out, not at the delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(SendErrorReport, CollectionThatBreaksSendsNothing) {
  BrokenFacts broken;
  shell::ReportSources sources;
  sources.facts = &broken;
  fakeworld::TestWorld world;
  core::HttpClient client;

  // The exception from the facts is caught and its message is put after "failed to build report:
  // ".
  auto sent = shell::send_error_report("x", world.base_url(), client, sources);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "failed to build report: facts broke");
  // When the collection fails, no request is made.
  EXPECT_TRUE(world.requests().empty());

  auto preview = shell::preview_error_report("x", sources);
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), "failed to build report: facts broke");
}

TEST(PreviewErrorReport, IsTheCollectedRecord) {
  Steady steady;
  auto preview = shell::preview_error_report("boom", steady.sources());
  ASSERT_TRUE(preview) << preview.error();
  // The preview is the same JSON the send would post.
  EXPECT_EQ(*preview, shell::error_report_json(shell::collect_error_report("boom", steady.sources())));
}

TEST(FakeWorldErrorReport, ChecksTheShape) {
  Steady steady;
  auto good = shell::error_report_json(shell::collect_error_report("x", steady.sources()));
  // The fault check finds no fault in a fresh collection.
  EXPECT_EQ(fakeworld::error_report_fault(good.dump()), std::nullopt);
  auto swapped = nlohmann::ordered_json::object();
  swapped["launcherVersion"] = good["launcherVersion"];
  swapped["installId"] = good["installId"];
  for (auto& [k, v] : good.items())
    if (!swapped.contains(k)) swapped[k] = v;
  // Swapping only the first two keys is a fault, so the check holds the key order.
  EXPECT_TRUE(fakeworld::error_report_fault(swapped.dump()));
  auto bad_ram = good;
  bad_ram["ramMb"] = -1;
  // A negative ramMb is a fault.
  EXPECT_TRUE(fakeworld::error_report_fault(bad_ram.dump()));
}

}  // namespace
