// Small texts in the launcher's diagnostic form: an optional value as
// Some(value) or None (texts quoted and escaped), and a system error as
// "<message> (os error <n>)".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace core {

template <class T>
std::string some_or_none(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return "Some(" + utf8::debug_quoted(*value) + ")";
  } else {
    return fmt::format("Some({})", *value);
  }
}

// "Permission denied (os error 13)" for EACCES.
std::string os_error_text(int err);

}  // namespace core
