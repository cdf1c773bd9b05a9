// Base64 in the two forms the launcher exchanges: the standard alphabet with
// "=" padding (skin images) and the URL-safe alphabet without padding (PKCE
// challenge, id-token payloads). Decoding is strict in both: no blanks, no
// line breaks, no foreign characters, and the unused low bits of the last
// symbol must be zero, so every accepted text is the one encode() would make.
//
// Decoding errors read "Invalid symbol {byte}, offset {index}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {index}."
// or "Invalid padding" (byte values in decimal, offsets from 0); callers put
// them after their own prefix.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace core::base64 {

std::string encode(std::string_view bytes);
// Requires the padding wherever the last group is short.
std::expected<std::string, std::string> decode(std::string_view text);

std::string encode_url(std::string_view bytes);
// Refuses any "=" character.
std::expected<std::string, std::string> decode_url(std::string_view text);

}  // namespace core::base64
