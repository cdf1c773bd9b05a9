// The privacy scrubber's full rule table over arbitrary text. An input that
// takes longer than a second is a finding of its own: error reports are
// scrubbed on the way out, so a slow pattern stalls the launcher. The time is
// this thread's processor time, so a busy machine does not make findings.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "fuzz_check.hpp"
#include "shell/scrubber.hpp"

namespace {

constexpr auto kTimeLimit = std::chrono::milliseconds(1000);

std::optional<std::string> fixed_env(const char* name) {
  std::string_view n = name;
  if (n == "USERNAME" || n == "USER" || n == "LOGNAME") return "alice";
  if (n == "COMPUTERNAME" || n == "HOSTNAME") return "ALICE-PC";
  if (n == "HOME") return "/home/alice";
  if (n == "USERPROFILE") return "C:\\Users\\alice";
  return std::nullopt;
}

std::chrono::nanoseconds thread_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const shell::ScrubRules rules = shell::build_scrub_rules(fixed_env);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto start = thread_time();
  std::string out = shell::scrub_with(rules, text);
  auto took = thread_time() - start;
  if (took > kTimeLimit) {
    std::fprintf(stderr, "scrubbing %zu bytes took %lld ms\n", size,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::abort();
  }
  // The text given back is always whole UTF-8 the page can show.
  FUZZ_CHECK(core::utf8::is_valid(out));
  return 0;
}
