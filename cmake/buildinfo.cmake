# The version and the nine-character source revision fixed into the build.
# LAUNCHER_VERSION is the one version the program knows itself by: the one it
# reports, compares with the update feed and with the runtime's minimum.
set(LAUNCHER_VERSION "${PROJECT_VERSION}" CACHE STRING "The launcher's version (default: the project's)")
# A cache entry outlives a bump of the project's version: one still at the
# old default follows the bump, one set by hand stays.
if(DEFINED LAUNCHER_VERSION_DEFAULT AND LAUNCHER_VERSION STREQUAL LAUNCHER_VERSION_DEFAULT
   AND NOT PROJECT_VERSION STREQUAL LAUNCHER_VERSION_DEFAULT)
  set_property(CACHE LAUNCHER_VERSION PROPERTY VALUE "${PROJECT_VERSION}")
endif()
set(LAUNCHER_VERSION_DEFAULT "${PROJECT_VERSION}" CACHE INTERNAL "The project's version LAUNCHER_VERSION last defaulted to")
if(NOT LAUNCHER_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "LAUNCHER_VERSION \"${LAUNCHER_VERSION}\" is not a version like 1.2.3 or 1.2.3-beta.1")
endif()
# core/launcher_version.hpp declares it; the one generated source that
# defines it is the only object that differs between two versions of the
# program (cmake/program_at_version.cmake builds on that). Written only when
# the version changes, so a reconfigure rebuilds nothing else.
configure_file(${PROJECT_SOURCE_DIR}/cmake/launcher_version.cpp.in
  ${PROJECT_BINARY_DIR}/generated/core/launcher_version.cpp @ONLY)

execute_process(
  COMMAND git rev-parse --short=9 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE LAUNCHER_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT LAUNCHER_REVISION MATCHES "^[0-9a-f]+$")
  set(LAUNCHER_REVISION "000000000")
endif()
set(LAUNCHER_DEV_URL "" CACHE STRING "Development build only: load the page from this address instead of the embedded assets")
