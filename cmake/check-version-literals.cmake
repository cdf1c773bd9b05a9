# cmake -DSOURCE_DIR=<app/src> -P check-version-literals.cmake
# Fails when a source file spells a version like "1.2.3" in a string: the
# program's own version comes from core/launcher_version.hpp only, and a
# second copy goes stale at the next release. Comments may give examples.
file(GLOB_RECURSE sources "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.h")
set(literal "\"v?[0-9]+\\.[0-9]+\\.[0-9]+([-+][^\"]*)?\"")
set(found "")
foreach(f ${sources})
  file(STRINGS "${f}" lines REGEX "${literal}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*//.*$" "" code "${line}")
    string(REGEX REPLACE "  // .*$" "" code "${code}")
    if(code MATCHES "${literal}")
      file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
      string(APPEND found "\n  ${rel}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "version literals in the program's sources (use core::kLauncherVersion):${found}")
endif()
