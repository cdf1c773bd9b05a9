/*
 * Tests prepare_game against a GameMirror served by a TestWorld, which records every request path
 * so that tests can count what a run fetched. Each test pins a loader on the RuntimeStatus, calls
 * prepare(), and then checks the returned PreparedGame, the files under the scratch minecraft
 * folder, the recorded requests, and the progress or flush callbacks. SetUp must run before any
 * prepare() call: it points the settings at the mirror, shortens the pauses, and fills the status
 * fields that prepare_game reads. Many tests call prepare() twice on the same folder, so the
 * second call sees what the first one wrote. The last test runs the prepared classpath in a real
 * JVM.
 */
#include "launch/game_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/process.hpp"
#include "core/program_search.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/game_mirror.hpp"
#include "fakeworld/test_world.hpp"
#include "launch/game_test_support.hpp"
#include "launch/host_platform.hpp"
#include "provision/runtime_test_support.hpp"
#include "skip_reasons.hpp"

namespace launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakeworld::GameMirror;
using fakeworld::MirrorLibrary;
using fakeworld::TestWorld;
using game_test::count_requests;
using game_test::log_lines_containing;
using nlohmann::json;
using runtime_test::write_file;

// When core::read_file returns no value, this gives "<unreadable>", so a missing file fails
// EXPECT_EQ against the expected bytes with a readable diff instead of needing its own existence
// check.
std::string read(const fs::path& p) { return core::read_file(p).value_or("<unreadable>"); }

class GameFilesTest : public ::testing::Test {
 protected:
  // The logger's test capture is reset here and again in TearDown, so log_lines_containing only
  // counts lines from the current test.
  void SetUp() override {
    core::logger_testing::reset();
    settings.sources = game_test::sources_of(mirror);
    // The failure tests below make up to three attempts per file, so the 1ms retry and move pauses
    // keep each case fast.
    settings.download.retry_pause = 1ms;
    settings.download.move.move_pause = 1ms;
    // The host is fixed so that OS-dependent library rules pick the same set on every machine;
    // under this host, base library 4 is expected to stay off disk.
    settings.host = &kLinuxHost;
    status.java_major_version = 21;
    status.java_binary = "java";
    status.minecraft_version = "1.21.1";
    // The client jar sits in the version folder, and the Fabric classpath expects it as the last
    // entry.
    status.minecraft_client_jar = (version_folder() / "1.21.1.jar").string();
  }
  void TearDown() override { core::logger_testing::reset(); }

  fs::path minecraft() const { return dir / "minecraft"; }
  fs::path libraries() const { return minecraft() / "libraries"; }
  fs::path version_folder() const { return minecraft() / "versions/1.21.1"; }
  fs::path stored_version_json() const { return version_folder() / "1.21.1.json"; }
  // The tests below check when this stamp exists: it is missing while asset writes are unflushed,
  // and while it is present, objects are accepted by their size alone.
  fs::path asset_stamp() const { return minecraft() / "assets/flushed-indexes"; }
  // Objects are stored under a two-character folder taken from the start of the hash, so hash
  // "ab12…" lands at assets/objects/ab/ab12…; the mirror's served paths use the same split.
  fs::path asset_file(const std::string& hash) const {
    return minecraft() / "assets/objects" / hash.substr(0, 2) / hash;
  }

  // The pin uses the digest the mirror reports for its own loader jar, so the downloaded loader
  // verifies.
  void pin_fabric() { status.fabric = provision::FabricRequirement{"0.16.10", mirror.fabric_loader_sha1()}; }
  void pin_neoforge() { status.neoforge = provision::NeoForgeRequirement{"21.1.77", mirror.neoforge_installer_sha1()}; }

  // Every call uses the same scratch dir and the same settings object, so changes a test makes to
  // settings between calls take effect on the next call.
  std::expected<PreparedGame, std::string> prepare() {
    return prepare_game(prepare_context_for(dir.path(), "1.21.1"), client, status, settings);
  }

