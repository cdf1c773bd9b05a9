#include "provision/java_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/scratch_dir.hpp"
#include "provision/runtime_test_support.hpp"
#include "skip_reasons.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using provision::find_java_exe;
using provision::parse_java_major;
using provision::probe_java_major;
using runtime_test::write_file;
using runtime_test::write_script;

TEST(ParseJavaMajor, FirstQuotedTextTable) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> major;
  };
  const std::vector<Case> cases = {
      {"openjdk version \"1.8.0_392\"\nOpenJDK Runtime", 8},
      {"openjdk version \"17.0.10\" 2024-01-16", 17},
      {"java version \"21\" 2023-09-19 LTS", 21},
      {"openjdk version \"23-ea\" 2024-09-17", std::nullopt},
      {"openjdk version \"1\"", std::nullopt},   // old numbering without a second part
      {"openjdk version \"1.x\"", std::nullopt},
      {"openjdk version \"\"", std::nullopt},
      {"openjdk version 17.0.1", std::nullopt},  // no quotes
      {"openjdk version \"17.0.1", std::nullopt},  // no closing quote
      // An earlier quoted value is taken for the version.
      {"Picked up JAVA_TOOL_OPTIONS: \"-Xmx1g\"\nopenjdk version \"21.0.1\"", std::nullopt},
      {"NOTE: \"8\" picked\nopenjdk version \"21.0.1\"", 8},
      {"openjdk version \"4294967296.0\"", std::nullopt},  // beyond 32 bits
      {"openjdk version \"1.11.0\"", 11},
      {"openjdk version \" 17\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_java_major(c.output), c.major);
  }
}

// A "/"-separated path below a scratch folder, with JAVA as this system's
// program name and OTHER as the other system's.
fs::path named(std::string path) {
  const std::string other = provision::kJavaBinaryName == "java" ? "java.exe" : "java";
  for (auto [token, name] : {std::pair<std::string, std::string>{"JAVA", std::string(provision::kJavaBinaryName)},
                             {"OTHER", other}})
    if (auto at = path.find(token); at != std::string::npos) path.replace(at, token.size(), name);
  fs::path out;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out /= path.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

TEST(FindJavaExe, TreeTable) {
  struct Case {
    std::string name;
    std::string root;                // below the scratch folder
    std::vector<std::string> paths;  // below the scratch folder; trailing "/" makes a folder
    std::optional<std::string> found;
    std::size_t limit = provision::kJavaSearchFolderLimit;
  };
  // "JAVA" stands for the program's name on this system, "OTHER" for the other system's.
  const std::vector<Case> cases = {
      {"java directly in a root not named bin", "home", {"home/JAVA"}, std::nullopt},
      {"root named bin", "bin", {"bin/JAVA"}, "bin/JAVA"},
      {"nested home", "x", {"x/jdk-21/bin/JAVA", "x/jdk-21/lib/modules"}, "x/jdk-21/bin/JAVA"},
#ifndef _WIN32
      // Windows names match without regard to case.
      {"letter case of the file", "x", {"x/jdk/bin/Java"}, std::nullopt},
      {"letter case of the folder", "x", {"x/jdk/BIN/java"}, std::nullopt},
#endif
      {"java as a folder", "x", {"x/jdk/bin/JAVA/"}, std::nullopt},
      {"the other system's name", "x", {"x/jdk/bin/OTHER"}, std::nullopt},
      {"missing root", "nothing-here", {}, std::nullopt},
      // root, a, b, c and bin are five listings: the fifth finds it.
      {"bound reached exactly", "r", {"r/a/b/c/bin/JAVA"}, "r/a/b/c/bin/JAVA", 5},
      {"bound one short", "r", {"r/a/b/c/bin/JAVA"}, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& p : c.paths) {
      if (p.ends_with('/')) {
        fs::create_directories(dir.path() / named(p));
      } else {
        write_file(dir.path() / named(p), "x", 0755);
      }
    }
    auto found = find_java_exe(dir.path() / c.root, c.limit);
    if (c.found) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, dir.path() / named(*c.found));
    } else {
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

TEST(FindJavaExe, EitherOfTwoHomesAndLinks) {
  ScratchDir dir;
  write_file(dir.path() / named("jdk/bin/JAVA"), "x", 0755);
  write_file(dir.path() / named("jdk/jre/bin/JAVA"), "x", 0755);
  auto found = find_java_exe(dir / "jdk");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found == dir.path() / named("jdk/bin/JAVA") || *found == dir.path() / named("jdk/jre/bin/JAVA"))
      << *found;

  // A link to a folder is followed; a link that loops back ends at the bound.
  write_file(dir.path() / named("elsewhere/bin/JAVA"), "x", 0755);
  fs::create_directories(dir / "linked");
  if (test_skips::make_link(dir / "elsewhere", dir.path() / "linked" / "home")) {
    EXPECT_EQ(find_java_exe(dir / "linked"), dir.path() / named("linked/home/bin/JAVA"));
  }

  fs::create_directories(dir / "loop/a");
  if (test_skips::make_link(dir / "loop", dir.path() / "loop" / "a" / "back")) {
    EXPECT_EQ(find_java_exe(dir / "loop"), std::nullopt);
  }
}

TEST(ProbeJavaMajor, StandInProgramsTable) {
  SKIP_WITHOUT_SH();
  struct Case {
    std::string name;
    std::string script;  // body of a /bin/sh script; empty: no program at all
    std::optional<std::uint32_t> major;
  };
  const std::vector<Case> cases = {
      {"banner on stderr", "echo 'openjdk version \"21.0.4\" 2024-07-16' >&2\n", 21},
      {"old numbering on stdout", "echo 'java version \"1.8.0_392\"'\n", 8},
      {"stdout comes before stderr", "echo 'version \"21\"' >&2\necho 'version \"17\"'\n", 17},
      {"exit status is not looked at", "echo 'openjdk version \"17.0.2\"' >&2\nexit 3\n", 17},
      {"an options notice with quotes first",
       "echo 'Picked up JAVA_TOOL_OPTIONS: \"-Dfile.encoding=UTF-8\"' >&2\n"
       "echo 'openjdk version \"21.0.1\"' >&2\n",
       std::nullopt},
      {"early access", "echo 'openjdk version \"23-ea\"' >&2\n", std::nullopt},
      {"no version at all", "echo 'Error: could not create the Java Virtual Machine.' >&2\nexit 1\n", std::nullopt},
      // stdin is /dev/null: a probe that reads it does not wait for input.
      {"reads stdin", "cat >/dev/null\necho 'openjdk version \"17\"' >&2\n", 17},
      {"not startable", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto java = dir / "java";
    if (!c.script.empty()) write_script(java, c.script);
    EXPECT_EQ(probe_java_major(java.string(), 20s), c.major);
  }
}

TEST(ProbeJavaMajor, AHangingProgramEndsAtTheTimeOut) {
  ScratchDir dir;
  write_script(dir / "java", "sleep 60\necho 'version \"17\"'\n");
  EXPECT_EQ(probe_java_major((dir / "java").string(), 300ms), std::nullopt);
}

}  // namespace
