#include "core/http_checks.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstring>

#include "core/curl_url.hpp"

namespace core::http_detail {

namespace {

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string encode_high_bytes(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, HttpError> checked_url(const std::string& raw) {
  // An embedded NUL would cut the address short inside libcurl.
  if (raw.find('\0') != std::string::npos) return std::unexpected(make_http_error(HttpErrorKind::Builder, ""));
  CurlUrl url;
  if (!url.h || curl_url_set(url.h, CURLUPART_URL, raw.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::unexpected(make_http_error(HttpErrorKind::Builder, ""));
  }
  CurlText scheme, full;
  if (curl_url_get(url.h, CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(url.h, CURLUPART_URL, &full.p, 0) != CURLUE_OK) {
    return std::unexpected(make_http_error(HttpErrorKind::Builder, ""));
  }
  std::string_view s = scheme.p;
  if (s != "http" && s != "https") {
    auto e = make_http_error(HttpErrorKind::Builder, full.p);
    e.detail = "only http and https are supported";
    return std::unexpected(std::move(e));
  }
  // libcurl would send non-ASCII bytes of the path and query raw; they go
  // percent-encoded, as a browser sends them. The host is left to IDN.
  for (CURLUPart part : {CURLUPART_PATH, CURLUPART_QUERY}) {
    CurlText text;
    if (curl_url_get(url.h, part, &text.p, 0) != CURLUE_OK || !text.p) continue;
    std::string encoded = encode_high_bytes(text.p);
    if (encoded != text.p) curl_url_set(url.h, part, encoded.c_str(), 0);
  }
  CurlText result;
  if (curl_url_get(url.h, CURLUPART_URL, &result.p, 0) != CURLUE_OK) {
    return std::unexpected(make_http_error(HttpErrorKind::Builder, ""));
  }
  return std::string(result.p);
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Control bytes other than tab would let a value end the header early and
// smuggle in another; libcurl sends values as they are.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace core::http_detail
