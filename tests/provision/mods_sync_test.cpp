#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/http.hpp"
#include "core/path_text.hpp"
#include "fakeworld/backend_mods.hpp"
#include "fakeworld/test_world.hpp"
#include "mods_test_support.hpp"
#include "provision/runtime_test_support.hpp"
#include "provision/mods_sync.hpp"
#include "skip_reasons.hpp"
#include "time_scale.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;
using fakeworld::ModsBackend;
using fakeworld::PackFile;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

// --- planning ---

ManifestMod mod(std::string id, std::optional<std::string> dir = std::nullopt,
                std::optional<std::string> min_preset = std::nullopt) {
  ManifestMod m;
  m.id = id;
  m.filename = id + ".jar";
  m.sha256 = core::sha256_hex(id);
  m.dir = std::move(dir);
  m.min_preset = std::move(min_preset);
  return m;
}

std::vector<std::string> ids(const std::vector<PlannedMod>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.entry.id);
  return out;
}

TEST(ModSyncPlan, PresetDecidesWhatIsPlanned) {
  ModManifest manifest;
  manifest.mods = {mod("a"), mod("b", "resourcepacks", "medium"), mod("c", "mods", "high")};
  manifest.packs = {mod("d", "shaderpacks", "low")};
  struct Case {
    GraphicsPreset preset;
    std::vector<std::string> planned;
  };
  for (const auto& c : std::vector<Case>{{GraphicsPreset::Low, {"a", "d"}},
                                         {GraphicsPreset::Medium, {"a", "b", "d"}},
                                         {GraphicsPreset::High, {"a", "b", "c", "d"}}}) {
    auto plan = plan_mod_sync(manifest, c.preset);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(ids(plan->all), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(ids(plan->planned), c.planned);
  }
  auto plan = plan_mod_sync(manifest, GraphicsPreset::High);
  EXPECT_EQ(plan->all[1].kind, ModDir::ResourcePacks);
  EXPECT_EQ(plan->all[1].cache_name, core::sha256_hex("b").substr(0, 32) + ".zip");
}

TEST(ModSyncPlan, RefusesInvalidEntries) {
  auto with = [](auto change) {
    ManifestMod m = mod("x");
    change(m);
    return m;
  };
  const std::string cache = core::sha256_hex("x").substr(0, 32) + ".jar";
  struct Case {
    std::string name;
    std::vector<ManifestMod> mods, packs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown dir", {with([](auto& m) { m.dir = "Mods"; })}, {}, "modsync:bad_dir:Mods"},
      {"pack without dir", {mod("a")}, {mod("p")}, "modsync:bad_dir:packs"},
      {"pack in the mods folder", {mod("a")}, {mod("p", "mods")}, "modsync:bad_dir:packs"},
      {"empty filename", {with([](auto& m) { m.filename = ""; })}, {}, "modsync:unsafe_filename:" + cache},
      {"filename with folder", {with([](auto& m) { m.filename = "sub/x.jar"; })}, {}, "modsync:unsafe_filename:" + cache},
      {"filename with backslash", {with([](auto& m) { m.filename = "..\\x.jar"; })}, {}, "modsync:unsafe_filename:" + cache},
      {"filename with drive", {with([](auto& m) { m.filename = "C:x.jar"; })}, {}, "modsync:unsafe_filename:" + cache},
      {"filename dot dot", {with([](auto& m) { m.filename = ".."; })}, {}, "modsync:unsafe_filename:" + cache},
#ifdef _WIN32
      {"filename a device", {with([](auto& m) { m.filename = "nul.jar"; })}, {}, "modsync:unsafe_filename:" + cache},
#endif
      {"digest that names a path", {with([](auto& m) { m.sha256 = "../../../etc/x"; })}, {},
       "modsync:unsafe_filename:../../../etc/x.jar"},
      {"preset in capitals", {with([](auto& m) { m.min_preset = "Medium"; })}, {}, "modsync:bad_min_preset:Medium"},
      {"long preset cut", {with([](auto& m) { m.min_preset = std::string(40, 'u'); })}, {},
       "modsync:bad_min_preset:" + std::string(32, 'u')},
      {"dir checked before the name", {with([](auto& m) { m.dir = "x"; m.filename = ""; })}, {}, "modsync:bad_dir:x"},
      {"first bad entry wins", {mod("a"), with([](auto& m) { m.min_preset = "ultra"; }), with([](auto& m) { m.dir = "y"; })},
       {}, "modsync:bad_min_preset:ultra"},
  };
  for (const auto& c : cases) {
    ModManifest manifest;
    manifest.mods = c.mods;
    manifest.packs = c.packs;
    auto plan = plan_mod_sync(manifest, GraphicsPreset::High);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.error) << c.name;
  }
}

