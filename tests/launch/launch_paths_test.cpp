// Which form each path of the game's command line takes when the data folder
// does not fit the ANSI code page, with a fake code page (plain ASCII) and a
// fake source of short names.
#include "launch/launch_paths.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ansi_test_system.hpp"
#include "core/path_text.hpp"
#include "launch/launch_args.hpp"

namespace launch {
namespace {

namespace fs = std::filesystem;

using ansi_test::P;
using ansi_test::R;
using ansi_test::T;

// Short names come from the given map, keyed by the long folder. When shared_root is set, a folder
// named ProgramData is offered as the fallback place outside the data folder; otherwise there is
// none.
core::AnsiPathSystem fake_system(std::map<fs::path, fs::path> shorts, bool shared_root) {
  return ansi_test::ascii_system(std::move(shorts), shared_root ? std::optional(P("ProgramData")) : std::nullopt);
}

// A data folder with a non-ASCII component, so it does not fit the fake system's ASCII code page.
const std::string kData = "Users/Өлзий/AppData/Roaming/quarvelin";

// Builds a game below `data` whose arguments use each path placeholder the form choice touches:
// natives, classpath, game folder, assets and libraries. Both classpath entries lie below the game
// folder.
PreparedGame game_in(const fs::path& data) {
  PreparedGame game;
  game.version.id = "1.21.1";
  game.version.main_class = "net.minecraft.client.main.Main";
  game.version.asset_index.id = "17";
  Arguments a;
  a.jvm = {std::string("-Djava.library.path=${natives_directory}"), std::string("-cp"), std::string("${classpath}")};
  a.game = {std::string("--gameDir"), std::string("${game_directory}"), std::string("--assetsDir"),
            std::string("${assets_root}"), std::string("-DlibraryDirectory=${library_directory}")};
  game.version.arguments = a;
  game.game_folder = data;
  game.libraries_folder = data / "minecraft" / "libraries";
  game.assets_folder = data / "minecraft" / "assets";
  game.version_folder = data / "minecraft" / "versions" / "1.21.1";
  game.classpath = {game.libraries_folder / "org" / "lwjgl" / "lwjgl.jar", game.version_folder / "1.21.1.jar"};
  return game;
}

// Builds the command line with the chosen path texts as overrides. A failure is reported and
// yields an empty list, so the caller's comparison fails as well.
std::vector<std::string> args_with(const PreparedGame& game, const LaunchPathForms& forms) {
  auto args = build_launch_args(game, offline_identity("Steve"), {}, 25565, kWindowsHost, &forms.texts);
  EXPECT_TRUE(args) << args.error();
  return args.value_or(std::vector<std::string>{});
}

// With a short name for the non-ASCII component, paths below the game folder become relative to
// it, and the folder itself becomes ".". The java program and the natives folder get absolute
// short forms, and nothing is moved.
TEST(LaunchPathForms, WithShortNamesTheGameGoesRelativeAndNativesShort) {
  const auto system = fake_system({{P("Users/Өлзий"), P("Users/4F10~1")}}, true);
  const PreparedGame game = game_in(P(kData));
  auto forms = choose_launch_path_forms(game, T(kData + "/runtime/java/21/extracted/jdk/bin/java.exe"), system);
  ASSERT_TRUE(forms) << forms.error();
  EXPECT_EQ(forms->program, T("Users/4F10~1/AppData/Roaming/quarvelin/runtime/java/21/extracted/jdk/bin/java.exe"));
  EXPECT_FALSE(forms->natives_moved_to);
  const std::vector<std::string> expected = {
      "-Djava.library.path=" + T("Users/4F10~1/AppData/Roaming/quarvelin/minecraft/versions/1.21.1/natives"),
      "-cp",
      R("minecraft/libraries/org/lwjgl/lwjgl.jar") + ";" + R("minecraft/versions/1.21.1/1.21.1.jar"),
      "net.minecraft.client.main.Main",
      "--gameDir",
      ".",
      "--assetsDir",
      R("minecraft/assets"),
      "-DlibraryDirectory=" + R("minecraft/libraries"),
  };
  EXPECT_EQ(args_with(game, *forms), expected);
}

// Without short names the program path cannot be rewritten, so a runtime inside the data folder is
// refused with the text naming its bin folder. A runtime below the fallback folder is used as
// given.
TEST(LaunchPathForms, WithoutShortNamesTheNativesMoveAndTheProgramMustHaveMoved) {
  const auto system = fake_system({}, true);
  const PreparedGame game = game_in(P(kData));
  // The runtime below the data folder cannot be started: the player is told.
  auto refused = choose_launch_path_forms(game, T(kData + "/runtime/java/21/extracted/jdk/bin/java.exe"), system);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::ansi_refusal_text(P(kData + "/runtime/java/21/extracted/jdk/bin"), system));