  // Maps indexes in a mirror library list to absolute paths under libraries(), keeping the order
  // given; at() throws on a bad index. Classpath comparisons depend on this order.
  std::vector<fs::path> paths_of(const std::vector<MirrorLibrary>& libs, std::vector<std::size_t> which) const {
    std::vector<fs::path> out;
    for (auto i : which) out.push_back(libraries() / libs.at(i).path);
    return out;
  }

  // world is declared before mirror because mirror is built with a reference to it, and members
  // are initialised in declaration order.
  TestWorld world;
  GameMirror mirror{world};
  ScratchDir dir;
  core::HttpClient client;
  GameFileSettings settings;
  provision::RuntimeStatus status;
};

TEST_F(GameFilesTest, FabricPinInstallsEverythingAndASecondRunDownloadsNothing) {
  pin_fabric();
  runtime_test::EventLog events;
  // Progress reports go through runtime_progress_events, and the test reads them back below with
  // events.payloads.
  settings.progress = runtime_progress_events();

  auto game = prepare();
  ASSERT_TRUE(game) << game.error();
  EXPECT_EQ(game->version.id, "1.21.1");
  EXPECT_EQ(game->game_folder, dir.path());
  EXPECT_EQ(game->version_folder, version_folder());
  ASSERT_TRUE(game->loader);
  EXPECT_EQ(game->loader->name, "Fabric Loader");
  EXPECT_EQ(game->loader->version, "0.16.10");
  EXPECT_EQ(game->loader->main_class, mirror.options().fabric_main_class);
  // Fabric carries no profile id, which only the NeoForge test expects, but it does carry its own
  // arguments.
  EXPECT_FALSE(game->loader->profile_id);
  EXPECT_TRUE(game->loader->arguments);

  // Loader libraries, then the base libraries that apply here, then the client jar.
  std::vector<fs::path> expected = paths_of(mirror.fabric_libraries(), {0, 1, 2});
  // Only base libraries 0–3 apply under the Linux host.
  for (const auto& p : paths_of(mirror.base_libraries(), {0, 1, 2, 3})) expected.push_back(p);
  expected.push_back(status.minecraft_client_jar);
  EXPECT_EQ(game->classpath, expected);
  EXPECT_FALSE(fs::exists(libraries() / mirror.base_libraries()[4].path));  // Windows only

  for (const auto& lib : mirror.fabric_libraries()) EXPECT_EQ(read(libraries() / lib.path), lib.bytes);
  for (const auto& [hash, bytes] : mirror.asset_objects()) EXPECT_EQ(read(asset_file(hash)), bytes);
  EXPECT_TRUE(fs::exists(minecraft() / "assets/indexes/17.json"));
  EXPECT_TRUE(fs::exists(stored_version_json()));
  EXPECT_TRUE(fs::exists(version_folder() / "fabric-loader-0.16.10.json"));

  // checking, the base libraries, the assets, checking again, the Fabric libraries.
  std::vector<std::string> stages;
  // Consecutive payloads of the same stage collapse into one entry, so byte-count updates within a
  // stage are ignored; checking, checking, installing becomes checking, installing.
  for (const auto& p : events.payloads("runtime-setup-progress")) {
    std::string stage = p["stage"];
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"checking-minecraft", "installing-minecraft", "checking-minecraft",
                                              "installing-minecraft"}));
  auto first = events.payloads("runtime-setup-progress").front();
  // The first payload is compared as exact JSON text, so key names, key order and the zero
  // counters are all part of what is checked.
  EXPECT_EQ(first.dump(), R"({"stage":"checking-minecraft","bytesDone":0,"bytesTotal":0})");

  // Requests and events are cleared so that only the rerun's traffic is counted.
  world.clear_requests();
  events.clear();
  auto again = prepare();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->classpath, expected);
  // The manifest, the profile, and the side file of the one library whose
  // digest nothing else gives.
  std::set<std::string> asked;
  // A set ignores repeats, so this checks which paths were asked for, not how many times.
  for (const auto& r : world.requests()) asked.insert(r.path);
  EXPECT_EQ(asked, (std::set<std::string>{mirror.version_manifest_path(), mirror.fabric_profile_path(),
                                          "/fabric-maven/" + mirror.fabric_libraries()[1].path + ".sha1"}));
}

