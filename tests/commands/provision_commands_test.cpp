// The graphics, memory and runtime commands reach their provisioning bodies
// with the application's data folder and the machine's facts.
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakeworld/backend_mods.hpp"
#include "fakeworld/backend_runtime.hpp"
#include "fakeworld/test_world.hpp"
#include "core/launcher_version.hpp"
#include "harness.hpp"
#include "platform/events.hpp"
#include "provision/version_compare.hpp"
#include "skip_reasons.hpp"
#include "shell/temp_dir.hpp"

namespace {

using cmdtest::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ProvisionCommands : ::testing::Test {
  shelltest::TempDir dir;
  std::optional<cmdtest::TestApp> t;
  std::optional<commands::Dispatcher> d;

  // Builds a fresh app and dispatcher with the fixture's temp directory as data folder; calling it
  // again replaces both, which is how the backend tests point the app at their own world's base
  // URL.
  void start(std::string api_base = "http://127.0.0.1:9") {
    t.emplace(std::move(api_base));
    t->shell.data_dir = dir.path();
    d.emplace(commands::build_commands(cmdtest::quiet_services(std::make_shared<cmdtest::Recorded>())));
  }
  void SetUp() override { start(); }
  // Unwraps the dispatcher's answer with value(), so a call that yields no answer throws and fails
  // the test instead of being read as a result.
  std::pair<bool, Json> call(const std::string& name, std::string_view args = "{}") {
    return cmdtest::call(*d, t->app, name, args).value();
  }
  // Reads a saved file whole from the data folder; a file that does not exist reads as an empty
  // string.
  std::string file(const char* name) {
    std::ifstream in(dir.path() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The test app reports 16384 MB. A request of 3000 is saved as 2560, five whole 512 MB steps, and
// the range runs from 2048 up to 14336, which is 2048 below the total.
TEST_F(ProvisionCommands, MemorySettingsOnASixteenGigabyteMachine) {
  auto [ok, saved] = call("set_game_settings", R"({"ramMb": 3000})");
  ASSERT_TRUE(ok) << saved;
  EXPECT_EQ(saved.dump(), R"({"ramMb":2560,"minMb":2048,"maxMb":14336,"stepMb":512,"totalMb":16384})");
  EXPECT_EQ(call("get_game_settings").second, saved);
  // The JVM arguments take -Xms from minMb and -Xmx from the saved ramMb.
  EXPECT_EQ(call("get_jvm_args").second.dump(), R"(["-Xms2048M","-Xmx2560M"])");

  // Too large a request is clamped to maxMb, while a negative one is refused and leaves the
  // earlier 14336 in place.
  EXPECT_EQ(call("set_game_settings", R"({"ramMb": 100000})").second["ramMb"], 14336);
  EXPECT_FALSE(call("set_game_settings", R"({"ramMb": -1})").first);
  EXPECT_EQ(call("get_game_settings").second["ramMb"], 14336);
}

TEST_F(ProvisionCommands, WithoutADataFolderSavingFailsAndReadingFallsBack) {
  // With no data folder, saving answers the fixed error text, yet reading still succeeds.
  t->shell.data_dir.reset();
  auto [ok, error] = call("set_game_settings", R"({"ramMb": 4096})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, Json("failed to resolve app data dir: the application data folder is unknown"));
  EXPECT_TRUE(call("get_game_settings").first);
}

TEST_F(ProvisionCommands, GraphicsChoiceAutoFollowsTheHardware) {
  auto [ok, state] = call("set_graphics", R"({"choice": "auto"})");
  ASSERT_TRUE(ok) << state;
  EXPECT_EQ(state["choice"], "auto");
  // Under auto the effective preset is whatever the hardware check chose; the key order of the
  // answer is pinned as well as its values.
  EXPECT_EQ(state["effective"], state["autoPreset"]);
  EXPECT_EQ(state["profile"]["ramMb"], 16384);
  std::vector<std::string> keys;
  for (const auto& [k, v] : state.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"choice", "autoPreset", "effective", "xmxMb", "profile"}));

  // A choice may also come as an object whose only key is the preset's name; the file is captured
  // here to compare after the bad name is refused.
  ASSERT_TRUE(call("set_graphics", R"({"choice": {"high": null}})").first);
  const std::string saved = file("graphics.json");
  EXPECT_EQ(call("get_graphics").second["effective"], "high");
  // An unknown name fails before any work: the saved choice stays.
  EXPECT_FALSE(call("set_graphics", R"({"choice": "ultra"})").first);
  EXPECT_EQ(file("graphics.json"), saved);
}

TEST_F(ProvisionCommands, EnsureRuntimeRunsTheRuntimeSetup) {
  SKIP_WITHOUT_SH();  // the runtime's stand-in java
  fakeworld::TestWorld world;
  fakeworld::RuntimeBackend backend(world);
  start(world.base_url());
  auto [ok, status] = call("ensure_runtime", R"({"token": "player-token"})");
  ASSERT_TRUE(ok) << status;
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"javaSource", "javaMajorVersion", "javaBinary", "minecraftVersion",
                                            "minecraftInstalled", "minecraftClientJar"}));
  EXPECT_EQ(status["minecraftClientJar"], (dir.path() / "minecraft/versions/1.21.1/1.21.1.jar").string());
  EXPECT_FALSE(t->locks->runtime_lock.held());

  // A token the runtime backend does not recognise makes the same command fail.
  auto refused = call("ensure_runtime", R"({"token": "someone-else"})");
  EXPECT_FALSE(refused.first);
}

