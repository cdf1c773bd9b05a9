// The mod sync against a real refusal of the system: the process's file size
// limit makes every write past it fail with EFBIG, as a file system refuses a
// file it cannot hold, without a mount of our own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/digest.hpp"
#include "core/http.hpp"
#include "fakeworld/backend_mods.hpp"
#include "fakeworld/test_world.hpp"
#include "mods_test_support.hpp"
#include "provision/mods_sync.hpp"

namespace provision {
namespace {

// Files of this process may not grow past `bytes` while it lives; a write
// past it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

TEST(ModSyncDisk, WriteRefusedBySystemStopsTheRunWithItsReason) {
  fakeworld::ModsBackendOptions options;
  for (int i = 0; i < 5; ++i) {
    options.files.push_back({fmt::format("m{}", i), fmt::format("PK {}", i) + std::string(64 * 1024, 'x'),
                             std::nullopt, std::nullopt, false});
  }
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend(world, options);
  ScratchDir game;
  testing::BlankFacts facts;
  testing::RecordingClock clock;
  ModSyncOptions opts;
  opts.facts = &facts;
  opts.download = testing::fast_settings(clock);
  core::HttpClient client;
  const shell::AppConfig config = testing::mods_config(world.base_url());
  auto file_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : world.requests()) n += r.path != options.manifest_path ? 1 : 0;
    return n;
  };

  {
    FileSizeLimit limit(16 * 1024);
    ASSERT_TRUE(limit.ok());
    auto result = sync_modpack(client, config, options.token, game.path(), opts);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "modsync:disk_write:" + (game.path() / "mods").string() + ": " +
                                  std::make_error_code(std::errc::file_too_large).message());
  }
  EXPECT_EQ(file_requests(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(testing::file_names(game / "mods").empty());

  world.clear_requests();
  auto again = sync_modpack(client, config, options.token, game.path(), opts);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->updated.size(), 5u);
  EXPECT_EQ(file_requests(), 5u);
}

}  // namespace
}  // namespace provision