TEST_F(GameFilesTest, NeoForgePinRunsTheInstallerOnceAndDropsReplacedLibraries) {
  // The test is skipped when the mirror has no installer or no Java is available, since the
  // installer has to run as a real process.
  if (!GameMirror::installer_available()) GTEST_SKIP() << "no JDK at build time";
  SKIP_WITHOUT_JAVA();
  pin_neoforge();
  pin_fabric();  // NeoForge wins when both are pinned
  game_test::ProgressLog progress;
  settings.progress = progress.report();

  auto game = prepare();
  ASSERT_TRUE(game) << game.error();
  ASSERT_TRUE(game->loader);
  EXPECT_EQ(game->loader->name, "NeoForge");
  EXPECT_EQ(game->loader->version, "21.1.77");
  EXPECT_EQ(game->loader->profile_id, "neoforge-21.1.77");
  EXPECT_EQ(game->loader->main_class, mirror.options().neoforge_main_class);

  // NeoForge's asm 9.7 replaces the base game's 9.6; no client jar.
  std::vector<fs::path> expected = paths_of(mirror.neoforge_libraries(), {0, 1, 2});
  for (const auto& p : paths_of(mirror.base_libraries(), {0, 2, 3})) expected.push_back(p);
  EXPECT_EQ(game->classpath, expected);
  EXPECT_FALSE(fs::exists(libraries() / mirror.base_libraries()[1].path));
  // With both loaders pinned, the Fabric profile is never requested at all.
  EXPECT_EQ(count_requests(world, mirror.fabric_profile_path()), 0u);

  auto calls = progress.calls();
  // The size is asserted before indexing calls[1], which would otherwise read out of range.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].stage, "checking-minecraft");
  EXPECT_EQ(calls[1].stage, "checking-minecraft");  // before the installer runs

  world.clear_requests();
  auto again = prepare();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->classpath, expected);
  // After two prepare() calls the installer's marker file holds a single "ok" line, which the test
  // takes to mean the installer ran only on the first call.
  EXPECT_EQ(read(minecraft() / "stub-installer-runs.txt"), "ok\n");
  // Unlike the Fabric rerun, a NeoForge rerun asks for nothing except the manifest.
  EXPECT_EQ(world.requests().size(), 1u);  // the version manifest
}

TEST_F(GameFilesTest, NoLoaderStopsAfterBaseFilesAndAssets) {
  auto game = prepare();
  // When no loader is pinned, the call fails even though the base libraries and assets have
  // already been installed, as the checks below confirm.
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error(),
            "the server's runtime manifest has no mod loader entry (Fabric or NeoForge), so Play was stopped "
            "(starting vanilla Minecraft cannot join the modded server). Please report this.");
  for (const auto& p : paths_of(mirror.base_libraries(), {0, 1, 2, 3})) EXPECT_TRUE(fs::exists(p)) << p;
  for (const auto& [hash, bytes] : mirror.asset_objects()) EXPECT_TRUE(fs::exists(asset_file(hash)));
}

