#include "core/debug_text.hpp"

#include <system_error>

namespace core {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

}  // namespace core
