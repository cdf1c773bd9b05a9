/*
 * Looks up environment values on POSIX. A variable that is set is returned as it is. When it is
 * unset, COMPUTERNAME falls back to the host name, and USERNAME and USERPROFILE fall back to the
 * account entry of the real user id (its name and home folder). Any other unset name gives
 * nothing.
 */
#ifndef _WIN32
#include "shell/scrubber.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace shell {

std::optional<std::string> process_env_lookup(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  std::string_view n = name;
  if (n == "COMPUTERNAME") {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
    return std::nullopt;
  }
  if (n == "USERNAME" || n == "USERPROFILE") {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may report no limit (-1), and 16384 bytes is then used.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
    const char* v = n == "USERNAME" ? found->pw_name : found->pw_dir;
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace shell
#endif
