/*
 * Tests locating the user's Downloads folder from a user-dirs.dirs file and the environment, and
 * writing a base64-encoded skin PNG there under a name not yet taken. downloads_dir gets its home
 * and config folder through UserDirsEnv, so most cases need no real environment. One test sets
 * HOME and XDG_CONFIG_HOME in the process through ScopedEnv. The SkinExport fixture exports into a
 * scratch Downloads folder to check name numbering, that bad pictures are refused before anything
 * is created, and that a system error is passed through as is.
 */
#include "account/skin_export.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "account_world.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/scratch_dir.hpp"
#include "skip_reasons.hpp"

namespace {

namespace fs = std::filesystem;
using platform::UserDirsEnv;

// Creates the parent folders first so nested targets can be written; binary mode keeps the text's
// bytes unchanged.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(DownloadsDir, ReadsTheUserDirsFileTheWayXdgUserDirsWritesIt) {
  ScratchDir dir;
  const fs::path home = dir / "home";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // user-dirs.dirs, none: absent
    fs::path expected;
  };
  // From the cases: a missing file, or a value not starting with "$HOME/" or "/", falls back to
  // home/Downloads. Blanks around "=" and comment lines are allowed, backslash escapes quotes and
  // backslashes, the last assignment wins, a trailing slash is dropped, and the variable name must
  // match exactly.
  const Case cases[] = {
      {"no file", std::nullopt, home / "Downloads"},
      {"under home", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Татаж авсан\"\n",
       home / core::utf8_path("Татаж авсан")},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl/\"", "/data/dl"},
      {"blanks and comment", "# written by xdg-user-dirs-update\n  XDG_DOWNLOAD_DIR = \"$HOME/dl\"", home / "dl"},
      {"escaped characters", R"(XDG_DOWNLOAD_DIR="$HOME/a \"b\" \\c")", home / R"(a "b" \c)"},
      {"the last line counts", "XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"", home / "two"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"", home},
      {"relative value ignored", "XDG_DOWNLOAD_DIR=\"dl\"", home / "Downloads"},
      {"another variable ignored", "XDG_DOWNLOADS_DIR=\"$HOME/x\"\nXDG_DOWNLOAD_DIRX=\"$HOME/y\"", home / "Downloads"},
      {"$HOMEx is no home", "XDG_DOWNLOAD_DIR=\"$HOMEx/dl\"", home / "Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without a config folder, so a file written for the previous case cannot
    // leak into this one.
    fs::remove_all(home / ".config");
    if (c.file) write(home / ".config" / "user-dirs.dirs", *c.file);
    // With no config home given, the file is read from home/.config, which is where each case
    // writes it.
    auto found = account::downloads_dir(UserDirsEnv{home, std::nullopt});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, c.expected);
  }
}

TEST(DownloadsDir, FollowsTheConfigHomeAndNeedsAHome) {
  ScratchDir dir;
  write(dir / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"");
  // When a config home is given, user-dirs.dirs is read from there instead of from home/.config.
  EXPECT_EQ(account::downloads_dir(UserDirsEnv{dir / "home", dir / "cfg"}), dir / "home" / "Elsewhere");
  auto none = account::downloads_dir(UserDirsEnv{std::nullopt, dir / "cfg"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "cannot find the Downloads folder: HOME is not set");
}

#ifndef _WIN32
// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is captured before changing anything so the destructor can restore it; a null
    // value unsets the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was absent before the test is unset again rather than left empty.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive this object; string literals are used here.
  const char* name_;
  std::optional<std::string> old_;
};
#endif

