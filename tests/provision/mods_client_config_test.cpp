/*
 * Checks how server-supplied client config files are placed under the game folder: which manifest
 * paths are accepted, and how the IfMissing, Overwrite and Merge modes decide whether to download
 * and what to write. ConfigFixture serves each file from the local test world and runs
 * apply_client_configs against a scratch folder, which returns how many files were written. The
 * tests then inspect the files, the world's recorded requests and the log tail. A failing entry is
 * expected to be skipped alone while the others still apply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.hpp"
#include "core/http.hpp"
#include "core/logger.hpp"
#include "fakeworld/backend_mods.hpp"
#include "fakeworld/test_world.hpp"
#include "mods_test_support.hpp"
#include "provision/client_config.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

TEST(ClientConfigPath, OnlyBelowTheConfigFolder) {
  ScratchDir dir;
  // Refused paths: the empty string, anything outside config/, the folder itself, another letter
  // case, absolute and drive-letter forms with either slash, a leading "./", any ".." step and an
  // embedded newline. Each one gives the same error.
  const std::vector<std::string> refused = {
      "",           "options.txt",  "config",        "config/",      "Config/a.toml", "mods/a.toml",
      "/config/a",  "\\config\\a",  "C:/config/a",   "C:config/a",   "config/C:a",    "./config/a",
      "config/../a", "config/x/../../a", "..\\config\\a", "config/a\nb",
  };
  for (const auto& path : refused) {
    auto target = config_target_path(dir.path(), path);
    EXPECT_FALSE(target) << path;
    if (!target) {
      EXPECT_EQ(target.error(), "modsync:unsafe_config_path:manifest");
    }
  }
  // Accepted paths are normalised: backslashes become slashes, repeated slashes and "." steps
  // collapse, and a trailing slash is dropped.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"config/a.toml", "config/a.toml"},
      {"config\\sub\\a.toml", "config/sub/a.toml"},
      {"config//sub/./a.toml", "config/sub/a.toml"},
      {"config/sub/", "config/sub"},
  };
  for (const auto& [path, relative] : accepted) {
    auto target = config_target_path(dir.path(), path);
    ASSERT_TRUE(target) << path << ": " << target.error();
    EXPECT_EQ(*target, dir.path() / relative) << path;
  }
}

// One local server and one scratch game folder per test.
struct ConfigFixture {
  fakeworld::TestWorld world;
  fakeworld::ModsBackend backend{world};
  ScratchDir dir;
  testing::RecordingClock clock;
  ModDownloadSettings settings = testing::fast_settings(clock);
  core::HttpClient client;

  // Builds a manifest entry whose digest and size match content, and serves content under a name
  // taken from the first 16 characters of that digest.
  ManifestConfig config(std::string path, const std::string& content, ConfigMode mode,
                        std::optional<std::vector<std::string>> keys = std::nullopt) {
    ManifestConfig c;
    c.path = std::move(path);
    c.sha256 = core::sha256_hex(content);
    c.size_bytes = content.size();
    c.served_path = std::string(fakeworld::ModsBackend::kFilesPrefix) +
                    backend.serve(c.sha256.substr(0, 16), content);
    c.mode = mode;
    c.keys = std::move(keys);
    return c;
  }

  std::size_t apply(const std::vector<ManifestConfig>& configs) {
    // Clears the world's request log first, so each call's requests can be checked on their own.
    world.clear_requests();
    return apply_client_configs(client, configs, dir.path(), world.base_url(), "player-token", settings);
  }
};

// True when any line of the log tail contains text; skip reasons reach the tests only through the
// log.
bool logged(std::string_view text) {
  for (const auto& line : core::log_tail_snapshot()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ClientConfig, IfMissingKeepsThePlayersFile) {
  ConfigFixture f;
  auto c = f.config("config/a.json", "server", ConfigMode::IfMissing);
  write_text(f.dir / "config/a.json", "player");
  // The player's existing file wins: nothing is downloaded and no write is counted.
  EXPECT_EQ(f.apply({c}), 0u);
  EXPECT_TRUE(f.world.requests().empty());
  EXPECT_EQ(read_text(f.dir / "config/a.json"), "player");

  fs::remove(f.dir / "config/a.json");
  EXPECT_EQ(f.apply({c}), 1u);
  EXPECT_EQ(read_text(f.dir / "config/a.json"), "server");
}

TEST(ClientConfig, OverwriteSkipsAMatchingFile) {
  ConfigFixture f;
  auto c = f.config("config/deep/a.json", "server", ConfigMode::Overwrite);
  // Upper-casing the manifest digest shows that the comparison with the existing file ignores
  // letter case.
  for (auto& ch : c.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_text(f.dir / "config/deep/a.json", "server");
  EXPECT_EQ(f.apply({c}), 0u);
  EXPECT_TRUE(f.world.requests().empty());

  write_text(f.dir / "config/deep/a.json", "player's edit");
  EXPECT_EQ(f.apply({c}), 1u);
  EXPECT_EQ(read_text(f.dir / "config/deep/a.json"), "server");
  EXPECT_EQ(f.world.requests().at(0).header("Authorization"), "Bearer player-token");
}

TEST(ClientConfig, MergeKeepsThePlayersOtherSettings) {
  ConfigFixture f;
  const std::string server = "[video]\nfov = 90\n[audio]\nvolume = 0.5\nmusic = false\n";
  auto c = f.config("config/Client.TOML", server, ConfigMode::Merge, std::vector<std::string>{"fov", "music"});
  // Expected merge: fov is listed, so 70 becomes 90 in place; gamma and volume are the player's
  // and stay as they are; music is listed but absent, so it is appended at the end of [audio] with
  // a tab.
  write_text(f.dir / "config/Client.TOML", "[video]\nfov = 70\ngamma = 1\n[audio]\nvolume = 1.0\n");
  EXPECT_EQ(f.apply({c}), 1u);
  // Sections honoured (TOML by extension, any case); only the listed keys taken.
  EXPECT_EQ(read_text(f.dir / "config/Client.TOML"),
            "[video]\nfov = 90\ngamma = 1\n[audio]\nvolume = 1.0\n\tmusic = false\n");
  EXPECT_EQ(testing::file_names(f.dir / "config"), (std::vector<std::string>{"Client.TOML"}));

  // Nothing left to change: the file is not rewritten and the staged copy is gone.
  const auto old = fs::last_write_time(f.dir / "config/Client.TOML") - std::chrono::hours(1);
  fs::last_write_time(f.dir / "config/Client.TOML", old);
  EXPECT_EQ(f.apply({c}), 0u);
  EXPECT_EQ(fs::last_write_time(f.dir / "config/Client.TOML"), old);
  EXPECT_EQ(testing::file_names(f.dir / "config"), (std::vector<std::string>{"Client.TOML"}));
}

TEST(ClientConfig, MergeIntoAnAbsentFile) {
  ConfigFixture f;
  // With no keys, every key is merged; the expected text shows the comment line dropped and "b =
  // 2" written as "b=2".
  auto c = f.config("config/mod.properties", "a=1\n# note\nb = 2\n", ConfigMode::Merge);
  EXPECT_EQ(f.apply({c}), 1u);
  EXPECT_EQ(read_text(f.dir / "config/mod.properties"), "a=1\nb=2\n");
}

TEST(ClientConfig, StagedNameKeepsTheManifestsLetters) {
  ConfigFixture f;
  auto c = f.config("config/mod.properties", "a=1\n", ConfigMode::Merge);
  // Leading letters that no download can match. The log names the item by the manifest's own
  // upper-case letters, while the checksum message uses lower case.
  c.sha256 = "ABCDEF" + c.sha256.substr(6);  // never matches: the download fails
  EXPECT_EQ(f.apply({c}), 0u);
  EXPECT_TRUE(logged("client config ABCDEF" + c.sha256.substr(6, 6) + " not applied: modsync:all_sources_failed:"));
  EXPECT_TRUE(logged("checksum mismatch for abcdef"));

  // Block the staged name with a folder: the move onto it names the staged path.
  c = f.config("config/mod.properties", "a=1\n", ConfigMode::Merge);
  // Rebuilds the staged name from the first 12 digest characters; the inner x keeps that folder
  // non-empty.
  const std::string staged = ".wbx-cfg-" + c.sha256.substr(0, 12) + ".src";
  fs::create_directories(f.dir / "config" / staged / "x");
  EXPECT_EQ(f.apply({c}), 0u);
  EXPECT_TRUE(logged((f.dir / "config" / staged).string() + " into place"));
}

TEST(ClientConfig, FailuresAreSkippedOneByOne) {
  ConfigFixture f;
  // A path outside config/ is refused before any request is made.
  auto unsafe = f.config("options.txt", "x", ConfigMode::Overwrite);
  auto folder_in_the_way = f.config("config/dir.json", "y", ConfigMode::IfMissing);
  fs::create_directories(f.dir / "config/dir.json/inside");
  auto good = f.config("config/good.json", "z", ConfigMode::Overwrite);
  // Of the three entries, only good is counted as written.
  EXPECT_EQ(f.apply({unsafe, folder_in_the_way, good}), 1u);
  EXPECT_FALSE(fs::exists(f.dir / "options.txt"));
  // A folder counts as absent: downloaded, then the move onto it fails.
  EXPECT_TRUE(fs::is_directory(f.dir / "config/dir.json"));
  EXPECT_EQ(read_text(f.dir / "config/good.json"), "z");
  // The move had its own tries; downloading again would meet the same
  // folder, so the file is fetched once, then the good file.
  EXPECT_EQ(f.world.requests().size(), 2u);
  EXPECT_TRUE(logged("client config " + unsafe.sha256.substr(0, 12) +
                     " not applied: modsync:unsafe_config_path:manifest"));
  EXPECT_TRUE(logged("client configs written: 1"));
}

}  // namespace
}  // namespace provision
