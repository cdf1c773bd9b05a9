/*
 * Chosen at build time: Windows values on Windows builds, Linux values otherwise.
 */
#include "launch/host_platform.hpp"

namespace launch {

const HostPlatform& host_platform() {
#ifdef _WIN32
  return kWindowsHost;
#else
  return kLinuxHost;
#endif
}

}  // namespace launch
