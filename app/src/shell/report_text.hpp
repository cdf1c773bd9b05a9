// UTF-8 helpers for report texts: validation, lossy decoding and counting
// or cutting by characters (Unicode scalar values), not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell::report_text {

bool is_valid_utf8(std::string_view s);

// Invalid sequences become U+FFFD, one per maximal invalid subpart.
std::string decode_lossy(std::string_view s);

// The first max_chars characters of a valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t max_chars);

std::size_t char_count(std::string_view s);

}  // namespace shell::report_text
