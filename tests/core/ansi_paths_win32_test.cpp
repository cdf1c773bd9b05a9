// The real code page check and short names under Wine. Wine takes its ANSI
// code page from LC_ALL/LANG: the test run's C.UTF-8 gives 1252.
#include "core/ansi_paths.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Which folder names the active code page holds, character for character.
TEST(AnsiCodePage, FolderNamesTable) {
  const UINT acp = ::GetACP();
  if (acp != 1252 && acp != 1251) GTEST_SKIP() << "no table for code page " << acp;
  struct Case {
    std::string name;
    bool in_1252;
    bool in_1251;
  } cases[] = {
      {"Bat", true, true},
      {"Иван", false, true},
      {"Өлзий", false, false},
      {"Үүрээ", false, false},
      {"Ölzii", true, false},
      {"世界", false, false},
      {"🎮", false, false},
  };
  const core::AnsiPathSystem& system = core::ansi_path_system();
  EXPECT_EQ(system.code_page, std::to_string(acp));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "C:\\Users\\" + c.name + "\\AppData\\Roaming";
    EXPECT_EQ(system.fits(path), acp == 1252 ? c.in_1252 : c.in_1251);
  }
}

TEST(AnsiCodePage, UtfEightTextThatIsNotValidNeverFits) {
  EXPECT_TRUE(core::ansi_path_system().fits(""));
  EXPECT_FALSE(core::ansi_path_system().fits("C:\\Users\\\xff\xfe"));
}

// Wine makes up a plain short name for any long one; Windows may have none
// (the choice without one is tested with a stand-in source).
TEST(AnsiShortNames, AnExistingFolderHasAShortFormThatFindsIt) {
  ScratchDir dir;
  const fs::path folder = dir.path() / core::utf8_path("Өлзий Үүрээ");
  fs::create_directories(folder / "bin");
  const core::AnsiPathSystem& system = core::ansi_path_system();
  EXPECT_FALSE(system.short_path(dir.path() / "missing"));
  const auto found = system.short_path(folder);
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::is_directory(*found / "bin"));
  const core::AnsiPath form = core::ansi_absolute_path(folder / "bin" / "java.exe", system);
  if (::GetACP() == 1252 || ::GetACP() == 1251) {
    EXPECT_EQ(form.form, core::AnsiPathForm::short_form);
    EXPECT_TRUE(system.fits(form.text));
  }
}

}  // namespace
