// The way back from beta: install the build of the configured stable feeds
// over the running one, newer or older, without asking the backend.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "update/update_context.hpp"

namespace update {

// Offer a release unless it equals the running version in every part:
// numbers, pre-release and build metadata. Unreadable versions differ.
bool version_differs(std::string_view current, const UpdateRecord& offered);

std::expected<void, std::string> reinstall_stable(const UpdateContext& ctx, const shell::AppConfig& config);

}  // namespace update
