// The launcher's small JSON settings files ("hardware.json",
// "graphics.json", "game_settings.json"): pretty-printed with two-space
// indentation and no final line break, and replaced in one step so that a
// crash or a second writer never leaves half a file behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace provision {

std::string pretty_json(const nlohmann::ordered_json& value);

// Creates the folder when missing is the caller's step; this only writes.
// The error is the system's reason alone, for the caller to word.
std::expected<void, std::string> save_settings_file(const std::filesystem::path& path, std::string_view text);

}  // namespace provision