// --- runs against the local world ---

PackFile jar(std::string id, std::string content = "") {
  return {id, content.empty() ? "PK jar " + id : content, std::nullopt, std::nullopt, false};
}

std::string cache_name(const PackFile& f) {
  ManifestMod m;
  m.sha256 = core::sha256_hex(f.content);
  m.dir = f.dir;
  return mod_cache_file_name(m);
}

struct SyncFixture {
  explicit SyncFixture(fakeworld::ModsBackendOptions options = fakeworld::demo_mods_options(),
                       std::string preset = "medium")
      : backend(world, std::move(options)) {
    write_text(game / "graphics.json", R"({"choice":")" + preset + "\"}");
    opts.facts = &facts;
    opts.download = testing::fast_settings(clock);
  }

  fakeworld::TestWorld world;
  ModsBackend backend;
  ScratchDir game;
  testing::BlankFacts facts;
  testing::RecordingClock clock;
  ModSyncOptions opts;
  core::HttpClient client;
  shell::AppConfig config = testing::mods_config(world.base_url());

  std::expected<ModSyncResult, std::string> run(std::optional<std::string> no_dir = std::nullopt) {
    world.clear_requests();
    std::expected<fs::path, std::string> dir = game.path();
    if (no_dir) dir = std::unexpected(*no_dir);
    return sync_modpack(client, config, "player-token", dir, opts);
  }

  std::vector<std::string> file_requests() const {
    std::vector<std::string> out;
    for (const auto& r : world.requests()) {
      if (r.path != backend.options().manifest_path) out.push_back(r.path);
    }
    return out;
  }
};

TEST(ModSync, FreshSyncThenNothingToDo) {
  SyncFixture f;
  const auto& files = f.backend.options().files;  // two mods, a shader pack (medium), a resource pack
  testing::EventCapture events;
  auto first = f.run();
  ASSERT_TRUE(first) << first.error();
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(cache_name(file));
  EXPECT_EQ(first->modpack_version, "2026.12.1");
  EXPECT_EQ(first->updated, names);
  EXPECT_TRUE(first->up_to_date.empty());
  EXPECT_EQ(first->total, 4u);
  EXPECT_EQ(read_text(f.game / "mods" / names[0]), files[0].content);
  EXPECT_EQ(read_text(f.game / "shaderpacks" / names[2]), files[2].content);
  EXPECT_EQ(read_text(f.game / "resourcepacks" / names[3]), files[3].content);
  EXPECT_TRUE(fs::exists(f.game.path() / "CustomSkinLoader" / "CustomSkinLoader.json"));
  EXPECT_EQ(read_text(f.game / "options.txt"), "resourcePacks:[\"vanilla\",\"file/" + names[3] + "\"]\n");
  EXPECT_EQ(read_text(f.game.path() / "config" / "iris.properties"), "enableShaders=true\nshaderPack=" + names[2] + "\n");
  EXPECT_EQ(read_text(f.game.path() / "config" / "quarvelin-server.properties"),
            "serverName=Quarvelin\nshowCoordinates=true\n");
  for (const auto& r : f.world.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer player-token") << r.path;

  // Progress: per entry checking, downloading, verified; a final done.
  auto progress = events.payloads(std::string(kModSyncProgressEvent));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().dump(),
            R"({"stage":"done","code":"done","source":null,"attempt":0,"currentIndex":4,"totalCount":4,"bytesDone":0,"bytesTotal":0})");
  std::uint64_t total_bytes = 0;
  for (const auto& file : files) total_bytes += file.content.size();
  std::uint64_t index = 0, done = 0;
  std::string last_code;
  for (const auto& p : progress) {
    if (p["stage"] == "done") break;
    EXPECT_EQ(p["bytesTotal"], total_bytes);
    if (p["code"] == "checking") {
      ++index;
      EXPECT_EQ(p["currentIndex"], index);
      EXPECT_EQ(p["bytesDone"], done);
    } else {
      EXPECT_EQ(p["currentIndex"], index);
      EXPECT_GE(p["bytesDone"].get<std::uint64_t>(), done);
    }
    if (p["code"] == "verified") {
      EXPECT_EQ(last_code, "downloading");
      EXPECT_EQ(p["source"], "primary");
      done += files[index - 1].content.size();
    }
    last_code = p["code"];
  }
  EXPECT_EQ(index, 4u);

  // Second run: everything already right, only the manifest is asked.
  const auto options_time = fs::last_write_time(f.game / "options.txt");
  auto second = f.run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->updated.empty());
  EXPECT_EQ(second->up_to_date, names);
  EXPECT_TRUE(second->removed.empty());
  // Only the merged configuration file is fetched again: a merge has no digest to skip by.
  EXPECT_EQ(f.file_requests().size(), 1u);
  EXPECT_EQ(fs::last_write_time(f.game / "options.txt"), options_time);
}

