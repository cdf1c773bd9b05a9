// Semantic versions (major.minor.patch, optional pre-release and build
// metadata), as the self-updater's feeds write them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"
  bool operator==(const SemVer&) const = default;
};

// Strict parse; a leading "v" is accepted, since feeds often write one.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence order: build metadata is ignored, a pre-release sorts below its
// release, numeric identifiers compare as numbers and below alphanumeric ones.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace platform