TEST_F(GameFilesTest, ChangedFilesAreFetchedAgain) {
  pin_fabric();
  // A good install comes first, so each case damages exactly one file of a complete install.
  ASSERT_TRUE(prepare());
  const auto& lib = mirror.base_libraries()[0];
  const auto& [hash, object] = *mirror.asset_objects().begin();
  struct Case {
    std::string name;
    fs::path file;
    std::string damage;
    std::string served_from;
    std::string original;
  };
  const std::vector<Case> cases = {
      {"library with one changed byte", libraries() / lib.path, lib.bytes.substr(0, lib.bytes.size() - 1) + "?",
       "/mojang-libraries/" + lib.path, lib.bytes},
      {"stored version JSON", stored_version_json(), "{}", mirror.version_json_path(),
       *mirror.served(mirror.version_json_path())},
      {"asset index", minecraft() / "assets/indexes/17.json", "{}", mirror.asset_index_path(),
       *mirror.served(mirror.asset_index_path())},
      {"asset object of another size", asset_file(hash), object + "!",
       fmt::format("/mojang-resources/{}/{}", hash.substr(0, 2), hash), object},
  };
  // Cases run in sequence on one install; each repair restores the original bytes, so the next
  // case starts from a good install.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file, c.damage);
    world.clear_requests();
    ASSERT_TRUE(prepare());
    EXPECT_EQ(count_requests(world, c.served_from), 1u);
    EXPECT_EQ(read(c.file), c.original);
    // Four is the three requests a clean rerun makes, as the first test shows, plus the one
    // repair.
    EXPECT_EQ(world.requests().size(), 4u);  // manifest, profile, side file, and the repair
  }
}

TEST_F(GameFilesTest, UnusableManifestFallsBackToTheStoredVersionJson) {
  pin_fabric();
  // url is built but never used below.
  const std::string url = mirror.version_manifest_base() + "/mc/game/version_manifest_v2.json";
  struct Case {
    std::string name;
    json answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unreachable", {{"closeBeforeHead", true}}, "failed to reach Mojang version manifest: error sending request"},
      {"refused", {{"status", 500}}, "Mojang version manifest rejected: HTTP status server error (500"},
      {"not a manifest", {{"body", R"({"latest":{}})"}}, "failed to parse Mojang version manifest: missing field `versions`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.answer(mirror.version_manifest_path(), c.answer);
    // With no stored copy there is nothing to fall back on, so the manifest error is returned. The
    // rfind(prefix, 0) == 0 check means "starts with", because the message may go on past the
    // prefix, for example after "(500".
    fs::remove(stored_version_json());
    auto none = prepare();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind(c.error, 0), 0u) << none.error();

    // The stored copy is taken as it is, without a digest to check.
    json stored = mirror.version_json();
    // The changed mainClass shows that the stored file was used rather than the mirror's copy.
    stored["mainClass"] = "from.the.stored.Copy";
    write_file(stored_version_json(), stored.dump());
    // The logger is reset so the count covers only this call; the log line is the earlier error
    // text followed by "; using cached version JSON".
    core::logger_testing::reset();
    auto game = prepare();
    ASSERT_TRUE(game) << game.error();
    EXPECT_EQ(game->version.main_class, "from.the.stored.Copy");
    EXPECT_EQ(log_lines_containing(none.error() + "; using cached version JSON"), 1u);
  }
}

TEST_F(GameFilesTest, LaterManifestFailuresAreNotSoftened) {
  pin_fabric();
  // A valid stored copy is present, yet the failures below must still be returned and must not
  // fall back to it.
  write_file(stored_version_json(), mirror.served(mirror.version_json_path()).value());
  json manifest = json::parse(*mirror.served(mirror.version_manifest_path()));

  json without = manifest;
  // Removing entry 0 takes 1.21.1 out of the manifest, which the expected error confirms.
  without["versions"].erase(0);
  mirror.put(mirror.version_manifest_path(), without.dump());
  auto missing = prepare();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Minecraft 1.21.1 is not in Mojang's version manifest");

  // An entry without a digest can never be verified.
  json no_sha1 = manifest;
  // With no sha1 the expected digest is empty, which is why the message reads "expected , got ".
  // The download is still tried three times, as counted below.
  no_sha1["versions"][0].erase("sha1");
  mirror.put(mirror.version_manifest_path(), no_sha1.dump());
  world.clear_requests();
  auto unverified = prepare();
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().rfind("checksum mismatch for " + world.url(mirror.version_json_path()) + ": expected , got ", 0), 0u)
      << unverified.error();
  EXPECT_EQ(count_requests(world, mirror.version_json_path()), 3u);
}