// A crash can leave temporary and staged files of ours anywhere below
// config/ and beside options.txt; the next run sweeps them, and only them.
TEST(ModSync, LeftoversOfAnInterruptedRunAreSwept) {
  SyncFixture f;
  const fs::path game = f.game.path();
  const std::string other = std::to_string(runtime_test::kEndedPid);
  const std::vector<fs::path> ours = {
      game / "config" / ("iris.properties." + other + "-0000beef.part"),
      game / "config/deep/mod" / ("mod.toml." + other + "-00c0ffee.part"),
      game / "config/.wbx-cfg-0123456789ab.src",
      game / "config/deep/.wbx-cfg-ABCDEF012345.src",
      game / ("options.txt." + other + "-0000cafe.part"),
      game / "mods" / ("x.jar." + other + "-0000beef.part"),
  };
  const std::vector<fs::path> players = {
      game / "config/notes.part", game / "config/deep/mod/backup.src", game / "config/wbx-cfg-1.src",
      game / "download.part", game / "mods/unfinished.part",
  };
  for (const auto& p : ours) write_text(p, "left by a crash");
  for (const auto& p : players) write_text(p, "the player's");
  auto result = f.run();
  ASSERT_TRUE(result) << result.error();
  for (const auto& p : ours) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : players) EXPECT_EQ(read_text(p), "the player's") << p;
}

TEST(ModSync, LowerPresetKeepsButDoesNotInstallHigherEntries) {
  SyncFixture f(fakeworld::demo_mods_options(), "low");
  const auto& files = f.backend.options().files;
  const std::string shader = cache_name(files[2]);  // minPreset medium
  write_text(f.game / "shaderpacks" / shader, files[2].content);
  write_text(f.game.path() / "config" / "iris.properties", "shaderPack=old.zip\n");
  auto result = f.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->total, 3u);
  EXPECT_TRUE(fs::exists(f.game / "shaderpacks" / shader));
  EXPECT_TRUE(result->removed.empty());
  EXPECT_EQ(read_text(f.game.path() / "config" / "iris.properties"), "shaderPack=old.zip\nenableShaders=false\n");
}

