/*
 * Parses absolute addresses through libcurl's URL API into UrlParts, normalizing them the way a
 * browser does: surrounding blanks and control characters are trimmed, scheme and host are
 * lower-cased, a port equal to the scheme's default is dropped, and href is re-read from the
 * handle after those changes. Parser failures become short lower-case texts. Form encoding and
 * decoding follow application/x-www-form-urlencoded, and last_value makes the last duplicate key
 * win.
 */
#include "account/oauth_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "core/ascii.hpp"
#include "core/curl_url.hpp"

namespace account {

using core::CurlText;
using core::CurlUrl;

namespace {

std::optional<std::string> get_part(CURLU* url, CURLUPart part) {
  CurlText text;
  // Any curl error, including a part the address does not have, gives none.
  if (curl_url_get(url, part, &text.p, 0) != CURLUE_OK || !text.p) return std::nullopt;
  return std::string(text.p);
}

// Only these five schemes have a default; for any other scheme the optional stays empty, so a
// stated port is always kept.
std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
bool has_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string parse_failure(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
    case CURLUE_NO_HOST: return "empty host";
    case CURLUE_BAD_IPV6: return "invalid IPv6 address";
    case CURLUE_BAD_HOSTNAME: return "invalid domain character";
    case CURLUE_BAD_SCHEME: return "invalid scheme";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD: return "invalid user information";
    default: {
      // Codes without a fixed text use curl's own message, with its first letter lower-cased to
      // match the texts above.
      std::string text = curl_url_strerror(code);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%2Bb+c" becomes "a+b c"; "%zz" is left as written.
std::string form_decode_one(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);  // a "%" without two hex digits stays as it is
    }
  }
  return out;
}

}  // namespace

std::expected<UrlParts, std::string> parse_url(std::string_view text) {
  // Browsers strip surrounding blanks and control characters before parsing.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  // curl_url_set takes a C string, so an embedded NUL would silently cut the address short.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid character"));
  // Relative addresses are rejected here, with a browser's wording, before curl sees them.
  if (!has_scheme(text)) return std::unexpected(std::string("relative URL without a base"));

  CurlUrl url;
  if (!url.h) return std::unexpected(std::string("out of memory"));
  std::string owned(text);
  // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it does not itself speak.
  CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(parse_failure(rc));

  UrlParts parts;
  parts.scheme = core::ascii_lower(get_part(url.h, CURLUPART_SCHEME).value_or(""));
  parts.host = core::ascii_lower(get_part(url.h, CURLUPART_HOST).value_or(""));
  if (auto port = get_part(url.h, CURLUPART_PORT)) {
    unsigned n = static_cast<unsigned>(std::stoul(*port));
    if (default_port(parts.scheme) != n) parts.port = n;
  }
  parts.path = get_part(url.h, CURLUPART_PATH).value_or("");
  parts.query = get_part(url.h, CURLUPART_QUERY);
  parts.fragment = get_part(url.h, CURLUPART_FRAGMENT);
  // Written back with the host in lower case and without a default port.
  if (!parts.host.empty()) curl_url_set(url.h, CURLUPART_HOST, parts.host.c_str(), 0);
  // A null value removes the port from the handle, so href shows it only when parts.port is set.
  curl_url_set(url.h, CURLUPART_PORT, parts.port ? std::to_string(*parts.port).c_str() : nullptr, 0);
  // Falls back to the trimmed input when curl cannot write the address out.
  parts.href = get_part(url.h, CURLUPART_URL).value_or(owned);
  return parts;
}

std::string form_encode(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // ASCII classes by hand: std::isalnum follows the C locale of the process.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                 c == '.' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // The high and low nibbles pick the two hex digits; "/" (0x2F) becomes "%2F".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// An empty list gives an empty string; keys and values are encoded separately, so "=" or "&"
// inside them cannot split a pair.
std::string form_encode_pairs(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(key);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

// "a=1&&b&k=x=y" gives (a,1), (b,""), (k,"x=y"): the empty piece is skipped and only the first "="
// splits a pair.
FormPairs form_decode(std::string_view query) {
  FormPairs pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode_one(piece), std::string());
    } else {
      pairs.emplace_back(form_decode_one(piece.substr(0, eq)), form_decode_one(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

// Searching from the end lets the last duplicate win: "state=x&state=y" gives "y".
std::optional<std::string> last_value(const FormPairs& pairs, std::string_view key) {
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

}  // namespace account
