#ifdef _WIN32
#include "shell/scrubber.hpp"

#include "core/path_text.hpp"

namespace shell {

// Windows always sets the user and computer names and the home folder. As
// UTF-8: a user name outside the ANSI code page must still match the report
// text it is scrubbed from.
std::optional<std::string> process_env_lookup(const char* name) { return core::env_utf8(name); }

}  // namespace shell
#endif
