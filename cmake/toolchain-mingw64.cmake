# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads).
# Libraries are looked up in the dependency cache that scripts/windows-deps
# fills, then in Debian's own mingw packages (zlib, libgcrypt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT WINDOWS_DEPS_DIR)
  if(DEFINED ENV{WINDOWS_DEPS_DIR})
    set(WINDOWS_DEPS_DIR $ENV{WINDOWS_DEPS_DIR})
  else()
    set(WINDOWS_DEPS_DIR $ENV{HOME}/.cache/quarvelin/windows-deps)
  endif()
endif()
set(WINDOWS_DEPS_DIR ${WINDOWS_DEPS_DIR} CACHE PATH "Cross-built Windows libraries")
# Seen by try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WINDOWS_DEPS_DIR)

set(CMAKE_FIND_ROOT_PATH ${WINDOWS_DEPS_DIR} /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# One self-contained executable: no libstdc++/winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run through Wine (cmake/wine-run), with a Wine prefix of the
# build folder's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine-prefix)