  // The runtime the installer moved: everything else finds its form.
  const fs::path moved_root = *core::ansi_fallback_folder(P(kData), system);
  const std::string java = core::path_utf8(moved_root / "runtime" / "java" / "21" / "jdk" / "bin" / "java.exe");
  auto forms = choose_launch_path_forms(game, java, system);
  ASSERT_TRUE(forms) << forms.error();
  EXPECT_EQ(forms->program, java);
  ASSERT_TRUE(forms->natives_moved_to);
  // The natives get a folder per version id below the fallback root, and java.library.path names
  // that folder.
  EXPECT_EQ(*forms->natives_moved_to, moved_root / "natives" / "1.21.1");
  const auto args = args_with(game, *forms);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], "-Djava.library.path=" + core::path_utf8(moved_root / "natives" / "1.21.1"));
  // Index 5 is the value after --gameDir, which stays relative even when the natives move.
  EXPECT_EQ(args[5], ".");
}

// With neither short names nor a fallback folder, the natives folder has no usable form. That
// refusal comes even though the program, a bare java.exe, would pass.
TEST(LaunchPathForms, NothingWorksIsRefusedBeforeJavaStarts) {
  const auto system = fake_system({}, false);
  const PreparedGame game = game_in(P(kData));
  auto forms = choose_launch_path_forms(game, "java.exe", system);
  ASSERT_FALSE(forms);
  EXPECT_EQ(forms.error(), core::ansi_refusal_text(natives_folder(game), system));
}

// Entries outside the game folder cannot be made relative. The non-ASCII one takes its short form,
// the ASCII one is kept as it stands, and both follow the relative entries in classpath order.
TEST(LaunchPathForms, AClassPathEntryOutsideTheGameFolderTakesItsShortForm) {
  const auto system = fake_system({{P("Users/Өлзий"), P("Users/4F10~1")}}, true);
  PreparedGame game = game_in(P(kData));
  game.classpath.push_back(P("Users/Өлзий/Downloads/extra.jar"));
  game.classpath.push_back(P("Users/Bat/plain.jar"));
  auto forms = choose_launch_path_forms(game, "java.exe", system);
  ASSERT_TRUE(forms) << forms.error();
  // A bare program name has no folder to rewrite and is kept.
  EXPECT_EQ(forms->program, "java.exe");
  const auto args = args_with(game, *forms);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[2], R("minecraft/libraries/org/lwjgl/lwjgl.jar") + ";" + R("minecraft/versions/1.21.1/1.21.1.jar") +
                         ";" + T("Users/4F10~1/Downloads/extra.jar") + ";" + T("Users/Bat/plain.jar"));
}

// An ASCII data folder yields no override texts, so the command line equals the one built without
// any.
TEST(LaunchPathForms, APlainDataFolderChangesNothing) {
  const auto system = fake_system({}, false);
  const PreparedGame game = game_in(P("Users/Bat/AppData/Roaming/quarvelin"));
  const std::string java = T("Users/Bat/AppData/Roaming/quarvelin/runtime/java/21/jdk/bin/java.exe");
  auto forms = choose_launch_path_forms(game, java, system);
  ASSERT_TRUE(forms) << forms.error();
  EXPECT_EQ(forms->program, java);
  EXPECT_TRUE(forms->texts.empty());
  EXPECT_EQ(args_with(game, *forms), build_launch_args(game, offline_identity("Steve"), {}, 25565, kWindowsHost));
}

}  // namespace
}  // namespace launch
