// A player's first run (runtime, mod pack, game files) over a slow link,
// beside curl fetching the same files over the same link; and a mod pack
// whose primary address is silent (takes the connection, says nothing)
// with a live fallback, beside the fallback alone.
//
//   build/bench/bench_first_run [--scale F] [--rates KBIT,KBIT] [--rtt-ms N]
//                               [--mods-rate KBIT] [--only first|mods]
//                               [--curl PATH]
//
// The link is tools/linkshaper on loopback: one rate shared by every
// connection, a fixed round trip. At scale 1 the world holds about 64 MB
// (Java 16.8 MB, client jar 6.3 MB, 20 mods, 37 libraries, 1,500 asset
// objects); --scale multiplies every file's size (the counts stay). At
// 512 kbit/s the full world takes about 17 minutes a side.
//
// curl runs as `curl --parallel --parallel-max 16` over every address of
// the run (the documents too). The launcher runs at its production
// settings. Goals: the first run within 1.1x curl at every rate; the
// silent-primary run within a minute of the fallback alone.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/http.hpp"
#include "fakeworld/world.hpp"
#include "linkshaper/first_run_world.hpp"
#include "linkshaper/linkshaper.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path scratch(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// GET requests beyond the first for the same path: failed attempts and resumes.
std::size_t repeats(const fakeworld::World& world) {
  std::map<std::string, std::size_t> asked;
  std::size_t extra = 0;
  for (const auto& r : world.requests())
    if (r.method == "GET" && asked[r.path]++ > 0) ++extra;
  return extra;
}

// A server that takes every connection and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("silent server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<int> held_;
  std::thread thread_;
};

struct Row {
  std::string name;
  double launcher = 0;
  double reference = 0;  // curl, or the fallback alone
  std::string reference_name;
  std::size_t repeats = 0;
  bool ok = true;
  std::string note;
};

double run_curl(const std::string& curl, const std::vector<std::string>& urls, bool& ok) {
  const fs::path dir = scratch("bench-first-run-curl");
  const fs::path config = dir / "urls.conf";
  {
    std::ofstream out(config);
    for (std::size_t i = 0; i < urls.size(); ++i)
      out << "url = \"" << urls[i] << "\"\noutput = \"" << (dir / fmt::format("f{}", i)).string() << "\"\n";
  }
  std::vector<std::string> args = {curl,     "--silent", "--show-error", "--fail", "--parallel", "--parallel-max", "16",
                                   "--header", std::string("Authorization: Bearer ") + linkshaper::FirstRunWorld::kToken,
                                   "--config", config.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its messages go to a file, shown when it fails.
  const std::string log = (dir / "curl.log").string();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  ok = ::posix_spawn(&pid, curl.c_str(), &actions, nullptr, argv.data(), environ) == 0 &&
       ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const double secs = seconds_since(start);
  ::posix_spawn_file_actions_destroy(&actions);
  if (!ok) {
    std::ifstream in(log);
    std::string line;
    for (int n = 0; n < 10 && std::getline(in, line); ++n) std::fprintf(stderr, "  curl: %s\n", line.c_str());
  }
  // What it got, beside what the world holds: a short answer would make it look fast.
  std::uintmax_t got = 0;
  std::error_code ec;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto size = fs::file_size(dir / fmt::format("f{}", i), ec);
    if (!ec) got += size;
  }
  std::fprintf(stderr, "  curl received %ju bytes in %zu files\n", got, urls.size());
  fs::remove_all(dir, ec);
  return secs;
}

Row first_run(double rate_kbit, int rtt_ms, const linkshaper::FirstRunSizes& sizes, const std::string& curl) {
  Row row;
  row.name = fmt::format("first run, {:g} kbit/s, {} ms, {:.1f} MB", rate_kbit, rtt_ms,
                         static_cast<double>(sizes.total_bytes()) / 1e6);
  row.reference_name = "curl";
  fakeworld::World world;
  if (auto started = world.start(); !started) {
    std::fprintf(stderr, "world: %s\n", started.error().c_str());
    std::exit(1);
  }
  linkshaper::Options line;
  line.target_port = world.port();
  line.rate_bits = static_cast<std::uint64_t>(rate_kbit * 1000);
  line.round_trip = std::chrono::milliseconds{rtt_ms};
  linkshaper::Shaper shaper(line);
  if (auto started = shaper.start(); !started) {
    std::fprintf(stderr, "shaper: %s\n", started.error().c_str());
    std::exit(1);
  }
  linkshaper::FirstRunWorld run(world, shaper.base_url(), sizes);

  const fs::path data = scratch("bench-first-run");
  core::HttpClient client;
  world.clear_requests();
  auto start = Clock::now();
  auto runtime = run.install_runtime(data, client);
  std::fprintf(stderr, "  runtime %s after %.1f s\n", runtime ? "done" : runtime.error().c_str(), seconds_since(start));
  if (runtime) {
    auto mods = run.sync_mods(data, client);
    std::fprintf(stderr, "  mods %s after %.1f s\n", mods ? "done" : mods.error().c_str(), seconds_since(start));
    auto game = run.install_game_files(data, client, *runtime);
    std::fprintf(stderr, "  game files %s after %.1f s\n", game ? "done" : game.error().c_str(), seconds_since(start));
    row.ok = mods && game;
    if (!mods) row.note = mods.error().substr(0, 60);
    if (!game) row.note = game.error().substr(0, 60);
  } else {
    row.ok = false;
    row.note = runtime.error().substr(0, 60);
  }
  row.launcher = seconds_since(start);
  row.repeats = repeats(world);
  std::error_code ec;
  fs::remove_all(data, ec);

  bool curl_ok = false;
  row.reference = run_curl(curl, run.urls(), curl_ok);
  std::fprintf(stderr, "  curl %s after %.1f s\n", curl_ok ? "done" : "FAILED", row.reference);
  if (!curl_ok) {
    row.ok = false;
    row.note += " curl failed";
  }
  return row;
}

