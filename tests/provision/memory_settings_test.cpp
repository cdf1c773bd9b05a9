/*
 * Checks how heap settings are derived from total memory, a saved game_settings.json value and the
 * saved graphics choice, and how a requested value is bounded, saved and turned into JVM flags.
 * Each test builds a scratch folder and FakeFacts, writes only the files its case needs, and
 * compares the whole MemorySettings. The minimum stays 2048 and the step 512 in every case. The
 * saving tests take their expected file text from Python's json module, so the written format is
 * checked against a separate writer.
 */
#include "provision/memory_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "provision/machine_test_support.hpp"
#include "skip_reasons.hpp"

namespace provision {
namespace {

using namespace provision::testing;

// The one adapter line given to every FakeFacts in the table; with it, a missing graphics choice
// resolves to the high default, as the Total16GAutoIsHighHere row expects.
constexpr const char* kDiscrete = "NVIDIA GeForce RTX 3070|8589934592";

// One table row: total is the reported memory in MB, or nullopt when the query gives nothing;
// saved and choice are written to files only when set; ram and max are the expected results.
struct MemoryCase {
  const char* name;
  std::optional<std::uint64_t> total;
  std::uint32_t cpus;
  std::optional<std::string> saved;   // content of game_settings.json
  std::optional<std::string> choice;  // saved graphics choice
  std::uint64_t ram, max;
};

class MemoryTable : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryTable, BoundsSavedOrDefaultHeap) {
  const MemoryCase& c = GetParam();
  ScratchDir dir;
  FakeFacts facts(c.total, c.cpus, {kDiscrete});
  if (c.saved) write_text(dir / "game_settings.json", *c.saved);
  if (c.choice) write_text(dir / "graphics.json", fmt::format("{{\"choice\": \"{}\"}}", *c.choice));
  MemorySettings expected{c.ram, 2048, c.max, 512, c.total};
  EXPECT_EQ(memory_settings(env_in(dir.path(), facts)), expected);
}

// The rows trace the rules. Max is total minus 2048 (16384 gives 14336, 8192 gives 6144), never
// below 2048, and 4096 when total is unknown. A saved value is clamped into range and rounded down
// to a 512 step (5000 gives 4608). Unusable saved values fall back to the choice default of 3072,
// 4096 or 6144, which is also capped at half the total (8192 with high gives 4096).
INSTANTIATE_TEST_SUITE_P(
    Settings, MemoryTable,
    ::testing::Values(
        MemoryCase{"Total16GLow", 16384, 8, {}, "low", 3072, 14336},
        MemoryCase{"Total16GMedium", 16384, 8, {}, "medium", 4096, 14336},
        MemoryCase{"Total16GHigh", 16384, 8, {}, "high", 6144, 14336},
        MemoryCase{"Total16GAutoIsHighHere", 16384, 8, {}, {}, 6144, 14336},
        MemoryCase{"Total8GLow", 8192, 8, {}, "low", 3072, 6144},
        MemoryCase{"Total8GHighCappedByHalf", 8192, 8, {}, "high", 4096, 6144},
        MemoryCase{"Total4GAnySaved", 4096, 8, "{\"ramMb\": 8192}", {}, 2048, 2048},
        MemoryCase{"Total3000DefaultRaisedToFloor", 3000, 8, {}, "high", 2048, 2048},
        MemoryCase{"SavedAboveMax", 16384, 8, "{\"ramMb\": 100000}", {}, 14336, 14336},
        MemoryCase{"SavedBelowFloor", 16384, 8, "{\"ramMb\": 1000}", {}, 2048, 14336},
        MemoryCase{"SavedOffGrid", 16384, 8, "{\"ramMb\": 5000}", {}, 4608, 14336},
        MemoryCase{"SavedWithOtherKeys", 16384, 8, "{\"note\": \"x\", \"ramMb\": 8192}", {}, 8192, 14336},
        MemoryCase{"NegativeSavedIgnored", 16384, 8, "{\"ramMb\": -4096}", "medium", 4096, 14336},
        MemoryCase{"FractionalSavedIgnored", 16384, 8, "{\"ramMb\": 8192.5}", "medium", 4096, 14336},
        MemoryCase{"BrokenFileIgnored", 16384, 8, "{\"ramMb\": ", "low", 3072, 14336},
        MemoryCase{"NoRamKeyIgnored", 16384, 8, "{}", "low", 3072, 14336},
        MemoryCase{"UnknownTotalMaxIs4096", std::nullopt, 8, "{\"ramMb\": 8192}", {}, 4096, 4096},
        MemoryCase{"UnknownEverywhereLowDefault", std::nullopt, 8, {}, "low", 3072, 4096},
        MemoryCase{"UnknownEverywhereMediumDefault", std::nullopt, 8, {}, "medium", 4096, 4096}),
    [](const auto& info) { return std::string(info.param.name); });

// The cached profile still reports 16384 MB, yet the total stays unknown: max is 4096 and the high
// choice is cut to it, so the bounds do not come from the cache.
TEST(MemorySettings, UnknownTotalWithCachedProfileOfSixteenGiB) {
  ScratchDir dir;
  FakeFacts facts(std::nullopt, 8, {kDiscrete});
  // Cached while the memory query still worked; the fingerprint matches
  // because the memory query fails now too.
  write_text(dir / "hardware.json",
             "{\"fingerprint\": \"0|8|linux\", \"saved_at\": 4000000000, \"profile\": {\"ramMb\": 16384, "
             "\"cpuCores\": 8, \"gpuVendor\": \"nvidia\", \"gpuModel\": \"x\", \"vramMb\": 8192, "
             "\"integrated\": false, \"software\": false}}");
  write_text(dir / "graphics.json", "{\"choice\": \"high\"}");
  EXPECT_EQ(memory_settings(env_in(dir.path(), facts)), (MemorySettings{4096, 2048, 4096, 512, std::nullopt}));
}

// With no folder, nothing saved can be read, and the default is 4096 even though the same hardware
// gives the high 6144 when a folder exists.
TEST(MemorySettings, WithoutFolderTheDefaultIs4096) {
  FakeFacts facts(16384, 8, {kDiscrete});
  EXPECT_EQ(memory_settings(env_without_folder(facts)).ram_mb, 4096u);
}

// Pins the JSON key names and their order, and that an unknown total is written as null rather
// than left out.
TEST(MemorySettings, AnswersKeysInOrderWithNullTotal) {
  MemorySettings s{4096, 2048, 4096, 512, std::nullopt};
  EXPECT_EQ(core::json::encode(s).dump(), "{\"ramMb\":4096,\"minMb\":2048,\"maxMb\":4096,\"stepMb\":512,\"totalMb\":null}");
}

TEST(SetGameSettings, SavesTheBoundedValue) {
  SKIP_WITHOUT_PYTHON();
  struct Case {
    std::optional<std::uint64_t> total;
    std::uint64_t requested, saved, max;
  } cases[] = {
      {16384, 0, 2048, 14336},      {16384, 3000, 2560, 14336},   {16384, 100000, 14336, 14336},
      {4096, 8192, 2048, 2048},     {4096, 0, 2048, 2048},        {std::nullopt, 10000, 4096, 4096},
      {std::nullopt, 2500, 2048, 4096},
  };
  // Every expected file comes from one Python run. If Python fails, its error text is the only
  // part, and the size check below prints it.
  std::vector<std::string> compact;
  for (const auto& c : cases) compact.push_back(fmt::format("{{\"ramMb\": {}}}", c.saved));
  std::vector<std::string> files = python_pretty_jsons(compact);
  ASSERT_EQ(files.size(), std::size(cases)) << files.front();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.requested);
    ScratchDir dir;
    FakeFacts facts(c.total, 8);
    // The app folder does not exist yet, so each save must create it.
    MachineEnv env = env_in(dir / "app", facts);
    auto r = set_game_settings(env, c.requested);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (MemorySettings{c.saved, 2048, c.max, 512, c.total}));
    EXPECT_EQ(read_text(dir / "app/game_settings.json"), files[i]);
    EXPECT_EQ(memory_settings(env).ram_mb, c.saved);
  }
}

