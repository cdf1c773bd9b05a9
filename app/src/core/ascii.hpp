// ASCII-only case handling for names and extensions that come from files and
// manifests: no locale, and bytes outside A-Z pass through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string ascii_lower(std::string_view text);

// Equal when A-Z and a-z are taken as the same letter.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace core
