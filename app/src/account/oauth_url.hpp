// Just enough URL handling for the sign-in: parse an address into its parts
// (host lower-cased, a port equal to the scheme's default dropped, as a
// browser does) and read and write form-encoded pairs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace account {

struct UrlParts {
  std::string scheme;                   // lower case
  std::string host;                     // lower case; empty when there is none
  std::optional<unsigned> port;         // none when absent or the scheme's default
  std::string path;                     // as written, "/" at least
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;                     // the whole address as the parser writes it
};

// Absolute addresses only; the error is the parser's short description
// ("relative URL without a base", "invalid port number", ...).
std::expected<UrlParts, std::string> parse_url(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: letters, digits and *-._ stay, a blank
// becomes "+", every other byte is percent-encoded (upper-case hex).
std::string form_encode(std::string_view text);
// "k1=v1&k2=v2" with both sides encoded, in the given order.
std::string form_encode_pairs(const FormPairs& pairs);

// Splits at "&" and each pair at its first "=", percent-decoding and reading
// "+" as a blank; a pair without "=" has an empty value. Empty pieces are skipped.
FormPairs form_decode(std::string_view query);

// The value of the last pair with that key.
std::optional<std::string> last_value(const FormPairs& pairs, std::string_view key);

}  // namespace account
