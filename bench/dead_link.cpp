// A 200-item mod sync whose file server is dead, at the production time-outs
// and retry pauses: how long until the sync gives up, whether the error names
// every item not done, and how long the page goes without a progress event
// (the "retrying" events are what it shows while a pause runs).
//
//   build/bench/bench_dead_link [silent|refused|midbody|fallback] [items]
//
// silent:   the server takes the connection and never answers (the default;
//           each try waits out the answer time-out)
// refused:  nothing listens on the port (each try fails at once)
// midbody:  the link dies inside the first item's body: half of it arrives,
//           then nothing more, and no later request is answered (the stalled
//           body waits out the client's stall guard)
// fallback: as silent, and every item also names a fallback address that
//           does not answer either
//
// The goal: the sync fails within 3 minutes.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/http.hpp"
#include "fakeworld/backend_mods.hpp"
#include "fakeworld/world.hpp"
#include "platform/events.hpp"
#include "provision/mods_sync.hpp"
#include "shell/config.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr std::size_t kBodySize = 4 << 20;  // a mod of the usual size

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "silent";
  const std::size_t items = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  if (mode != "silent" && mode != "refused" && mode != "midbody" && mode != "fallback") {
    std::fprintf(stderr, "usage: %s [silent|refused|midbody|fallback] [items]\n", argv[0]);
    return 2;
  }

  fakeworld::World backend_world;
  fakeworld::ModsBackendOptions options;
  for (std::size_t i = 0; i < items; ++i) {
    options.files.push_back({fmt::format("mod{}", i), fmt::format("PK jar {}", i), std::nullopt, std::nullopt, false});
  }
  fakeworld::ModsBackend backend(backend_world, options);
  if (auto started = backend_world.start(); !started) {
    std::fprintf(stderr, "world: %s\n", started.error().c_str());
    return 1;
  }

  // The file server: one that never answers, one whose link dies inside the
  // first body, or a port nobody listens on.
  fakeworld::World dead;
  std::atomic<bool> ending{false};
  auto hang = [&ending] {
    while (!ending) std::this_thread::sleep_for(std::chrono::milliseconds{50});
  };
  if (mode == "midbody") {
    auto asked = std::make_shared<std::atomic<int>>(0);
    dead.handle("GET", "/*", [&, asked](const httplib::Request&, httplib::Response& res) {
      if (asked->fetch_add(1) > 0) return hang();
      res.set_content_provider(kBodySize, "application/java-archive",
                               [&hang](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= kBodySize / 2) {
                                   hang();
                                   return false;
                                 }
                                 const std::string chunk(64 * 1024, 'j');
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
  } else if (auto loaded = dead.load_scenario({{"routes", {{{"path", "/*"}, {"delayMs", 3'600'000}}}}}); !loaded) {
    std::fprintf(stderr, "scenario: %s\n", loaded.error().c_str());
    return 1;
  }
  if (auto started = dead.start(); !started) {
    std::fprintf(stderr, "dead world: %s\n", started.error().c_str());
    return 1;
  }
  const std::string dead_base = dead.base_url();
  if (mode == "refused") dead.stop();

  nlohmann::json manifest = backend.manifest();
  for (auto& e : manifest["mods"]) {
    e["url"] = dead_base + e["path"].get<std::string>();
    if (mode == "fallback") e["fallbackUrl"] = dead_base + "/mirror" + e["path"].get<std::string>();
    if (mode == "midbody") e["sizeBytes"] = kBodySize;
  }
  backend.set_manifest(manifest);

  shell::AppConfig config;
  config.backend.api_base_url = backend_world.base_url();
  config.backend.mods = shell::ModsConfig{options.manifest_path};

  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-dead-link-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path game = tmpl;

  std::mutex mu;
  std::vector<Clock::time_point> event_times;
  std::size_t retrying = 0;
  platform::ScopedEventSink sink([&](std::string name, nlohmann::ordered_json payload) {
    if (name != provision::kModSyncProgressEvent) return;
    std::lock_guard lock(mu);
    event_times.push_back(Clock::now());
    if (payload.value("code", "") == "retrying") ++retrying;
  });

  core::HttpClient client;  // production time-outs
  provision::ModSyncOptions sync_options;  // production retries, pauses and dead-link rule
  const auto start = Clock::now();
  auto result = provision::sync_modpack(client, config, options.token, game, sync_options);
  const auto elapsed = Clock::now() - start;

  Clock::duration longest_quiet{};
  {
    std::lock_guard lock(mu);
    Clock::time_point last = start;
    for (auto t : event_times) {
      longest_quiet = std::max(longest_quiet, t - last);
      last = t;
    }
    longest_quiet = std::max(longest_quiet, start + elapsed - last);
  }

  std::error_code ec;
  std::filesystem::remove_all(game, ec);
  ending = true;
  dead.stop();

  std::size_t named = 0;
  if (!result) {
    const std::string& text = result.error();
    named = text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
  }
  std::printf("mode %s, %zu items\n", mode.c_str(), items);
  std::printf("sync %s after %.1f s\n", result ? "SUCCEEDED (unexpected)" : "failed", seconds(elapsed));
  if (!result) std::printf("error names %zu items (code %s)\n", named, result.error().substr(0, 30).c_str());
  std::printf("progress events %zu, of them \"retrying\" %zu; longest time without an event %.1f s\n",
              event_times.size(), retrying, seconds(longest_quiet));
  const bool ok = !result && named == items && elapsed < std::chrono::minutes{3};
  std::printf("%s: a dead file server fails the sync within 3 minutes, naming every item not done\n",
              ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
