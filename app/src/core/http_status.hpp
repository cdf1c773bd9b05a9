// HTTP status codes shown as text: "404 Not Found", or "599 <unknown status code>"
// for a number that has no registered reason phrase.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The registered reason phrase of a status code, or nothing for a code without one.
std::optional<std::string_view> reason_phrase(int status);

// The code, a blank and its reason phrase (or "<unknown status code>").
std::string status_text(int status);

}  // namespace core
