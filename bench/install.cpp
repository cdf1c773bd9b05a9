// The game file step against a real HTTP server, next to the tools a user
// would reach for. It builds a synthetic game version in the public formats
// (version manifest, version JSON, asset index, libraries, asset objects and
// a Fabric profile; 4,000 asset objects and about 260 MiB at scale 1), serves
// it with nginx on loopback (an unprivileged configuration in a temporary
// folder), and then, interleaved run by run:
//   cold: the game file step into an empty folder, every file flushed before
//         it returns, against `curl --parallel --parallel-max 16` of the same
//         files followed by `sha1sum` of every file;
//   warm: the game file step again on the installed folder, against a bare
//         stat + SHA-1 of every installed file on one thread.
// Prints the medians and their ratios.
//
//   build/bench/bench_install [--seed N] [--scale N] [--runs N] [--warm-only]
//
// --scale multiplies the asset objects (the libraries stay); --warm-only
// skips the cold runs and installs the files by hard links, for large
// scales. Needs nginx (Debian: apt-get install nginx) and curl. Each step
// starts from a synced file system, so no run pays for another's writes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/http.hpp"
#include "launch/game_files.hpp"

// The environment handed to the spawned nginx.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kMinecraft = "1.21.1";
constexpr const char* kFabricLoader = "0.16.10";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy so the caller's vector keeps its order; an even count averages the two middle
// values, so {3, 1, 4, 2} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Creates any missing parent folders, then replaces the file's contents.
void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// std::system returns a wait status; a normal exit yields its code, and anything else, such as
// death by a signal, counts as 128.
int run_shell(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// syncfs flushes the whole file system holding p, not only this folder, so earlier writes anywhere
// on it reach the disk; a folder that cannot be opened is passed over.
void sync_folder(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back; the socket
// is closed at once so nginx can bind the same number later.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// True when a TCP connect to the port on loopback succeeds, that is, when something is listening
// there.
bool port_answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Random, incompressible bytes.
std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  // Eight bytes per draw, then one draw per leftover byte: n = 13 uses one full draw and five
  // single ones. The same generator state always yields the same bytes.
  std::string s(n, '\0');
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

// Sizes spread over three orders of magnitude (sounds, textures, language
// files), scaled to add up to `total`.
std::vector<std::size_t> spread_sizes(std::mt19937_64& rng, std::size_t count, std::size_t total, double decades) {
  // Each weight is 10 raised to a power drawn uniformly from [0, decades), so with decades 3 the
  // largest can be up to a thousand times the smallest; each size is its share of total, truncated
  // and at least 1, so the sum can miss total slightly. Weights 1 and 9 with total 100 give sizes
  // 10 and 90.
  std::uniform_real_distribution<double> u(0, decades);
  std::vector<double> w(count);
  double sum = 0;
  for (auto& x : w) sum += (x = std::pow(10.0, u(rng)));
  std::vector<std::size_t> sizes;
  for (double x : w) sizes.push_back(std::max<std::size_t>(1, static_cast<std::size_t>(x / sum * total)));
  return sizes;
}

// What build_version wrote: the folder nginx serves, each file's path under it (used for curl's
// list, the checksum list, the byte count and the hard links), and the loader jar's SHA-1 that the
// runtime status needs.
struct Served {
  fs::path www;
  std::vector<std::string> paths;  // every file the step fetches, relative to www
  std::string fabric_loader_sha1;
};

Served build_version(const fs::path& www, const std::string& base, std::uint64_t seed, std::size_t scale) {
  // One generator feeds every file in a fixed order, libraries, then asset objects, then the
  // loader, so one seed always rebuilds the same bytes, and reordering the steps changes every
  // later file.
  std::mt19937_64 rng(seed);
  Served s{www, {}, {}};
  auto put = [&](const std::string& rel, std::string_view bytes) {
    write_bytes(www / rel, bytes);
    s.paths.push_back(rel);
  };

  json libraries = json::array();
  // 37 library jars sharing about 60 MiB across two and a half decades of size.
  auto lib_sizes = spread_sizes(rng, 37, std::size_t{60} << 20, 2.5);
  for (std::size_t i = 0; i < lib_sizes.size(); ++i) {
    std::string name = fmt::format("org.bench.group{}:lib{}:1.{}", i % 5, i, i);
    std::string rel = fmt::format("org/bench/group{}/lib{}/1.{}/lib{}-1.{}.jar", i % 5, i, i, i, i);
    std::string bytes = random_bytes(rng, lib_sizes[i]);
    put("mojang-libraries/" + rel, bytes);
    // Each library entry carries the SHA-1 and size of exactly the bytes written, and a URL under
    // the served folder, so the step can download and verify it.
    libraries.push_back({{"name", name},
                         {"downloads",
                          {{"artifact",
                            {{"path", rel},
                             {"sha1", core::sha1_hex(bytes)},
                             {"size", bytes.size()},
                             {"url", base + "/mojang-libraries/" + rel}}}}}});
  }

  // 4,000 objects and 200 MiB per unit of scale; the libraries above do not scale.
  const std::size_t objects = 4000 * scale;
  json index_objects = json::object();
  auto sizes = spread_sizes(rng, objects, (std::size_t{200} << 20) * scale, 3.0);
  for (std::size_t i = 0; i < objects; ++i) {
    std::string bytes = random_bytes(rng, sizes[i]);
    std::string hash = core::sha1_hex(bytes);
    // Objects are stored under the first two hex digits of their SHA-1 and then the full hash, the
    // same sub-path the warm-only links below reuse under assets/objects.
    put(fmt::format("mojang-resources/{}/{}", hash.substr(0, 2), hash), bytes);
    index_objects[fmt::format("minecraft/sounds/bench/{}.ogg", i)] = {{"hash", hash}, {"size", bytes.size()}};
  }
  // The index is serialized once so the SHA-1 and size put into the version document describe the
  // very bytes written.
  std::string index = json({{"objects", index_objects}}).dump();
  put("mojang-meta/v1/indexes/17.json", index);

  json version = {
      {"id", kMinecraft},
      {"type", "release"},
      {"mainClass", "net.minecraft.client.main.Main"},
      {"assets", "17"},
      {"assetIndex",
       {{"id", "17"},
        {"sha1", core::sha1_hex(index)},
        {"size", index.size()},
        {"totalSize", 0},
        {"url", base + "/mojang-meta/v1/indexes/17.json"}}},
      {"javaVersion", {{"component", "java-runtime-delta"}, {"majorVersion", 21}}},
      {"arguments", {{"game", json::array({"--version", "${version_name}"})}, {"jvm", json::array({"-cp", "${classpath}"})}}},
      {"libraries", libraries},
  };
  // These exact bytes are both written and hashed for the manifest, so any change to the dump must
  // come before both.
  std::string version_bytes = version.dump(2);
  put(fmt::format("mojang-meta/v1/versions/{}.json", kMinecraft), version_bytes);
  json manifest = {{"latest", {{"release", kMinecraft}, {"snapshot", kMinecraft}}},
                   {"versions",
                    json::array({{{"id", kMinecraft},
                                  {"type", "release"},
                                  {"url", fmt::format("{}/mojang-meta/v1/versions/{}.json", base, kMinecraft)},
                                  {"sha1", core::sha1_hex(version_bytes)}}})}};
  // The manifest names the one version, with the URL and SHA-1 of its document.
  put("mojang-meta/mc/game/version_manifest_v2.json", manifest.dump());

  std::string loader_rel = fmt::format("net/fabricmc/fabric-loader/{0}/fabric-loader-{0}.jar", kFabricLoader);
  // A 1,400 KiB random loader jar; its SHA-1 is returned for the runtime status rather than listed
  // in the profile.
  std::string loader = random_bytes(rng, 1400 * 1024);
  put("fabric-maven/" + loader_rel, loader);
  s.fabric_loader_sha1 = core::sha1_hex(loader);
  json profile = {{"id", fmt::format("fabric-loader-{}-{}", kFabricLoader, kMinecraft)},
                  {"inheritsFrom", kMinecraft},
                  {"type", "release"},
                  {"mainClass", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
                  {"arguments", {{"game", json::array()}, {"jvm", json::array()}}},
                  {"libraries", json::array({{{"name", fmt::format("net.fabricmc:fabric-loader:{}", kFabricLoader)}}})}};
  // Stored under the Fabric meta path for this game and loader version, which
  // settings.sources.fabric_meta_base points at.
  put(fmt::format("fabric-meta/v2/versions/loader/{}/{}/profile/json", kMinecraft, kFabricLoader), profile.dump());
  return s;
}

class Nginx {
 public:
  // nginx runs with daemon off, so the spawned process stays the master and the destructor can
  // stop it with SIGTERM and wait for it. Every pid, log and temp path sits under dir, which lets
  // it run without root; doubled braces are literal braces in fmt.
  Nginx(const fs::path& dir, const fs::path& www, int port) : dir_(dir) {
    fs::create_directories(dir / "tmp");
    std::ofstream conf(dir / "nginx.conf");
    conf << fmt::format(R"(daemon off;
worker_processes 4;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1};
    root {2};
  }}
}}
)",
                        dir.string(), port, www.string());
    conf.close();
    // -p sets the prefix, -c the config and -e the error log, so startup errors also land in dir.
    std::string prefix = dir.string() + "/", config = (dir / "nginx.conf").string(), log = (dir / "error.log").string();
    std::vector<char*> argv = {const_cast<char*>("nginx"), const_cast<char*>("-p"), prefix.data(),
                               const_cast<char*>("-c"), config.data(),         const_cast<char*>("-e"),
                               log.data(),               nullptr};
    const char* program = fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    // A failed spawn leaves pid_ at -1, which skips the wait below and the kill in the destructor.
    if (::posix_spawnp(&pid_, program, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Polls up to 100 times at 50 ms, about five seconds, for the port to accept.
    for (int i = 0; i < 100 && pid_ > 0 && !port_answers(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ready_ = pid_ > 0 && port_answers(port);
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  std::size_t scale = 1;
  int runs = 5;
  bool warm_only = false;
  // A flag missing its value reads as an empty string, which parses as 0; scale and runs are then
  // raised to 1, while seed 0 stands.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seed") {
      seed = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--scale") {
      scale = std::max<std::size_t>(1, std::strtoul(next().c_str(), nullptr, 10));
    } else if (a == "--runs") {
      runs = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--warm-only") {
      warm_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seed N] [--scale N] [--runs N] [--warm-only]\n", argv[0]);
      return 2;
    }
  }

  std::string tmpl = (fs::temp_directory_path() / "bench-install-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  // nginx's workers may run as another user than its master.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The port is chosen before the files are built because every URL in the documents embeds it.
  const int port = free_port();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);

  auto built_at = std::chrono::steady_clock::now();
  Served served = build_version(root / "www", base, seed, scale);
  std::uintmax_t bytes = 0;
  for (const auto& p : served.paths) bytes += fs::file_size(served.www / p);
  std::printf("synthetic version: seed %llu, scale %zu, %zu files, %.1f MiB (built in %.1f s)\n",
              static_cast<unsigned long long>(seed), scale, served.paths.size(), static_cast<double>(bytes) / (1 << 20),
              seconds_since(built_at));

  int rc = 0;
  {
    // nginx lives only in this block, so it is stopped before the root folder is removed.
    Nginx nginx(root / "nginx", served.www, port);
    if (!nginx.ready()) {
      std::fprintf(stderr, "nginx did not start; see %s\n", (root / "nginx" / "error.log").c_str());
      rc = 1;
    } else {
      launch::GameFileSettings settings;
      settings.sources.version_manifest_base = base + "/mojang-meta";
      settings.sources.asset_object_base = base + "/mojang-resources";
      settings.sources.fabric_meta_base = base + "/fabric-meta/v2/versions/loader";
      settings.sources.fabric_maven_base = base + "/fabric-maven";
      provision::RuntimeStatus status;
      status.java_major_version = 21;
      status.minecraft_version = kMinecraft;
      status.minecraft_client_jar = (root / "client.jar").string();
      status.fabric = provision::FabricRequirement{kFabricLoader, served.fabric_loader_sha1};

      const fs::path game = root / "game";
      const fs::path curl_out = root / "curl";
      // curl's list of the same files, and sha1sum's list of what it wrote.
      {
        // curl gets a url/output pair per file; the checksum list is NUL-separated for xargs -0,
        // so spaces in paths cannot split an entry.
        std::ofstream config(root / "curl.cfg");
        std::ofstream list(root / "sha1.list", std::ios::binary);
        for (const auto& p : served.paths) {
          config << "url = \"" << base << "/" << p << "\"\noutput = \"" << (curl_out / p).string() << "\"\n";
          list << (curl_out / p).string() << '\0';
        }
      }
      // The && runs sha1sum only after curl succeeds, and its output is discarded: only the
      // elapsed time counts.
      const std::string curl_cmd = fmt::format(
          "curl --parallel --parallel-max 16 --create-dirs --fail --no-progress-meter -K '{}' && "
          "xargs -0 sha1sum < '{}' > /dev/null",
          (root / "curl.cfg").string(), (root / "sha1.list").string());

      auto prepare = [&](const char* what) -> double {
        core::HttpClient client;  // fresh connections, as curl has
        auto start = std::chrono::steady_clock::now();
        // A failed run sets rc, which ends the run loop, but its time is still returned.
        auto prepared = launch::prepare_game(launch::prepare_context_for(game, kMinecraft), client, status, settings);
        double secs = seconds_since(start);
        if (!prepared) {
          std::fprintf(stderr, "%s run failed: %s\n", what, prepared.error().c_str());
          rc = 1;
        }
        return secs;
      };
      // Every installed file, for the bare check.
      auto installed_files = [&] {
        std::vector<fs::path> files;
        // Only files under game/minecraft are listed; files elsewhere under game are not part of
        // the bare check.
        for (const auto& e : fs::recursive_directory_iterator(game / "minecraft")) {
          if (e.is_regular_file()) files.push_back(e.path());
        }
        return files;
      };
      auto stat_and_sha1 = [&](const std::vector<fs::path>& files) -> double {
        auto start = std::chrono::steady_clock::now();
        for (const auto& f : files) {
          struct stat st {};
          // Any stat or hashing failure marks the whole bench failed, but the loop goes on timing
          // the rest.
          if (::stat(f.c_str(), &st) != 0 || !core::file_digest_hex(core::DigestAlgorithm::sha1, f)) rc = 1;
        }
        return seconds_since(start);
      };

      std::vector<double> cold, cold_base, warm, warm_base;
      if (warm_only) {
        // The installed layout, by hard links to what nginx serves.
        auto link = [&](const std::string& from, const fs::path& to) {
          fs::create_directories(to.parent_path());
          fs::create_hard_link(served.www / from, to);
        };
        // Only the asset objects are linked, to the same two-digit/hash path under assets/objects;
        // the existence check skips a path already linked, since create_hard_link throws on an
        // existing target.
        for (const auto& p : served.paths) {
          if (p.starts_with("mojang-resources/")) {
            fs::path to = game / "minecraft/assets/objects" / p.substr(std::string("mojang-resources/").size());
            if (!fs::exists(to)) link(p, to);
          }
        }
        // Fetches everything that was not linked; its time is not recorded.
        prepare("first");  // the documents, libraries and loader
      }
      for (int r = 0; r < runs && rc == 0; ++r) {
        if (!warm_only) {
          std::error_code ec;
          // Both outputs are removed so each cold step starts from nothing.
          fs::remove_all(game, ec);
          fs::remove_all(curl_out, ec);
          // Alternate who goes first, so neither always meets a cooler machine.
          for (int k = 0; k < 2; ++k) {
            sync_folder(root);
            // On even runs the launcher goes first, on odd runs curl: for r = 1, k = 0 compares
            // true with false and so runs curl.
            if ((k == 0) == (r % 2 == 0)) {
              cold.push_back(prepare("cold"));
            } else {
              auto start = std::chrono::steady_clock::now();
              if (run_shell(curl_cmd) != 0) rc = 1;
              cold_base.push_back(seconds_since(start));
            }
          }
        }
        // The file list is taken once, after the sync, and serves the bare check in either order.
        sync_folder(root);
        auto files = installed_files();
        for (int k = 0; k < 2; ++k) {
          if ((k == 0) == (r % 2 == 0)) {
            warm.push_back(prepare("warm"));
          } else {
            warm_base.push_back(stat_and_sha1(files));
          }
        }
        if (r == 0) std::printf("installed files checked: %zu\n", files.size());
        std::printf("run %d:", r + 1);
        // back() is the value this run just pushed; in warm-only mode the cold vectors stay empty
        // and are never read.
        if (!warm_only) std::printf(" cold %.3f s, curl+sha1sum %.3f s;", cold.back(), cold_base.back());
        std::printf(" warm %.3f s, stat+sha1 %.3f s\n", warm.back(), warm_base.back());
        std::fflush(stdout);
      }
      // Medians are printed only when every run succeeded, so each vector they read holds at least
      // one time.
      if (rc == 0) {
        if (!warm_only) {
          std::printf("cold: %.3f s vs curl --parallel 16 + sha1sum %.3f s: ratio %.2f (goal <= 0.60)\n",
                      median(cold), median(cold_base), median(cold) / median(cold_base));
        }
        std::printf("warm: %.3f s vs stat+sha1 %.3f s: ratio %.2f (goal <= 0.50)\n", median(warm),
                    median(warm_base), median(warm) / median(warm_base));
      }
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