TEST_F(GameFilesTest, VersionsThisLauncherCannotStartAreRefused) {
  pin_fabric();
  json base = mirror.version_json();
  // Each case copies the valid document and changes one thing, so each error comes from that
  // single change.
  auto with = [&](auto change) {
    json v = base;
    change(v);
    return v;
  };
  struct Case {
    std::string name;
    json version;
    std::uint32_t java;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"no arguments", with([](json& v) { v.erase("arguments"); }), 21,
       "Minecraft 1.21.1 uses a pre-1.13 version format, which this launcher does not support"},
      {"a library with natives", with([](json& v) { v["libraries"][1]["natives"] = json::object(); }), 21,
       "Minecraft 1.21.1 uses a pre-1.13 version format, which this launcher does not support"},
      {"Java too old", with([](json& v) { v["id"] = "1.21.1-x"; }), 17,
       "Minecraft 1.21.1-x needs Java 21 but the runtime manifest provides Java 17"},
      {"unsafe library path", with([](json& v) { v["libraries"][0]["downloads"]["artifact"]["path"] = "../../x.jar"; }),
       21, "refusing unsafe path in Mojang metadata: ../../x.jar"},
      {"unsafe asset index id", with([](json& v) { v["assetIndex"]["id"] = "../17"; }), 21, "refusing unsafe asset index id '../17'"},
      {"unparsable", with([](json& v) { v.erase("mainClass"); }), 21,
       "failed to parse Minecraft 1.21.1 version JSON: missing field `mainClass`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder keeps a stored version JSON from an earlier case from being used.
    fs::remove_all(minecraft());
    mirror.set_version_json(c.version);
    status.java_major_version = c.java;
    auto game = prepare();
    ASSERT_FALSE(game);
    EXPECT_EQ(game.error().rfind(c.error, 0), 0u) << game.error();
  }
  // A newer Java than required passes.
  mirror.set_version_json(base);
  // Java 23 passes, so the required version is a minimum, not an exact match.
  status.java_major_version = 23;
  EXPECT_TRUE(prepare());
}

TEST_F(GameFilesTest, LibraryThatNeverMatchesFailsAfterThreeAttempts) {
  pin_fabric();
  const auto& lib = mirror.base_libraries()[2];
  // Of the size the version document gives, so only the digest can tell.
  std::string tampered = lib.bytes;
  // XOR with 1 changes one bit of the last byte and keeps the length; for example 'a' (0x61)
  // becomes '`' (0x60).
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  mirror.put("/mojang-libraries/" + lib.path, tampered);
  auto game = prepare();
  ASSERT_FALSE(game);
  EXPECT_EQ(game.error(), fmt::format("checksum mismatch for {}: expected {}, got {}", lib.url,
                                      core::sha1_hex(lib.bytes), core::sha1_hex(tampered)));
  // There are three attempts, each one rejected by its digest, and no file is left behind
  // afterwards.
  EXPECT_EQ(count_requests(world, "/mojang-libraries/" + lib.path), 3u);
  EXPECT_FALSE(fs::exists(libraries() / lib.path));
}

