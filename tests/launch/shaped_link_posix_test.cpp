// A player's first run over a slow link that many transfers share: the
// runtime, the mod pack and the game files, at the production time-outs
// and stall guard, through a loopback shaper of 256 kbit/s and a 300 ms
// round trip. While the game file step runs its libraries beside the asset
// objects, each transfer gets 1 to 2 KB/s for well over half a minute; the
// link as a whole delivers all it can, so nothing may be cut.
//
// Only the outcome is checked (every step completes, no file asked twice),
// never the time: the run takes about a minute on any machine.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/http.hpp"
#include "core/scratch_dir.hpp"
#include "fakeworld/test_world.hpp"
#include "linkshaper/first_run_world.hpp"
#include "linkshaper/linkshaper.hpp"

namespace {

TEST(ShapedLink, FirstRunOnASlowSharedLinkInstallsWithNoFailedAttempt) {
  fakeworld::TestWorld world;
  linkshaper::Options line;
  line.target_port = world.port();
  line.rate_bits = 256'000;
  line.round_trip = std::chrono::milliseconds{300};
  linkshaper::Shaper shaper(line);
  ASSERT_TRUE(shaper.start()) << "shaper did not start";

  // About 1.8 MB: sixteen libraries of 80 KB that the game file step fetches
  // beside three hundred asset objects.
  linkshaper::FirstRunSizes sizes;
  sizes.java_bytes = 128 * 1024;
  sizes.client_jar_bytes = 96 * 1024;
  sizes.mods = 12;
  sizes.mod_bytes = 16 * 1024;
  sizes.libraries = 16;
  sizes.library_bytes = 80 * 1024;
  sizes.asset_objects = 300;
  sizes.asset_bytes = 512;
  linkshaper::FirstRunWorld first_run(world, shaper.base_url(), sizes);

  ScratchDir data;
  core::HttpClient client;  // production time-outs and stall guard
  auto runtime = first_run.install_runtime(data.path(), client);
  ASSERT_TRUE(runtime) << runtime.error();
  auto mods = first_run.sync_mods(data.path(), client);
  ASSERT_TRUE(mods) << mods.error();
  EXPECT_EQ(mods->updated.size(), sizes.mods);
  auto game = first_run.install_game_files(data.path(), client, *runtime);
  ASSERT_TRUE(game) << game.error();

  // A failed attempt shows as a second request for the same file.
  std::map<std::string, int> asked;
  for (const auto& r : world.requests())
    if (r.method == "GET") ++asked[r.path];
  for (const auto& [path, times] : asked) EXPECT_EQ(times, 1) << path << " was asked more than once";
  for (const auto& url : first_run.urls())
    EXPECT_EQ(asked.count(url.substr(shaper.base_url().size())), 1u) << url << " was never asked";
  EXPECT_LE(shaper.stats().most_buffered, line.buffer_bytes);
}

}  // namespace
