#pragma once

#include <string_view>

namespace core {

// The version this program was built as, and the only one it knows itself
// by: it is reported, compared with the update feed and with the runtime
// manifest's minimum, and handed to the game. Defined in one source the build
// generates from its LAUNCHER_VERSION (cmake/buildinfo.cmake), so a program
// at another version differs from this one by that object alone.
extern const std::string_view kLauncherVersion;

}  // namespace core
