// The release packages end to end. The real program: scripts/package packs
// this build's launcher and the same launcher built as the next version;
// the older is unpacked into a temporary home as a player would, started
// under a private X server, and finds, installs and relaunches into the
// newer one that the local world serves. The test host, packed the same
// way, shows the refusal of a folder that is the player's own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <mutex>

#include "core/process.hpp"
#include "shell/process_harness.hpp"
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

  // Runs the package command for this version into its own folder, packing
  // the given program (the test host unless named).
  fs::path pack(const std::string& version, const std::string& program = TESTHOST_PATH, bool any_version = true) {
    const fs::path out = scratch.dir / ("dist-" + version);
    std::vector<std::string> args{PACKAGE_SCRIPT, "--version", version, "--out", out.string(), "--linux-build",
                                  LAUNCHER_BUILD_DIR, "--linux-program", program, "--linux-core",
                                  (kStandins / "easytier-core").string(), "--linux-cli",
                                  (kStandins / "easytier-cli").string(), "--config", config_file.string(),
                                  "--marker-tool", INSTALL_MARKER_PATH, "--sign-key", key.sk.string(), "--base-url",
                                  world.url("/packages/")};
    if (any_version) args.push_back("--any-version");
    updtest::run_tool("/usr/bin/python3", args);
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
    auto ctx = updtest::fresh_context(app_config);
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

#if defined(LAUNCHER_PATH) && defined(LAUNCHER_NEXT_PATH)

// Where `needle` is in `text` from `from` on, or npos.
std::size_t find_from(const std::string& text, const std::string& needle, std::size_t from) {
  return from == std::string::npos ? std::string::npos : text.find(needle, from);
}

TEST_F(PackageFlow, TheRealLauncherInstallsItsNextVersionAndRelaunchesIntoIt) {
  const std::string older = LAUNCHER_BUILD_VERSION;
  const std::string newer = LAUNCHER_NEXT_VERSION;
  // The shipped configuration has the update on and names the local world's feed.
  auto shipped = nlohmann::json::parse(updtest::read(config_file));
  shipped["update"]["enabled"] = true;
  shipped["update"]["autostartOnLogin"] = false;
  config_file = scratch.write("real.config.json", shipped.dump(2));

  // The first install: unpacking the package into a folder that is not there yet.
  // The first install: the README's command, into a folder not there yet.
  const fs::path first = pack(older, LAUNCHER_PATH, false);
  fs::remove_all(home / "Games");
  updtest::run_tool("/usr/bin/env", {"HOME=" + home.string(), "/bin/sh", "-c",
                                     "mkdir -p ~/Games && tar -xzf \"$0\" -C ~/Games", tarball(first, older).string()});
  const fs::path program = app / "quarvelin-launcher";
  ASSERT_TRUE(fs::is_regular_file(program));
  // No menu entry in the package; the helper writes one naming this folder.
  EXPECT_FALSE(fs::exists(app / "quarvelin-launcher.desktop"));
  updtest::run_tool("/usr/bin/env", {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                     "sh", (app / "install-desktop-entry.sh").string()});
  const std::string entry = updtest::read(home / ".local/share/applications/quarvelin-launcher.desktop");
  EXPECT_NE(entry.find("Exec=\"" + program.string() + "\" %u\n"), std::string::npos) << entry;
  // The older version also shipped a file the newer one no longer has.
  scratch.write("home/Games/quarvelin-launcher/icons/retired.png", "an icon of the older version");
  ASSERT_TRUE(pu::write_marker_for(app, older));

  // The player's files, in the folder and beside it.
  const std::map<std::string, std::string> theirs = {
      {"quarvelin-launcher/my-notes.txt", "the player's notes"},
      {"quarvelin-launcher/config/my-keys.txt", "keys"},
      {"quarvelin-launcher/screenshots/2026-12-14.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
      {"world-backup.zip", "the player's backup"},
  };
  for (const auto& [rel, bytes] : theirs) scratch.write(fs::path("home/Games") / rel, bytes);

  // The newer version, made by the same command, served as it was made.
  const fs::path next = pack(newer, LAUNCHER_NEXT_PATH, true);
  ASSERT_TRUE(feed.publish_made(kFeed, next));

  // The older program, started as a player would, offers the update at its
  // start, installs it and starts again as the newer one.
  shelltest::Xvfb xvfb(scratch.dir / "xvfb.log");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  auto env = host_env();
  env.insert({{"PATH", "/usr/bin:/bin"},
              {"DISPLAY", xvfb.display()},
              {"LANG", "C.UTF-8"},
              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
              {"NO_AT_BRIDGE", "1"}});
  fs::create_directories(scratch.dir / "run");
  fs::permissions(scratch.dir / "run", fs::perms::owner_all);
  shelltest::Child launcher(program.string(), {}, env, scratch.dir / "launcher.out");
  const std::string relaunching = "update " + newer + " installed, relaunching";
  ASSERT_TRUE(launcher.wait_for_output(relaunching, 120s)) << launcher.output();
  std::string out = launcher.output();
  EXPECT_NE(out.find(" v" + older + " ("), std::string::npos) << out;
  // After the relaunch: the newer version's start, its tidy, its page.
  bool shown = false;
  for (int i = 0; i < 600 && !shown; ++i) {
    out = launcher.output();
    const auto after = find_from(out, " v" + newer + " (", out.find(relaunching));
    shown = find_from(out, "main window loaded quarvelin://app/index.html", after) != std::string::npos;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown) << out;
  EXPECT_EQ(out.find("update install failed"), std::string::npos) << out;
  // The newer program first cleared what the install left (the older
  // folder beside it), then read its configuration, the one beside itself.
  const auto restarted = out.find(" v" + newer + " (", out.find(relaunching));
  const auto tidied = find_from(out, "removed 1 leftovers of earlier updates", restarted);
  const auto configured =
      find_from(out, "loading launcher config from " + (app / "config" / "launcher.config.json").string(), restarted);
  ASSERT_NE(tidied, std::string::npos) << out;
  ASSERT_NE(configured, std::string::npos) << out;
  EXPECT_LT(tidied, configured) << out;
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait_exit(30s), 0) << launcher.output();

  // The newer version is installed: its program, and its list as the marker.
  auto marker = pu::read_marker(app);
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(marker->version, newer);
  const fs::path check = scratch.dir / "check";
  fs::create_directories(check);
  updtest::run_tool("tar", {"-xzf", tarball(next, newer).string(), "-C", check.string()});
  EXPECT_EQ(marker->files, pu::read_marker(check / "quarvelin-launcher")->files);
  EXPECT_EQ(updtest::read(program), updtest::read(check / "quarvelin-launcher" / "quarvelin-launcher"));
  EXPECT_FALSE(fs::exists(app / "icons/retired.png"));
  // The player's files, byte for byte; nothing of the update left anywhere.
  for (const auto& [rel, bytes] : theirs) EXPECT_EQ(updtest::read(home / "Games" / rel), bytes) << rel;
  std::set<std::string> games;
  for (const auto& e : fs::directory_iterator(home / "Games")) games.insert(e.path().filename().string());
  EXPECT_EQ(games, (std::set<std::string>{"quarvelin-launcher", "world-backup.zip"}));
  auto now = updtest::files_in(app);
  for (const auto& [rel, bytes] : theirs) now.erase(fs::path(rel).lexically_relative("quarvelin-launcher").string());
  now.erase(pu::kInstallMarker);
  EXPECT_EQ(now.size(), marker->files.size());
}

#endif

// The template configuration (REPLACE_WITH_... addresses) never goes out in
// a release: a signed package refuses it, naming the file and the fields,
// and writes nothing; a package for a local try is made, with a warning.
TEST_F(PackageFlow, TheTemplateConfigurationIsRefusedForAReleaseAndWarnedAboutOtherwise) {
  const fs::path template_config = fs::path(LAUNCHER_BUILD_DIR) / "config/launcher.config.json";
  struct Case {
    std::string what;
    fs::path config;
    bool signed_release;
    bool made;
    std::vector<std::string> said;  // on standard error
  };
  const std::vector<std::string> fields = {"auth.providers[0].clientId", "backend.apiBaseUrl", "update.feedUrl"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"signed, the template", template_config, true, false,
       with({"package: the configuration " + template_config.string() + " still holds template placeholders"}, fields)},
      {"unsigned, the template", template_config, false, true,
       with({"package: warning: the configuration " + template_config.string()}, fields)},
      {"signed, a complete one", config_file, true, true, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = scratch.dir / ("dist-config-" + std::to_string(n++));
    core::ProcessSpec spec;
    spec.program = "/usr/bin/python3";
    spec.args = {PACKAGE_SCRIPT, "--version", "0.3.12", "--any-version", "--out", out.string(), "--linux-build",
                 LAUNCHER_BUILD_DIR, "--linux-program", TESTHOST_PATH, "--linux-core",
                 (kStandins / "easytier-core").string(), "--linux-cli", (kStandins / "easytier-cli").string(),
                 "--config", c.config.string(), "--marker-tool", INSTALL_MARKER_PATH};
    if (c.signed_release) spec.args.insert(spec.args.end(), {"--sign-key", key.sk.string()});
    auto run = core::run_to_completion(std::move(spec), 60s);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->status.success(), c.made) << run->stderr_text;
    EXPECT_EQ(fs::exists(tarball(out, "0.3.12")), c.made);
    if (!c.made) {
      EXPECT_FALSE(fs::exists(out)) << "nothing is written for a refused release";
    }
    for (const auto& text : c.said) {
      EXPECT_NE(run->stderr_text.find(text), std::string::npos) << text << " in:\n" << run->stderr_text;
    }
    if (c.said.empty()) {
      EXPECT_EQ(run->stderr_text, "");
    }
  }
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
