// The whole argument list for a realistic version, with no loader, Fabric
// and NeoForge, on both hosts, against golden files: one argument per line.
// The files are not only this code's output: the xmcl differential
// (tests/launch/xmcl) rebuilds each list from the fixtures on its own. Set
// UPDATE_GOLDEN=1 to rewrite them after an intended change; the differential
// then says whether the new lists are right.
#include <gtest/gtest.h>

#include "provision/memory_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/files.hpp"
#include "core/launcher_version.hpp"
#include "core/path_text.hpp"
#include "launch/install_plan.hpp"
#include "launch/launch_args.hpp"
#include "launch/launch_paths.hpp"
#include "launch/records_loader.hpp"
#include "launch/records_version.hpp"

namespace launch {
namespace {

namespace fs = std::filesystem;

enum class Loader { None, Fabric, NeoForge };

const fs::path kTestdata = fs::path(TESTDATA_DIR) / "launch";
// The Windows build joins paths with "\" below a drive: its lists are files of
// their own (golden/windows-build), for the Windows host it runs as.
#ifdef _WIN32
const fs::path kRoot = L"C:\\data\\quarvelin";
const fs::path kGolden = kTestdata / "golden" / "windows-build";
#else
const fs::path kRoot = "/data/quarvelin";
const fs::path kGolden = kTestdata / "golden";
#endif

template <class Parse>
auto read_fixture(const char* name, Parse parse) {
  auto bytes = core::read_file(kTestdata / name);
  if (!bytes) throw std::runtime_error(bytes.error().message);
  auto doc = parse(*bytes);
  if (!doc) throw std::runtime_error(std::string(name) + ": " + doc.error());
  return *doc;
}

template <class T>
T value_or_fail(std::expected<T, std::string> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

// What the game file step hands over, assembled from the fixtures in its
// classpath order: loader libraries, base libraries, then the client jar
// unless NeoForge runs the game.
PreparedGame prepare(Loader loader, const HostPlatform& host) {
  PreparedGame game;
  game.version = read_fixture("version_1.21.1.json", parse_version_json);
  game.game_folder = kRoot;
  game.libraries_folder = kRoot / "minecraft" / "libraries";
  game.assets_folder = kRoot / "minecraft" / "assets";
  game.version_folder = kRoot / "minecraft" / "versions" / "1.21.1";

  LibraryKeys keys;
  std::vector<fs::path> loader_classpath;
  if (loader == Loader::NeoForge) {
    auto profile = read_fixture("neoforge_profile_21.1.77.json", parse_neoforge_profile);
    keys = collect_library_keys(profile.libraries);
    loader_classpath =
        value_or_fail(plan_library_files(profile.libraries, game.libraries_folder, enabled_features(), host))
            .classpath;
    game.loader = PreparedLoader{profile.main_class, "21.1.77", profile.arguments, profile.id, "NeoForge"};
  } else if (loader == Loader::Fabric) {
    auto profile = read_fixture("fabric_profile_1.21.1.json", parse_fabric_profile);
    for (const auto& lib : profile.libraries) {
      loader_classpath.push_back(value_or_fail(join_metadata_path(game.libraries_folder, *maven_path(lib.name))));
    }
    game.loader = PreparedLoader{profile.main_class, "0.16.10", profile.arguments, std::nullopt, "Fabric Loader"};
  }

  auto base = retain_unshadowed_libraries(game.version.libraries, keys);
  auto plan = value_or_fail(plan_library_files(base, game.libraries_folder, enabled_features(), host));
  game.classpath = loader_classpath;
  game.classpath.insert(game.classpath.end(), plan.classpath.begin(), plan.classpath.end());
  if (loader != Loader::NeoForge) game.classpath.push_back(game.version_folder / "1.21.1.jar");
  return game;
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct GoldenCase {
  Loader loader;
  const HostPlatform* host;
  const char* file;
};

TEST(GoldenLaunchArgs, MatchReviewedLists) {
  const GoldenCase cases[] = {
      {Loader::None, &kWindowsHost, "args_vanilla_windows.txt"},
      {Loader::Fabric, &kWindowsHost, "args_fabric_windows.txt"},
      {Loader::NeoForge, &kWindowsHost, "args_neoforge_windows.txt"},
#ifndef _WIN32
      {Loader::None, &kLinuxHost, "args_vanilla_linux.txt"},
      {Loader::Fabric, &kLinuxHost, "args_fabric_linux.txt"},
      {Loader::NeoForge, &kLinuxHost, "args_neoforge_linux.txt"},
#endif
  };
  const bool update = std::getenv("UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> jvm = provision::jvm_memory_args({4096, 2048, 14336, 512, 16384});
    jvm.push_back("-XX:+UseG1GC");
    const PreparedGame game = prepare(c.loader, *c.host);
    auto args = build_launch_args(game, offline_identity("Steve"), jvm, 54321, *c.host);
    ASSERT_TRUE(args) << args.error();
    // Play's way, with the forms this system gives the paths: a plain folder
    // (and every folder on Linux) keeps every argument as it is.
    auto forms = choose_launch_path_forms(game, core::path_utf8(kRoot / "runtime" / "bin" / "java"),
                                          core::ansi_path_system());
    ASSERT_TRUE(forms) << forms.error();
    EXPECT_TRUE(forms->texts.empty());
    auto played = build_launch_args(game, offline_identity("Steve"), std::move(jvm), 54321, *c.host, &forms->texts);
    ASSERT_TRUE(played) << played.error();
    EXPECT_EQ(*played, *args);
    // The game is told the build's version; the files (and the differential)
    // name a fixed one in its place, so a build of any version compares.
    const auto told = std::ranges::find(*args, "-Dminecraft.launcher.version=" + std::string(core::kLauncherVersion));
    ASSERT_NE(told, args->end());
    *told = "-Dminecraft.launcher.version=0.3.12";
    const fs::path golden = kGolden / c.file;
    if (update) {
      fs::create_directories(golden.parent_path());
      std::ofstream out(golden, std::ios::binary);
      for (const auto& a : *args) out << a << "\n";
      continue;
    }
    auto expected = read_lines(golden);
    ASSERT_FALSE(expected.empty()) << "missing " << golden;
    EXPECT_EQ(*args, expected);
  }
}

}  // namespace
}  // namespace launch
