#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/http.hpp"
#include "fakeworld/backend_mods.hpp"
#include "fakeworld/test_world.hpp"
#include "mods_test_support.hpp"
#include "provision/mod_download.hpp"

namespace provision {
namespace {

using namespace std::chrono_literals;
using testing::RecordingClock;

TEST(ModSources, OrderAddressesAndToken) {
  struct Case {
    std::string name;
    std::optional<std::string> url, path, fallback;
    std::string base;
    std::vector<ModSource> expected;
  };
  const std::string base = "https://api.example/v1";
  const std::vector<Case> cases = {
      {"url under the base", base + "/files/a", std::nullopt, std::nullopt, base + "//",
       {{base + "/files/a", "primary", true}}},
      {"the base itself", base, std::nullopt, std::nullopt, base, {{base, "primary", true}}},
      {"empty url falls back to path", "", "/files/a", std::nullopt, base + "/",
       {{base + "/files/a", "primary", true}}},
      {"url wins over path", "https://cdn.example/a", "/files/a", std::nullopt, base,
       {{"https://cdn.example/a", "primary", false}}},
      {"base followed by more letters", base + "x/a", std::nullopt, std::nullopt, base,
       {{base + "x/a", "primary", false}}},
      {"path without slash glues on", std::nullopt, "files/a", std::nullopt, base,
       {{base + "files/a", "primary", false}}},
      {"fallback only", std::nullopt, "", "https://mirror.example/a", base,
       {{"https://mirror.example/a", "fallback", false}}},
      {"both, fallback under the base", std::nullopt, "/a", base + "/b", base,
       {{base + "/a", "primary", true}, {base + "/b", "fallback", true}}},
      {"empty base never gets the token", std::nullopt, "/a", "/b", "", {{"/a", "primary", false}, {"/b", "fallback", false}}},
      {"other letter case is another address", "HTTPS://API.EXAMPLE/v1/a", std::nullopt, std::nullopt, base,
       {{"HTTPS://API.EXAMPLE/v1/a", "primary", false}}},
      {"nothing", std::nullopt, std::nullopt, "", base, {}},
  };
  for (const auto& c : cases) {
    ManifestMod m;
    m.url = c.url;
    m.path = c.path;
    m.fallback_url = c.fallback;
    EXPECT_EQ(mod_item_sources(m, c.base), c.expected) << c.name;
  }
}

TEST(ModDigest, FileDigestAndComparison) {
  ScratchDir dir;
  testing::write_text(dir / "f", "abc");
  EXPECT_EQ(sha256_file_hex(dir / "f"), core::sha256_hex("abc"));
  auto missing = sha256_file_hex(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to read " + (dir / "none").string() + ": No such file or directory");

  EXPECT_TRUE(core::same_hex_digest("ab12", "AB12"));
  EXPECT_FALSE(core::same_hex_digest("ab12", " ab12"));
  EXPECT_FALSE(core::same_hex_digest("ab12", ""));
}

// One pack file served by the local world, downloaded into a scratch folder.
struct DownloadFixture {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend{world};
  ScratchDir dir;
  RecordingClock clock;
  ModDownloadSettings settings = testing::fast_settings(clock);
  core::HttpClient client;
  std::string content = std::string(5000, 'm') + "end";
  std::string name = backend.serve("mod-a.jar", content);
  ManifestMod entry = [&] {
    ManifestMod m;
    m.sha256 = core::sha256_hex(content);
    m.size_bytes = content.size();
    return m;
  }();
  std::filesystem::path dest = dir / "dest.jar";

  std::string backend_url() const { return world.url(std::string(fakeworld::ModsBackend::kFilesPrefix) + name); }
  // The same server under another host name: an outside mirror.
  std::string mirror_url() const {
    return "http://localhost:" + std::to_string(world.port()) + std::string(fakeworld::ModsBackend::kMirrorPrefix) + name;
  }

  struct Notice {
    std::string code, label;
    std::uint32_t attempt;
    bool operator==(const Notice&) const = default;
  };
  std::vector<Notice> notices;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;

  std::expected<std::string, std::string> run(const std::vector<ModSource>& sources) {
    return download_mod_item(
        client, entry, sources, dest, "player-token",
        [&](std::string_view code, std::string_view label, std::uint32_t attempt) {
          notices.push_back({std::string(code), std::string(label), attempt});
        },
        [&](std::uint64_t received, std::uint64_t expected) { bytes.emplace_back(received, expected); }, settings);
  }
};

TEST(ModDownload, PrimaryDeliversVerifiedFile) {
  DownloadFixture f;
  auto label = f.run({{f.backend_url(), "primary", true}});
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, "primary");
  EXPECT_EQ(testing::read_text(f.dest), f.content);
  EXPECT_EQ(testing::file_names(f.dir.path()), (std::vector<std::string>{"dest.jar"}));
  ASSERT_FALSE(f.bytes.empty());
  const std::uint64_t n = f.content.size();
  EXPECT_EQ(f.bytes.back(), std::make_pair(n, n));
  EXPECT_EQ(f.world.requests().at(0).header("Authorization"), "Bearer player-token");
  EXPECT_TRUE(f.notices.empty());
}

TEST(ModDownload, UpperCaseManifestDigestMatches) {
  DownloadFixture f;
  for (auto& c : f.entry.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto label = f.run({{f.backend_url(), "primary", true}});
  EXPECT_TRUE(label) << label.error();
}

TEST(ModDownload, NoSourceMakesNoRequest) {
  DownloadFixture f;
  auto label = f.run({});
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error(), "modsync:no_source:" + mod_cache_file_name(f.entry));
  EXPECT_TRUE(f.world.requests().empty());
}

TEST(ModDownload, WithoutLengthTheEntrySizeIsTheTotal) {
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{9000}}) {
    DownloadFixture f;
    f.backend.stream_file(f.name, 3, 5ms);
    f.entry.size_bytes = size;
    auto label = f.run({{f.backend_url(), "primary", true}});
    ASSERT_TRUE(label) << label.error();
    ASSERT_GE(f.bytes.size(), 2u);
    EXPECT_EQ(f.bytes.front().second, size);
    const std::uint64_t n = f.content.size();
    EXPECT_EQ(f.bytes.back(), std::make_pair(n, std::max(n, size)));
  }
}

