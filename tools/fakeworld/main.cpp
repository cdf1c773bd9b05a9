// fakeworld --scenario file.json [--port N]
// Serves the local world on 127.0.0.1 and prints its base address as the
// first line of standard output; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pthread.h>

#include "fakeworld/backend_account.hpp"
#include "fakeworld/backend_tunnel.hpp"
#include "fakeworld/backend_mods.hpp"
#include "fakeworld/error_report.hpp"
#include "fakeworld/game_mirror.hpp"
#include "fakeworld/oauth_provider.hpp"
#include "fakeworld/scenario.hpp"
#include "fakeworld/world.hpp"

namespace {

int usage(std::string_view problem) {
  fmt::print(stderr, "fakeworld: {}\nusage: fakeworld --scenario file.json [--port N]\n", problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--scenario" || arg == "--port") && i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
    if (arg == "--scenario") {
      scenario = argv[++i];
    } else if (arg == "--port") {
      char* end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || n < 0 || n > 65535) return usage("--port needs a number from 0 to 65535");
      port = static_cast<int>(n);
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
  account.install(world);
  fakeworld::TunnelBackend tunnel_backend(world);
  fakeworld::ModsBackendOptions mods_options = fakeworld::demo_mods_options();
  mods_options.accept_any_token = true;
  fakeworld::ModsBackend mods(world, mods_options);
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
  }
  if (auto started = world.start(port); !started) {
    fmt::print(stderr, "fakeworld: {}\n", started.error());
    return 1;
  }
  // The game mirror names the world's own addresses, so it needs the port.
  fakeworld::add_game_mirror(world);
  fmt::print("{}\n", world.base_url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  world.stop();
  return 0;
}
