/*
 * Checks how the game's command line is assembled. substitute_placeholders fills ${key} markers
 * from a map, and launch_placeholders builds that map from a prepared game, the player and a port.
 * build_launch_args then joins the extra JVM options, the version's and the loader's JVM
 * arguments, the main class and the game arguments. Rules on arguments are judged against the host
 * passed in, not the machine running the test, while path joins follow the real system.
 */
#include "launch/launch_args.hpp"

#include <gtest/gtest.h>

#include "core/launcher_version.hpp"

namespace launch {
namespace {

using Strings = std::vector<std::string>;

// An allow rule with no OS part that holds only when the named feature is on. In the expected
// outputs below the quick-play feature is on and the custom-resolution one is off, so only the
// quick-play pair ever shows up.
Rule feature_rule(const char* feature) {
  return Rule{"allow", std::nullopt, std::map<std::string, bool>{{feature, true}}};
}

PreparedGame small_game() {
  PreparedGame g;
  g.version.id = "1.21.1";
  g.version.main_class = "net.minecraft.client.main.Main";
  g.version.asset_index.id = "17";
  // The first list lands after the main class and the second before it, so they are the game and
  // the JVM arguments. The Windows-only -Dwin=1 shows whether the OS rule was applied for the
  // given host.
  g.version.arguments = Arguments{
      {"--version", "${version_name}", "--assetIndex", "${assets_index_name}",
       RuledArg{{feature_rule("is_quick_play_multiplayer")},
                Strings{"--quickPlayMultiplayer", "${quickPlayMultiplayer}"}},
       RuledArg{{feature_rule("has_custom_resolution")}, Strings{"--width", "${resolution_width}"}}},
      {"-cp", "${classpath}", RuledArg{{Rule{"allow", OsRule{"windows", std::nullopt, std::nullopt}, std::nullopt}},
                                       std::string("-Dwin=1")}}};
  g.game_folder = "/g";
  g.libraries_folder = "/g/minecraft/libraries";
  g.assets_folder = "/g/minecraft/assets";
  g.version_folder = "/g/minecraft/versions/1.21.1";
  g.classpath = {"/g/minecraft/libraries/a.jar", "/g/minecraft/libraries/b.jar"};
  return g;
}

// The system's own path join, between a folder and a name below it.
#ifdef _WIN32
#define SEP "\\"
#else
#define SEP "/"
#endif

// A fixed player; the tests only check that its name and id reach the placeholders unchanged.
const PlayerIdentity kPlayer{"Steve", "5627dd98-e6be-3c21-b8a8-e92344183641"};

TEST(SubstitutePlaceholders, Table) {
  // The empty key is mapped so that ${} can be seen to look it up. The value of name itself looks
  // like a placeholder, to show that values are not expanded again.
  const PlaceholderMap map{{"a", "A"}, {"name", "${a}"}, {"", "EMPTY"}};
  // An unknown key or an unclosed marker leaves its text as it is. A placeholder nested inside an
  // unknown one is still replaced, as ${b${a}} becoming ${bA} shows.
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"${a}", "A"},
      {"x${a}y${a}z", "xAyAz"},
      {"${a}${a}", "AA"},
      {"${resolution_width}", "${resolution_width}"},
      {"${a", "${a"},
      {"$a}", "$a}"},
      {"${}", "EMPTY"},
      {"${b${a}}", "${bA}"},
      // A value is not scanned again.
      {"--name=${name}", "--name=${a}"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(substitute_placeholders(in, map), out) << in;
}

TEST(BuildLaunchArgs, WithoutLoader) {
  auto args = build_launch_args(small_game(), kPlayer, {"-Xms2048M", "-Xmx4096M"}, 25565, kWindowsHost);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (Strings{"-Xms2048M", "-Xmx4096M", "-cp", "/g/minecraft/libraries/a.jar;/g/minecraft/libraries/b.jar",
                            "-Dwin=1", "net.minecraft.client.main.Main", "--version", "1.21.1", "--assetIndex", "17",
                            "--quickPlayMultiplayer", "127.0.0.1:25565"}));
}

TEST(BuildLaunchArgs, HostDecidesSeparatorAndOsRules) {
  // With no extra options the -cp pair sits at indexes 0 and 1. The Linux host joins with ':' and
  // drops -Dwin=1, so the main class moves up to index 2.
  auto args = build_launch_args(small_game(), kPlayer, {}, 1, kLinuxHost);
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)[1], "/g/minecraft/libraries/a.jar:/g/minecraft/libraries/b.jar");
  EXPECT_EQ((*args)[2], "net.minecraft.client.main.Main");
}

TEST(BuildLaunchArgs, LoaderArgumentsFollowTheVersionsAndDuplicatesStay) {
  PreparedGame g = small_game();
  // The loader's JVM arguments follow the version's, and its game arguments follow the version's.
  // Its main class replaces the version's, and its profile id becomes version_name. The repeated
  // --version is kept, not merged.
  g.loader = PreparedLoader{"loader.Main", "21.1.77",
                            Arguments{{"--fml", "${version_name}", "--version"}, {"-DlibDir=${library_directory}"}},
                            "neoforge-21.1.77", "NeoForge"};
  auto args = build_launch_args(g, kPlayer, {"-Xmx4096M"}, 40000, kWindowsHost);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (Strings{"-Xmx4096M", "-cp", "/g/minecraft/libraries/a.jar;/g/minecraft/libraries/b.jar", "-Dwin=1",
                            "-DlibDir=/g/minecraft/libraries", "loader.Main", "--version", "neoforge-21.1.77",
                            "--assetIndex", "17", "--quickPlayMultiplayer", "127.0.0.1:40000", "--fml",
                            "neoforge-21.1.77", "--version"}));
}

