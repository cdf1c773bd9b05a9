// Who this process runs as, in the forms security descriptors and object
// names use. Only the Windows build has these.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace core {

// A SID in its string form ("S-1-5-21-..."); none when it cannot be converted.
std::optional<std::wstring> sid_string(void* sid);

// This process's user SID in its string form, or why it cannot be read.
std::expected<std::wstring, std::string> current_user_sid();

}  // namespace core
