// The installation marker: what the package command writes and the update
// reads, and the folders an update refuses before it touches anything.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/path_text.hpp"
#include "platform/package_updater.hpp"
#include "update_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pu = platform::package_updater;
using updtest::Scratch;

// parse_marker accepts text that is not JSON (empty or a hand-written line) as format 0 with no
// files. A JSON marker needs a format and a file list, and every entry needs a path and a size;
// extra keys are allowed. Any path that leaves the folder, is absolute, or uses backslashes or a
// drive is refused. So is one that names the marker, is spelled with a double slash, ends in a
// slash, or repeats another entry.
TEST(InstallMarker, ReadsListsAndOlderMarkers) {
  struct Case {
    const char* name;
    std::string text;
    int format;  // -1: refused
    std::vector<pu::OwnedFile> files;
  };
  const Case cases[] = {
      {"today's empty marker", "", 0, {}},
      {"a hand-written line", "installed by the player\n", 0, {}},
      {"a list", R"({"format":1,"version":"0.4.0","files":[{"path":"a","size":3},{"path":"config/b.json","size":0}]})",
       1, {{"a", 3}, {"config/b.json", 0}}},
      {"a newer format with more keys", R"({"format":2,"files":[],"hashes":{}})", 2, {}},
      {"no format", R"({"files":[]})", -1, {}},
      {"no list", R"({"format":1})", -1, {}},
      {"no size", R"({"format":1,"files":[{"path":"a"}]})", -1, {}},
      {"up and out", R"({"format":1,"files":[{"path":"../notes.txt","size":1}]})", -1, {}},
      {"deeper up and out", R"({"format":1,"files":[{"path":"config/../../x","size":1}]})", -1, {}},
      {"absolute", R"({"format":1,"files":[{"path":"/etc/passwd","size":1}]})", -1, {}},
      {"Windows separators", R"({"format":1,"files":[{"path":"..\\x","size":1}]})", -1, {}},
      {"a drive", R"({"format":1,"files":[{"path":"C:x","size":1}]})", -1, {}},
      {"the marker itself", R"({"format":1,"files":[{"path":".quarvelin-installation","size":1}]})", -1, {}},
      {"two spellings", R"({"format":1,"files":[{"path":"config//b.json","size":1}]})", -1, {}},
      {"a folder", R"({"format":1,"files":[{"path":"config/","size":1}]})", -1, {}},
      {"twice", R"({"format":1,"files":[{"path":"a","size":1},{"path":"a","size":1}]})", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = pu::parse_marker(c.text);
    // A negative format marks a case whose text must be refused outright.
    if (c.format < 0) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->format, c.format);
    EXPECT_EQ(m->files, c.files);
  }
}

// write_marker_for lists every file under the folder except the marker, sorted by relative path,
// with byte sizes. The sizes come from the contents: "core!" is 5, "{}" is 2 and "program" is 7.
// Reading the marker back yields the same list, the current format and the given version.
TEST(InstallMarker, TheListOfAFolderReadsBackAsWritten) {
  Scratch s;
  s.write("top/quarvelin-launcher", "program");
  s.write("top/config/launcher.config.json", "{}");
  s.write("top/binaries/easytier-core", "core!");
  s.write("top/" + std::string(pu::kInstallMarker), "");  // replaced, never listed
  auto written = pu::write_marker_for(s.dir / "top", "0.4.0");
  ASSERT_TRUE(written) << written.error();
  const std::vector<pu::OwnedFile> expected = {
      {"binaries/easytier-core", 5}, {"config/launcher.config.json", 2}, {"quarvelin-launcher", 7}};
  EXPECT_EQ(written->files, expected);
  auto read = pu::read_marker(s.dir / "top");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->format, pu::kMarkerFormat);
  EXPECT_EQ(read->version, "0.4.0");
  EXPECT_EQ(read->files, expected);
}

// An empty format-0 marker owns the named program and a fixed set of companion files, but not
// other files such as notes.txt. The companion set differs for a program named with ".exe", which
// adds the .exe tools and WebView2Loader.dll. paths() also adds every file listed by the incoming
// package's marker.
TEST(InstallMarker, AnOlderMarkerOwnsTheProgramAndItsKnownFiles) {
  const pu::Ownership linux_install{pu::InstallMarker{}, "quarvelin-launcher"};
  auto owned = linux_install.paths({});
  EXPECT_TRUE(owned.contains("quarvelin-launcher"));
  EXPECT_TRUE(owned.contains("config/launcher.config.json"));
  EXPECT_TRUE(owned.contains("binaries/easytier-core"));
  EXPECT_FALSE(owned.contains("notes.txt"));
  const pu::Ownership windows_install{pu::InstallMarker{}, "quarvelin-launcher.exe"};
  owned = windows_install.paths({1, "", {{"resources.txt", 1}}});
  EXPECT_TRUE(owned.contains("binaries/easytier-cli.exe"));
  EXPECT_TRUE(owned.contains("WebView2Loader.dll"));
  EXPECT_TRUE(owned.contains("resources.txt"));  // what the new package brings
}

// Each folder gets a marker, so any refusal comes from the folder itself, not from a missing
// marker. The home name holds "ü" to exercise UTF-8 paths.
TEST(InstallMarker, AFolderOfThePlayersIsRefused) {
  Scratch s;
  const fs::path home = s.dir / core::utf8_path("home ü");
  // The empty entry makes the marker land in home itself.
  for (const char* f : {"", "Desktop", "Downloads", "Documents", "Games/Quarvelin"}) {
    fs::create_directories(home / f);
    ASSERT_TRUE(core::write_file_atomic(home / f / pu::kInstallMarker, ""));
  }
  const std::vector<fs::path> own = {home, home / "Desktop", home / "Downloads", home / "Documents"};
  struct Case {
    fs::path dir;
    std::string error;  // empty: accepted
  };
  const std::string own_text = " is one of your own folders (";
  const Case cases[] = {
      {home, own_text},
      {home / "Desktop", own_text},
      {home / "Downloads", own_text},
      {home / "Documents", own_text},
      // The same folder by another spelling.
      {home / "Games" / ".." / "Downloads", own_text},
      {home.root_path(), " is the root of a drive, so the update does not touch it: the launcher must be installed "
                         "in a folder of its own"},
      {home / "Games" / "Quarvelin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::path_utf8(c.dir));
    auto r = pu::read_ownership(c.dir, "quarvelin-launcher", own, "https://quarvelin.example/downloads");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      // Every refusal, whether for a player's folder or a drive root, ends with the same advice
      // about a folder of its own.
      EXPECT_NE(r.error().find("the launcher must be installed in a folder of its own"), std::string::npos);
    }
  }
}

}  // namespace