TEST(ModSync, UpdatedManifestReplacesChangedRemovesStaleAddsNew) {
  fakeworld::ModsBackendOptions options;
  for (int i = 1; i <= 6; ++i) options.files.push_back(jar("mod" + std::to_string(i)));
  SyncFixture f(options);
  ASSERT_TRUE(f.run());
  const auto mods = f.game.path() / "mods";
  write_text(mods / "players-own.jar", "the player's jar");
  write_text(mods / "UPPER.JAR", "capitals count");
  write_text(mods / "disabled.jar.disabled", "other extension");
#ifndef _WIN32
  // Windows names are UTF-16: there is no such name there.
  write_text(mods / "b\xff.jar", "a name that is not UTF-8");
#endif
  write_text(mods / "left.jar.4194305-0000beef.part", "an interrupted download");
  fs::create_directories(mods / "folder.jar");
  const bool linked = test_skips::make_link(mods / cache_name(options.files[1]), mods / "link.jar");

  f.backend.remove_file("mod1");
  f.backend.remove_file("mod2");
  PackFile changed = jar("mod1", "PK jar mod1, version 2");
  f.backend.add_file(changed);
  f.backend.add_file(jar("mod7"));

  auto result = f.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->updated, (std::vector<std::string>{cache_name(changed), cache_name(jar("mod7"))}));
  EXPECT_EQ(result->up_to_date.size(), 4u);
  std::vector<std::string> removed = result->removed;
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {cache_name(options.files[0]), cache_name(options.files[1]), "UPPER.JAR",
                                       "players-own.jar"};
#ifndef _WIN32
  expected.push_back("b\xff.jar");
#endif
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(fs::exists(mods / "disabled.jar.disabled"));
  EXPECT_TRUE(fs::is_directory(mods / "folder.jar"));
  if (linked) {
    EXPECT_TRUE(fs::is_symlink(mods / "link.jar"));
  }
  EXPECT_FALSE(fs::exists(mods / "left.jar.4194305-0000beef.part"));
#ifndef _WIN32
  // The answer is valid JSON even for a name that is not UTF-8.
  EXPECT_NE(mod_sync_result_to_json(*result).dump().find("b\ufffd.jar"), std::string::npos);
#endif
}

TEST(ModSync, PruneGuard) {
  struct Case {
    std::vector<std::string> extra_jars;
    std::string error;  // empty: the extras are removed
  };
  const std::vector<Case> cases = {
      {{"a.jar", "b.jar"}, "modsync:prune_blocked:2/3"},
      {{"a.jar"}, ""},
  };
  for (const auto& c : cases) {
    fakeworld::ModsBackendOptions options;
    options.files = {jar("only")};
    SyncFixture f(options);
    for (const auto& name : c.extra_jars) write_text(f.game / "mods" / name, "player");
    auto result = f.run();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->removed, c.extra_jars);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      for (const auto& name : c.extra_jars) EXPECT_TRUE(fs::exists(f.game / "mods" / name)) << name;
    }
  }

  // One jar, and it is stale: the guard needs more than one.
  fakeworld::ModsBackendOptions options;
  options.files = {{"high", "PK high", std::nullopt, "high", false}};
  SyncFixture f(options, "low");
  write_text(f.game / "mods" / "lonely.jar", "player");
  auto result = f.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->removed, (std::vector<std::string>{"lonely.jar"}));
  EXPECT_EQ(result->total, 0u);
}

TEST(ModSync, FailedEntryDoesNotStopTheOthers) {
  fakeworld::ModsBackendOptions options;
  options.files = {jar("good1"), jar("bad"), jar("good2")};
  SyncFixture f(options);
  write_text(f.game / "mods" / "stale.jar", "old");
  f.backend.replace_content(ModsBackend::served_name(options.files[1]), "tampered");
  auto result = f.run();
  ASSERT_FALSE(result);
  // The code and the item, then what happened, for the player.
  const std::string failed = "modsync:all_sources_failed:" + cache_name(options.files[1]) + " (download of " +
                             cache_name(options.files[1]) + " via primary refused: the answer announces 8 bytes";
  EXPECT_EQ(result.error().rfind(failed, 0), 0u) << result.error();
  EXPECT_TRUE(fs::exists(f.game / "mods" / cache_name(options.files[0])));
  EXPECT_TRUE(fs::exists(f.game / "mods" / cache_name(options.files[2])));
  EXPECT_FALSE(fs::exists(f.game / "mods" / cache_name(options.files[1])));
  // Pruning ran before the failure was reported.
  EXPECT_FALSE(fs::exists(f.game / "mods" / "stale.jar"));
  EXPECT_EQ(testing::file_names(f.game / "mods").size(), 2u);
}

