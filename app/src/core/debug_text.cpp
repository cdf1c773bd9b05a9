#include "core/debug_text.hpp"

#include <cerrno>
#include <string>
#include <system_error>

namespace core {

namespace {

// The Windows C runtime has no texts for the socket errors, which the
// portable socket layer reports as errno values.
std::string error_message(int err) {
#ifdef _WIN32
  switch (err) {
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case ECONNABORTED: return "Software caused connection abort";
    case ETIMEDOUT: return "Connection timed out";
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case ENOTCONN: return "Transport endpoint is not connected";
    case EHOSTUNREACH: return "No route to host";
    case ENETUNREACH: return "Network is unreachable";
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    default: break;
  }
#endif
  return std::generic_category().message(err);
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", error_message(err), err); }

}  // namespace core
