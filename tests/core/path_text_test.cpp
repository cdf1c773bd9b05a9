#include "core/path_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/files.hpp"
#include "core/scratch_dir.hpp"
#include "core/utf8.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;

// Two accents, a CJK character and a character outside the BMP (a surrogate
// pair on Windows): a narrow-code-page path would mangle every one of them.
const std::vector<std::string> kNames = {"démo_世.txt", "ü", "Ñandú 🎮.jar", "plain.txt"};

TEST(PathTextTest, NamesRoundTripCharacterForCharacter) {
  for (const auto& name : kNames) {
    SCOPED_TRACE(name);
    fs::path p = core::utf8_path(name);
    EXPECT_EQ(core::path_utf8(p), name);
    // The path holds the characters, not the UTF-8 bytes read one by one.
    EXPECT_EQ(p.u32string().size(), core::utf8::count_chars(name));
  }
  EXPECT_EQ(core::utf8_path("démo_世.txt").u32string().size(), 10u);
}

TEST(PathTextTest, FilesWithUnicodeNamesAreFoundUnderTheSameText) {
  ScratchDir dir;
  fs::path folder = dir / "données";
  ASSERT_TRUE(core::ensure_dir(folder));
  for (const auto& name : kNames) ASSERT_TRUE(core::write_file_atomic(folder / core::utf8_path(name), name));

  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(folder)) listed.push_back(core::path_utf8(entry.path().filename()));
  std::vector<std::string> expected = kNames;
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  for (const auto& name : kNames) {
    auto text = core::read_file(dir.path() / core::utf8_path("données/" + name));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, name);
  }
}

TEST(PathTextTest, SafeJoinKeepsUnicodeNames) {
  ScratchDir dir;
  auto joined = core::safe_join(dir.path(), "mods/démo_世.txt");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, dir.path() / core::utf8_path("mods") / core::utf8_path("démo_世.txt"));
  EXPECT_EQ(core::path_utf8(joined->filename()), "démo_世.txt");
}

TEST(PathTextTest, ErrorTextsNameTheFileInUtf8) {
  ScratchDir dir;
  auto missing = core::read_file(dir / "démo_世.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing());
  EXPECT_NE(missing.error().message.find("démo_世.txt"), std::string::npos) << missing.error().message;
}

TEST(PathTextTest, EnvironmentValuesComeAsUtf8) {
  const std::string value = "C:\\Users\\José 世界\\jdk";
#ifdef _WIN32
  // Set through the wide environment, as Windows holds it.
  std::wstring wide = core::utf8_path(value).native();
  ASSERT_EQ(::_wputenv_s(L"QUARVELIN_TEST_HOME", wide.c_str()), 0);
#else
  ASSERT_EQ(::setenv("QUARVELIN_TEST_HOME", value.c_str(), 1), 0);
#endif
  EXPECT_EQ(core::env_utf8("QUARVELIN_TEST_HOME"), value);
  EXPECT_EQ(core::env_utf8("QUARVELIN_TEST_UNSET_NAME"), std::nullopt);
}

TEST(PathTextTest, BrokenTextNeverThrows) {
  const std::string broken = "bad\xff\xfe name";
  fs::path p;
  ASSERT_NO_THROW(p = core::utf8_path(broken));
  std::string back;
  ASSERT_NO_THROW(back = core::path_utf8(p));
#ifdef _WIN32
  // The bytes that are no UTF-8 become U+FFFD; the rest stays.
  EXPECT_EQ(back, "bad\xEF\xBF\xBD\xEF\xBF\xBD name");
  // A lone surrogate in a Windows name is shown, not thrown.
  EXPECT_EQ(core::path_utf8(fs::path(std::wstring{L'a', wchar_t(0xD800), L'b'})), "a\xEF\xBF\xBD" "b");
#else
  // Names here are bytes and come back unchanged.
  EXPECT_EQ(back, broken);
#endif
}

}  // namespace