// bytesDone never runs backwards (not when an entry is retried, not when it
// is verified) and never past bytesTotal. (A file larger than its entry
// says is refused, so the total never has to grow.)
TEST(ModSync, ByteProgressOnlyMovesForwardAndStaysWithinTheTotal) {
  fakeworld::ModsBackendOptions options;
  options.files = {jar("big", std::string(200000, 'b')), jar("bad"), jar("c")};
  SyncFixture f(options);
  std::string tampered = options.files[1].content;
  tampered[0] ^= 1;
  f.backend.replace_content(ModsBackend::served_name(options.files[1]), tampered);
  testing::EventCapture events;
  ASSERT_FALSE(f.run());

  std::uint64_t done = 0, total = 0;
  std::size_t rows = 0;
  for (const auto& p : events.payloads(std::string(kModSyncProgressEvent))) {
    if (p["stage"] == "removing" || p["stage"] == "done") break;
    SCOPED_TRACE(p.dump());
    ++rows;
    const auto row_done = p["bytesDone"].get<std::uint64_t>(), row_total = p["bytesTotal"].get<std::uint64_t>();
    EXPECT_GE(row_done, done);
    EXPECT_GE(row_total, total);
    EXPECT_LE(row_done, row_total);
    done = row_done;
    total = row_total;
  }
  EXPECT_GT(rows, 10u);
  EXPECT_EQ(total, 200000 + options.files[1].content.size() + options.files[2].content.size());
  EXPECT_EQ(done, total);
}

TEST(ModSync, FallbackSourceIsReportedAndGetsNoToken) {
  fakeworld::ModsBackendOptions options;
  options.files = {jar("a")};
  SyncFixture f(options);
  json manifest = f.backend.manifest();
  const std::string served = ModsBackend::served_name(options.files[0]);
  const std::string mirror =
      "http://localhost:" + std::to_string(f.world.port()) + std::string(ModsBackend::kMirrorPrefix) + served;
  manifest["mods"][0]["fallbackUrl"] = mirror;
  f.backend.set_manifest(manifest);
  f.backend.fail_file(served, {503, 503, 503});
  testing::EventCapture events;
  auto result = f.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->fallback_used, (std::vector<std::string>{cache_name(options.files[0])}));
  EXPECT_EQ(result->updated, result->fallback_used);
  auto requests = f.world.requests();
  EXPECT_FALSE(requests.back().header("Authorization"));
  std::vector<std::string> codes;
  for (const auto& p : events.payloads(std::string(kModSyncProgressEvent))) {
    if (p["stage"] != "downloading" || p["code"] != "downloading") codes.push_back(p["code"].get<std::string>() + "/" + (p["source"].is_null() ? "-" : p["source"].get<std::string>()) + "/" + std::to_string(p["attempt"].get<int>()));
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"checking/-/0", "retrying/primary/2", "retrying/primary/3",
                                             "fallback/fallback/0", "verified/fallback/0", "done/-/0"}));
}

TEST(ModSync, ManifestRetryIsAnnounced) {
  SyncFixture f;
  f.backend.fail_manifest({503});
  testing::EventCapture events;
  ASSERT_TRUE(f.run());
  EXPECT_EQ(events.payloads(std::string(kModSyncProgressEvent)).front().dump(),
            R"({"stage":"checking","code":"retrying","source":"manifest","attempt":2,"currentIndex":0,"totalCount":0,"bytesDone":0,"bytesTotal":0})");
}

TEST(ModSync, UpgradeDemandTouchesNothing) {
  SyncFixture f;
  f.backend.fail_manifest({426});
  testing::EventCapture events;
  auto result = f.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "update required: server answered 426");
  EXPECT_EQ(events.payloads("update-required"), (std::vector<nlohmann::ordered_json>{"server answered 426"}));
  EXPECT_FALSE(fs::exists(f.game / "mods"));
}