// The command bodies take the setup locks: nothing is fetched while Play
// holds one, and a failed run lets go of it and answers its text unchanged.
TEST_F(ProvisionCommands, EnsureRuntimeWaitsForTheRuntimeLock) {
  SKIP_WITHOUT_SH();  // the runtime's stand-in java
  fakeworld::TestWorld world;
  fakeworld::RuntimeBackend backend(world);
  start(world.base_url());
  // The test holds the runtime lock as Play would; dispatch only accepts the command, and its
  // answer arrives later through the responder.
  auto play = t->locks->runtime_lock.lock();
  cmdtest::Answer answer;
  ASSERT_TRUE(d->dispatch(t->app, "ensure_runtime", cmdtest::args_of(R"({"token": "player-token"})"),
                          answer.responder("a")));
  // Polls up to 500 rounds of 2 ms, about a second, until the command is queued on the lock; no
  // request may reach the world while it waits.
  for (int i = 0; i < 500 && t->locks->runtime_lock.waiting() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(t->locks->runtime_lock.waiting(), 1u);
  EXPECT_TRUE(world.requests().empty());
  play.unlock();
  auto [ok, status] = answer.wait();
  ASSERT_TRUE(ok) << status;
  EXPECT_FALSE(t->locks->runtime_lock.held());

  // A 500 from the manifest endpoint fails the run with the server's rejection text, and the lock
  // is let go on that path too.
  world.answer("/v1/runtime/manifest", {{"status", 500}});
  auto [failed, text] = call("ensure_runtime", R"({"token": "player-token"})");
  EXPECT_FALSE(failed);
  EXPECT_TRUE(text.get<std::string>().starts_with("server rejected runtime manifest request: ")) << text;
  EXPECT_FALSE(t->locks->runtime_lock.held());
}

// The runtime check holds the manifest's minimum against the version this
// build was made as: a player on the newest build is never sent to update.
TEST_F(ProvisionCommands, EnsureRuntimeHoldsTheMinimumAgainstThisBuildsVersion) {
  fakeworld::TestWorld world;
  fakeworld::RuntimeBackend backend(world);
  start(world.base_url());
  const std::string build(core::kLauncherVersion);
  auto numbers = provision::parse_version_numbers(build);
  auto dotted = [](const std::vector<std::uint64_t>& n) {
    std::string out;
    for (auto part : n) out += (out.empty() ? "" : ".") + std::to_string(part);
    return out;
  };
  auto higher = numbers;
  ++higher.back();
  struct Case {
    std::string minimum;
    bool refused;
  };
  // This build's version and one a step below are accepted, one a step above is refused: for a
  // build of 1.4.0 the minimums would be 1.4.0, 1.4.1 (refused) and 1.3.0.
  std::vector<Case> cases = {{build, false}, {dotted(higher), true}};
  // One step down in the last part that is not zero (0.0.0 has nothing below it).
  for (auto i = numbers.size(); i-- > 0;) {
    if (numbers[i] == 0) continue;
    auto lower = numbers;
    --lower[i];
    cases.push_back({dotted(lower), false});
    break;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum);
#ifdef _WIN32
    if (!c.refused) continue;  // an accepted run starts the stand-in java, a /bin/sh script
#endif
    // Each case writes its minimum into a copy of the backend's manifest, so the other fields stay
    // as served.
    auto manifest = backend.manifest();
    manifest["minLauncherVersion"] = c.minimum;
    backend.set_manifest(manifest);
    std::vector<std::string> events;
    platform::ScopedEventSink sink([&events](const std::string& name, const nlohmann::ordered_json& payload) {
      if (name == "update-required") events.push_back(payload.get<std::string>());
    });
    auto [ok, answer] = call("ensure_runtime", R"({"token": "player-token"})");
    if (!c.refused) {
      EXPECT_TRUE(ok) << answer;
      EXPECT_TRUE(events.empty());
      continue;
    }
    // A refusal answers an error and sends exactly one update-required event, whose text is the
    // error without its leading "update required: ".
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, Json("update required: minimum launcher version is " + c.minimum));
    EXPECT_EQ(events, std::vector<std::string>{"minimum launcher version is " + c.minimum});
  }
}

TEST_F(ProvisionCommands, SyncModsWaitsForTheModsLockAndAnswersTheResult) {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend(world, fakeworld::demo_mods_options());
  start(world.base_url());
  auto config = t->app.state.try_get<shell::AppConfig>();
  ASSERT_TRUE(config);
  // Points the mods configuration at the backend's manifest path, and a medium graphics choice is
  // saved before syncing.
  config->backend.mods = shell::ModsConfig{backend.options().manifest_path};
  {
    std::ofstream(dir.path() / "graphics.json") << R"({"choice":"medium"})";
  }
  // Holds the mods lock as another user of it would; the same wait-then-release check as the
  // runtime test.
  auto other = t->locks->mods_lock.lock();
  cmdtest::Answer answer;
  ASSERT_TRUE(d->dispatch(t->app, "sync_mods", cmdtest::args_of(R"({"token": "player-token"})"),
                          answer.responder("b")));
  for (int i = 0; i < 500 && t->locks->mods_lock.waiting() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(t->locks->mods_lock.waiting(), 1u);
  EXPECT_TRUE(world.requests().empty());
  other.unlock();
  auto [ok, result] = answer.wait();
  ASSERT_TRUE(ok) << result;
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  // The sync result lists its counts in this order; the demo mods options give a total of four.
  EXPECT_EQ(keys, (std::vector<std::string>{"modpackVersion", "updated", "upToDate", "removed", "fallbackUsed",
                                            "total"}));
  EXPECT_EQ(result["total"], 4);
  EXPECT_FALSE(t->locks->mods_lock.held());
}

}  // namespace
