// The release packages end to end: scripts/package packs the test host as
// the program, the tar.gz is unpacked into a temporary home as a player
// would, the next version (made by the same command) is served by the local
// world, and the update installs it; the new program starts, and the
// player's files in the folder come through byte for byte.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/process.hpp"
#include "fakeworld/update_feed.hpp"
#include "platform/linux/self_updater_linux.hpp"
#include "platform/package_updater.hpp"
#include "provision/archive.hpp"
#include "update/apply.hpp"
#include "update_test_support.hpp"

#if defined(PACKAGE_SCRIPT) && defined(TESTHOST_PATH)

namespace {

using namespace std::chrono_literals;
using updtest::Scratch;
namespace fs = std::filesystem;
namespace pu = platform::package_updater;

constexpr const char* kFeed = "/launcher/latest.json";
const fs::path kStandins = EASYTIER_STANDIN_DIR;


class PackageFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world.start());
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / "Games");
    // The host's configuration, shipped in the package as the launcher's.
    auto config = nlohmann::json::parse(updtest::read(fs::path(LAUNCHER_BUILD_DIR) / "config/demo.config.json"));
    config["backend"]["apiBaseUrl"] = world.base_url();
    config["features"]["runtimeCheck"] = false;
    config["features"]["modSync"] = false;
    config["update"]["enabled"] = false;
    config["update"]["feedUrl"] = world.url(kFeed);
    config["update"]["pubkey"] = key.config_text();
    config_file = scratch.write("shipped.config.json", config.dump(2));
    app_config.backend.api_base_url = world.base_url();
    app_config.auth.active_provider = "fakeworld";
    app_config.update.enabled = true;
    app_config.update.feed_url = world.url(kFeed);
    app_config.update.pubkey = key.config_text();
  }

  // Runs the package command for this version into its own folder.
  fs::path pack(const std::string& version) {
    const fs::path out = scratch.dir / ("dist-" + version);
    updtest::run_tool("/usr/bin/python3",
                      {PACKAGE_SCRIPT, "--version", version, "--any-version", "--out", out.string(), "--linux-build",
                       LAUNCHER_BUILD_DIR, "--linux-program", TESTHOST_PATH, "--linux-core",
                       (kStandins / "easytier-core").string(), "--linux-cli", (kStandins / "easytier-cli").string(),
                       "--config", config_file.string(), "--marker-tool", INSTALL_MARKER_PATH, "--sign-key",
                       key.sk.string(), "--base-url", world.url("/packages/")});
    return out;
  }
  static fs::path tarball(const fs::path& out, const std::string& version) {
    return out / ("quarvelin-launcher-" + version + "-linux-x86_64.tar.gz");
  }

  std::map<std::string, std::string> host_env() const {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_RUNTIME_DIR", (scratch.dir / "run").string()}};
  }

  // Starts the installed program as a player would, waits until it serves,
  // and stops it; whether it got that far.
  std::expected<void, std::string> start_installed() {
    fs::create_directories(scratch.dir / "run");
    core::ProcessSpec spec;
    spec.program = (app / "testhost").string();
    spec.env_set = host_env();
    spec.env_remove = {"LAUNCHER_CONFIG_PATH", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    spec.working_dir = home;
    spec.new_process_group = true;
    spec.stdout_mode = core::OutputMode::Lines;
    spec.stderr_mode = core::OutputMode::Lines;
    auto mu = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto served = std::make_shared<bool>(false);
    auto seen = std::make_shared<std::string>();
    spec.on_line = [=](core::OutputStream, std::string line) {
      std::lock_guard lock(*mu);
      *seen += line + "\n";
      *served = *served || line.starts_with("testhost: http://127.0.0.1:");
      cv->notify_all();
    };
    auto p = core::spawn(std::move(spec));
    if (!p) return std::unexpected(p.error());
    bool ok;
    {
      std::unique_lock lock(*mu);
      ok = cv->wait_for(lock, 30s, [&] { return *served; });
    }
    p->kill();
    p->wait_for(10s);
    std::lock_guard lock(*mu);
    if (!ok) return std::unexpected("the installed program did not serve:\n" + *seen);
    return {};
  }

  update::UpdateContext context() {
    update::UpdateContext ctx;
    ctx.state = std::make_shared<update::UpdateState>();
    ctx.game = std::make_shared<launch::GameState>();
    ctx.sign_in = std::make_shared<account::SignInState>();
    ctx.locks = std::make_shared<provision::SetupLocks>();
    ctx.session = std::make_shared<account::SessionState>();
    ctx.config = std::make_shared<const shell::AppConfig>(app_config);
    ctx.stored_access_token = [](const std::string&) { return std::optional<std::string>(); };
    platform::linux_updater::Settings settings;
    settings.current_version = "0.3.12";
    settings.install_dir = app;
    settings.executable_name = "testhost";
    settings.download_page = "https://quarvelin.example/downloads";
    settings.user_folders = {home, home / "Desktop", home / "Downloads", home / "Documents"};
    settings.unpack = [](const fs::path& a, const fs::path& d) { return provision::extract_java_archive(a, d, "tar.gz"); };
    ctx.new_updater = [settings] { return platform::linux_updater::make_builder({{}, ""}, settings); };
    ctx.relaunch = [this] { return start_installed(); };
    return ctx;
  }

  Scratch scratch;
  updtest::MinisignKey key{scratch, "release"};
  fakeworld::World world;
  fakeworld::UpdateFeed feed{world};
  fs::path home = scratch.dir / "home";
  fs::path app = home / "Games" / "quarvelin-launcher";
  fs::path config_file;
  shell::AppConfig app_config;
};

