// Finding a program by name: PATH's absolute folders only, with Windows'
// program extensions. The text rules are checked for both systems on each;
// the file checks use real files of this system.
#include "core/program_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/scratch_dir.hpp"
#include "in_folder.hpp"

namespace {

namespace fs = std::filesystem;
using core::PathRules;
using Texts = std::vector<std::string>;

// Each text is judged four ways, by both systems' rules, whatever the host is. "bin\java.exe" is
// bare on POSIX, where a backslash is an ordinary letter, but not on Windows, where it divides
// folders. Empty, ".", ".." and a text holding a NUL are neither bare nor absolute under either
// rule set.
TEST(ProgramSearch, BareNamesAndAbsolutePathsByTheRulesOfEachSystem) {
  struct Case {
    std::string text;
    bool bare_posix, bare_windows;
    bool absolute_posix, absolute_windows;
  };
  const std::vector<Case> cases = {
      {"java", true, true, false, false},
      {"java.exe", true, true, false, false},
      {"./java", false, false, false, false},
      {"bin/java", false, false, false, false},
      {R"(bin\java.exe)", true, false, false, false},  // a backslash is a letter of a POSIX name
      {"C:java.exe", true, false, false, false},       // drive-relative: the drive's current folder
      {"/usr/bin/java", false, false, true, false},    // no drive: the current drive's root
      {R"(\Java\bin)", true, false, false, false},
      {R"(C:\Java\bin)", true, false, false, true},
      {"C:/Java/bin", false, false, false, true},
      {R"(\\server\share\bin)", true, false, false, true},
      {R"(\\?\C:\Java\bin)", true, false, false, true},
      {R"(\\\x)", true, false, false, false},
      {"C:", true, false, false, false},
      {"", false, false, false, false},
      {".", false, false, false, false},
      {"..", false, false, false, false},
      {std::string("ja\0va", 5), false, false, false, false},
  };
  for (const auto& c : cases) {
    // The trace puts the case's text into every failure message, since all four checks share one
    // loop body.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::is_bare_program_name(c.text, PathRules::posix), c.bare_posix);
    EXPECT_EQ(core::is_bare_program_name(c.text, PathRules::windows), c.bare_windows);
    EXPECT_EQ(core::is_absolute_path_text(c.text, PathRules::posix), c.absolute_posix);
    EXPECT_EQ(core::is_absolute_path_text(c.text, PathRules::windows), c.absolute_windows);
  }
}

// Only entries that are absolute by the given rules are kept, in PATH order. Empty, ".", relative
// and drive-relative entries drop out. Double quotes around a Windows entry are removed before the
// check. POSIX splits on ':' and Windows splits only on ';'.
TEST(ProgramSearch, OnlyAbsolutePathEntriesAreSearched) {
  struct Case {
    std::string path;
    PathRules rules;
    Texts folders;
  };
  // In the last case the quoted entry is empty once unquoted, and "bin" is relative, so nothing
  // remains.
  const std::vector<Case> cases = {
      {"/usr/local/bin:/usr/bin", PathRules::posix, {"/usr/local/bin", "/usr/bin"}},
      {":/usr/bin::.:bin:./tools:/bin:", PathRules::posix, {"/usr/bin", "/bin"}},
      {"", PathRules::posix, {}},
      {R"(C:\Windows\system32;;.;bin;C:tools;\Java\bin;"C:\Program Files\Java\bin";D:/jdk/bin;\\host\s\bin;)",
       PathRules::windows,
       {R"(C:\Windows\system32)", R"(C:\Program Files\Java\bin)", "D:/jdk/bin", R"(\\host\s\bin)"}},
      {R"(C:\a:C:\b)", PathRules::windows, {R"(C:\a:C:\b)"}},  // ':' does not split a Windows PATH
      {"\"\";\"bin\"", PathRules::windows, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(core::program_search_folders(c.path, c.rules), c.folders);
  }

  // A PATH of endless entries is read in its first ones only.
  std::string endless;
  // Builds kMaxSearchFolders + 10 copies of the absolute entry "/p". The result reaching exactly
  // the cap shows that repeated folders are kept rather than merged, and that the cap stops the
  // reading.
  for (std::size_t i = 0; i < core::kMaxSearchFolders + 10; ++i) endless += "/p:";
  EXPECT_EQ(core::program_search_folders(endless, PathRules::posix).size(), core::kMaxSearchFolders);
}

// Windows candidates take PATHEXT's extensions in order, lower-cased, trimmed of spaces and
// without repeats. Only .com and .exe are kept. If PATHEXT is unset, empty or leaves neither, the
// default is .com then .exe. A name already ending in .exe, in any case, is tried alone and
// unchanged. ".cmd" is no program extension, so "java.cmd" still gets both appended.
TEST(ProgramSearch, WindowsTriesTheProgramExtensionsInPathextOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> pathext;
    Texts names;
  };
  const std::vector<Case> cases = {
      {"java", ".COM;.EXE;.BAT;.CMD;.VBS;.JS;.MSC", {"java.com", "java.exe"}},
      {"java", ".EXE;.COM", {"java.exe", "java.com"}},
      {"java", " .exe ;.BAT;;.exe", {"java.exe"}},
      {"java", std::nullopt, {"java.com", "java.exe"}},
      {"java", "", {"java.com", "java.exe"}},
      {"java", ".BAT;.CMD", {"java.com", "java.exe"}},  // scripts are not started: Windows' own default
      {"java.exe", ".COM", {"java.exe"}},
      {"JAVA.EXE", std::nullopt, {"JAVA.EXE"}},
      {"java.cmd", std::nullopt, {"java.cmd.com", "java.cmd.exe"}},
      {"javaw", ".EXE", {"javaw.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " with " + c.pathext.value_or("no PATHEXT"));
    std::optional<std::string_view> pathext;
    // The view refers to c.pathext, which outlives the call below.
    if (c.pathext) pathext = *c.pathext;
    EXPECT_EQ(core::program_file_names(c.name, pathext, PathRules::windows), c.names);
  }
  // POSIX rules ignore PATHEXT and give the name as it is.
  EXPECT_EQ(core::program_file_names("java", ".EXE", PathRules::posix), Texts{"java"});
}

// Windows: any file runs. POSIX: a regular file with an execute bit.
void put_program(const fs::path& path, bool executable = true) {
  // The parent folders come first, since the atomic write needs its folder to exist.
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(core::write_file_atomic(path, "#!/bin/sh\n"));
  // On POSIX the mode decides whether the search accepts the file: 0755 sets the execute bits and
  // 0644 clears them.
  ASSERT_EQ(core::os::set_path_mode(path, executable ? 0755 : 0644), 0);
}

#ifdef _WIN32
// The host's PATH separator and program file name. On Windows the name carries .exe, so the search
// finds it with the default extensions.
constexpr char kSeparator = ';';
const std::string kJava = "java.exe";
#else
constexpr char kSeparator = ':';
const std::string kJava = "java";
#endif

// "here" holds java and bin/java, so a search of ".", "bin" or "./bin" would find a program.
// "second" holds the real target. "folder-named-java" holds a directory called java, which must be
// skipped. "empty" exists but has no program.
TEST(ProgramSearch, FindsTheFirstProgramFileAndNeverOneOfTheCurrentFolder) {
  ScratchDir dir;
  const fs::path here = dir / "here";
  put_program(here / kJava);
  put_program(here / "bin" / kJava);
  put_program(dir / "second" / kJava);
  fs::create_directories(dir / "folder-named-java" / kJava);
  const std::string second = core::path_utf8(dir / "second");
  const std::string shadow = core::path_utf8(dir / "folder-named-java");
  const std::string empty = core::path_utf8(dir / "empty");
  fs::create_directories(dir / "empty");
  const std::string sep(1, kSeparator);

  InFolder in(here);
  struct Case {
    std::string what;
    std::optional<std::string> path;
    std::string name;
    std::optional<fs::path> found;
  };
  // Each expected result is the folder joined with the name. An absolute path to an existing
  // program still finds nothing, because only bare names are searched. "bin/java" is not bare.
  const std::vector<Case> cases = {
      {"empty, relative and dot entries: the current folder is never searched",
       sep + "." + sep + "bin" + sep + "./bin" + sep + empty + sep, kJava, std::nullopt},
      {"after them, an absolute folder", "." + sep + sep + "bin" + sep + second, kJava, dir / "second" / kJava},
      {"a folder of the program's name is passed over", shadow + sep + second, kJava, dir / "second" / kJava},
      {"a name with a folder is not searched", second, "bin/" + kJava, std::nullopt},
      {"a path is not searched either", second, core::path_utf8(dir / "second" / kJava), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second field is the PATHEXT text; nullopt leaves the default extensions.
    EXPECT_EQ(core::find_program_on_path(c.name, core::ProgramSearchPath{c.path, std::nullopt}), c.found);
  }
}

// PATH unset, as in a process started with an emptied environment: the
// system's default folders, as posix_spawnp searched them. Windows has no
// such default and searches nothing.
TEST(ProgramSearch, WithoutPathTheSystemsDefaultFoldersAreSearched) {
  const core::ProgramSearchPath unset{std::nullopt, std::nullopt};
#ifdef _WIN32
  EXPECT_EQ(core::default_program_search_path(), std::nullopt);
  EXPECT_EQ(core::find_program_on_path("cmd.exe", unset), std::nullopt);
#else
  // On POSIX the default is a PATH-style text that must name at least one folder.
  const auto fallback = core::default_program_search_path();
  ASSERT_TRUE(fallback);
  const Texts folders = core::program_search_folders(*fallback);
  ASSERT_FALSE(folders.empty()) << *fallback;
  const auto found = core::find_program_on_path("env", unset);
  ASSERT_TRUE(found);
  EXPECT_NE(std::find(folders.begin(), folders.end(), core::path_utf8(found->parent_path())), folders.end()) << *found;
  // fs::equivalent compares the files themselves, so this holds even where a folder such as /bin
  // is a link to /usr/bin.
  EXPECT_TRUE(fs::equivalent(*found, "/usr/bin/env")) << *found;
  EXPECT_EQ(core::find_program_on_path("no-such-program-anywhere", unset), std::nullopt);
  // An empty PATH is not an unset one: nothing is searched.
  EXPECT_EQ(core::find_program_on_path("env", core::ProgramSearchPath{"", std::nullopt}), std::nullopt);

  // The process's own environment without PATH: the search and process
  // start by name (xdg-open, java) go through the default folders.
  const char* saved = std::getenv("PATH");
  // Copies the text now, because the pointer getenv returns need not stay valid once the
  // environment changes.
  const std::optional<std::string> saved_path = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("PATH");
  // Read from the process environment, an unset PATH gives nullopt rather than an empty text.
  EXPECT_EQ(core::program_search_path().path, std::nullopt);
  EXPECT_EQ(core::find_program_on_path("env"), found);
  core::ProcessSpec spec;
  spec.program = "env";
  auto run = core::run_to_completion(spec, std::chrono::seconds{30});
  // PATH is restored before the fatal assertion, since that assertion returns from the test and
  // would otherwise leave PATH unset for the tests after it.
  if (saved_path) ::setenv("PATH", saved_path->c_str(), 1);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success());
#endif
}

#ifdef _WIN32
// The scripts folder comes first and holds java.bat and java.cmd. Yet every name finds
// jdk\bin\java.exe, because only .com and .exe candidates are tried; "JAVA" matches through
// Windows' case-blind file names. "java.bat" named outright is bare, but java.bat.com and
// java.bat.exe do not exist.
TEST(ProgramSearch, WindowsFindsTheNameWithItsExtension) {
  ScratchDir dir;
  put_program(dir / "scripts" / "java.bat");
  put_program(dir / "scripts" / "java.cmd");
  put_program(dir / "jdk" / "bin" / "java.exe");
  const std::string path = core::path_utf8(dir / "scripts") + ";" + core::path_utf8(dir / "jdk" / "bin");
  for (const char* name : {"java", "java.exe", "JAVA"}) {
    SCOPED_TRACE(name);
    auto found = core::find_program_on_path(name, core::ProgramSearchPath{path, ".BAT;.CMD;.EXE"});
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::equivalent(*found, dir / "jdk" / "bin" / "java.exe")) << *found;
  }
  EXPECT_EQ(core::find_program_on_path("java.bat", core::ProgramSearchPath{path, std::nullopt}), std::nullopt);
}
#else
// The 0644 tool in "plain" is passed over for the later "bin/tool". With "plain" alone, nothing is
// found.
TEST(ProgramSearch, PosixWantsAnExecutableRegularFile) {
  ScratchDir dir;
  put_program(dir / "plain" / "tool", false);
  put_program(dir / "bin" / "tool");
  const std::string path = core::path_utf8(dir / "plain") + ":" + core::path_utf8(dir / "bin");
  EXPECT_EQ(core::find_program_on_path("tool", core::ProgramSearchPath{path, std::nullopt}), dir / "bin" / "tool");
  EXPECT_EQ(core::find_program_on_path("tool", core::ProgramSearchPath{core::path_utf8(dir / "plain"), std::nullopt}),
            std::nullopt);
}
#endif

}  // namespace
