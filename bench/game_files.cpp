// The game file step against the local world's mirror with many asset
// objects: the first run downloads everything sixteen at a time, the second
// only re-verifies what is on disk (libraries and documents by SHA-1, asset
// objects by size) and should ask for nothing but the version manifest and
// the Fabric profile and side file.
//
//   PAR=<downloads at a time> build/bench/bench_game_files [asset objects]
//
// The local world answers a kept-alive connection in about 28 ms per request
// on its own (curl shows the same), so the first run measures mostly the
// world and how well the sixteen-wide pool hides that latency.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/http.hpp"
#include "fakeworld/game_mirror.hpp"
#include "fakeworld/world.hpp"
#include "launch/game_files.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t objects = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;

  fakeworld::World world;
  if (auto started = world.start(); !started) {
    std::fprintf(stderr, "world: %s\n", started.error().c_str());
    return 1;
  }
  fakeworld::GameMirrorOptions options;
  options.asset_objects = objects;
  fakeworld::GameMirror mirror(world, options);

  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-game-files-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;

  launch::GameFileSettings settings;
  settings.sources.version_manifest_base = mirror.version_manifest_base();
  settings.sources.asset_object_base = mirror.asset_object_base();
  settings.sources.fabric_meta_base = mirror.fabric_meta_base();
  settings.sources.fabric_maven_base = mirror.fabric_maven_base();
  provision::RuntimeStatus status;
  status.java_major_version = 21;
  status.minecraft_version = options.minecraft_version;
  status.minecraft_client_jar = (dir / "client.jar").string();
  status.fabric = provision::FabricRequirement{options.fabric_loader_version, mirror.fabric_loader_sha1()};

  settings.download.parallel = std::getenv("PAR") ? std::strtoul(std::getenv("PAR"), nullptr, 10) : 16;
  core::HttpClient client;
  int rc = 0;
  for (const char* run : {"first", "second"}) {
    world.clear_requests();
    auto start = std::chrono::steady_clock::now();
    auto game = launch::prepare_game(launch::prepare_context_for(dir, status.minecraft_version), client, status,
                                     settings);
    double secs = seconds_since(start);
    if (!game) {
      std::fprintf(stderr, "%s run failed: %s\n", run, game.error().c_str());
      rc = 1;
      break;
    }
    std::printf("%s run: %zu asset objects, %.3f s, %zu requests\n", run, objects, secs, world.requests().size());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
