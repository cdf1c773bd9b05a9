// The single command-line text that Windows hands a new process, built from
// an argument vector so that the child's C runtime (and CommandLineToArgvW)
// splits it back into exactly those arguments.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace core {

// The program name is parsed without escapes, so it cannot hold a double
// quote; no text can hold a NUL. Either fails with a short reason.
std::expected<std::string, std::string> windows_command_line(std::string_view program,
                                                             std::span<const std::string> args);

}  // namespace core
