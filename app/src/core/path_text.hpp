// The one conversion between UTF-8 text and file system paths.
//
// Names from JSON, archives, settings files and the user are UTF-8 on every
// system, while std::filesystem::path(std::string) reads its bytes in the
// system's narrow encoding (the ANSI code page on Windows), so a path built
// from UTF-8 text goes through utf8_path, and a path shown or stored as text
// goes through path_utf8. Neither throws: text that is not valid UTF-8, or a
// Windows name that is not valid UTF-16, keeps what can be kept and gets
// U+FFFD for the rest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

std::filesystem::path utf8_path(std::string_view text);

std::string path_utf8(const std::filesystem::path& path);

// An environment variable as UTF-8 text (Windows keeps the environment in
// UTF-16; its narrow copy is in the ANSI code page); none when unset.
std::optional<std::string> env_utf8(const char* name);

}  // namespace core
