// Finding a Java executable in a folder tree and reading its major version
// from "java -version".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ansi_paths.hpp"
#include "core/clock.hpp"

namespace provision {

// The Java launcher's file name on this system, and the folder that holds it.
#ifdef _WIN32
inline constexpr std::string_view kJavaBinaryName = "java.exe";
#else
inline constexpr std::string_view kJavaBinaryName = "java";
#endif
inline constexpr std::string_view kJavaBinFolder = "bin";

// A runtime folder holds far fewer; the bound only matters when a marker
// points at something like a drive root.
inline constexpr std::size_t kJavaSearchFolderLimit = 10'000;

// Depth-first search below root (the last pushed sub-folder first, links to
// folders followed) for a file named exactly kJavaBinaryName in a folder
// named exactly "bin". Lists at most `folder_limit` folders; unreadable ones are skipped
// and still count.
std::optional<std::filesystem::path> find_java_exe(const std::filesystem::path& root,
                                                   std::size_t folder_limit = kJavaSearchFolderLimit);

// The major version in "-version" output: the text between the first two
// double quotes, "1.8.0_392" giving 8 (old numbering) and "17.0.10" 17.
std::optional<std::uint32_t> parse_java_major(std::string_view output);

inline constexpr core::Duration kJavaProbeTimeout = std::chrono::seconds{30};

// Runs `java -version` (a full path; see core/program_search.hpp) with stdin
// on /dev/null and reads the major version from stdout followed by stderr.
// The program is started in a form that survives the ANSI code page
// (`ansi`, the running system's when null). None when it cannot start (no
// such form included), does not finish within `timeout`, or prints no
// readable version.
std::optional<std::uint32_t> probe_java_major(const std::string& java, core::Duration timeout = kJavaProbeTimeout,
                                              const core::AnsiPathSystem* ansi = nullptr);

}  // namespace provision