TEST(DownloadsDir, ComesFromThisProcesssEnvironment) {
#ifdef _WIN32
  GTEST_SKIP() << "HOME and user-dirs.dirs name the Downloads folder on Linux only";
#else
  ScratchDir dir;
  ScopedEnv home("HOME", (dir / "home").c_str());
  // A relative XDG_CONFIG_HOME is ignored, so the file is read from HOME/.config.
  ScopedEnv relative_config("XDG_CONFIG_HOME", "relative/cfg");  // not absolute: ignored
  write(dir / "home" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Saved\"");
  auto path = account::export_skin_png(core::base64::encode(account_test::read_testdata("skins/skin-64x64.png")));
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, (dir / "home" / "Saved" / "quarvelin-skin.png").string());
#endif
}

class SkinExport : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path downloads = dir / "Downloads";
  // The 64x32 legacy layout, which the export accepts.
  std::string png = account_test::read_testdata("skins/skin-64x32.png");
  std::string image = core::base64::encode(png);

  // Records a failure but returns an empty string, so later checks still run and report their own
  // mismatch.
  std::string export_once() {
    auto path = account::export_skin_png_to(downloads, image);
    EXPECT_TRUE(path.has_value()) << path.error();
    return path.value_or("");
  }
};

TEST_F(SkinExport, NumbersNamesAndNeverReplacesAFile) {
  EXPECT_EQ(export_once(), (downloads / "quarvelin-skin.png").string());
  EXPECT_EQ(export_once(), (downloads / "quarvelin-skin-2.png").string());
  EXPECT_EQ(export_once(), (downloads / "quarvelin-skin-3.png").string());
  EXPECT_EQ(core::read_file(downloads / "quarvelin-skin-3.png").value(), png);
  // Removing the first file frees its name, and the next export takes it again, so the lowest free
  // name is chosen.
  fs::remove(downloads / "quarvelin-skin.png");
  EXPECT_EQ(export_once(), (downloads / "quarvelin-skin.png").string());

  // A folder, and a link to nowhere, take a name too; the link is not followed.
  fs::create_directory(downloads / "quarvelin-skin-4.png");
  // make_link may fail on systems where links cannot be made; the expected name then shifts down
  // by one.
  const bool linked = test_skips::make_link(dir / "outside.png", downloads / "quarvelin-skin-5.png");
  EXPECT_EQ(export_once(), (downloads / (linked ? "quarvelin-skin-6.png" : "quarvelin-skin-5.png")).string());
  // The dangling link was not followed, so nothing appeared at its target.
  EXPECT_FALSE(fs::exists(dir / "outside.png"));
}

TEST_F(SkinExport, WritesNothingForABadPicture) {
  std::string one_over = png;
  // 65,537 bytes is one byte over the 65,536-byte limit.
  one_over.resize(65'537, '\0');
  std::string exactly_max = png;
  exactly_max.resize(65'536, '\0');
  const std::pair<std::string, std::string> cases[] = {
      {"data:image/png;base64," + image, "invalid image data: Invalid symbol 58, offset 4."},
      {"Zm9vY", "invalid image data: Invalid input length: 5"},
      {core::base64::encode(one_over), "skin file too large"},
      {core::base64::encode(account_test::read_testdata("skins/skin-128x128.png")),
       "skin must be a 64x64 (or legacy 64x32) PNG, got 128x128"},
      {"", "file is not a valid PNG"},
  };
  for (const auto& [text, error] : cases) {
    auto result = account::export_skin_png_to(downloads, text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
  }
  // None of the bad pictures created the Downloads folder, so every check runs before any
  // file-system work.
  EXPECT_FALSE(fs::exists(downloads));
  // 65,536 bytes are allowed through to the PNG check.
  EXPECT_TRUE(account::export_skin_png_to(downloads, core::base64::encode(exactly_max)).has_value());
}

// The system's error text alone is the answer.
TEST_F(SkinExport, AFileInPlaceOfTheFolderFails) {
  // A regular file sits where the folder should be, so creating "sub" inside it fails with the
  // operating system's own message.
  write(downloads, "not a folder");
  auto result = account::export_skin_png_to(downloads / "sub", image);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Not a directory");
}

}  // namespace
