// Pieces of the start: the log file with its rotation, the start line, and
// the product name the dialog and log folder use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::uintmax_t kLogRotateThreshold = 1'048'576;

// Tries each base folder in order: creates <base>/<folder_name>, moves a
// "launcher.log" larger than the threshold to "launcher.log.old" (only when
// `rotate`: a second start must not move the running instance's log away),
// opens the log for appending and installs it. Returns the path used, or nothing.
std::optional<std::filesystem::path> open_log_file(const std::vector<std::filesystem::path>& bases,
                                                   std::string_view folder_name, bool rotate = true);

// "starting <product> v<version> (<rev>) on <os> <arch>; exe Some(\"…\")".
std::string start_line(const std::optional<std::string>& product, std::string_view version,
                       std::string_view revision, std::string_view os, std::string_view arch,
                       const std::optional<std::filesystem::path>& exe);

// The process-wide product name, set once by run; "Launcher" until then.
void store_product_name(std::optional<std::string> name);
std::string product_name();

}  // namespace shell
