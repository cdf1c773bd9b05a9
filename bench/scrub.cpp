// Scrubbing cost for a whole report's worth of text and for long hostile
// lines: each rule is one pass, so time should grow linearly with length.
//
//   build/bench/bench_scrub [repetitions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/scrubber.hpp"

namespace {

double ms_per_call(const shell::ScrubRules& rules, const std::vector<std::string>& texts, int reps) {
  auto start = std::chrono::steady_clock::now();
  // The scrubbed sizes are summed and printed only when the sum is zero, so the results are used
  // and the calls cannot be dropped as dead work.
  std::size_t sink = 0;
  for (int r = 0; r < reps; ++r)
    for (const auto& t : texts) sink += shell::scrub_with(rules, t).size();
  auto end = std::chrono::steady_clock::now();
  if (sink == 0) std::puts("");
  // The result is the time for one pass over the whole list of texts, not for a single text.
  return std::chrono::duration<double, std::milli>(end - start).count() / reps;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  // Reserving the final size up front means the n appends never reallocate.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 20;
  // A fixed environment with a user name and home folder gives the rules those values to find; any
  // other name is reported as unset.
  auto env = [](const char* name) -> std::optional<std::string> {
    std::string_view n = name;
    if (n == "USERNAME" || n == "USER") return std::string("alice");
    if (n == "HOME") return std::string("/home/alice");
    return std::nullopt;
  };

  auto t0 = std::chrono::steady_clock::now();
  shell::ScrubRules rules = shell::build_scrub_rules(env);
  auto t1 = std::chrono::steady_clock::now();
  std::printf("build rules: %.3f ms (once per process)\n", std::chrono::duration<double, std::milli>(t1 - t0).count());

  // A full report: 200 log lines of about 400 characters and a 4000-character error text.
  std::vector<std::string> report;
  for (int i = 0; i < 200; ++i)
    report.push_back(std::to_string(1700000000 + i) +
                     " INFO fetched https://api.example.com/v1/x?code=abc123&state=zz from 10.0.0." +
                     std::to_string(i % 255) + " for alice at /home/alice/.local/share " + repeat("word ", 60));
  // The repeated error text is 80 copies of a 54-character phrase, 4320 characters in all.
  report.push_back(repeat("failed: Bearer abcdefgh12345678 mail bob@example.com ", 80));
  std::printf("one report's texts: %.3f ms\n", ms_per_call(rules, report, reps));

  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"letters then @", std::string(1, 'x') + repeat("a", 99998) + "@"},
      {"dots around @", repeat(".", 50000) + "@" + repeat("1.", 25000)},
      {"hex and colons", repeat("a1:", 33333)},
      {"double colons", repeat("1::", 33333)},
      {"Windows user folders", repeat("C:\\Users\\", 11111)},
      {"one long blob", repeat("Ab0+/", 20000)},
  };
  // Each text is measured cut to 10000 and to 100000 bytes, so with one pass per rule the second
  // time should be about ten times the first; texts shorter than the cut, such as the 99999-byte
  // ones, stay whole.
  for (std::size_t n : {10000u, 100000u}) {
    for (const auto& [what, text] : hostile) {
      std::string cut = text.substr(0, n);
      // {cut} wraps the single text in a one-element vector so the same timing helper serves.
      std::printf("%-22s %7zu bytes: %8.3f ms\n", what, cut.size(), ms_per_call(rules, {cut}, reps));
    }
  }
  return 0;
}
