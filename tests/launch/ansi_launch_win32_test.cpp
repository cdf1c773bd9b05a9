// The launch path against a stand-in java.exe with an ANSI main() (tools/
// ansijava): it finds its home through GetModuleFileNameA, needs bin\java.dll
// there, and opens every class path entry, the natives folder and the game
// and assets folders through the ANSI calls, as Java's launcher does. Wine
// takes its ANSI code page from LC_ALL/LANG: the test run's C.UTF-8 gives
// 1252; 1251 (a Cyrillic locale) lacks Ө as well, so both are accepted.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/ansi_paths.hpp"
#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/path_text.hpp"
#include "launch/launch_args.hpp"
#include "launch/launch_paths.hpp"
#include "launch/neoforge.hpp"
#include "launch/play.hpp"
#include "provision/runtime_place.hpp"
#include "session_fixture.hpp"

#ifndef ANSIJAVA_PATH
#error "ANSIJAVA_PATH must come from the build"
#endif

namespace {

using namespace playtest;

bool code_page_without_mongolian() { return ::GetACP() == 1252 || ::GetACP() == 1251; }

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(core::write_file_atomic(path, bytes));
}

// C:\Users\<user>\AppData\Roaming\quarvelin-ansi-<pid>: a data folder with
// the stand-in as its Java runtime, where the runtime installer puts it for
// `system`, and the files the arguments name.
struct PlayerFolder {
  fs::path data;
  fs::path runtime;
  fs::path java;

  PlayerFolder(const std::string& user, const core::AnsiPathSystem& system) {
    data = core::utf8_path(fmt::format("C:\\Users\\{}\\AppData\\Roaming\\quarvelin-ansi-{}", user,
                                       ::GetCurrentProcessId()));
    std::error_code ec;
    fs::remove_all(data, ec);
    auto place = provision::runtime_java_dir(data, 21, system);
    EXPECT_TRUE(place) << place.error();
    runtime = place.value_or(data / "runtime" / "java" / "21");
    fs::remove_all(runtime, ec);
    java = runtime / "extracted" / "jdk" / "bin" / "java.exe";
    fs::create_directories(java.parent_path());
    fs::copy_file(core::utf8_path(ANSIJAVA_PATH), java, fs::copy_options::overwrite_existing);
    write(java.parent_path() / "java.dll", "");
    write(data / "minecraft" / "libraries" / "org" / "lwjgl" / "lwjgl.jar", "jar");
    write(data / "minecraft" / "versions" / "1.21.1" / "1.21.1.jar", "jar");
    fs::create_directories(data / "minecraft" / "assets");
  }
  ~PlayerFolder() {
    std::error_code ec;
    fs::remove_all(data, ec);
    fs::remove_all(runtime, ec);
    // A moved runtime's folder, named after this run's data folder.
    if (auto moved = core::ansi_fallback_folder(data, core::ansi_path_system())) fs::remove_all(*moved, ec);
  }

  launch::PreparedGame game() const {
    launch::PreparedGame g;
    g.version.id = "1.21.1";
    g.version.main_class = "net.minecraft.client.main.Main";
    g.version.asset_index.id = "17";
    launch::Arguments a;
    // What the game's own metadata and NeoForge's profile hand to Java.
    a.jvm = {std::string("-Djava.library.path=${natives_directory}"), std::string("-Djna.tmpdir=${natives_directory}"),
             std::string("-Dorg.lwjgl.system.SharedLibraryExtractPath=${natives_directory}"),
             std::string("-Dio.netty.native.workdir=${natives_directory}"), std::string("-p"),
             std::string("${library_directory}/org/lwjgl/lwjgl.jar"), std::string("-cp"), std::string("${classpath}")};
    a.game = {std::string("--username"), std::string("${auth_player_name}"), std::string("--gameDir"),
              std::string("${game_directory}"), std::string("--assetsDir"), std::string("${assets_root}")};
    g.version.arguments = a;
    g.game_folder = data;
    g.libraries_folder = data / "minecraft" / "libraries";
    g.assets_folder = data / "minecraft" / "assets";
    g.version_folder = data / "minecraft" / "versions" / "1.21.1";
    g.classpath = {g.libraries_folder / "org" / "lwjgl" / "lwjgl.jar", g.version_folder / "1.21.1.jar"};
    return g;
  }
};

// Everything handed over as it is: how the launcher started Java before.
const core::AnsiPathSystem& as_is() {
  static const core::AnsiPathSystem system{[](std::string_view) { return true; }, {}, "as is", std::nullopt, true, {}};
  return system;
}

class AnsiLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!code_page_without_mongolian())
      GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 1252 or 1251 (set LANG=C.UTF-8)";
  }

  std::expected<launch::PlayGameResult, std::string> play(const PlayerFolder& folder,
                                                          const core::AnsiPathSystem* system) {
    launch::PlaySteps s;
    s.fetch_username = [](const std::string&) -> std::expected<std::optional<std::string>, std::string> {
      return std::optional<std::string>("Steve");
    };
    s.prepare_runtime = [&](const std::string&) -> std::expected<provision::RuntimeStatus, std::string> {
      provision::RuntimeStatus st;
      st.java_binary = core::path_utf8(folder.java);
      st.minecraft_version = "1.21.1";
      return st;
    };
    s.app_data_dir = [&]() -> std::expected<fs::path, std::string> { return folder.data; };
    s.prepare_game = [&](const fs::path&, const provision::RuntimeStatus&)
        -> std::expected<launch::PreparedGame, std::string> { return folder.game(); };
    s.wait_for_play_tunnel = [](const std::string&) -> std::expected<tunnel::PlayTunnelOutcome, std::string> {
      tunnel::PlayTunnelOutcome::Ready r;
      r.nat_type = "FullCone";
      r.local_game_port = 25565;
      return tunnel::PlayTunnelOutcome{r};
    };
    s.jvm_memory_args = [] { return std::vector<std::string>{"-Xms32M", "-Xmx64M"}; };
    s.ansi_paths = system;
    auto session = rig.session();
    session.timings.start_wait = 60s;
    auto result = launch::play_game(s, std::move(session), locks, "tok");
    // The stand-in ends at once; its exit watcher clears the session.
    for (int i = 0; i < 500 && rig.game->is_set(); ++i) std::this_thread::sleep_for(20ms);
    return result;
  }

  SessionRig rig;
  provision::SetupLocks locks;
};

// The stand-in reports and exits at once: Play answers with its exit code
// and its output.
TEST_F(AnsiLaunch, StandInFindsEverythingFromAMongolianUserFolder) {
  {
    PlayerFolder folder("Өлзий", core::ansi_path_system());
    // Wine gives a program its long path back: the runtime had to move.
    EXPECT_FALSE(core::ansi_path_system().program_keeps_short_path);
    EXPECT_NE(folder.runtime.native().find(L"\\runtime\\java\\21"), std::wstring::npos);
    EXPECT_TRUE(core::ansi_path_system().fits(core::path_utf8(folder.runtime)));
    auto result = play(folder, nullptr);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("(exit code 0)"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("ansijava: all found"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("ansijava: missing"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("found natives"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("found gameDir ."), std::string::npos) << result.error();
  }

  // The runtime in the data folder and every path handed over as it is, as
  // before: the letters are lost and the stand-in cannot even find its
  // java.dll (the fault this guards against).
  PlayerFolder folder("Өлзий", as_is());
  auto before = play(folder, &as_is());
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().find("(exit code 2)"), std::string::npos) << before.error();
  EXPECT_NE(before.error().find("could not find java.dll"), std::string::npos) << before.error();
}

TEST_F(AnsiLaunch, APlainUserFolderKeepsEveryArgument) {
  PlayerFolder folder("Bat", core::ansi_path_system());
  const launch::PreparedGame game = folder.game();
  auto forms = launch::choose_launch_path_forms(game, core::path_utf8(folder.java), core::ansi_path_system());
  ASSERT_TRUE(forms) << forms.error();
  EXPECT_EQ(forms->program, core::path_utf8(folder.java));
  EXPECT_TRUE(forms->texts.empty());
  EXPECT_FALSE(forms->natives_moved_to);

  auto result = play(folder, nullptr);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("(exit code 0)"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("ansijava: all found"), std::string::npos) << result.error();
  // Absolute paths, as before.
  EXPECT_NE(result.error().find("found gameDir " + core::path_utf8(folder.data)), std::string::npos)
      << result.error();
}

TEST_F(AnsiLaunch, NeoForgeInstallerWritesItsFilesFromAMongolianUserFolder) {
  PlayerFolder folder("Өлзий", core::ansi_path_system());
  PlayerFolder old_place("Өлзий", as_is());  // the same data folder, the runtime inside it
  const std::string version = "21.1.77";
  const fs::path root = folder.data / "minecraft";
  // The stand-in's "installer": the files it writes below its target.
  const std::string listing = fmt::format(
      "versions/neoforge-{0}/neoforge-{0}.json\nlibraries/net/neoforged/neoforge/{0}/neoforge-{0}-client.jar\n",
      version);
  write(root / "installers" / fmt::format("neoforge-{}-installer.jar", version), listing);

  provision::RuntimeStatus status;
  status.minecraft_version = "1.21.1";
  status.java_binary = core::path_utf8(folder.java);
  status.neoforge = provision::NeoForgeRequirement{version, core::sha1_hex(listing)};
  core::HttpClient client;  // the stored installer matches: nothing is fetched
  launch::GameSources sources;
  sources.neoforge_maven_base = "http://127.0.0.1:9/releases";
  launch::GameDownloadSettings download;
  launch::NeoForgeSettings settings;
  settings.attempts = 1;

  // As before: the runtime in the data folder, every path as it is.
  settings.ansi_paths = &as_is();
  status.java_binary = core::path_utf8(old_place.java);
  auto before = launch::install_neoforge(root, status, client, {}, sources, download, settings);
  ASSERT_FALSE(before);
  EXPECT_FALSE(launch::neoforge_is_installed(root, version));

  settings.ansi_paths = nullptr;
  status.java_binary = core::path_utf8(folder.java);
  auto installed = launch::install_neoforge(root, status, client, {}, sources, download, settings);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(launch::neoforge_is_installed(root, version));
}

}  // namespace
