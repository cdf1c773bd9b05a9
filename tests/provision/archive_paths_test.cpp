/*
 * Checks how archive entry names become path steps: zip_entry_steps and tar_entry_steps each
 * return the steps, or nullopt for a name that is passed over, and join_steps puts the steps back
 * together with "/" so each case compares as one string. Zip names take either slash as a
 * separator, drop "." and empty steps, and allow ".." while the depth stays at zero or above. Tar
 * names lose their root or drive, but any ".." step is refused.
 */
#include "provision/archive_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// nullopt stays nullopt, so a refused name differs from "a/..", whose steps are empty and join to
// "".
std::optional<std::string> joined(const std::optional<std::vector<std::string>>& steps) {
  if (!steps) return std::nullopt;
  return provision::join_steps(*steps);
}

// A name with a drive ("C:/", "c:"), a root of either slash, an embedded NUL or a climb above the
// start is passed over. A colon that is not a drive is kept: "1:" has no letter before it, and
// "dir/c:" is not at the start.
TEST(ArchivePaths, ZipNames) {
  struct Case {
    std::string name;
    std::optional<std::string> steps;  // nullopt: passed over
  };
  const Case cases[] = {
      {"jdk/bin/java", "jdk/bin/java"},
      {"/etc/passwd", std::nullopt},
      {"\\Windows\\evil.dll", std::nullopt},
      {"C:/evil.txt", std::nullopt},
      {"c:evil.txt", std::nullopt},
      {"../evil.txt", std::nullopt},
      {"..\\evil.txt", std::nullopt},
      {"a/../../evil.txt", std::nullopt},   // one down, two up
      {"a/..\\..\\evil.txt", std::nullopt},  // mixed separators climb too
      {"a/../b.txt", "b.txt"},              // depth never below zero
      {"a/b/../../c/d.txt", "c/d.txt"},
      {"./a/./b.txt", "a/b.txt"},
      {"a//b.txt", "a/b.txt"},
      {"win\\style\\path.txt", "win/style/path.txt"},
      {"folder/", "folder"},
      {"a/..", ""},
      {"nul\0inside.txt"s, std::nullopt},
      {"1:not-a-drive.txt", "1:not-a-drive.txt"},
      {"dir/c:file.txt", "dir/c:file.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joined(provision::zip_entry_steps(c.name)), c.steps);
  }
}

// Either slash at the end marks a folder; the empty name has no last character and is not one.
TEST(ArchivePaths, ZipFolderNames) {
  EXPECT_TRUE(provision::zip_entry_is_folder("a/"));
  EXPECT_TRUE(provision::zip_entry_is_folder("a\\"));
  EXPECT_FALSE(provision::zip_entry_is_folder("a"));
  EXPECT_FALSE(provision::zip_entry_is_folder(""));
}

// A tar name's root is stripped rather than refused, and only "/" separates steps here, so
// "..\\literal" stays one step.
TEST(ArchivePaths, TarNames) {
  struct Case {
    std::string name;
    std::optional<std::string> steps;
  };
  const Case cases[] = {
      {"jdk/bin/java", "jdk/bin/java"},
      {"/opt/jdk/bin/java", "opt/jdk/bin/java"},  // made relative
      {"//twice", "twice"},
      {"C:/jdk/release", "jdk/release"},
      {"./jdk/./release", "jdk/release"},
      {"../evil", std::nullopt},
      {"a/../b", std::nullopt},  // any parent step, even one that stays inside
      {"a/..", std::nullopt},
      {"..\\literal", "..\\literal"},  // one name on this system, not a climb
      {"./", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joined(provision::tar_entry_steps(c.name)), c.steps);
  }
}

}  // namespace
