// Launcher version numbers: dotted decimal parts, compared as numbers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/launcher_version.hpp"

namespace provision {

// The version the runtime manifest's minimum is held against: the build's.
using core::kLauncherVersion;

// One dotted part as a number. Anything that is not plain decimal digits
// within 64 bits (an empty part included) reads as 0, so odd versions
// compare low instead of failing.
std::uint64_t next_version_number(std::string_view part);

// "v1.2.3-beta" gives 1, 2, 3: white space trimmed, every leading lower-case
// "v" removed, anything from the first "-" or "+" on ignored, then split at
// ".". Never empty: an empty text gives one 0.
std::vector<std::uint64_t> parse_version_numbers(std::string_view text);

// True when `version` is lower than `minimum`; the shorter list is padded
// with zeros, so 0.3.12 equals 0.3.12.0.
bool version_lower_than(std::string_view version, std::string_view minimum);

}  // namespace provision
