#ifndef _WIN32
#include "core/path_text.hpp"

#include <cstdlib>

namespace core {

// Paths here are byte strings, taken and given back unchanged.
std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_utf8(const std::filesystem::path& path) { return path.native(); }

std::optional<std::string> env_utf8(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

}  // namespace core
#endif
