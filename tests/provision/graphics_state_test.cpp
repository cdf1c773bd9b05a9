/*
 * Tests how graphics presets reach the game's config file and how the graphics commands save and
 * report the player's choice. The first half drives `apply_dh_preset` directly. It checks the
 * preset text's format, first writes and repeat writes, keeping a player's own layout and keys,
 * rewriting keys in place, and failures on a blocked path. It also covers a leftover temporary
 * file and two threads writing at once. Most content checks go through `toml_check`, which parses
 * the written file with Python's tomllib and compares the result with `expected_values`. The
 * second half runs `set_graphics_blocking`, `graphics_state` and `apply_graphics_before_launch`
 * against one fake medium-class machine, checking saved JSON and the log tail.
 */
#include "provision/graphics_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/logger.hpp"
#include "provision/config_merge.hpp"
#include "provision/machine_test_support.hpp"
#include "skip_reasons.hpp"

namespace provision {
namespace {

using namespace provision::testing;
namespace fs = std::filesystem;

// Holds a player's config as input and the exact bytes expected after applying the medium preset
// to it.
const fs::path kFixtures = fs::path(TESTDATA_DIR) / "graphics";

// Every preset write lands here, so tests provoke read and create failures by putting a folder at
// this path or a file at its parent.
fs::path dh_file(const fs::path& game_dir) { return game_dir / "config" / "DistantHorizons.toml"; }

// The values each preset must put into the game, written down here
// independently of the preset texts: section -> key -> value.
nlohmann::json expected_values(GraphicsPreset p) {
  // `pick` maps index 0 to the low value, 1 to medium and any other index to high, so this table
  // is right only while the enum is ordered Low, Medium, High.
  const int i = static_cast<int>(p);
  const auto pick = [i](auto low, auto medium, auto high) {
    // Each branch is wrapped in `nlohmann::json` so ints, strings and bools can share one return
    // type.
    return i == 0 ? nlohmann::json(low) : i == 1 ? nlohmann::json(medium) : nlohmann::json(high);
  };
  nlohmann::json v;
  v["common"]["multiThreading"]["numberOfThreads"] = pick(1, 3, 6);
  // These are strings, not numbers, because tomllib returns a quoted TOML value as a str and the
  // comparison is exact; the file must therefore hold "0.5", not 0.5.
  v["common"]["multiThreading"]["threadRunTimeRatio"] = pick("0.5", "0.75", "1.0");
  v["common"]["worldGenerator"]["generatorPlan"] = pick("DISABLED", "SURFACE_ONLY", "SURFACE_THEN_CHUNKS");
  auto& adv = v["client"]["advanced"];
  // This key is the same in all three presets, which is why it is missing from the changed-key
  // list in SwitchingRewritesOnlyKeysThatDiffer.
  adv["debugging"]["rendererMode"] = "DEFAULT";
  adv["graphics"]["enableAntiAliasing"] = pick(false, false, true);
  adv["graphics"]["enableSsao"] = pick(false, false, true);
  adv["graphics"]["fog"]["enableDhFog"] = pick(false, true, true);
  adv["graphics"]["noiseTexture"]["enableNoiseTexture"] = pick(false, true, true);
  auto& q = adv["graphics"]["quality"];
  q["lodChunkRenderDistanceRadius"] = pick(48, 128, 256);
  q["horizontalQuality"] = pick("LOWEST", "MEDIUM", "HIGH");
  q["verticalQuality"] = pick("HEIGHT_MAP", "MEDIUM", "HIGH");
  q["maxHorizontalResolution"] = pick("CHUNK", "TWO_BLOCKS", "BLOCK");
  q["ditherDhFade"] = pick(false, true, true);
  return v;
}

// Reads the file with Python's tomllib and compares it with the expected
// tables (extra keys of the player's allowed when `subset`).
std::string toml_check(const fs::path& file, const nlohmann::json& expected, bool subset = false) {
  // `prune` keeps only the keys of the parsed file that also appear in the expected tables,
  // recursing where both sides are tables. With `subset`, a file {"a":1,"b":2} checked against
  // {"a":1} prunes to {"a":1} and prints "same". A key missing from the file stays missing and
  // prints "differs". Callers compare with "same\n" because print adds the newline.
  return python(
      "import json,sys,tomllib\n"
      "got = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "want = json.loads(sys.argv[2])\n"
      "def prune(g, w):\n"
      "    return {k: prune(g[k], w[k]) if isinstance(w.get(k), dict) and isinstance(g[k], dict) else g[k]\n"
      "            for k in g if k in w}\n"
      "if sys.argv[3] == '1': got = prune(got, want)\n"
      "print('same' if got == want else 'differs: ' + json.dumps(got, sort_keys=True))",
      {file.string(), expected.dump(), subset ? "1" : "0"});
}

// Keeps empty pieces, so the piece count is always the separator count plus one; for example,
// "a\n\nb" split on "\n" gives {"a", "", "b"}.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `start` resumes just past each match, so separators are counted without overlap.
  for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + sep.size()) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

TEST(DhPresetText, CommentThenTabbedKeysWithCrlf) {
  for (auto p : {GraphicsPreset::Low, GraphicsPreset::Medium, GraphicsPreset::High}) {
    std::string text(dh_preset_text(p));
    EXPECT_TRUE(text.starts_with("# ")) << text;
    // The first CRLF must sit right before the first LF.
    EXPECT_EQ(text.find("\r\n"), text.find('\n') - 1);
    // Every CRLF contains an LF, so the two counts match only if no LF stands alone.
    EXPECT_EQ(split(text, "\n").size(), split(text, "\r\n").size());  // every break is CRLF
    // 13 is the number of keys set in `expected_values`, so the preset text carries exactly those
    // entries.
    EXPECT_EQ(parse_kv_entries(text, true).size(), 13u);
    for (const auto& line : split(text, "\r\n")) {
      if (parse_kv_line(line)) {
        EXPECT_TRUE(line.starts_with("\t")) << line;
      }
    }
  }
}

// The return value is the number of files changed: 1 on the first write, then 0 for the same
// preset with the bytes left untouched. The written file uses LF only, drops the preset's comment
// line and ends in exactly one newline.
TEST(ApplyDhPreset, FirstApplicationWritesEverySectionThenChangesNothing) {
  SKIP_WITHOUT_PYTHON();
  for (auto p : {GraphicsPreset::Low, GraphicsPreset::Medium, GraphicsPreset::High}) {
    SCOPED_TRACE(graphics_preset_text(p));
    ScratchDir game;
    EXPECT_EQ(apply_dh_preset(game.path(), p), 1);
    auto text = read_text(dh_file(game.path()));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find('\r'), std::string::npos);
    EXPECT_EQ(text->find('#'), std::string::npos);  // the comment is no entry
    EXPECT_TRUE(text->ends_with("\n") && !text->ends_with("\n\n"));
    EXPECT_EQ(toml_check(dh_file(game.path()), expected_values(p)), "same\n");

    EXPECT_EQ(apply_dh_preset(game.path(), p), 0);
    EXPECT_EQ(read_text(dh_file(game.path())), text);
  }
}

