// The runtime step's system Java on Windows: a java.exe planted beside the
// launcher or in its current folder never runs; the Java found is the one
// in PATH's folders, by its full path, or none (tests/planted_java_win32.hpp).
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <string>

#include "core/http.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/backend_runtime.hpp"
#include "fakeworld/test_world.hpp"
#include "planted_java_win32.hpp"
#include "provision/runtime_installer.hpp"
#include "provision/runtime_test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PlantedJava, TheRuntimeStepNeverRunsAPlantedJava) {
  planted_java::Layout layout;
  for (const bool on_path : {true, false}) {
    SCOPED_TRACE(on_path ? "a Java on PATH" : "no Java on PATH");
    EXPECT_TRUE(layout.run_child("PlantedJavaChild.RuntimeStep", on_path));
    EXPECT_FALSE(layout.planted_ran());
  }
}

// The child: what ensure_runtime would answer in the planted folders.
TEST(PlantedJavaChild, RuntimeStep) {
  const auto expected = planted_java::child_expectation();
  if (!expected) GTEST_SKIP() << "runs as the child of PlantedJava.TheRuntimeStepNeverRunsAPlantedJava";
  fakeworld::TestWorld world;
  fakeworld::RuntimeBackend backend(world, fakeworld::RuntimeBackendOptions{});
  shell::AppConfig config;
  config.backend.api_base_url = world.base_url();
  config.backend.runtime = shell::RuntimeConfig{"/v1/runtime/manifest"};
  core::HttpClient client;
  runtime_test::EventLog events;
  ScratchDir data;

  provision::RuntimeContext ctx;  // the process's own JAVA_HOME, PATH and PATHEXT
  ctx.app_data_dir = [&]() -> std::expected<fs::path, std::string> { return data.path(); };
  ctx.flush_runtime = [](const fs::path&) -> std::expected<void, std::string> { return {}; };
  auto status = provision::prepare_runtime(ctx, client, config, "player-token");
  if (*expected == planted_java::kNone) {
    // Then it downloads the manifest's build, which this world has not for Windows.
    EXPECT_FALSE(status && status->java_source == "system") << status->java_binary;
  } else {
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->java_source, "system");
    EXPECT_EQ(status->java_binary, *expected);
    EXPECT_EQ(status->java_major_version, 21u);
  }
}

}  // namespace
