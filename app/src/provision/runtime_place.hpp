// Where the launcher keeps its own Java runtime. Java's Windows launcher
// finds its home through the ANSI code page, so a runtime below a data
// folder whose path does not fit it (a Cyrillic or Mongolian user name) and
// has no short form cannot start at all: that runtime lives below a plain
// machine-wide folder instead (core::ansi_fallback_folder).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/ansi_paths.hpp"

namespace provision {

// runtime/java/<major> below the data folder, or below the fallback folder
// when Java could not be given the first (logged; made private through the
// system's private_folder first); the error, for the player, when neither
// works or the fallback folder is not the player's alone.
std::expected<std::filesystem::path, std::string> runtime_java_dir(const std::filesystem::path& data_dir,
                                                                   std::uint32_t major,
                                                                   const core::AnsiPathSystem& system);

}  // namespace provision