// The result is compared byte for byte with the fixture. The player's extra keys must survive, so
// the expected tables are widened with them rather than checked as a subset.
TEST(ApplyDhPreset, PlayerFileKeepsItsLinesCommentsAndCrlf) {
  SKIP_WITHOUT_PYTHON();
  ScratchDir game;
  write_text(dh_file(game.path()), *read_text(kFixtures / "DistantHorizons.player.toml"));
  EXPECT_EQ(apply_dh_preset(game.path(), GraphicsPreset::Medium), 1);
  EXPECT_EQ(read_text(dh_file(game.path())), read_text(kFixtures / "DistantHorizons.player-medium.toml"));

  nlohmann::json with_own_keys = expected_values(GraphicsPreset::Medium);
  with_own_keys["client"]["optionsButton"] = true;
  with_own_keys["client"]["advanced"]["graphics"]["quality"]["transparency"] = "COMPLETE";
  with_own_keys["client"]["advanced"]["graphics"]["fog"]["fogColor"] = "USE_WORLD_FOG_COLOR";
  EXPECT_EQ(toml_check(dh_file(game.path()), with_own_keys), "same\n");
}

// Needs no Python because it only compares lines. The equal line count shows that values are
// replaced where they stand, not appended. Twelve keys change, which is all 13 except
// rendererMode.
TEST(ApplyDhPreset, SwitchingRewritesOnlyKeysThatDiffer) {
  ScratchDir game;
  ASSERT_EQ(apply_dh_preset(game.path(), GraphicsPreset::Low), 1);
  auto low_lines = split(*read_text(dh_file(game.path())), "\n");
  ASSERT_EQ(apply_dh_preset(game.path(), GraphicsPreset::High), 1);
  auto high_lines = split(*read_text(dh_file(game.path())), "\n");
  ASSERT_EQ(low_lines.size(), high_lines.size());

  std::vector<std::string> changed;
  for (std::size_t i = 0; i < low_lines.size(); ++i) {
    if (low_lines[i] != high_lines[i]) changed.push_back(parse_kv_line(high_lines[i])->key);
  }
  // rendererMode is "DEFAULT" in every preset, so its line stays as it was.
  EXPECT_EQ(changed, (std::vector<std::string>{"numberOfThreads", "threadRunTimeRatio", "generatorPlan",
                                               "enableAntiAliasing", "enableSsao", "enableDhFog",
                                               "enableNoiseTexture", "lodChunkRenderDistanceRadius",
                                               "horizontalQuality", "verticalQuality", "maxHorizontalResolution",
                                               "ditherDhFade"}));
}