TEST(BuildLaunchArgs, VersionNameFollowsTheLoaderProfileId) {
  const std::tuple<const char*, std::optional<PreparedLoader>, const char*> cases[] = {
      {"no loader", std::nullopt, "1.21.1"},
      {"fabric", PreparedLoader{"f.Main", "0.16.10", std::nullopt, std::nullopt, "Fabric Loader"}, "1.21.1"},
      {"neoforge", PreparedLoader{"n.Main", "21.1.77", std::nullopt, "neoforge-21.1.77", "NeoForge"},
       "neoforge-21.1.77"},
  };
  for (const auto& [what, loader, name] : cases) {
    PreparedGame g = small_game();
    g.loader = loader;
    auto args = build_launch_args(g, kPlayer, {}, 1, kWindowsHost);
    ASSERT_TRUE(args) << what;
    // The value after the first --version is version_name, and a loader with no profile id leaves
    // it at the version id. Index 3 is the main class, after -cp, the classpath and -Dwin=1.
    auto it = std::find(args->begin(), args->end(), "--version");
    ASSERT_NE(it + 1, args->end());
    EXPECT_EQ(*(it + 1), name) << what;
    // A loader without arguments still supplies the main class.
    EXPECT_EQ((*args)[3], loader ? loader->main_class : "net.minecraft.client.main.Main") << what;
  }
}

TEST(BuildLaunchArgs, VersionWithoutArgumentsFailsEvenWithALoader) {
  PreparedGame g = small_game();
  // Loader arguments cannot stand in for the version's: without the version's arguments the build
  // fails with this exact message.
  g.version.arguments.reset();
  g.loader = PreparedLoader{"f.Main", "0.16.10", Arguments{{"--x"}, {}}, std::nullopt, "Fabric Loader"};
  auto args = build_launch_args(g, kPlayer, {"-Xmx1M"}, 1, kWindowsHost);
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error(), "version JSON has no arguments");
}

TEST(BuildLaunchArgs, MainClassIsNotSubstituted) {
  PreparedGame g = small_game();
  // The main class is copied verbatim, so a placeholder in it stays literal.
  g.version.main_class = "${version_name}";
  auto args = build_launch_args(g, kPlayer, {}, 1, kWindowsHost);
  ASSERT_TRUE(args);
  EXPECT_EQ((*args)[3], "${version_name}");
}

TEST(LaunchPlaceholders, FixedAndDerivedValues) {
  PlaceholderMap m = launch_placeholders(small_game(), kPlayer, 65535, kWindowsHost);
  // classpath_separator follows the host passed in, while natives_directory and quickPlayPath are
  // joined with the build system's own separator (SEP).
  const std::pair<const char*, const char*> expected[] = {
      {"auth_player_name", "Steve"},
      {"auth_uuid", "5627dd98-e6be-3c21-b8a8-e92344183641"},
      {"auth_access_token", "0"},
      {"auth_xuid", "0"},
      {"clientid", ""},
      {"user_type", "legacy"},
      {"version_type", "release"},
      {"classpath_separator", ";"},
      {"game_directory", "/g"},
      {"assets_root", "/g/minecraft/assets"},
      {"natives_directory", "/g/minecraft/versions/1.21.1" SEP "natives"},
      {"quickPlayPath", "/g" SEP "logs" SEP "quickplay.log"},
      {"quickPlayMultiplayer", "127.0.0.1:65535"},
      {"launcher_name", "Quarvelin"},
  };
  for (auto [key, value] : expected) EXPECT_EQ(m.at(key), value) << key;
  EXPECT_EQ(m.at("launcher_version"), core::kLauncherVersion);
  // Fourteen keys are checked by value and launcher_version against the core constant. The size of
  // 19 pins the remaining keys too, so adding or dropping any key fails here.
  EXPECT_EQ(m.size(), 19u);
}

TEST(LaunchPlaceholders, PathsAreUtf8Text) {
  PreparedGame g = small_game();
#ifdef _WIN32
  // Windows names are UTF-16: a lone surrogate cannot be said in UTF-8.
  g.game_folder = std::filesystem::path(L"/g/\xD800/d\u00E9mo_\u4E16");
#else
  g.game_folder = "/g/\xff/d\xC3\xA9mo_\xE4\xB8\x96";
#endif
  // A path unit that cannot be written as UTF-8 comes out as the same replacement sequence on both
  // systems, while the valid characters around it pass through unchanged.
  EXPECT_EQ(launch_placeholders(g, kPlayer, 1, kWindowsHost).at("game_directory"),
            "/g/\xEF\xBF\xBD/d\xC3\xA9mo_\xE4\xB8\x96");
}

}  // namespace
}  // namespace launch
