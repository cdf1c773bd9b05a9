// Every user folder of user-dirs.dirs, read by the one reader the skin
// export and the update share; the line syntax is in the Downloads table of
// tests/account/skin_export_test.cpp.
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::UserDir;

TEST(UserDirs, EachFolderFromTheFileElseItsEnglishName) {
  ScratchDir dir;
  const fs::path home = dir / "home";
  // An error is reported, and an empty UserDirs is returned, so the comparisons below still run
  // and fail visibly.
  auto read = [&] {
    auto dirs = platform::read_user_dirs({home, std::nullopt});
    EXPECT_TRUE(dirs.has_value()) << dirs.error();
    return dirs.value_or(platform::UserDirs{});
  };
  struct Case {
    UserDir dir;
    const char* line;
    fs::path localized;
    fs::path english;
  };
  const Case cases[] = {
      {UserDir::Desktop, "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", home / "Schreibtisch", home / "Desktop"},
      {UserDir::Documents, "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", home / "Dokumente", home / "Documents"},
      {UserDir::Download, "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"", home / core::utf8_path("Téléchargements"),
       home / "Downloads"},
      {UserDir::Music, "XDG_MUSIC_DIR=\"/srv/Musik\"", "/srv/Musik", home / "Music"},
      {UserDir::Pictures, "XDG_PICTURES_DIR=\"$HOME/Bilder\"", home / "Bilder", home / "Pictures"},
      {UserDir::Videos, "XDG_VIDEOS_DIR=\"$HOME/Vidéos\"", home / core::utf8_path("Vidéos"), home / "Videos"},
      {UserDir::Templates, "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"", home / "Vorlagen", home / "Templates"},
      {UserDir::PublicShare, "XDG_PUBLICSHARE_DIR=\"$HOME/Öffentlich\"", home / core::utf8_path("Öffentlich"),
       home / "Public"},
  };
  // This first read happens before user-dirs.dirs exists, so every folder must be home joined with
  // its English name.
  const auto english = read();
  EXPECT_EQ(english.home, home);
  std::string file;
  for (const auto& c : cases) file += std::string(c.line) + "\n";
  fs::create_directories(home / ".config");
  // Binary mode writes each "\n" unchanged. The file holds one line per folder, $HOME forms are
  // expanded, and an absolute path such as /srv/Musik is taken as is.
  std::ofstream(home / ".config" / "user-dirs.dirs", std::ios::binary) << file;
  const auto localized = read();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(english.of(c.dir), c.english);
    EXPECT_EQ(localized.of(c.dir), c.localized);
  }
  // With no home given, the read fails with a fixed message even though a config folder is
  // supplied.
  EXPECT_EQ(platform::read_user_dirs({std::nullopt, dir / "cfg"}).error(), "HOME is not set");
}

}  // namespace
