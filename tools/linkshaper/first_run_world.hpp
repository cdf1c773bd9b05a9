// A player's first run in the local world, of a chosen size: the runtime
// (a Java archive and the client jar), a mod pack and the game files
// (libraries, an asset index and its objects), every file of incompressible
// bytes, every address the documents give pointing at `base` (a link shaper
// in front of the world, or the world itself).
//
// Runs the three steps as Play does, with production settings unless a
// caller changes them, and lists every address for a plain downloader.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fakeworld/backend_mods.hpp"
#include "fakeworld/backend_runtime.hpp"
#include "fakeworld/game_mirror.hpp"
#include "fakeworld/world.hpp"
#include "launch/game_files.hpp"
#include "provision/mods_sync.hpp"
#include "provision/runtime_installer.hpp"
#include "shell/config.hpp"

namespace linkshaper {

struct FirstRunSizes {
  std::size_t java_bytes = 16'800'000;
  std::size_t client_jar_bytes = 6'300'000;
  std::size_t mods = 20;
  std::size_t mod_bytes = 1'000'000;
  // Added to the mirror's own few small ones.
  std::size_t libraries = 32;
  std::size_t library_bytes = 340'000;
  std::size_t asset_objects = 1'500;
  std::size_t asset_bytes = 6'000;

  // Every byte size times `factor` (counts stay).
  FirstRunSizes scaled(double factor) const;
  std::uint64_t total_bytes() const;
};

// `n` bytes that no compression shrinks, the same for the same seed.
std::string noise(std::size_t n, std::uint64_t seed);

class FirstRunWorld {
 public:
  static constexpr const char* kToken = "player-token";

  // `world` is started; `base` is where the launcher reaches it.
  FirstRunWorld(fakeworld::World& world, std::string base, const FirstRunSizes& sizes);

  shell::AppConfig config() const;
  launch::GameSources sources() const;

  // Every file of the first run, by address (documents too), and the
  // world paths behind them.
  std::vector<std::string> urls() const;

  // The three steps into `data_dir`, with production settings; each
  // returns the step's error.
  std::expected<provision::RuntimeStatus, std::string> install_runtime(const std::filesystem::path& data_dir,
                                                                       const core::HttpClient& client) const;
  std::expected<provision::ModSyncResult, std::string> sync_mods(const std::filesystem::path& data_dir,
                                                                 const core::HttpClient& client) const;
  std::expected<launch::PreparedGame, std::string> install_game_files(const std::filesystem::path& data_dir,
                                                                       const core::HttpClient& client,
                                                                       const provision::RuntimeStatus& status) const;

  fakeworld::ModsBackend& mods() { return *mods_; }

 private:
  fakeworld::World& world_;
  std::string base_;
  std::unique_ptr<fakeworld::RuntimeBackend> runtime_;
  std::unique_ptr<fakeworld::ModsBackend> mods_;
  std::unique_ptr<fakeworld::GameMirror> mirror_;
  std::vector<std::string> paths_;  // world paths of every file, documents included
};

}  // namespace linkshaper
