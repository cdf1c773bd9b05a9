// Rules that turn an archive entry's name into steps below the destination.
// A name that would leave the destination gives no steps at all (nullopt):
// the entry is passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provision {

// ZIP names: "/" and "\" both separate steps; a NUL, a root or drive prefix,
// or a ".." that climbs above the top makes the entry unsafe. ".." steps that
// stay inside are resolved here, "." and empty steps dropped.
std::optional<std::vector<std::string>> zip_entry_steps(std::string_view name);

// A ZIP entry whose name ends in "/" or "\" is a folder.
bool zip_entry_is_folder(std::string_view name);

// tar names: "/" separates steps; leading root and drive parts are dropped,
// "." and empty steps ignored, and any ".." step makes the entry unsafe.
std::optional<std::vector<std::string>> tar_entry_steps(std::string_view name);

// The steps joined with "/", for messages and joins ("" for none).
std::string join_steps(const std::vector<std::string>& steps);

}  // namespace provision
