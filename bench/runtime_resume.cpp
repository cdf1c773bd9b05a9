// A Java runtime download cut once mid-way, at the production retry settings:
// it must complete without the player pressing Retry and fetch each byte
// about once (the server counts what it sent). With a server that ignores
// range requests the second attempt starts over, for comparison.
//
//   build/bench/bench_runtime_resume [MiB] [cut percent] [ranges|no-ranges]
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/http.hpp"
#include "fakeworld/world.hpp"
#include "provision/download.hpp"

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 190;
  const std::size_t cut_percent = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 85;
  const bool ranges = !(argc > 3 && std::string(argv[3]) == "no-ranges");
  const std::size_t total = mib << 20;
  // Dividing before multiplying drops up to 99 bytes: 190 MiB is 199229440 bytes, / 100 gives
  // 1992294, × 85 gives a cut at byte 169344990.
  const std::size_t cut = total / 100 * cut_percent;

  std::string body(total, '\0');
  // A multiplicative hash of the index fills the body, so bytes at different offsets differ and
  // any splice at the wrong offset changes the SHA-256 handed to the download.
  for (std::size_t i = 0; i < total; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string expected = core::sha256_hex(body);

  std::atomic<std::size_t> requests{0};
  std::atomic<std::size_t> sent{0};
  fakeworld::World world;
  world.handle("GET", "/java.tar.gz", [&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t n = requests.fetch_add(1);
    std::size_t from = 0;
    const std::string range = req.get_header_value("Range");
    // The server library would cut the answer to the range itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    // Only the open-ended form "bytes=N-" is honoured; other Range forms, or the no-ranges mode,
    // leave from at 0 and the whole body goes out with the default status.
    if (ranges && range.starts_with("bytes=") && range.ends_with("-")) {
      from = std::strtoull(range.c_str() + 6, nullptr, 10);
      if (from >= total) {
        res.status = 416;
        return;
      }
      res.status = 206;
      // Resuming at 169344990 of 199229440 gives "bytes 169344990-199229439/199229440".
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", from, total - 1, total));
    }
    const std::size_t end = n == 0 ? cut : total;  // the first answer is cut off
    // The announced length is always the full remainder total - from, so a cut answer reaches the
    // client shorter than its declared size.
    res.set_content_provider(total - from, "application/octet-stream",
                             [&, from, end](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // offset counts from the start of this answer, so adding from gives
                               // the position in the whole file.
                               const std::size_t at = from + offset;
                               if (at >= end) return false;  // closes the connection
                               // Writes are capped at 1 MiB and at the bytes left before end; sent
                               // counts only what reaches the sink, which is what the ratio is
                               // built from.
                               const std::size_t k = std::min({length, end - at, std::size_t{1} << 20});
                               sent += k;
                               return sink.write(body.data() + at, k);
                             });
  });
  if (auto started = world.start(); !started) {
    std::fprintf(stderr, "world: %s\n", started.error().c_str());
    return 1;
  }

  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-runtime-resume-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the string itself, which is why tmpl is a mutable std::string
  // and not a path.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;

  core::HttpClient client;
  const auto start = std::chrono::steady_clock::now();
  auto done = provision::download_runtime_file(client, world.url("/java.tar.gz"), dir / "download.tar.gz",
                                               {core::DigestAlgorithm::sha256, expected}, nullptr, 0);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  world.stop();

  // At 85%, honoured ranges give about 0.85 + 0.15 = 1.0; a server that starts over gives about
  // 0.85 + 1.0 = 1.85.
  const double ratio = static_cast<double>(sent.load()) / static_cast<double>(total);
  std::printf("%zu MiB cut at %zu%%, server %s ranges\n", mib, cut_percent, ranges ? "honours" : "ignores");
  std::printf("download %s in %.2f s, %zu requests, bytes sent %zu = %.3f x the file\n",
              done ? "completed" : ("FAILED: " + done.error()).c_str(), secs, requests.load(), sent.load(), ratio);
  // Without ranges only completion is required, since the restart is expected to send the file
  // nearly twice.
  const bool ok = done && (!ranges || ratio < 1.01);
  std::printf("%s: completes without Retry%s\n", ok ? "PASS" : "FAIL", ranges ? " and fetches each byte about once" : "");
  return ok ? 0 : 1;
}
