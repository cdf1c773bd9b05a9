// UTF-8 text helpers. Reports count and cut text by characters (Unicode
// scalar values), never by bytes, and output from other programs may hold
// invalid sequences, so everything here accepts any bytes: invalid input is
// read as its lossy decoding (see decode_lossy).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view bytes);

// Decodes with every invalid sequence replaced by U+FFFD: one replacement per
// maximal invalid subpart, as the WHATWG decoder does. Valid input comes back
// unchanged.
std::string decode_lossy(std::string_view bytes);

// Number of characters in the lossy decoding.
std::size_t count_chars(std::string_view bytes);

// The first / last n characters of the lossy decoding (all of it when it is
// shorter). Always valid UTF-8.
std::string first_chars(std::string_view bytes, std::size_t n);
std::string last_chars(std::string_view bytes, std::size_t n);

// The Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Strips white space (as above) from both ends. The result points into the
// input; invalid bytes are never white space and stay.
std::string_view trim(std::string_view text);

// Appends the UTF-8 form of a scalar value; surrogates and values above
// U+10FFFF are appended as U+FFFD.
void append(std::string& out, char32_t c);

// The text in double quotes with quotes, backslashes, control and invisible
// characters escaped, as Rust's Debug shows a string; product messages use it.
std::string debug_quoted(std::string_view text);

}  // namespace core::utf8