TEST(SetGameSettings, Failures) {
  FakeFacts facts(16384, 8);
  EXPECT_EQ(set_game_settings(env_without_folder(facts, "no HOME"), 4096).error(),
            "failed to resolve app data dir: no HOME");

  // A plain file where the app folder should be makes the folder creation fail; only the start of
  // the message is fixed, because the system's reason follows it.
  ScratchDir dir;
  write_text(dir / "file", "x");
  auto blocked = set_game_settings(env_in(dir / "file", facts), 4096);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("failed to create " + (dir / "file").string() + ": ")) << blocked.error();

  // A folder at the settings file's own path lets the app folder exist but makes the save itself
  // fail.
  std::filesystem::create_directories(dir / "app/game_settings.json");
  auto unsaved = set_game_settings(env_in(dir / "app", facts), 4096);
  ASSERT_FALSE(unsaved.has_value());
  EXPECT_EQ(unsaved.error(), "failed to save " + (dir / "app" / "game_settings.json").string() + ": Is a directory");
}

// -Xmx follows the ram value while -Xms stays 2048 in both rows; the last check reads the saved
// 6144 back through get_jvm_args.
TEST(JvmMemoryArgs, InitialHeapIsAtMost2048) {
  EXPECT_EQ(jvm_memory_args({6144, 2048, 14336, 512, 16384}), (std::vector<std::string>{"-Xms2048M", "-Xmx6144M"}));
  EXPECT_EQ(jvm_memory_args({2048, 2048, 2048, 512, 4096}), (std::vector<std::string>{"-Xms2048M", "-Xmx2048M"}));

  ScratchDir dir;
  FakeFacts facts(16384, 8);
  write_text(dir / "game_settings.json", "{\"ramMb\": 6144}");
  EXPECT_EQ(get_jvm_args(env_in(dir.path(), facts)), (std::vector<std::string>{"-Xms2048M", "-Xmx6144M"}));
}

}  // namespace
}  // namespace provision