TEST(ModSync, EndingErrors) {
  struct Case {
    std::string name;
    std::vector<PackFile> files;
    std::string error;
    bool downloads;
  };
  const std::vector<Case> cases = {
      {"bad dir", {jar("a"), {"b", "x", "weird", std::nullopt, false}}, "modsync:bad_dir:weird", false},
      {"pack without dir", {jar("a"), {"p", "x", std::nullopt, std::nullopt, true}}, "modsync:bad_dir:packs", false},
      {"bad preset", {jar("a"), {"b", "x", std::nullopt, "ultra", false}}, "modsync:bad_min_preset:ultra", false},
      {"no mods, only shader packs", {{"s", "shader", "shaderpacks", std::nullopt, false}},
       "modsync:manifest_empty:prune", true},
  };
  for (const auto& c : cases) {
    fakeworld::ModsBackendOptions options;
    options.files = c.files;
    SyncFixture f(options);
    auto result = f.run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(!f.file_requests().empty(), c.downloads) << c.name;
  }

  SyncFixture f;
  auto result = f.run("no home folder");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to resolve app data dir: no home folder");
}

TEST(ModSync, UnsafeNameIsRefusedBeforeAnyDownload) {
  fakeworld::ModsBackendOptions options;
  options.files = {jar("a")};
  SyncFixture f(options);
  json manifest = f.backend.manifest();
  json evil = manifest["mods"][0];
  evil["sha256"] = "../../../../tmp/escaped";
  manifest["mods"].push_back(evil);
  f.backend.set_manifest(manifest);
  auto result = f.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "modsync:unsafe_filename:../../../../tmp/escaped.jar");
  EXPECT_TRUE(f.file_requests().empty());
}

TEST(ModSync, PackFoldersAndSkinLoaderFollowTheManifest) {
  fakeworld::ModsBackendOptions options;
  options.files = {jar("a"), {"customskinloader", "PK skins", "resourcepacks", "high", true}};
  SyncFixture f(options, "low");
  auto result = f.run();
  ASSERT_TRUE(result) << result.error();
  // An unplanned resource pack still makes its folder managed.
  EXPECT_TRUE(fs::is_directory(f.game / "resourcepacks"));
  EXPECT_FALSE(fs::exists(f.game / "shaderpacks"));
  EXPECT_EQ(read_text(f.game / "options.txt"), "resourcePacks:[\"vanilla\"]\n");
  // The skin loader only counts in the mods list.
  EXPECT_FALSE(fs::exists(f.game / "CustomSkinLoader"));
}

// --- a dead link ---

struct DeadLinkCase {
  const char* name;
  // The route every file request meets, or none for a closed port.
  std::optional<json> answer;
  bool fallback = false;  // every entry also names a fallback address (as dead)
  // File requests until the run stops, when the server sees each try once.
  std::optional<std::size_t> requests;
  std::vector<std::chrono::milliseconds> pauses = {std::chrono::seconds{2}, std::chrono::seconds{4}};
};

std::string joined_cache_names(const std::vector<PackFile>& files) {
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : ", ") + cache_name(f);
  return out;
}

