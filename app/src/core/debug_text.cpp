#include "core/debug_text.hpp"

#include <string.h>

namespace core {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: the text may or may not live in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace core
