// The player's own folders as the update really finds them: HOME and
// user-dirs.dirs of this process, through the updater the launcher builds.
// A folder xdg-user-dirs gave another name (Schreibtisch for Desktop) is as
// much the player's as the English one.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <functional>

#include "fakeworld/update_feed.hpp"
#include "platform/linux/self_updater_linux.hpp"
#include "update/apply.hpp"
#include "update/program_files.hpp"
#include "update_test_support.hpp"

namespace {

using updtest::Scratch;
namespace fs = std::filesystem;

constexpr const char* kExe = "quarvelin-launcher";
constexpr const char* kStable = "/launcher/latest.json";

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A German desktop with two folders moved elsewhere, as xdg-user-dirs-update
// writes it (escapes and a comment included).
constexpr std::string_view kUserDirs = R"(# This file is written by xdg-user-dirs-update
XDG_DESKTOP_DIR="$HOME/Schreibtisch"
XDG_DOWNLOAD_DIR="$HOME/Downloads \"neu\""
XDG_TEMPLATES_DIR="$HOME/Vorlagen"
XDG_PUBLICSHARE_DIR="$HOME/Öffentlich"
XDG_DOCUMENTS_DIR="$HOME/Dokumente"
XDG_MUSIC_DIR="/srv/musik-SCRATCH"
XDG_PICTURES_DIR="$HOME/Bilder"
XDG_VIDEOS_DIR="$HOME/Videos/"
)";

TEST(KnownFolders, AnInstallInAnyOfThePlayersFoldersIsRefused) {
  Scratch scratch;
  fakeworld::World world;
  ASSERT_TRUE(world.start());
  fakeworld::UpdateFeed feed{world};
  const fs::path home = scratch.dir / "home";
  const fs::path music = scratch.dir / "musik";
  std::string dirs(kUserDirs);
  dirs.replace(dirs.find("/srv/musik-SCRATCH"), 18, music.string());
  scratch.write("home/.config/user-dirs.dirs", dirs);
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  feed.publish(kStable, "0.4.0", updtest::make_package(scratch, kExe, "program 0.4.0"), "notes");

  shell::AppConfig config;
  config.backend.api_base_url = world.base_url() + "/";
  config.auth.active_provider = "demo";
  config.update.enabled = true;
  config.update.feed_url = world.url(kStable);
  config.update.pubkey = feed.key().public_key_base64();

  struct Case {
    fs::path folder;
    bool refused;
  };
  const Case cases[] = {
      {home, true},
      {home / "Schreibtisch", true},
      {home / "Dokumente", true},
      {home / R"(Downloads "neu")", true},
      {music, true},  // outside home
      {home / "Bilder", true},
      {home / "Videos", true},
      {home / "Vorlagen", true},
      {home / "Öffentlich", true},
      // The English names stay the player's after a change of language.
      {home / "Desktop", true},
      {home / "Templates", true},
      // A folder of its own is where the launcher belongs.
      {home / "Spiele" / "quarvelin-launcher", false},
      {home / "Schreibtisch" / "quarvelin-launcher", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    fs::create_directories(c.folder);
    const fs::path exe = c.folder / kExe;
    ASSERT_TRUE(core::write_file_atomic(exe, "old program"));
    fs::permissions(exe, fs::perms::owner_all);
    ASSERT_TRUE(core::write_file_atomic(c.folder / platform::linux_updater::kInstallMarker, ""));
    ASSERT_TRUE(core::write_file_atomic(c.folder / "notes.txt", "the player's notes"));
    const auto before = updtest::files_in(c.folder);

    auto ctx = updtest::fresh_context(config);
    ctx.new_updater = update::updater_factory({{}, ""}, "0.3.12", exe);
    std::atomic<int> relaunches{0};
    ctx.relaunch = [&relaunches]() -> std::expected<void, std::string> {
      relaunches++;
      return {};
    };
    auto r = update::apply_update(ctx, config);
    EXPECT_EQ(updtest::read(c.folder / "notes.txt"), "the player's notes");
    if (!c.refused) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(updtest::read(exe), "program 0.4.0");
      EXPECT_EQ(relaunches, 1);
    } else {
      EXPECT_FALSE(r) << "installed";
      if (!r) {
        EXPECT_NE(r.error().find(c.folder.string() + " is one of your own folders ("), std::string::npos) << r.error();
      }
      EXPECT_EQ(updtest::files_in(c.folder), before);
      EXPECT_EQ(relaunches, 0);
    }
    // A player's folder may hold the next row's: only this row's files go.
    if (c.refused) {
      for (const char* name : {kExe, platform::linux_updater::kInstallMarker, "notes.txt"}) fs::remove(c.folder / name);
    } else {
      fs::remove_all(c.folder);
    }
  }
}

}  // namespace