// Every game file is bounded by the size its index or version document
// gives: an answer announcing another length is refused at its head and not
// asked for again, whatever it would have sent.
TEST_F(GameFilesTest, FilesServedAtAnotherSizeThanTheirEntryAreRefusedAtOnce) {
  pin_fabric();
  const auto& [hash, object] = *mirror.asset_objects().begin();
  const auto& lib = mirror.base_libraries()[1];
  struct Case {
    std::string name;
    std::string path;
    std::string url;
    std::string served;
    std::uint64_t size;
    fs::path dest;
  };
  const std::string object_path = fmt::format("/mojang-resources/{}/{}", hash.substr(0, 2), hash);
  // The asset object is served 300,000 bytes longer than its entry and the library at half its
  // length; both answers are refused from the announced length alone.
  const std::vector<Case> cases = {
      {"asset object served larger", object_path, world.url(object_path), object + std::string(300'000, 'x'),
       object.size(), asset_file(hash)},
      {"library served shorter", "/mojang-libraries/" + lib.path, lib.url, lib.bytes.substr(0, lib.bytes.size() / 2),
       lib.bytes.size(), libraries() / lib.path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirror.put(c.path, c.served);
    fs::remove(c.dest);
    world.clear_requests();
    auto game = prepare();
    ASSERT_FALSE(game);
    // The message gives the announced length (served.size()) first and the entry's size second.
    EXPECT_EQ(game.error(), fmt::format("download of {} refused: the answer announces {} bytes, the file has {}", c.url,
                                        c.served.size(), c.size));
    // There is a single request because a length refusal is not retried.
    EXPECT_EQ(count_requests(world, c.path), 1u);
    // The good bytes are restored so that the next case fails only on its own file.
    mirror.put(c.path, c.path == object_path ? object : lib.bytes);
  }
}

// One flush covers every file the step wrote, documents and batches alike,
// and comes before the step succeeds; a step that wrote nothing flushes
// nothing, and a failed flush fails the step.
TEST_F(GameFilesTest, EveryWrittenFileIsFlushedOnceBeforeSuccess) {
  pin_fabric();
  std::vector<std::set<fs::path>> flushes;
  std::vector<bool> stamp_at_flush;
  std::optional<std::string> flush_error;
  // The hook records the file set of each flush and whether the stamp existed at that moment; if
  // flush_error is set, it fails with that text.
  settings.download.flush = [&](const std::vector<fs::path>& files) -> std::expected<void, std::string> {
    flushes.emplace_back(files.begin(), files.end());
    stamp_at_flush.push_back(fs::exists(asset_stamp()));
    if (flush_error) return std::unexpected(*flush_error);
    return {};
  };
  ASSERT_TRUE(prepare());
  std::set<fs::path> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(minecraft())) {
    // The stamp is left out because it is written after the flush and so cannot be in the flushed
    // set.
    if (e.is_regular_file() && e.path() != asset_stamp()) on_disk.insert(e.path());
  }
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0], on_disk);
  EXPECT_EQ(stamp_at_flush, std::vector<bool>{false});
  EXPECT_TRUE(fs::exists(asset_stamp()));  // written after the flush
  // More files than asset objects shows that libraries and documents share the one flush with the
  // objects.
  EXPECT_GT(on_disk.size(), mirror.asset_objects().size());

  flushes.clear();
  ASSERT_TRUE(prepare());
  EXPECT_TRUE(flushes.empty());

  const auto& lib = mirror.base_libraries()[0];
  // With one library removed, the rerun writes only that file, so the failing flush receives
  // exactly that path, and its error is returned word for word.
  fs::remove(libraries() / lib.path);
  flush_error = "failed flushing x: EIO";
  auto failed = prepare();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *flush_error);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0], std::set<fs::path>{libraries() / lib.path});
}

