// Java archive extraction against the usual command-line tools, on archives
// built from the system's JDK: Deflate (Python's zipfile) against `bsdtar -xf`,
// and Deflate64 (7-Zip) against single-threaded `7zz x -mmt1`.
//
//   build/bench/bench_unpack [runs] [jdk folder]
//
// Defaults: 5 runs, /usr/lib/jvm/java-17-openjdk-amd64. The archives are made
// once into bench-unpack-data beside this program. Runs are interleaved (ours
// and the tool alternate, the order flipping each round) because the machine
// is shared; the medians and their ratio are printed at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "provision/archive.hpp"

namespace {

namespace fs = std::filesystem;

int run(const std::vector<std::string>& argv) {
  core::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stdout_mode = core::OutputMode::Discard;
  spec.stderr_mode = core::OutputMode::Lines;
  spec.on_line = [](core::OutputStream, std::string line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto child = core::spawn(std::move(spec));
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return -1;
  }
  auto status = child->wait();
  return status.code.value_or(-1);
}

// A copy of the JDK with links resolved (dangling ones dropped), zipped with
// Deflate by Python's zipfile. The copy is what 7-Zip zips with Deflate64.
const char* kMakeDeflate = R"PY(
import os, shutil, sys, zipfile
jdk, staging, out = sys.argv[1:4]
name = os.path.basename(jdk.rstrip('/'))
shutil.rmtree(staging, ignore_errors=True)
shutil.copytree(jdk, os.path.join(staging, name), symlinks=False, ignore_dangling_symlinks=True)
with zipfile.ZipFile(out + '.tmp', 'w', zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(staging):
        dirs.sort()
        for f in sorted(dirs) + sorted(files):
            p = os.path.join(root, f)
            z.write(p, os.path.relpath(p, staging))
os.replace(out + '.tmp', out)
)PY";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Time of one unpack into a fresh folder; the folder is removed and the disk
// flushed outside the timing, so one run's write-back does not land on the next.
double timed(const fs::path& dest, const std::function<bool()>& unpack) {
  fs::remove_all(dest);
  fs::create_directories(dest);
  ::sync();
  auto start = std::chrono::steady_clock::now();
  bool ok = unpack();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "unpack into %s failed\n", dest.c_str());
    std::exit(1);
  }
  return s;
}

std::uintmax_t tree_bytes(const fs::path& root, std::size_t& files) {
  std::uintmax_t total = 0;
  files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      total += e.file_size();
      ++files;
    }
  }
  return total;
}

struct Pair {
  const char* label;
  fs::path archive;
  std::vector<std::string> tool;  // the destination folder is appended
  std::vector<double> ours, theirs;
};

bool unpack_ours(const Pair& p, const fs::path& dest) {
  auto r = provision::extract_java_archive(p.archive, dest, "zip");
  if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  return r.has_value();
}

bool unpack_theirs(const Pair& p, const fs::path& dest) {
  std::vector<std::string> argv = p.tool;
  argv.push_back(argv[0] == "7zz" ? "-o" + dest.string() : dest.string());
  return run(argv) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path jdk = argc > 2 ? fs::path(argv[2]) : fs::path("/usr/lib/jvm/java-17-openjdk-amd64");
  const fs::path data = fs::read_symlink("/proc/self/exe").parent_path() / "bench-unpack-data";
  fs::create_directories(data);
  const fs::path deflate = data / "jdk-deflate.zip";
  const fs::path deflate64 = data / "jdk-deflate64.zip";
  const fs::path staging = data / "staging";

  if (!fs::exists(deflate)) {
    std::printf("zipping %s with Deflate...\n", jdk.c_str());
    if (run({"python3", "-c", kMakeDeflate, jdk.string(), staging.string(), deflate.string()}) != 0) return 1;
  }
  if (!fs::exists(deflate64)) {
    std::printf("zipping %s with Deflate64...\n", jdk.c_str());
    fs::path tmp = data / "jdk-deflate64.tmp.zip";
    fs::remove(tmp);
    // Run inside the staging folder so the archive holds relative names.
    if (run({"sh", "-c", "cd \"$1\" && 7zz a -bd -tzip -mm=Deflate64 \"$2\" .", "sh", staging.string(),
             tmp.string()}) != 0)
      return 1;
    fs::rename(tmp, deflate64);
  }
  std::printf("archives: %s (%ju bytes), %s (%ju bytes)\n", deflate.c_str(), fs::file_size(deflate),
              deflate64.c_str(), fs::file_size(deflate64));

  std::vector<Pair> pairs = {
      {"Deflate   ours vs bsdtar -xf    ", deflate, {"bsdtar", "-xf", deflate.string(), "-C"}, {}, {}},
      {"Deflate64 ours vs 7zz x -mmt1   ", deflate64, {"7zz", "x", "-mmt1", "-bd", "-y", deflate64.string()}, {}, {}},
  };
  const fs::path dest = data / "out";
  for (int round = 0; round < runs; ++round) {
    for (auto& p : pairs) {
      auto ours = [&] { return unpack_ours(p, dest); };
      auto theirs = [&] { return unpack_theirs(p, dest); };
      double a, b;
      if (round % 2 == 0) {
        a = timed(dest, ours);
        b = timed(dest, theirs);
      } else {
        b = timed(dest, theirs);
        a = timed(dest, ours);
      }
      p.ours.push_back(a);
      p.theirs.push_back(b);
      std::printf("round %d %s %.3f s vs %.3f s\n", round + 1, p.label, a, b);
      std::fflush(stdout);
    }
  }
  // A last check that ours unpacked what the tool did.
  for (auto& p : pairs) {
    std::size_t files_ours = 0, files_theirs = 0;
    timed(dest, [&] { return unpack_ours(p, dest); });
    auto bytes_ours = tree_bytes(dest, files_ours);
    timed(dest, [&] { return unpack_theirs(p, dest); });
    auto bytes_theirs = tree_bytes(dest, files_theirs);
    if (bytes_ours != bytes_theirs || files_ours != files_theirs) {
      std::fprintf(stderr, "%s: ours %zu files/%ju bytes, tool %zu files/%ju bytes\n", p.label, files_ours,
                   bytes_ours, files_theirs, bytes_theirs);
      return 1;
    }
  }
  fs::remove_all(dest);

  std::printf("\nmedians of %d runs (%ld online CPUs)\n", runs, ::sysconf(_SC_NPROCESSORS_ONLN));
  for (auto& p : pairs) {
    double a = median(p.ours), b = median(p.theirs);
    std::printf("%s %.3f s vs %.3f s  ratio %.2f\n", p.label, a, b, a / b);
  }
  return 0;
}