// The existing `quickEnable` must be kept and the file's "HIGH" replaced by the low preset's
// "LOWEST". Sections absent from the file must be added.
TEST(ApplyDhPreset, MissingSectionsOfAPartialFileAreAdded) {
  SKIP_WITHOUT_PYTHON();
  ScratchDir game;
  write_text(dh_file(game.path()), "[client]\n\tquickEnable = true\n\n[client.advanced.graphics.quality]\n\thorizontalQuality = \"HIGH\"\n");
  EXPECT_EQ(apply_dh_preset(game.path(), GraphicsPreset::Low), 1);
  nlohmann::json want = expected_values(GraphicsPreset::Low);
  want["client"]["quickEnable"] = true;
  EXPECT_EQ(toml_check(dh_file(game.path()), want), "same\n");
}

// A directory in place of the file must produce this error and stay in place, and no temporary
// file may be left behind.
TEST(ApplyDhPreset, UnreadableFileIsReportedAndKept) {
  ScratchDir game;
  fs::create_directories(dh_file(game.path()) / "inner");  // exists, but cannot be read as a file
  auto r = apply_dh_preset(game.path(), GraphicsPreset::High);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "failed to read " + dh_file(game.path()).string() + ": Is a directory");
  EXPECT_TRUE(fs::exists(dh_file(game.path()) / "inner"));
  EXPECT_FALSE(fs::exists(game / "config/DistantHorizons.wbx-tmp"));
}

// A plain file named config stops the folder from being created, so the error comes from creating
// it.
TEST(ApplyDhPreset, FolderThatCannotBeCreated) {
  ScratchDir game;
  write_text(game / "config", "a file in the way");
  auto r = apply_dh_preset(game.path(), GraphicsPreset::Low);
  ASSERT_FALSE(r.has_value());
  // No file can be below a file: nothing to keep, but nowhere to write.
  EXPECT_TRUE(r.error().starts_with("failed to create " + (game / "config").string() + ": ")) << r.error();
}

