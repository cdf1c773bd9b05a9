// What the launch code needs to know about the machine it runs on: the
// operating system name that version metadata rules compare against, the
// separator between classpath entries, and the name of the Java program.
//
// The product ships for 64-bit Windows; a Linux build uses Linux's values so
// that a real JVM here can load the classpath and the Linux libraries that the
// metadata lists. Tests pass either one explicitly.
#pragma once

#include <string_view>

namespace launch {

struct HostPlatform {
  std::string_view rule_os_name;         // matched against a rule's os.name
  std::string_view classpath_separator;  // between classpath entries
  std::string_view java_executable;      // the Java program's file name
};

inline constexpr HostPlatform kWindowsHost{"windows", ";", "java.exe"};
inline constexpr HostPlatform kLinuxHost{"linux", ":", "java"};

// The values of the system this program was built for.
const HostPlatform& host_platform();

}  // namespace launch