TEST_F(PackageFlow, UnpackedItRunsAndTheNextVersionKeepsThePlayersFiles) {
  // The first install: unpacking the package.
  const fs::path first = pack("0.3.12");
  updtest::run_tool("tar", {"-xzf", tarball(first, "0.3.12").string(), "-C", (home / "Games").string()});
  auto marker = pu::read_marker(app);
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(marker->version, "0.3.12");
  std::vector<std::string> listed;
  for (const auto& f : marker->files) listed.push_back(f.path);
  EXPECT_EQ(listed, (std::vector<std::string>{"binaries/easytier-cli", "binaries/easytier-core",
                                              "config/launcher.config.json", "icons/128x128.png",
                                              "icons/128x128@2x.png", "icons/32x32.png", "icons/icon.ico",
                                              "install-desktop-entry.sh", "quarvelin-launcher.desktop", "testhost"}));
  // The list is what the folder holds, sizes included.
  EXPECT_EQ(marker->files, pu::list_folder(app, "")->files);
  ASSERT_TRUE(start_installed());

  // The menu entry, the XDG way, naming this folder.
  updtest::run_tool("/usr/bin/env", {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                     "sh", (app / "install-desktop-entry.sh").string()});
  const std::string entry = updtest::read(home / ".local/share/applications/quarvelin-launcher.desktop");
  EXPECT_NE(entry.find("Exec=\"" + (app / "testhost").string() + "\" %u\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::exists(home / ".local/share/icons/hicolor/128x128/apps/quarvelin-launcher.png"));

  // The player keeps files of their own in the folder.
  const std::map<std::string, std::string> theirs = {
      {"my-notes.txt", "the player's notes"},
      {"config/my-keys.txt", "keys"},
      {"screenshots/2026-12-14.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
  };
  for (const auto& [rel, bytes] : theirs) scratch.write(fs::path("home/Games/quarvelin-launcher") / rel, bytes);

  // The next version, made by the same command, served as it was made.
  const fs::path next = pack("0.4.0");
  ASSERT_TRUE(feed.publish_made(kFeed, next));
  ASSERT_TRUE(update::apply_update(context(), app_config));

  marker = pu::read_marker(app);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, "0.4.0");
  // What the update installed is the package's own list.
  const fs::path check = scratch.dir / "check";
  fs::create_directories(check);
  updtest::run_tool("tar", {"-xzf", tarball(next, "0.4.0").string(), "-C", check.string()});
  EXPECT_EQ(marker->files, pu::read_marker(check / "quarvelin-launcher")->files);

  // The next start tidies; the player's files are there, byte for byte,
  // and nothing of the update is left beside the folder.
  ASSERT_TRUE(start_installed());
  for (const auto& [rel, bytes] : theirs) EXPECT_EQ(updtest::read(app / rel), bytes) << rel;
  std::vector<std::string> games;
  for (const auto& e : fs::directory_iterator(home / "Games")) games.push_back(e.path().filename().string());
  EXPECT_EQ(games, std::vector<std::string>{"quarvelin-launcher"});
  auto now = updtest::files_in(app);
  for (const auto& [rel, bytes] : theirs) now.erase(rel);
  now.erase(pu::kInstallMarker);
  EXPECT_EQ(now.size(), marker->files.size());
}

// Unpacked into Downloads, as a player who clicked "extract here" would:
// the marker is there, but the update refuses the folder, touching nothing.
TEST_F(PackageFlow, AnInstallInThePlayersDownloadsIsRefused) {
  const fs::path first = pack("0.3.12");
  updtest::run_tool("tar", {"-xzf", tarball(first, "0.3.12").string(), "-C", (home / "Downloads").string(),
                            "--strip-components=1"});
  app = home / "Downloads";
  scratch.write("home/Downloads/holiday.jpg", "the player's photo");
  const auto before = updtest::files_in(app);
  ASSERT_TRUE(feed.publish_made(kFeed, pack("0.4.0")));
  auto r = update::apply_update(context(), app_config);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("the launcher must be installed in a folder of its own"), std::string::npos) << r.error();
  EXPECT_EQ(updtest::files_in(app), before);
}

}  // namespace

#endif
