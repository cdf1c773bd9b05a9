// The backend's error-report endpoint: POST /v1/launcher/error-report.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fakeworld/world.hpp"

namespace fakeworld {

// Answers 204 to a JSON report of the launcher's shape (keys in order, right
// types), 415 without a JSON content type, 400 with the reason otherwise.
// The world's request log keeps what was received.
void add_error_report_endpoint(World& world);

// Why a body is not a report, or nothing when it is one.
std::optional<std::string> error_report_fault(std::string_view body);

}  // namespace fakeworld
