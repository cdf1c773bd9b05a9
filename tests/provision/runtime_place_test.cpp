// Where the launcher's own Java runtime goes when Java cannot be given the
// data folder's path (Windows, a user name outside the ANSI code page), with
// a fake code page (plain ASCII) and a fake source of short names.
#include "provision/runtime_place.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ansi_test_system.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/backend_runtime.hpp"
#include "fakeworld/test_world.hpp"
#include "provision/runtime_installer.hpp"
#include "provision/runtime_test_support.hpp"
#include "skip_reasons.hpp"

namespace {

namespace fs = std::filesystem;

using ansi_test::ascii_system;

TEST(RuntimeJavaDir, StaysWhereJavaCanBeGivenItsPathElseMovesElseRefuses) {
  const fs::path base = core::utf8_path("/x");
  const fs::path user = base / core::utf8_path("Өлзий");
  const fs::path data = user / "AppData" / "Roaming" / "quarvelin";
  const fs::path shared = base / "ProgramData";
  struct Case {
    std::string name;
    fs::path data_dir;
    std::map<fs::path, fs::path> shorts;
    std::optional<fs::path> shared_root;
    std::optional<fs::path> expected;  // none: refused
    bool keeps_short = true;           // false: Wine
  };
  const fs::path moved = *core::ansi_fallback_folder(data, ascii_system({}, shared)) / "runtime" / "java" / "21";
  const Case cases[] = {
      {"plain folder", base / "Bat", {}, shared, base / "Bat" / "runtime" / "java" / "21"},
      {"short name", data, {{user, base / "4F10~1"}}, shared, data / "runtime" / "java" / "21"},
      {"no short name", data, {}, shared, moved},
      {"short name that does not fit", data, {{user, user}}, shared, moved},
      {"short name the program does not keep", data, {{user, base / "4F10~1"}}, shared, moved, false},
      {"nowhere to move", data, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::logger_testing::reset();
    auto system = ascii_system(c.shorts, c.shared_root);
    system.program_keeps_short_path = c.keeps_short;
    auto got = provision::runtime_java_dir(c.data_dir, 21, system);
    if (!c.expected) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), core::ansi_refusal_text(c.data_dir / "runtime" / "java" / "21", system));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.expected);
    const auto tail = core::log_tail_snapshot();
    const bool logged = std::any_of(tail.begin(), tail.end(), [](const std::string& line) {
      return line.find("Java runtime kept in") != std::string::npos;
    });
    EXPECT_EQ(logged, *c.expected == moved);
  }
  core::logger_testing::reset();
}

// The moved folder is made the player's own before it is used, on every
// call; a folder that cannot be (another account's) is the player's error.
// The preferred folder and a refusal never reach the hook.
TEST(RuntimeJavaDir, MovedFolderIsMadePrivateFirstAndItsRefusalIsThePlayersError) {
  const fs::path base = core::utf8_path("/x");
  const fs::path data = base / core::utf8_path("Өлзий") / "quarvelin";
  const fs::path shared = base / "ProgramData";
  const fs::path root = *core::ansi_fallback_folder(data, ascii_system({}, shared));
  struct Case {
    std::string name;
    fs::path data_dir;
    std::optional<fs::path> shared_root;
    std::optional<std::string> hook_error;
    bool called;
  };
  const Case cases[] = {
      {"plain folder", base / "Bat", shared, std::nullopt, false},
      {"moved", data, shared, std::nullopt, true},
      {"moved, not the player's own", data, shared, "another account owns it", true},
      {"nowhere to move", data, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<fs::path, fs::path>> calls;
    auto system = ascii_system({}, c.shared_root);
    system.private_folder = [&](const fs::path& at, const fs::path& folder) -> std::expected<void, std::string> {
      calls.emplace_back(at, folder);
      if (c.hook_error) return std::unexpected(*c.hook_error);
      return {};
    };
    auto got = provision::runtime_java_dir(c.data_dir, 21, system);
    if (!c.called) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, root);
    EXPECT_EQ(calls[0].second, root / "runtime" / "java" / "21");
    if (c.hook_error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.hook_error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, root / "runtime" / "java" / "21");
    }
  }
}

// prepare_runtime for a player whose data folder Java cannot be given: the
// runtime is downloaded to, found again in, and started from the moved folder.
TEST(RuntimeJavaDir, PrepareRuntimeInstallsAndFindsTheMovedRuntime) {
  SKIP_WITHOUT_SH();  // the stand-in java in the served archive
  fakeworld::TestWorld world;
  fakeworld::RuntimeBackend backend(world);
  shell::AppConfig config;
  config.backend.api_base_url = world.base_url();
  config.backend.runtime = shell::RuntimeConfig{"/v1/runtime/manifest"};
  core::HttpClient client;
  runtime_test::EventLog events;
  ScratchDir dir;
  const fs::path data = dir.path() / core::utf8_path("Өлзий") / "quarvelin";
  const fs::path shared = dir.path() / "ProgramData";
  const auto system = ascii_system({}, shared);

  provision::RuntimeContext ctx;
  ctx.app_data_dir = [&]() -> std::expected<fs::path, std::string> { return data; };
  ctx.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  ctx.ansi_paths = &system;
  ctx.flush_runtime = [](const fs::path&) -> std::expected<void, std::string> { return {}; };

  const fs::path java_dir = *core::ansi_fallback_folder(data, system) / "runtime" / "java" / "21";
  auto first = provision::prepare_runtime(ctx, client, config, "player-token");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->java_source, "bundled");
  EXPECT_TRUE(first->java_binary.starts_with(core::path_utf8(java_dir))) << first->java_binary;
  EXPECT_TRUE(fs::exists(java_dir / "home.txt"));
  EXPECT_FALSE(fs::exists(data / "runtime"));
  // The client jar stays in the data folder: Java code opens it.
  EXPECT_EQ(first->minecraft_client_jar, core::path_utf8(data / "minecraft/versions/1.21.1/1.21.1.jar"));

  world.clear_requests();
  auto second = provision::prepare_runtime(ctx, client, config, "player-token");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->java_binary, first->java_binary);
  EXPECT_EQ(world.requests().size(), 1u);  // the manifest only

  // A moved folder that is not the player's alone: neither the runtime found
  // there nor a new download is used.
  auto foreign = system;
  foreign.private_folder = [](const fs::path&, const fs::path& folder) -> std::expected<void, std::string> {
    return std::unexpected("not yours: " + core::path_utf8(folder));
  };
  ctx.ansi_paths = &foreign;
  world.clear_requests();
  auto taken = provision::prepare_runtime(ctx, client, config, "player-token");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "not yours: " + core::path_utf8(java_dir));
  EXPECT_EQ(world.requests().size(), 1u);

  // Nowhere to move and no system Java: the player's text, nothing downloaded.
  const auto nowhere = ascii_system({}, std::nullopt);
  ctx.ansi_paths = &nowhere;
  world.clear_requests();
  auto refused = provision::prepare_runtime(ctx, client, config, "player-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::ansi_refusal_text(data / "runtime" / "java" / "21", nowhere));
  EXPECT_EQ(world.requests().size(), 1u);
}

}  // namespace