// The leftover is longer than the new content, so it must be truncated; otherwise its tail would
// follow the new text and the TOML check would fail.
TEST(ApplyDhPreset, LeftoverTemporaryFileIsOverwrittenAndRenamed) {
  SKIP_WITHOUT_PYTHON();
  ScratchDir game;
  write_text(game / "config/DistantHorizons.wbx-tmp", "half a file from a failed rename that is longer than the new one "
                                                      + std::string(4096, 'x'));
  EXPECT_EQ(apply_dh_preset(game.path(), GraphicsPreset::Medium), 1);
  EXPECT_FALSE(fs::exists(game / "config/DistantHorizons.wbx-tmp"));
  EXPECT_EQ(toml_check(dh_file(game.path()), expected_values(GraphicsPreset::Medium)), "same\n");
}

// Two threads alternate Low and High 150 times each. Every call must succeed, and the final file
// must match one whole preset, never a mix of both.
TEST(ApplyDhPreset, ConcurrentApplicationsNeverSpoilTheFile) {
  SKIP_WITHOUT_PYTHON();
  ScratchDir game;
  std::atomic<int> failures{0};
  auto worker = [&](GraphicsPreset p) {
    for (int i = 0; i < 150; ++i) {
      if (!apply_dh_preset(game.path(), p)) ++failures;
    }
  };
  std::thread a(worker, GraphicsPreset::Low);
  std::thread b(worker, GraphicsPreset::High);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(game / "config/DistantHorizons.wbx-tmp"));
  std::string low = toml_check(dh_file(game.path()), expected_values(GraphicsPreset::Low));
  std::string high = toml_check(dh_file(game.path()), expected_values(GraphicsPreset::High));
  EXPECT_TRUE(low == "same\n" || high == "same\n") << low << high;
}

// A machine whose automatic preset is medium: 16 GiB, 4 processors, discrete.
class GraphicsCommands : public ::testing::Test {
 protected:
  ScratchDir dir;
  // The GPU entry is "model|bytes": 4294967296 bytes is the 4096 MB shown as vramMb in
  // StateAnswersKeysInOrder.
  FakeFacts facts{16384, 4, {"NVIDIA GeForce GTX 1650|4294967296"}};
  MachineEnv env() { return env_in(dir.path(), facts); }
  // Resetting the logger makes the tail hold only this test's lines, which
  // BeforeLaunchLogsWhatItDid counts.
  void SetUp() override { core::logger_testing::reset(); }
  void TearDown() override { core::logger_testing::reset(); }
};

TEST_F(GraphicsCommands, SetAutoOnAMediumMachine) {
  SKIP_WITHOUT_PYTHON();
  auto state = set_graphics_blocking(env(), GraphicsChoice::Auto);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->choice, GraphicsChoice::Auto);
  EXPECT_EQ(state->auto_preset, GraphicsPreset::Medium);
  EXPECT_EQ(state->effective, GraphicsPreset::Medium);
  EXPECT_EQ(state->xmx_mb, 4096u);
  EXPECT_EQ(state->profile.gpu_vendor, "nvidia");

  // The saved choice is compared with Python's pretty-printed form of the same JSON.
  EXPECT_EQ(read_text(dir / "graphics.json"), python_pretty_jsons({"{\"choice\": \"auto\"}"}).front());
  EXPECT_EQ(toml_check(dh_file(dir.path()), expected_values(GraphicsPreset::Medium)), "same\n");
  auto tail = core::log_tail_snapshot();
  ASSERT_FALSE(tail.empty());
  EXPECT_TRUE(tail.back().ends_with(" INFO graphics set to Auto, preset medium")) << tail.back();
}

TEST_F(GraphicsCommands, SetHighOverridesTheHardware) {
  SKIP_WITHOUT_PYTHON();
  auto state = set_graphics_blocking(env(), GraphicsChoice::High);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->choice, GraphicsChoice::High);
  EXPECT_EQ(state->auto_preset, GraphicsPreset::Medium);
  EXPECT_EQ(state->effective, GraphicsPreset::High);
  EXPECT_EQ(state->xmx_mb, 6144u);
  EXPECT_EQ(toml_check(dh_file(dir.path()), expected_values(GraphicsPreset::High)), "same\n");
  EXPECT_TRUE(core::log_tail_snapshot().back().ends_with(" INFO graphics set to High, preset high"));
  // Reading the state back gives the same result, so the choice was saved, not just returned.
  EXPECT_EQ(graphics_state(env()), *state);
}

