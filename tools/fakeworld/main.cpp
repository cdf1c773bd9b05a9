// fakeworld --scenario file.json [--port N] [--game-seconds N] [--state-dir DIR]
// Serves the local world on 127.0.0.1 and prints its base address as the
// first line of standard output; runs until SIGINT or SIGTERM. With
// --state-dir the accounts (in-game names, terms, skins, equipped items) are
// kept in DIR/accounts.json and the sign-in's refresh tokens in
// DIR/oauth.json, so a world started again on DIR goes on from there;
// without it every start is a fresh world.
//
// Besides the scenario's routes the world is a whole playable server: Play
// prepares Java from the system's own JDK, the game files from the world's
// mirror, and starts the stub game as the Fabric loader; the stub stays up
// for --game-seconds (default 60) and exits 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>

#include "core/files.hpp"
#include "fakeworld/backend_account.hpp"
#include "fakeworld/backend_tunnel.hpp"
#include "fakeworld/backend_mods.hpp"
#include "fakeworld/backend_runtime.hpp"
#include "fakeworld/error_report.hpp"
#include "fakeworld/game_mirror.hpp"
#include "fakeworld/oauth_provider.hpp"
#include "fakeworld/scenario.hpp"
#include "fakeworld/update_feed.hpp"
#include "fakeworld/world.hpp"

