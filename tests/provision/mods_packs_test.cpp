/*
 * Tests the pack-selection rewriting of the player's options.txt resource-pack line and of the
 * shader keys in iris.properties. It also covers the writer that leaves unchanged files untouched,
 * and `apply_pack_selection`, which writes both files and logs "pack selection pinned" only once
 * for repeated identical selections. The last tests build the CustomSkinLoader document from a
 * base URL, rewrite it only when its bytes differ, and detect the loader by its exact mod id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logger.hpp"
#include "mods_test_support.hpp"
#include "provision/packs.hpp"
#include "provision/skin_loader.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;

struct TextCase {
  std::string name;
  std::string before;
  std::string after;
};

// The line becomes "vanilla" (added first only if missing), then the kept entries without a
// "file/" prefix, then "file/" plus each planned name. A value that is not a JSON list of strings
// is replaced whole, later pack lines are dropped, CRLF becomes LF, and the key must start the
// line with this exact spelling.
TEST(PackSelection, ResourcePackLine) {
  const std::vector<std::string> planned = {"aa.zip", "bb.zip"};
  const std::string line = R"(resourcePacks:["vanilla","file/aa.zip","file/bb.zip"])";
  const std::vector<TextCase> cases = {
      {"empty file", "", line + "\n"},
      {"no pack line: appended", "fov:70\nlang:en_us\n", "fov:70\nlang:en_us\n" + line + "\n"},
      {"last line without break", "fov:70", "fov:70\n" + line + "\n"},
      {"old file packs go, built-in ones stay, vanilla first",
       "fov:70\nresourcePacks:[\"fabric\",\"file/old.zip\"]\nlang:en_us\n",
       "fov:70\nresourcePacks:[\"vanilla\",\"fabric\",\"file/aa.zip\",\"file/bb.zip\"]\nlang:en_us\n"},
      {"vanilla kept where the player put it", "resourcePacks:[\"fabric\",\"vanilla\",\"file/x.zip\"]\n",
       "resourcePacks:[\"fabric\",\"vanilla\",\"file/aa.zip\",\"file/bb.zip\"]\n"},
      {"value with blanks around", "resourcePacks:  [\"fabric\"]  \n",
       "resourcePacks:[\"vanilla\",\"fabric\",\"file/aa.zip\",\"file/bb.zip\"]\n"},
      {"not JSON", "resourcePacks:fabric\n", line + "\n"},
      {"text after the list", "resourcePacks:[\"fabric\"] x\n", line + "\n"},
      {"not a list of texts", "resourcePacks:[1]\n", line + "\n"},
      {"second pack line dropped", "resourcePacks:[]\nfov:1\nresourcePacks:[\"fabric\"]\n", line + "\nfov:1\n"},
      {"windows breaks", "fov:70\r\nresourcePacks:[]\r\nlang:en\r\n", "fov:70\n" + line + "\nlang:en\n"},
      {"other spellings are not the pack line", "resourcepacks:[\"x\"]\n resourcePacks:[\"y\"]\n",
       "resourcepacks:[\"x\"]\n resourcePacks:[\"y\"]\n" + line + "\n"},
      {"escaping survives", "resourcePacks:[\"a\\\"b\"]\n",
       "resourcePacks:[\"vanilla\",\"a\\\"b\",\"file/aa.zip\",\"file/bb.zip\"]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(options_with_resource_packs(c.before, planned), c.after) << c.name;

  // With nothing planned, only the "file/" entries go; "vanilla" is still put first.
  EXPECT_EQ(options_with_resource_packs("resourcePacks:[\"file/old.zip\",\"fabric\"]\n", {}),
            "resourcePacks:[\"vanilla\",\"fabric\"]\n");
}

// Each line holding a key, whether separated by "=" or ":" with any blanks or indentation, is
// rewritten as key=value in place. Missing keys are appended, enableShaders first, and lines
// starting with "#" or "!" are left as comments.
TEST(PackSelection, ShaderProperties) {
  const std::vector<TextCase> with_pack = {
      {"empty file", "", "enableShaders=true\nshaderPack=s.zip\n"},
      {"blanks around the separator", "shaderPack = old.zip\nenableShaders=false\n",
       "shaderPack=s.zip\nenableShaders=true\n"},
      {"colon separator and indentation", "  enableShaders : false\n", "enableShaders=true\nshaderPack=s.zip\n"},
      {"comments stay", "#shaderPack=old.zip\n  ! enableShaders=false\n",
       "#shaderPack=old.zip\n  ! enableShaders=false\nenableShaders=true\nshaderPack=s.zip\n"},
      {"every line of a key", "shaderPack=a\nother=1\nshaderPack=b\n",
       "shaderPack=s.zip\nother=1\nshaderPack=s.zip\nenableShaders=true\n"},
      {"keys are case-sensitive", "ShaderPack=x\n", "ShaderPack=x\nenableShaders=true\nshaderPack=s.zip\n"},
  };
  for (const auto& c : with_pack) EXPECT_EQ(iris_properties_with_shader(c.before, "s.zip"), c.after) << c.name;

  // Without a shader, `shaderPack` is kept and only `enableShaders` turns false.
  EXPECT_EQ(iris_properties_with_shader("shaderPack=old.zip\nenableShaders=true\n", std::nullopt),
            "shaderPack=old.zip\nenableShaders=false\n");
}

// The result is true when the file was written and false when it already held the text. The
// missing "sub" folder is created. The modification time is moved back an hour so that any rewrite
// would show.
TEST(PackSelection, WritesOnlyChangedText) {
  ScratchDir dir;
  const fs::path file = dir / "sub" / "options.txt";
  auto first = write_pack_file(file, "a\n");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  const auto stamp = fs::last_write_time(file);
  fs::last_write_time(file, stamp - std::chrono::hours(1));
  auto again = write_pack_file(file, "a\n");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(fs::last_write_time(file), stamp - std::chrono::hours(1));
  // Only the target file remains, with no leftover side file in the folder.
  EXPECT_EQ(testing::file_names(dir / "sub"), (std::vector<std::string>{"options.txt"}));
}

// The log tail is shared, so tests compare counts before and after rather than absolute numbers.
int pinned_lines() {
  int n = 0;
  for (const auto& line : core::log_tail_snapshot()) n += line.find("pack selection pinned") != std::string::npos;
  return n;
}

TEST(PackSelection, AppliesBothFilesOnceAndOnlyForManagedKinds) {
  ScratchDir dir;
  testing::write_text(dir / "options.txt", "fov:70\n");
  PackSelection s{{"aa.zip"}, "s.zip", true, true, "medium"};
  const int before = pinned_lines();
  apply_pack_selection(dir.path(), s);
  EXPECT_EQ(testing::read_text(dir / "options.txt"), "fov:70\nresourcePacks:[\"vanilla\",\"file/aa.zip\"]\n");
  EXPECT_EQ(testing::read_text(dir.path() / "config" / "iris.properties"), "enableShaders=true\nshaderPack=s.zip\n");
  // Repeating the same selection adds no second pinned line.
  EXPECT_EQ(pinned_lines(), before + 1);
  apply_pack_selection(dir.path(), s);
  EXPECT_EQ(pinned_lines(), before + 1);

  ScratchDir untouched;
  // With both flags false and nothing planned, no file or folder is created.
  apply_pack_selection(untouched.path(), PackSelection{{}, std::nullopt, false, false, "low"});
  EXPECT_TRUE(testing::file_names(untouched.path()).empty());
}

TEST(PackSelection, UnreadablePlayerFileIsLeftAlone) {
  ScratchDir dir;
  // A folder where options.txt should be: it exists but cannot be read as text.
  fs::create_directories(dir / "options.txt");
  apply_pack_selection(dir.path(), PackSelection{{"aa.zip"}, "s.zip", true, true, "low"});
  EXPECT_TRUE(fs::is_directory(dir / "options.txt"));
  // The error in the first file skips the second.
  EXPECT_FALSE(fs::exists(dir.path() / "config" / "iris.properties"));
}

// A base with trailing slashes must give the same document as one without, byte for byte against
// the stored reference file.
TEST(SkinLoaderFile, DocumentMatchesTheModsFormat) {
  auto expected = testing::read_text(fs::path(TESTDATA_DIR) / "mods" / "CustomSkinLoader.json");
  ASSERT_TRUE(expected);
  for (std::string base : {"https://api.quarvelin.example", "https://api.quarvelin.example//"}) {
    EXPECT_EQ(write_customskinloader_config(base), *expected) << base;
  }
}

TEST(SkinLoaderFile, WrittenWhenDifferentOnly) {
  ScratchDir dir;
  const fs::path file = dir.path() / "CustomSkinLoader" / "CustomSkinLoader.json";
  const std::string base = "https://api.quarvelin.example";
  ASSERT_TRUE(write_skin_loader_file(dir.path(), base));
  const std::string text = *write_customskinloader_config(base);
  EXPECT_EQ(testing::read_text(file), text);

  // Backdating shows whether an identical write touches the file: the old time must survive.
  const auto old = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, old);
  ASSERT_TRUE(write_skin_loader_file(dir.path(), base));
  EXPECT_EQ(fs::last_write_time(file), old);

  // One byte of indentation differs: replaced.
  std::string reindented = text;
  // Shrinking one indent from two spaces to one shows that the comparison is on exact text, not
  // parsed JSON.
  reindented.replace(reindented.find("  \"enable\""), 2, " ");
  testing::write_text(file, reindented);
  ASSERT_TRUE(write_skin_loader_file(dir.path(), base));
  EXPECT_EQ(testing::read_text(file), text);
}

// Only the lowercase id "customskinloader" counts; other capitalisations do not.
TEST(SkinLoaderFile, OnlyTheModsListCounts) {
  ManifestMod loader;
  loader.id = "customskinloader";
  ManifestMod other;
  other.id = "CustomSkinLoader";
  EXPECT_TRUE(manifest_has_skin_loader({other, loader}));
  EXPECT_FALSE(manifest_has_skin_loader({other}));
}

}  // namespace
}  // namespace provision
