#include "core/ansi_paths.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ansi_test_system.hpp"
#include "core/path_text.hpp"

namespace {

namespace fs = std::filesystem;

using ansi_test::P;
using ansi_test::R;
using ansi_test::T;

// The stand-in system with its short names and shared folder.
struct FakeSystem {
  std::map<fs::path, fs::path> shorts;
  std::optional<std::string> shared = "ProgramData";

  core::AnsiPathSystem get() const {
    return ansi_test::ascii_system(shorts, shared ? std::optional(P(*shared)) : std::nullopt);
  }
};

const std::string kGame = "Users/Өлзий/AppData/Roaming/quarvelin";

TEST(AnsiPathsTest, JavaPathsTakeTheFirstFormThatSurvives) {
  FakeSystem fake;
  fake.shorts = {
      {P("Users/Өлзий"), P("Users/4F10~1")},
      {P(kGame + "/mods/Өмод.jar"), P("Users/4F10~1/AppData/Roaming/QUARVE~1/mods/4EA0~1.JAR")},
      {P("Users/Өлзий/Desktop/ӨӨ.jar"), P("Users/4F10~1/Desktop/ӨӨ.jar")},  // 8.3 names off for that file
  };
  const core::AnsiPathSystem system = fake.get();
  struct Case {
    std::string path;
    core::AnsiPathForm form;
    std::string text;
  } cases[] = {
      // Fits: handed over unchanged, wherever it is.
      {"Users/Bat/AppData/Roaming/quarvelin/minecraft/libraries/a.jar", core::AnsiPathForm::as_is,
       T("Users/Bat/AppData/Roaming/quarvelin/minecraft/libraries/a.jar")},
      // Below the working folder: relative, even where a short name exists.
      {kGame + "/minecraft/libraries/org/lwjgl/lwjgl.jar", core::AnsiPathForm::relative,
       R("minecraft/libraries/org/lwjgl/lwjgl.jar")},
      {kGame, core::AnsiPathForm::relative, "."},
      {kGame + "/./assets/../assets", core::AnsiPathForm::relative, R("assets")},
      // Below it, but its own name does not fit: the short form.
      {kGame + "/mods/Өмод.jar", core::AnsiPathForm::short_form,
       T("Users/4F10~1/AppData/Roaming/QUARVE~1/mods/4EA0~1.JAR")},
      // Outside the working folder: the short form of the nearest existing folder.
      {"Users/Өлзий/Downloads/x.jar", core::AnsiPathForm::short_form, T("Users/4F10~1/Downloads/x.jar")},
      // Outside, and the short name given back does not fit: nothing works.
      {"Users/Өлзий/Desktop/ӨӨ.jar", core::AnsiPathForm::none, ""},
      {"Үнэт/x.jar", core::AnsiPathForm::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const core::AnsiPath got = core::ansi_java_path(P(c.path), P(kGame), system);
    EXPECT_EQ(got.form, c.form);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(AnsiPathsTest, AbsolutePathsNeverBecomeRelative) {
  FakeSystem fake;
  fake.shorts = {
      {P("Users/Өлзий"), P("Users/4F10~1")},
      {P("Users/Ивaн"), P("Users/Ивaн")},  // a volume without short names answers with the long name
  };
  const core::AnsiPathSystem system = fake.get();
  struct Case {
    std::string path;
    core::AnsiPathForm form;
    std::string text;
  } cases[] = {
      {"Program Files/Java/bin/java.exe", core::AnsiPathForm::as_is, T("Program Files/Java/bin/java.exe")},
      // The program and the natives folder of a player named Өлзий.
      {kGame + "/runtime/java/21/extracted/jdk/bin/java.exe", core::AnsiPathForm::short_form,
       T("Users/4F10~1/AppData/Roaming/quarvelin/runtime/java/21/extracted/jdk/bin/java.exe")},
      {kGame + "/minecraft/versions/1.21.1/natives", core::AnsiPathForm::short_form,
       T("Users/4F10~1/AppData/Roaming/quarvelin/minecraft/versions/1.21.1/natives")},
      {"Users/Ивaн/AppData/Roaming/quarvelin/runtime", core::AnsiPathForm::none, ""},
      {"Users/Үүрээ/AppData", core::AnsiPathForm::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const core::AnsiPath got = core::ansi_absolute_path(P(c.path), system);
    EXPECT_EQ(got.form, c.form);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(AnsiPathsTest, AProgramTakesItsShortFormOnlyWhereItKeepsIt) {
  FakeSystem fake;
  fake.shorts = {{P("Users/Өлзий"), P("Users/4F10~1")}};
  core::AnsiPathSystem system = fake.get();
  const std::string java = T(kGame + "/runtime/bin/java.exe");
  struct Case {
    std::string program;
    bool keeps_short;
    std::optional<std::string> expected;  // none: refused
  } cases[] = {
      {"java.exe", false, "java.exe"},  // a bare name: left for process start to refuse
      {T("Program Files/Java/bin/java.exe"), false, T("Program Files/Java/bin/java.exe")},
      {java, true, T("Users/4F10~1/AppData/Roaming/quarvelin/runtime/bin/java.exe")},
      {java, false, std::nullopt},  // Wine gives the program its long path back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + (c.keeps_short ? " (keeps short)" : ""));
    system.program_keeps_short_path = c.keeps_short;
    auto got = core::ansi_program(c.program, system);
    if (!c.expected) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), core::ansi_refusal_text(P(kGame + "/runtime/bin"), system));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(AnsiPathsTest, AFolderMovesOnlyWhenItCannotBeHandedOver) {
  const std::string runtime = "/runtime/java/21";
  struct Case {
    std::string name;
    std::string data_dir;
    std::map<fs::path, fs::path> shorts;
    std::optional<std::string> shared;
    core::AnsiPlace place;
  } cases[] = {
      {"fits", "Users/Bat/AppData/Roaming/quarvelin", {}, "ProgramData", core::AnsiPlace::preferred},
      {"short name", kGame, {{P("Users/Өлзий"), P("Users/4F10~1")}}, "ProgramData", core::AnsiPlace::preferred},
      {"no short name", kGame, {}, "ProgramData", core::AnsiPlace::moved},
      {"shared folder does not fit either", kGame, {}, "Программ", core::AnsiPlace::refused},
      {"no shared folder", kGame, {}, std::nullopt, core::AnsiPlace::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem fake;
    fake.shorts = c.shorts;
    fake.shared = c.shared;
    const core::AnsiPathSystem system = fake.get();
    const auto fallback = core::ansi_fallback_folder(P(c.data_dir), system);
    const fs::path preferred = P(c.data_dir + runtime);
    const core::AnsiPlaceChoice got =
        core::choose_ansi_folder(preferred, fallback ? std::optional(*fallback / "runtime") : std::nullopt, system);
    EXPECT_EQ(got.place, c.place);
    if (c.place == core::AnsiPlace::moved) {
      ASSERT_TRUE(fallback);
      EXPECT_EQ(got.folder, *fallback / "runtime");
      EXPECT_EQ(fallback->parent_path(), P("ProgramData"));
    } else {
      EXPECT_EQ(got.folder, preferred);
    }
  }
}

TEST(AnsiPathsTest, FallbackFolderIsPlainAndOnePerDataFolder) {
  FakeSystem fake;
  const core::AnsiPathSystem system = fake.get();
  const auto a = core::ansi_fallback_folder(P(kGame), system);
  const auto b = core::ansi_fallback_folder(P("Users/Иван/AppData/Roaming/quarvelin"), system);
  const auto odd = core::ansi_fallback_folder(P("Users/Иван/Өгөгдөл"), system);
  ASSERT_TRUE(a && b && odd);
  // Straight below the shared root, which lets no other account rename it
  // away once it was checked (a folder of its own would be its maker's).
  EXPECT_EQ(a->parent_path(), P("ProgramData"));
  const std::string name = core::path_utf8(a->filename());
  EXPECT_TRUE(name.starts_with("quarvelin-")) << name;
  EXPECT_EQ(name.size(), std::string("quarvelin-").size() + 16u) << name;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *core::ansi_fallback_folder(P(kGame + "/"), system));
  // A data folder whose own name does not fit gets the product's name.
  EXPECT_EQ(odd->parent_path(), P("ProgramData"));
  EXPECT_TRUE(core::path_utf8(odd->filename()).starts_with("Quarvelin-"));
  EXPECT_TRUE(system.fits(core::path_utf8(*odd)));

  fake.shared.reset();
  EXPECT_FALSE(core::ansi_fallback_folder(P(kGame), fake.get()));
}

TEST(AnsiPathsTest, RefusalSaysWhatIsWrongAndWhatToDo) {
  const std::string text = core::ansi_refusal_text(P(kGame), FakeSystem{}.get());
  EXPECT_NE(text.find(T(kGame)), std::string::npos);
  EXPECT_NE(text.find("(1252)"), std::string::npos);
  EXPECT_NE(text.find("Use Unicode UTF-8 for worldwide language support"), std::string::npos);
  EXPECT_NE(text.find("only Latin letters"), std::string::npos);
}

#ifndef _WIN32
// Linux hands paths over as bytes: nothing changes, whatever the letters.
TEST(AnsiPathsTest, LinuxKeepsEveryPathAsItIs) {
  const core::AnsiPathSystem& system = core::ansi_path_system();
  for (const std::string name : {"Өлзий", "Иван", "世界", "🎮", "plain"}) {
    const fs::path p = P("home/" + name + "/.local/share/quarvelin/minecraft");
    EXPECT_EQ(core::ansi_java_path(p, P("home/" + name + "/.local/share/quarvelin"), system).form,
              core::AnsiPathForm::as_is);
    const core::AnsiPath program = core::ansi_absolute_path(p, system);
    EXPECT_EQ(program.form, core::AnsiPathForm::as_is);
    EXPECT_EQ(program.text, core::path_utf8(p));
  }
}
#endif

}  // namespace