namespace {

int usage(std::string_view problem) {
  fmt::print(stderr, "fakeworld: {}\nusage: fakeworld --scenario file.json [--port N] [--game-seconds N] [--state-dir DIR]\n", problem);
  return 2;
}

// The token the demo sign-in hands out; the scenario's provider issues it.
constexpr std::string_view kDemoToken = "demo-token";
constexpr std::string_view kDemoLoaderVersion = "0.16.10";

// The game the demo plays: the world's mirror serves the stub game as the
// Fabric loader, and the runtime manifest pins it with its digest. Java 17
// is what the system has, so nothing is downloaded for it.
struct DemoGame {
  std::unique_ptr<fakeworld::GameMirror> mirror;
  std::unique_ptr<fakeworld::RuntimeBackend> runtime;
};

DemoGame add_demo_game(fakeworld::World& world, long game_seconds) {
  constexpr std::uint32_t kJavaMajor = 17;
  fakeworld::GameMirrorOptions mirror_options;
  mirror_options.java_major = kJavaMajor;
  mirror_options.fabric_loader_version = std::string(kDemoLoaderVersion);
  auto stub = fakeworld::GameMirror::stub_game_jar();
  if (stub) {
    mirror_options.fabric_loader_jar = *stub;
    mirror_options.fabric_main_class = "StubGame";
  } else {
    fmt::print(stderr, "fakeworld: the stub game was not built (no JDK at build time); Play will not start a game\n");
  }
  DemoGame game;
  game.mirror = std::make_unique<fakeworld::GameMirror>(world, mirror_options);

  fakeworld::RuntimeBackendOptions runtime_options;
  runtime_options.token = std::string(kDemoToken);
  runtime_options.java_major = kJavaMajor;
  runtime_options.java_version_text = "17.0.12";
  runtime_options.minecraft_version = mirror_options.minecraft_version;
  // The client jar lands on the classpath, so it must be a jar the JVM can open.
  runtime_options.client_jar = fakeworld::make_zip(
      {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n", 0644},
       {"about.txt", "client jar of the local world\n", 0644}});
  runtime_options.jvm_args = {fmt::format("-Dstubgame.runMillis={}", game_seconds * 1000)};
  game.runtime = std::make_unique<fakeworld::RuntimeBackend>(world, runtime_options);
  auto manifest = game.runtime->manifest();
  manifest["fabric"] = {{"loaderVersion", kDemoLoaderVersion}, {"loaderSha1", game.mirror->fabric_loader_sha1()}};
  game.runtime->set_manifest(std::move(manifest));
  return game;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario;
  int port = 0;
  long game_seconds = 60;
  std::string state_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--scenario" || arg == "--port" || arg == "--game-seconds" || arg == "--state-dir") && i + 1 >= argc) {
      return usage(fmt::format("{} needs a value", arg));
    }
    if (arg == "--scenario") {
      scenario = argv[++i];
    } else if (arg == "--port") {
      char* end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 0 || n > 65535) return usage("--port needs a number from 0 to 65535");
      port = static_cast<int>(n);
    } else if (arg == "--game-seconds") {
      char* end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || end == argv[i] || n < 0 || n > 86400) return usage("--game-seconds needs a number from 0 to 86400");
      game_seconds = n;
    } else if (arg == "--state-dir") {
      state_dir = argv[++i];
      if (state_dir.empty()) return usage("--state-dir needs a folder");
    } else {
      return usage(fmt::format("unknown argument {}", arg));
    }
  }
  if (scenario.empty()) return usage("--scenario is required");

  // Signals are taken by sigwait below, not by whichever thread they hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  fakeworld::World world;
  fakeworld::add_error_report_endpoint(world);
  fakeworld::BackendAccountOptions account_options;
  account_options.adopt_unknown_tokens = true;
  fakeworld::BackendAccount account(account_options);
  account.add_account(fakeworld::BackendAccount::demo_account());
  if (!state_dir.empty()) {
    auto kept = core::ensure_dir(state_dir);
    if (kept) kept = account.keep_state_in(std::filesystem::path(state_dir) / "accounts.json");
    if (!kept) {
      fmt::print(stderr, "fakeworld: {}\n", kept.error());
      return 1;
    }
  }
  account.install(world);
  fakeworld::TunnelBackend tunnel_backend(world);
  fakeworld::ModsBackendOptions mods_options = fakeworld::demo_mods_options();
  mods_options.accept_any_token = true;
  fakeworld::ModsBackend mods(world, mods_options);
  // Channel and update-feed answers; the stable feed has nothing newer.
  fakeworld::UpdateFeed updates(world);
  updates.publish_nothing("/launcher/latest.json");
  if (auto loaded = world.load_scenario_file(scenario); !loaded) {
    fmt::print(stderr, "fakeworld: {}\n", loaded.error());
    return 1;
  }
  // Handler sets named by sections of the scenario.
  std::unique_ptr<fakeworld::OAuthProvider> oauth;
  if (auto sections = fakeworld::read_scenario_sections(scenario); !sections) {
    fmt::print(stderr, "fakeworld: {}\n", sections.error());
    return 1;
  } else if (sections->contains("oauth")) {
    auto config = fakeworld::parse_oauth_config((*sections)["oauth"]);
    if (!config) {
      fmt::print(stderr, "fakeworld: {}: {}\n", scenario, config.error());
      return 1;
    }
    oauth = std::make_unique<fakeworld::OAuthProvider>(world, std::move(*config));
    if (!state_dir.empty()) {
      if (auto kept = oauth->keep_refresh_tokens_in(std::filesystem::path(state_dir) / "oauth.json"); !kept) {
        fmt::print(stderr, "fakeworld: {}\n", kept.error());
        return 1;
      }
    }
  }
  if (auto started = world.start(port); !started) {
    fmt::print(stderr, "fakeworld: {}\n", started.error());
    return 1;
  }
  // The game mirror and runtime manifest name the world's own addresses, so
  // they need the port.
  DemoGame game = add_demo_game(world, game_seconds);
  // A release names its package by the world's address, so it needs the port too.
  if (auto sections = fakeworld::read_scenario_sections(scenario); sections && sections->contains("update")) {
    if (auto published = fakeworld::publish_scenario_release(updates, (*sections)["update"]); !published) {
      fmt::print(stderr, "fakeworld: {}: {}\n", scenario, published.error());
      return 1;
    }
  }
  fmt::print("{}\n", world.base_url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  world.stop();
  return 0;
}
