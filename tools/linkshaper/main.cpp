// The link shaper as a program, for benchmarks run by hand:
//
//   linkshaper --target PORT [--listen PORT] [--rate-kbit N] [--rtt-ms N]
//
// Prints the port it listens on, then serves until it is sent SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linkshaper/linkshaper.hpp"

namespace {

// Set only by the signal handler and read by the wait loop in main; volatile sig_atomic_t keeps
// that write visible there.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Accepts only a whole decimal string of zero or more: "300" gives 300, while "", "3x" or "-1"
// fail.
bool number(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  linkshaper::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    long long value = 0;
    // Every flag takes one value, so a flag at the end or a bad value ends with the usage and
    // status 2.
    if (i + 1 >= argc || !number(argv[i + 1], value)) {
      std::fprintf(stderr, "usage: %s --target PORT [--listen PORT] [--rate-kbit N] [--rtt-ms N]\n", argv[0]);
      return 2;
    }
    // Steps past the value just read, so the loop's own increment lands on the next flag.
    ++i;
    if (flag == "--target") {
      options.target_port = static_cast<int>(value);
    } else if (flag == "--listen") {
      options.listen_port = static_cast<int>(value);
    } else if (flag == "--rate-kbit") {
      // Given in kilobits, kept in bits: 512 becomes 512000.
      options.rate_bits = static_cast<std::uint64_t>(value) * 1000;
    } else if (flag == "--rtt-ms") {
      options.round_trip = std::chrono::milliseconds{value};
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  // Zero is the default, so this catches a missing --target.
  if (options.target_port <= 0) {
    std::fprintf(stderr, "--target PORT is needed\n");
    return 2;
  }
  // The handler only sets the flag; pause returns after each caught signal and the loop checks it.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  linkshaper::Shaper shaper(options);
  if (auto started = shaper.start(); !started) {
    std::fprintf(stderr, "linkshaper: %s\n", started.error().c_str());
    return 1;
  }
  // The port alone on standard output, flushed at once, so a script can read it and connect.
  std::printf("%d\n", shaper.port());
  std::fflush(stdout);
  while (!g_stop) ::pause();
  shaper.stop();
  // Read after stop, so the counts are final.
  auto stats = shaper.stats();
  std::fprintf(stderr, "linkshaper: %llu connections, %llu bytes down, %llu bytes up\n",
               static_cast<unsigned long long>(stats.connections), static_cast<unsigned long long>(stats.bytes_down),
               static_cast<unsigned long long>(stats.bytes_up));
  return 0;
}