TEST_F(GraphicsCommands, SetFailures) {
  EXPECT_EQ(set_graphics_blocking(env_without_folder(facts, "no HOME"), GraphicsChoice::Low).error(),
            "failed to resolve app data dir: no HOME");

  write_text(dir / "blocked", "x");
  auto blocked = set_graphics_blocking(env_in(dir / "blocked", facts), GraphicsChoice::Low);
  EXPECT_TRUE(blocked.error().starts_with("failed to create " + (dir / "blocked").string() + ": ")) << blocked.error();

  fs::create_directories(dir / "nosave/graphics.json");
  EXPECT_EQ(set_graphics_blocking(env_in(dir / "nosave", facts), GraphicsChoice::Low).error(),
            "failed to save graphics.json: Is a directory");
}

// The choice is saved before the preset is applied, so it stays Low even though writing the preset
// fails.
TEST_F(GraphicsCommands, ChoiceIsKeptWhenThePresetCannotBeApplied) {
  fs::create_directories(dh_file(dir.path()));
  auto r = set_graphics_blocking(env(), GraphicsChoice::Low);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "failed to read " + dh_file(dir.path()).string() + ": Is a directory");
  EXPECT_EQ(load_saved_choice(dir.path()), GraphicsChoice::Low);
}

TEST_F(GraphicsCommands, StateAnswersKeysInOrder) {
  write_text(dir / "graphics.json", "{\"choice\": \"low\"}");
  // The saved `ramMb` of 8192 sets `xmxMb` on its own, while the preset stays the player's low
  // choice.
  write_text(dir / "game_settings.json", "{\"ramMb\": 8192}");
  EXPECT_EQ(core::json::encode(graphics_state(env())).dump(),
            "{\"choice\":\"low\",\"autoPreset\":\"medium\",\"effective\":\"low\",\"xmxMb\":8192,"
            "\"profile\":{\"ramMb\":16384,\"cpuCores\":4,\"gpuVendor\":\"nvidia\",\"gpuModel\":"
            "\"NVIDIA GeForce GTX 1650\",\"vramMb\":4096,\"integrated\":false,\"software\":false}}");
}

// Without an app data folder, the state falls back to Auto with the machine's medium preset and
// its 4096 MB.
TEST_F(GraphicsCommands, StateWithoutFolderIsAuto) {
  GraphicsState s = graphics_state(env_without_folder(facts));
  EXPECT_EQ(s.choice, GraphicsChoice::Auto);
  EXPECT_EQ(s.effective, GraphicsPreset::Medium);
  EXPECT_EQ(s.xmx_mb, 4096u);
}

// Four calls give three log lines: two INFO lines for 1 and then 0 changed files, and a WARN for
// the directory at the file path. The call without a folder logs nothing, or the count would be
// four.
TEST_F(GraphicsCommands, BeforeLaunchLogsWhatItDid) {
  apply_graphics_before_launch(env());
  apply_graphics_before_launch(env());
  fs::remove(dh_file(dir.path()));
  fs::create_directories(dh_file(dir.path()));
  apply_graphics_before_launch(env());
  apply_graphics_before_launch(env_without_folder(facts));

  auto tail = core::log_tail_snapshot();
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_TRUE(tail[0].ends_with(" INFO graphics preset medium applied (1 file(s) changed)")) << tail[0];
  EXPECT_TRUE(tail[1].ends_with(" INFO graphics preset medium applied (0 file(s) changed)")) << tail[1];
  EXPECT_TRUE(tail[2].ends_with(" WARN graphics preset medium not applied: failed to read " +
                                dh_file(dir.path()).string() + ": Is a directory"))
      << tail[2];
}

}  // namespace
}  // namespace provision
