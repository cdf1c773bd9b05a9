# The version and the nine-character source revision fixed into the build.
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