// Nothing answers the file requests: once four attempts in a row, over two
// items, got no answer the run stops, naming every item not installed,
// instead of trying each of the rest with full retries. A body that stalls
// is no answer, and a fallback address does not start the count afresh.
// The next run, with the link back, installs them all.
TEST(ModSync, DeadLinkStopsTheRunAfterAFewSilentAttempts) {
  const json silent = {{"delayMs", 600000}};
  const std::vector<DeadLinkCase> cases = {
      // The first item with its retries, then one try for the next.
      {"accepts and never answers", silent, false, 4},
      // Announced at each entry's length ("PK jar mN"), so only the stall fails it.
      {"sends the head, then the body stalls", json{{"stallMs", 600000}, {"body", "PK stalls"}}, false, 4},
      // No answer from the primary sends the first item to its fallback at
      // once, which gets one try; both are then remembered as silent, and the
      // second item's two tries end the run, without a pause.
      {"never answers, fallback addresses too", silent, true, 4, {}},
      // A connection closed early may be asked again once by the client.
      {"closes before the head", json{{"closeBeforeHead", true}}, false, std::nullopt},
      {"closed port", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeworld::ModsBackendOptions options;
    for (int i = 0; i < 8; ++i) options.files.push_back(jar(fmt::format("m{}", i)));
    SyncFixture f(options);
    f.opts.download.answer_timeout = test_time::scaled(200ms);
    core::HttpSettings http;
    http.low_speed_time = test_time::scaled(300ms);
    f.client = core::HttpClient(http);
    std::string closed_base;
    json manifest = f.backend.manifest();
    if (c.answer) {
      json files = *c.answer;
      files["path"] = std::string(ModsBackend::kFilesPrefix) + "*";
      json mirror = *c.answer;
      mirror["path"] = std::string(ModsBackend::kMirrorPrefix) + "*";
      f.world.use({{"routes", json::array({files, mirror})}});
    } else {
      fakeworld::TestWorld gone;
      closed_base = gone.base_url();
      gone.stop();
      for (auto& e : manifest["mods"]) e["url"] = closed_base + e["path"].get<std::string>();
    }
    if (c.fallback) {
      for (std::size_t i = 0; i < options.files.size(); ++i) {
        manifest["mods"][i]["fallbackUrl"] =
            f.world.url(std::string(ModsBackend::kMirrorPrefix) + ModsBackend::served_name(options.files[i]));
      }
    }
    f.backend.set_manifest(manifest);

    auto result = f.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("modsync:all_sources_failed:" + joined_cache_names(options.files) + " (", 0), 0u)
        << result.error();
    if (c.requests) {
      EXPECT_EQ(f.file_requests().size(), *c.requests);
    }
    EXPECT_EQ(f.clock.sleeps(), c.pauses);
    EXPECT_TRUE(testing::file_names(f.game / "mods").empty());

    // The link is back: Retry installs everything (with the production
    // time-outs: no answer here is slow for want of a link).
    f.opts.download.answer_timeout = ModDownloadSettings{}.answer_timeout;
    f.client = core::HttpClient();
    f.world.use(json::object());
    f.backend.set_manifest([&] {
      json fixed = f.backend.manifest();
      for (auto& e : fixed["mods"]) e.erase("url");
      return fixed;
    }());
    auto again = f.run();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->updated.size(), options.files.size());
    EXPECT_TRUE(again->fallback_used.empty());
  }
}

// A silent primary address with a working fallback is no dead link: every
// item comes from its fallback, however many primaries went unanswered.
TEST(ModSync, SilentPrimaryWithLiveFallbackInstallsEverything) {
  fakeworld::ModsBackendOptions options;
  for (int i = 0; i < 6; ++i) options.files.push_back(jar(fmt::format("m{}", i)));
  SyncFixture f(options);
  f.opts.download.answer_timeout = test_time::scaled(200ms);
  f.world.answer(std::string(ModsBackend::kFilesPrefix) + "*", {{"delayMs", 600000}});
  json manifest = f.backend.manifest();
  for (std::size_t i = 0; i < options.files.size(); ++i) {
    manifest["mods"][i]["fallbackUrl"] =
        f.world.url(std::string(ModsBackend::kMirrorPrefix) + ModsBackend::served_name(options.files[i]));
  }
  f.backend.set_manifest(manifest);
  auto result = f.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->fallback_used.size(), options.files.size());
  EXPECT_EQ(result->updated.size(), options.files.size());
  // The silent primary is waited for once in the run, not once per item,
  // and no pause is spent on it.
  auto asked = f.file_requests();
  const auto primary = std::count_if(asked.begin(), asked.end(), [](const std::string& path) {
    return path.starts_with(ModsBackend::kFilesPrefix);
  });
  EXPECT_EQ(primary, 1);
  EXPECT_EQ(asked.size(), options.files.size() + 1);
  EXPECT_TRUE(f.clock.sleeps().empty());
}