// The mod pack alone, each entry's primary silent and its fallback live, or
// the live address alone.
Row mods_run(bool silent_primary, double rate_kbit, int rtt_ms, const linkshaper::FirstRunSizes& sizes) {
  Row row;
  row.name = fmt::format("{} mods, {}, {:g} kbit/s", sizes.mods,
                         silent_primary ? "silent primary + live fallback" : "live address alone", rate_kbit);
  fakeworld::World world;
  if (auto started = world.start(); !started) std::exit(1);
  linkshaper::Options line;
  line.target_port = world.port();
  line.rate_bits = static_cast<std::uint64_t>(rate_kbit * 1000);
  line.round_trip = std::chrono::milliseconds{rtt_ms};
  linkshaper::Shaper shaper(line);
  if (!shaper.start()) std::exit(1);
  linkshaper::FirstRunSizes only_mods = sizes;
  only_mods.java_bytes = only_mods.client_jar_bytes = 1;
  only_mods.libraries = only_mods.asset_objects = 0;
  linkshaper::FirstRunWorld run(world, shaper.base_url(), only_mods);
  SilentServer silent;
  nlohmann::json manifest = run.mods().manifest();
  for (auto& e : manifest["mods"]) {
    const std::string path = e["path"].get<std::string>();
    if (silent_primary) {
      e["url"] = silent.base_url() + path;
      e["fallbackUrl"] = shaper.base_url() + path;
    } else {
      e["url"] = shaper.base_url() + path;
    }
  }
  run.mods().set_manifest(manifest);

  const fs::path data = scratch("bench-first-run-mods");
  core::HttpClient client;
  auto start = Clock::now();
  auto result = run.sync_mods(data, client);
  row.launcher = seconds_since(start);
  row.ok = result.has_value();
  if (!result) row.note = result.error().substr(0, 60);
  row.repeats = repeats(world);
  std::fprintf(stderr, "  %s: %s after %.1f s\n", row.name.c_str(), row.ok ? "done" : row.note.c_str(), row.launcher);
  std::error_code ec;
  fs::remove_all(data, ec);
  return row;
}

std::vector<double> numbers(const std::string& list) {
  std::vector<double> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::strtod(item.c_str(), nullptr));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  std::vector<double> rates = {512, 2000};
  double mods_rate = 2000;
  int rtt_ms = 300;
  std::string only;
  std::string curl = "/usr/bin/curl";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--scale") {
      scale = std::strtod(value.c_str(), nullptr);
    } else if (flag == "--rates") {
      rates = numbers(value);
    } else if (flag == "--mods-rate") {
      mods_rate = std::strtod(value.c_str(), nullptr);
    } else if (flag == "--rtt-ms") {
      rtt_ms = std::atoi(value.c_str());
    } else if (flag == "--only") {
      only = value;
    } else if (flag == "--curl") {
      curl = value;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (argc % 2 == 0 || scale <= 0) {
    std::fprintf(stderr,
                 "usage: %s [--scale F] [--rates KBIT,KBIT] [--rtt-ms N] [--mods-rate KBIT] [--only first|mods] "
                 "[--curl PATH]\n",
                 argv[0]);
    return 2;
  }
  // 37 libraries: the mirror's own four for this system and these.
  linkshaper::FirstRunSizes full;
  full.libraries = 33;
  const linkshaper::FirstRunSizes sizes = full.scaled(scale);

  std::vector<Row> rows;
  if (only.empty() || only == "first") {
    for (double rate : rates) {
      std::fprintf(stderr, "first run at %g kbit/s\n", rate);
      rows.push_back(first_run(rate, rtt_ms, sizes, curl));
    }
  }
  if (only.empty() || only == "mods") {
    std::fprintf(stderr, "mod pack at %g kbit/s\n", mods_rate);
    Row alone = mods_run(false, mods_rate, rtt_ms, sizes);
    Row silent = mods_run(true, mods_rate, rtt_ms, sizes);
    silent.reference = alone.launcher;
    silent.reference_name = "live alone";
    rows.push_back(alone);
    rows.push_back(silent);
  }

  std::printf("| case | launcher s | curl s | ratio | repeated requests | result |\n");
  std::printf("|---|---:|---:|---:|---:|---|\n");
  bool met = true;
  for (const auto& r : rows) {
    std::string ref = "";
    std::string ratio = "";
    if (r.reference_name == "curl") {
      ref = fmt::format("{:.1f}", r.reference);
      ratio = fmt::format("{:.2f}", r.launcher / r.reference);
      met = met && r.ok && r.launcher <= 1.1 * r.reference;
    } else if (r.reference_name == "live alone") {
      ref = fmt::format("{:.1f} (live alone)", r.reference);
      ratio = fmt::format("{:+.1f} s", r.launcher - r.reference);
      met = met && r.ok && r.launcher - r.reference <= 60;
    } else {
      met = met && r.ok;
    }
    std::printf("| %s | %.1f | %s | %s | %zu | %s |\n", r.name.c_str(), r.launcher, ref.c_str(), ratio.c_str(),
                r.repeats, r.ok ? "ok" : ("FAILED: " + r.note).c_str());
  }
  std::printf("%s: first run within 1.1x curl; silent primary within 60 s of the live address alone\n",
              met ? "PASS" : "FAIL");
  return met ? 0 : 1;
}
