// The updater's version reader. The input is two versions on two lines;
// whatever both read must order consistently.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t cut = text.find('\n');
  std::string_view first = text.substr(0, cut);
  std::string_view second = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  auto a = platform::parse_semver(first);
  auto b = platform::parse_semver(second);
  if (a) FUZZ_CHECK(platform::compare_semver(*a, *a) == 0);
  if (a && b) {
    int ab = platform::compare_semver(*a, *b);
    int ba = platform::compare_semver(*b, *a);
    FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  }
  return 0;
}