// A disk that fills up during the run: the run stops at once, every item
// asked for once at most and nothing retried, and the error says the disk is
// full and names the folder; with room made, the next run installs the rest.
TEST(ModSync, FullDiskStopsTheRunAtOnceAndNamesTheFolder) {
  fakeworld::ModsBackendOptions options;
  for (int i = 0; i < 30; ++i) options.files.push_back(jar(fmt::format("m{}", i), fmt::format("PK {:04}", i) + std::string(3000, 'j')));
  SyncFixture f(options);
  testing::SmallDisk disk(20'000);  // room for six of the thirty
  f.opts.download.download.part_files = disk.part_files();
  testing::write_text(f.game / "mods" / "players-own.jar", "kept");

  auto result = f.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "modsync:disk_full:" + core::path_utf8(f.game.path() / "mods"));
  auto asked = f.file_requests();
  EXPECT_EQ(asked.size(), 7u);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size()) << "an item asked twice";
  EXPECT_TRUE(f.clock.sleeps().empty());
  // Six installed, no ".part" file left, nothing pruned.
  auto names = testing::file_names(f.game / "mods");
  EXPECT_EQ(names.size(), 7u);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "players-own.jar") != names.end());

  disk.make_room(1'000'000);
  auto again = f.run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->updated.size(), 24u);
  EXPECT_EQ(again->up_to_date.size(), 6u);
  EXPECT_EQ(again->removed, std::vector<std::string>{"players-own.jar"});
  EXPECT_EQ(f.file_requests().size(), 24u);
}

// A server that answers, even with a refusal, shows the link works: such
// failures keep the full retries and never stop the run. An answer also ends
// a stretch of silent attempts, and after a silent attempt the next item
// gets one try.
TEST(ModSync, AnsweredFailuresNeverCountTowardsADeadLink) {
  fakeworld::ModsBackendOptions options;
  for (int i = 0; i < 5; ++i) options.files.push_back(jar(fmt::format("m{}", i)));
  SyncFixture f(options);
  // Short enough for the silent routes, long enough that a refusal is never
  // taken for silence on a loaded runner.
  f.opts.download.answer_timeout = test_time::scaled(500ms);
  auto path_of = [&](int i) { return std::string(ModsBackend::kFilesPrefix) + ModsBackend::served_name(options.files[i]); };
  const json silent = {{"delayMs", 600000}};
  const json refused = {{"status", 404}};
  auto route = [&](int i, json answer) {
    answer["path"] = path_of(i);
    return answer;
  };
  // silent, refused, silent, silent: stops after m3 (four silent attempts
  // over two items); m4 is never asked for.
  f.world.use({{"routes", json::array({route(0, silent), route(1, refused), route(2, silent), route(3, silent)})}});
  auto result = f.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("modsync:all_sources_failed:" + joined_cache_names(options.files) + " (", 0), 0u)
      << result.error();
  auto asked = f.file_requests();
  auto count = [&](int i) { return std::count(asked.begin(), asked.end(), path_of(i)); };
  EXPECT_EQ(count(0), 3);  // full retries: nothing was known of the link yet
  EXPECT_EQ(count(1), 1);  // one try after a silent item; its answer clears the suspicion
  EXPECT_EQ(count(2), 3);
  EXPECT_EQ(count(3), 1);
  EXPECT_EQ(count(4), 0);

  // Refusals alone: every item is tried with its full retries.
  f.opts.download.answer_timeout = 30s;
  json all_refused = refused;
  all_refused["path"] = std::string(ModsBackend::kFilesPrefix) + "*";
  f.world.use({{"routes", json::array({all_refused})}});
  result = f.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "modsync:all_sources_failed:" + joined_cache_names(options.files) + " (download rejected for " +
                                cache_name(options.files.back()) + " via primary: HTTP status client error (404 Not Found) for url (" +
                                f.world.url(path_of(4)) + "))");
  EXPECT_EQ(f.file_requests().size(), 15u);
}

}  // namespace
}  // namespace provision
