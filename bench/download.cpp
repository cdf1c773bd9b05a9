// Verified download of a large body from the local world: throughput, how
// many progress reports got through the 100 ms gate, and how far peak memory
// grew. The body is hashed and written as it streams, so the growth should
// stay near the chunk size whatever the body's size.
//
//   build/bench/bench_download [MiB]
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/digest.hpp"
#include "core/http.hpp"
#include "fakeworld/world.hpp"
#include "provision/download.hpp"

namespace {

// ru_maxrss is the process's peak resident size so far, in KiB on Linux; being a high-water mark
// it never falls, so the differences printed below show only how far the peak rose.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  // MiB to bytes: the default 512 gives 536,870,912 bytes, which is 8,192 blocks of 64 KiB.
  const std::size_t total = mib << 20;
  std::string block(64 * 1024, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);

  core::Digest digest(core::DigestAlgorithm::sha256);
  // The expected SHA-256 comes from feeding the same block once per 64 KiB; since total is a whole
  // number of MiB the count is exact and matches what the server streams.
  for (std::size_t done = 0; done < total; done += block.size()) digest.update(block);
  const std::string expected = digest.hex_final();

  fakeworld::World world;
  world.handle("GET", "/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(total, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Each write sends the block from its start, so the body is the
                               // block repeated only while every earlier write was a full block; n
                               // shrinks only for a last part shorter than 64 KiB, which a
                               // whole-MiB total never has.
                               std::size_t n = std::min(block.size(), total - offset);
                               return sink.write(block.data(), n);
                             });
  });
  if (auto started = world.start(); !started) {
    std::fprintf(stderr, "world: %s\n", started.error().c_str());
    return 1;
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-download-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;

  core::HttpClient client;
  std::size_t reports = 0;
  // Taken after the block and the expected digest exist, so their memory is already in the
  // baseline.
  const long rss_before = peak_rss_kib();
  auto start = std::chrono::steady_clock::now();
  auto r = provision::download_runtime_file(
      client, world.url("/big"), dir / "big.bin", {core::DigestAlgorithm::sha256, expected},
      [&](std::uint64_t, std::uint64_t) { ++reports; }, 0);
  const double download_s = seconds_since(start);
  const long rss_download = peak_rss_kib();
  if (!r) {
    std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
    return 1;
  }

  start = std::chrono::steady_clock::now();
  auto rehash = core::file_digest_hex(core::DigestAlgorithm::sha1, dir / "big.bin");
  const double hash_s = seconds_since(start);
  const long rss_hash = peak_rss_kib();
  std::filesystem::remove_all(dir);
  world.stop();
  if (!rehash) return 1;

  // The gate lets through at most one report per 100 ms, counted here as ten a second plus two: a
  // 5.0 s download allows 52.
  std::printf("download  %zu MiB in %.2f s (%.0f MiB/s), %zu progress reports (gate allows %.0f)\n", mib, download_s,
              static_cast<double>(mib) / download_s, reports, download_s * 10 + 2);
  std::printf("sha1 of the file on disk: %.2f s (%.0f MiB/s)\n", hash_s, static_cast<double>(mib) / hash_s);
  std::printf("peak RSS growth: download %ld KiB, hash %ld KiB\n", rss_download - rss_before, rss_hash - rss_download);
  return 0;
}