// Asset objects are accepted by their size only while the stamp vouches that
// the step which wrote them was flushed. Without it (an install from before
// the stamp, or a power loss mid-step, which can leave an object with its
// size but not its content) every object is checked once by its digest.
TEST_F(GameFilesTest, AssetObjectsAreCheckedByDigestUntilAFlushedStepVouchesForThem) {
  pin_fabric();
  ASSERT_TRUE(prepare());
  ASSERT_TRUE(fs::exists(asset_stamp()));
  const std::string good_stamp = read(asset_stamp());
  const auto& [hash, object] = *mirror.asset_objects().begin();
  const std::string object_path = fmt::format("/mojang-resources/{}/{}", hash.substr(0, 2), hash);
  // Zero bytes of the right length pass a size check, so only a digest check can tell them from
  // the real object.
  const std::string lost(object.size(), '\0');  // what a lost write leaves behind
  const std::string other_index = std::string(40, 'a') + " 16\n";
  struct Case {
    std::string name;
    std::optional<std::string> stamp;
    bool fetched;
    std::string stamp_after;
  };
  // Only a valid stamp lets the zeroed object through; with the other index's line, the stamp
  // afterwards keeps that line and has the good one appended.
  const std::vector<Case> cases = {
      {"stamp present", good_stamp, false, good_stamp},
      {"no stamp", std::nullopt, true, good_stamp},
      {"stamp of another index", other_index, true, other_index + good_stamp},
      {"stamp that is not one", "garbage", true, good_stamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the zeroed object and the stamp it names, with stale requests cleared.
    write_file(asset_file(hash), lost);
    fs::remove(asset_stamp());
    if (c.stamp) write_file(asset_stamp(), *c.stamp);
    world.clear_requests();
    ASSERT_TRUE(prepare());
    EXPECT_EQ(count_requests(world, object_path), c.fetched ? 1u : 0u);
    EXPECT_EQ(read(asset_file(hash)), c.fetched ? object : lost);
    EXPECT_EQ(read(asset_stamp()), c.stamp_after);
  }

  // An intact install without a stamp is checked in full once, flushed, and
  // stamped; the run after that only looks at sizes.
  fs::remove(asset_stamp());
  std::vector<std::set<fs::path>> flushes;
  settings.download.flush = [&](const std::vector<fs::path>& files) -> std::expected<void, std::string> {
    flushes.emplace_back(files.begin(), files.end());
    return {};
  };
  world.clear_requests();
  ASSERT_TRUE(prepare());
  ASSERT_EQ(flushes.size(), 1u);
  for (const auto& [h, bytes] : mirror.asset_objects()) EXPECT_TRUE(flushes[0].contains(asset_file(h))) << h;
  EXPECT_EQ(read(asset_stamp()), good_stamp);
  flushes.clear();
  // Once the stamp is written, a run that writes nothing calls no flush.
  ASSERT_TRUE(prepare());
  EXPECT_TRUE(flushes.empty());
}

// From the first object written until the step's flush succeeded the stamp is
// off the disk, so a step cut short by a power loss or a failed flush leaves
// none, and the next run checks by digest.
TEST_F(GameFilesTest, AssetStampIsOffTheDiskWhileObjectsAreUnflushed) {
  pin_fabric();
  ASSERT_TRUE(prepare());
  auto objects = mirror.asset_objects().begin();
  const auto& [first, first_bytes] = *objects++;
  const auto& [second, second_bytes] = *objects;
  std::vector<bool> stamp_at_flush;
  // The flush fails for the first run, so the stamp must still be absent when that run ends.
  std::optional<std::string> flush_error = "failed flushing x: EIO";
  settings.download.flush = [&](const std::vector<fs::path>&) -> std::expected<void, std::string> {
    stamp_at_flush.push_back(fs::exists(asset_stamp()));
    if (flush_error) return std::unexpected(*flush_error);
    return {};
  };
  // Removing one object forces the asset step to write, so the flush hook is called.
  fs::remove(asset_file(first));
  ASSERT_FALSE(prepare());
  EXPECT_EQ(stamp_at_flush, std::vector<bool>{false});
  EXPECT_FALSE(fs::exists(asset_stamp()));

  flush_error.reset();
  // The second object is zeroed at its real length; because the failed run left no stamp, the
  // digest check catches it and both objects are restored.
  write_file(asset_file(second), std::string(second_bytes.size(), '\0'));
  ASSERT_TRUE(prepare());
  EXPECT_EQ(read(asset_file(second)), second_bytes);
  EXPECT_EQ(read(asset_file(first)), first_bytes);
  EXPECT_EQ(stamp_at_flush, (std::vector<bool>{false, false}));
  EXPECT_TRUE(fs::exists(asset_stamp()));
}

// The asset objects do not wait for the libraries: either side's failure
// ends the call with its own text and stops the other side.
TEST_F(GameFilesTest, LibrariesAndAssetsDownloadSideBySide) {
  pin_fabric();
  const auto& lib = mirror.base_libraries()[1];
  const std::string lib_path = "/mojang-libraries/" + lib.path;
  const auto& [hash, object] = *mirror.asset_objects().begin();
  const std::string object_path = fmt::format("/mojang-resources/{}/{}", hash.substr(0, 2), hash);
  const std::string object_url = world.url(object_path);

  // A slow, failing library: the asset index is fetched while it is pending.
  world.use({{"routes", json::array({{{"path", lib_path}, {"status", 404}, {"delayMs", 1000}}})}});
  auto slow_library = prepare();
  ASSERT_FALSE(slow_library);
  EXPECT_EQ(slow_library.error().rfind(fmt::format("download rejected for {}: ", lib.url), 0), 0u)
      << slow_library.error();
  EXPECT_EQ(count_requests(world, mirror.asset_index_path()), 1u);

  // A library that would take long, and an asset object that fails: the
  // library transfer is dropped, so it never lands on disk.
  fs::remove_all(minecraft());
  world.clear_requests();
  // The library answers only after 30 seconds, while the object fails after three attempts; the
  // library file is never written.
  world.use({{"routes", json::array({{{"path", lib_path}, {"delayMs", 30000}, {"body", lib.bytes}},
                                     {{"path", object_path}, {"status", 404}}})}});
  auto failing_object = prepare();
  ASSERT_FALSE(failing_object);
  EXPECT_EQ(failing_object.error().rfind(fmt::format("download rejected for {}: ", object_url), 0), 0u)
      << failing_object.error();
  EXPECT_EQ(count_requests(world, object_path), 3u);
  EXPECT_FALSE(fs::exists(libraries() / lib.path));
}

// The classpath as prepared starts a real JVM: the stub game stands in for
// the Fabric loader.
TEST(PreparedGame, ClasspathStartsARealJvm) {
  // The stub jar is absent when no JDK was available at build time.
  auto stub = GameMirror::stub_game_jar();
  if (!stub) GTEST_SKIP() << "no JDK at build time";
  SKIP_WITHOUT_JAVA();
  TestWorld world;
  fakeworld::GameMirrorOptions options;
  options.fabric_loader_jar = *stub;
  options.fabric_main_class = "StubGame";
  GameMirror mirror(world, options);
  ScratchDir dir;
  GameFileSettings settings;
  settings.sources = game_test::sources_of(mirror);
  provision::RuntimeStatus status;
  status.java_major_version = 21;
  status.minecraft_version = "1.21.1";
  status.minecraft_client_jar = (dir / "client.jar").string();
  // The pin uses the stub's own digest, so the loader download verifies.
  status.fabric = provision::FabricRequirement{"0.16.10", core::sha1_hex(*stub)};
  core::HttpClient client;

  auto game = prepare_game(prepare_context_for(dir.path(), "1.21.1"), client, status, settings);
  ASSERT_TRUE(game) << game.error();
  std::string classpath;
  // Entries are joined with the host's classpath separator, which is ':' on POSIX and ';' on
  // Windows.
  const std::string_view separator = launch::host_platform().classpath_separator;
  for (const auto& p : game->classpath)
    classpath += (classpath.empty() ? "" : std::string(separator)) + core::path_utf8(p);
  core::ProcessSpec spec;
  // If java is not found on PATH, the bare name "java" is passed as the program.
  spec.program = core::path_utf8(core::find_program_on_path("java").value_or("java"));
  // "--version" and the id are two arguments, which matches the "2 arguments" line checked below.
  spec.args = {"-cp", classpath, game->loader->main_class, "--version", game->version.id};
  // The run is given 60 seconds to finish.
  auto run = core::run_to_completion(spec, std::chrono::seconds{60});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->status.code, 0) << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("stub game started with 2 arguments"), std::string::npos) << run->stdout_text;
}

}  // namespace
}  // namespace launch
