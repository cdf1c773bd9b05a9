/*
 * Checks how a graphics preset is chosen. auto_preset maps a hand-built hardware profile to Low,
 * Medium or High. Choice texts parse from plain strings and from JSON, and load_saved_choice reads
 * graphics.json, falling back to Auto. saved_choice_json must match Python's pretty print, and
 * preset_in_force lets a saved choice beat the hardware.
 */
#include "provision/graphics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "provision/machine_test_support.hpp"
#include "skip_reasons.hpp"

namespace provision {
namespace {

using namespace provision::testing;

HwProfile machine(std::optional<std::uint64_t> ram, std::uint32_t cores, bool integrated,
                  std::optional<std::uint64_t> vram = std::nullopt, bool software = false) {
  HwProfile p;
  p.ram_mb = ram;
  p.cpu_cores = cores;
  p.integrated = integrated;
  p.vram_mb = vram;
  p.software = software;
  return p;
}

// Read in pairs, the cases fix the edges. 6143 MiB is Low and 6144 MiB Medium; 15359 MiB is Medium
// and 15360 MiB High, even with VRAM unknown. 3 cores drop a strong machine to Low. 2048 MiB of
// VRAM holds it at Medium, while 3072 allows High. Integrated graphics is Low at 8 GiB and Medium
// at 12 GiB, and still only Medium at 32 GiB. Unknown memory or a software renderer gives Low.
TEST(AutoPreset, FollowsTheThresholds) {
  using P = GraphicsPreset;
  struct Case {
    const char* name;
    HwProfile profile;
    GraphicsPreset expected;
  } cases[] = {
      {"16 GiB, 8 cores, discrete 4095 MiB", machine(16384, 8, false, 4095), P::High},
      {"same with 3 cores", machine(16384, 3, false, 4095), P::Low},
      {"16 GiB, 4 cores, discrete", machine(16384, 4, false), P::Medium},
      {"8 GiB, 8 cores, integrated", machine(8192, 8, true), P::Low},
      {"12 GiB, 8 cores, integrated", machine(12288, 8, true), P::Medium},
      {"16 GiB, 8 cores, discrete 2048 MiB", machine(16384, 8, false, 2048), P::Medium},
      {"16 GiB, 8 cores, discrete 3072 MiB", machine(16384, 8, false, 3072), P::High},
      {"unknown memory", machine(std::nullopt, 16, false, 8192), P::Low},
      {"software renderer", machine(65536, 16, false, 8192, true), P::Low},
      {"exactly 6144 MiB, 4 cores, discrete", machine(6144, 4, false), P::Medium},
      {"6143 MiB", machine(6143, 8, false), P::Low},
      {"exactly 15360 MiB, 6 cores, discrete, VRAM unknown", machine(15360, 6, false), P::High},
      {"15359 MiB", machine(15359, 6, false), P::Medium},
      {"32 GiB, 16 cores, integrated", machine(32768, 16, true), P::Medium},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_preset(c.profile), c.expected) << c.name;
}

TEST(GraphicsChoiceFromStr, AcceptsOnlyTheExactTexts) {
  EXPECT_EQ(graphics_choice_from_str("auto"), GraphicsChoice::Auto);
  EXPECT_EQ(graphics_choice_from_str("low"), GraphicsChoice::Low);
  EXPECT_EQ(graphics_choice_from_str("medium"), GraphicsChoice::Medium);
  EXPECT_EQ(graphics_choice_from_str("high"), GraphicsChoice::High);
  // Matching is exact: upper case, an unknown word, the empty string and a leading blank all fail.
  // The error quotes the input unchanged between backticks, so the empty case shows two adjacent
  // backticks.
  for (std::string_view bad : {"High", "ultra", "", " low"}) {
    auto r = graphics_choice_from_str(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), fmt::format("unknown variant `{}`, expected one of `auto`, `low`, `medium`, `high`", bad));
  }
}

// The JSON form is either a bare string or an object with exactly one key whose value is null. A
// non-null value, a second key, an empty object or a number all fail.
TEST(GraphicsChoiceArgument, StringOrSingleKeyObject) {
  struct Case {
    std::string json;
    std::optional<GraphicsChoice> choice;
  } cases[] = {
      {"\"medium\"", GraphicsChoice::Medium},
      {"{\"high\": null}", GraphicsChoice::High},
      {"\"MEDIUM\"", std::nullopt},
      {"{\"high\": 1}", std::nullopt},
      {"{\"high\": null, \"low\": null}", std::nullopt},
      {"{}", std::nullopt},
      {"2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = core::json::decode<GraphicsChoice>(c.json);
    EXPECT_EQ(r ? std::optional(*r) : std::nullopt, c.choice) << c.json;
  }
  // Decoding errors add the position: the input "ultra" with its quotes is 7 characters long, and
  // the reported column is 7.
  EXPECT_EQ(core::json::decode<GraphicsChoice>("\"ultra\"").error(),
            "unknown variant `ultra`, expected one of `auto`, `low`, `medium`, `high` at line 1 column 7");
}

// Every failure to read a known choice ends in Auto: a missing file, a missing or null key, wrong
// letter case, a repeated key, truncated JSON or an empty file. Extra keys and pretty-printing are
// accepted.
TEST(LoadSavedChoice, AnythingButAKnownChoiceIsAuto) {
  struct Case {
    std::optional<std::string> file;  // nothing: no file
    GraphicsChoice expected;
  } cases[] = {
      {"{\n  \"choice\": \"medium\"\n}", GraphicsChoice::Medium},
      {"{\"choice\": \"high\", \"other\": [1, 2]}", GraphicsChoice::High},
      {std::nullopt, GraphicsChoice::Auto},
      {"{}", GraphicsChoice::Auto},
      {"{\"choice\": \"MEDIUM\"}", GraphicsChoice::Auto},
      {"{\"choice\": null}", GraphicsChoice::Auto},
      {"{\"choice\": \"low\", \"choice\": \"high\"}", GraphicsChoice::Auto},
      {"{\"choice\": \"low\"", GraphicsChoice::Auto},
      {"", GraphicsChoice::Auto},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    if (c.file) write_text(dir / "graphics.json", *c.file);
    EXPECT_EQ(load_saved_choice(dir.path()), c.expected) << c.file.value_or("(none)");
  }
  ScratchDir dir;
  // A folder at the file's path makes reading fail, which must also give Auto.
  std::filesystem::create_directory(dir / "graphics.json");  // unreadable
  EXPECT_EQ(load_saved_choice(dir.path()), GraphicsChoice::Auto);
}

TEST(SavedChoiceJson, MatchesPythonsPrettyPrint) {
  SKIP_WITHOUT_PYTHON();
  const GraphicsChoice all[] = {GraphicsChoice::Auto, GraphicsChoice::Low, GraphicsChoice::Medium,
                                GraphicsChoice::High};
  std::vector<std::string> compact;
  // Doubled braces are fmt's escape for literal braces, giving compact text for Python to
  // reformat.
  for (auto c : all) compact.push_back(fmt::format("{{\"choice\": \"{}\"}}", graphics_choice_text(c)));
  std::vector<std::string> expected = python_pretty_jsons(compact);
  ASSERT_EQ(expected.size(), 4u) << expected.front();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(saved_choice_json(all[i]), expected[i]);
}

TEST(PresetInForce, SavedChoiceBeatsHardware) {
  ScratchDir dir;
  FakeFacts weak(4096, 2, {"Intel(R) HD Graphics|"});
  MachineEnv env = env_in(dir.path(), weak);
  EXPECT_EQ(preset_in_force(env), GraphicsPreset::Low);
  // Writing the file after the first call changes the result with the same env, so the saved
  // choice is read on each call.
  write_text(dir / "graphics.json", "{\"choice\": \"medium\"}");
  EXPECT_EQ(preset_in_force(env), GraphicsPreset::Medium);

  // 17179869184 bytes is 16384 MiB of VRAM; with no folder there is no saved choice, so the
  // hardware alone gives High.
  FakeFacts strong(32768, 16, {"NVIDIA GeForce RTX 4080|17179869184"});
  EXPECT_EQ(preset_in_force(env_without_folder(strong)), GraphicsPreset::High);
}

}  // namespace
}  // namespace provision
