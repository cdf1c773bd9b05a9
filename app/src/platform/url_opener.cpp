/*
 * Checks an address before any opener gets it; bytes from 0x80 up pass, so UTF-8 in an address is
 * kept.
 */
#include "platform/url_opener.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace platform {

std::expected<void, std::string> check_url_to_open(const std::string& url) {
  if (url.empty() || url.front() == '-')
    return std::unexpected(fmt::format("refused to open {}", core::utf8::debug_quoted(url)));
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(std::string("refused to open an address with control characters"));
  }
  return {};
}

}  // namespace platform