TEST(ModDownload, ByteNoticesAreThrottled) {
  DownloadFixture f;
  // Time stands still: after the first chunk only the final notice passes.
  core::ManualClock frozen;
  f.settings.download.clock = &frozen;
  f.backend.stream_file(f.name, 8, 5ms);
  auto label = f.run({{f.backend_url(), "primary", true}});
  ASSERT_TRUE(label) << label.error();
  ASSERT_EQ(f.bytes.size(), 2u);
  EXPECT_LT(f.bytes[0].first, f.content.size());
  EXPECT_EQ(f.bytes[1].first, f.content.size());
}

TEST(ModDownload, RetriesThenFallsBackToTheMirrorWithoutToken) {
  DownloadFixture f;
  f.backend.fail_file(f.name, {404, 500, 0});
  auto label = f.run({{f.backend_url(), "primary", true}, {f.mirror_url(), "fallback", false}});
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(*label, "fallback");
  using N = DownloadFixture::Notice;
  EXPECT_EQ(f.notices, (std::vector<N>{{"retrying", "primary", 2}, {"retrying", "primary", 3}, {"fallback", "fallback", 0}}));
  // 2 s and 4 s between the primary's attempts, none before the fallback.
  EXPECT_EQ(f.clock.sleeps(), (std::vector<std::chrono::milliseconds>{2000ms, 4000ms}));
  auto requests = f.world.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(requests[i].header("Authorization"), "Bearer player-token");
  EXPECT_EQ(requests[3].header("Host"), "localhost:" + std::to_string(f.world.port()));
  EXPECT_FALSE(requests[3].header("Authorization"));
  EXPECT_EQ(testing::read_text(f.dest), f.content);
}

TEST(ModDownload, RedirectToAnotherHostDropsTheToken) {
  DownloadFixture f;
  f.world.use({{"routes",
                {{{"path", "/v1/modpack/files/moved"}, {"status", 302}, {"headers", {{"Location", f.mirror_url()}}}}}}});
  auto label = f.run({{f.world.url("/v1/modpack/files/moved"), "primary", true}});
  ASSERT_TRUE(label) << label.error();
  auto requests = f.world.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST(ModDownload, MismatchOnEverySourceLeavesDestinationAlone) {
  DownloadFixture f;
  testing::write_text(f.dest, "the player's old file");
  f.backend.replace_content(f.name, "tampered");
  auto label = f.run({{f.backend_url(), "primary", true}, {f.mirror_url(), "fallback", false}});
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error(), "modsync:all_sources_failed:" + mod_cache_file_name(f.entry));
  EXPECT_EQ(f.world.requests().size(), 6u);
  EXPECT_EQ(testing::read_text(f.dest), "the player's old file");
  EXPECT_EQ(testing::file_names(f.dir.path()), (std::vector<std::string>{"dest.jar"}));
  EXPECT_EQ(f.clock.sleeps(), (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 2000ms, 4000ms}));
}

TEST(ModDownload, InterruptedBodyIsRetriedAndLeavesNoPartFile) {
  DownloadFixture f;
  f.backend.fail_file(f.name, {0});
  auto label = f.run({{f.backend_url(), "primary", true}});
  ASSERT_TRUE(label) << label.error();
  EXPECT_EQ(f.world.requests().size(), 2u);
  EXPECT_EQ(testing::file_names(f.dir.path()), (std::vector<std::string>{"dest.jar"}));
}

}  // namespace
}  // namespace provision
