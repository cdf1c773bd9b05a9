// Checks made on a request before anything is sent (used by the client).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace core::http_detail {

// The address as it will be asked: parsed, http or https only, with non-ASCII
// bytes of path and query percent-encoded. Fails with a builder error.
std::expected<std::string, HttpError> checked_url(const std::string& raw);

// A header name is a token; a value holds no control byte other than tab.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace core::http_detail
