# Libraries for the Windows build, from the cache scripts/windows-deps fills.
# They get the same target names the Linux build's find modules give, so the
# module list in CMakeLists.txt stays one list.
set(deps ${WINDOWS_DEPS_DIR})
if(NOT EXISTS ${deps}/stamps/curl)
  message(FATAL_ERROR "No Windows libraries in ${deps}: run scripts/windows-deps first")
endif()

# Static libraries only: one self-contained program.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# win_library(<target> [FILES name|other-name...] [DEFS ...] [LINK ...])
# A library with files is a static imported target (its first file), so the
# linker line puts what it needs (LINK) after it; a bare file in an interface
# target carries no such order, and curl came out before zstd.
function(win_library target)
  cmake_parse_arguments(W "" "" "FILES;DEFS;LINK" ${ARGN})
  set(files)
  foreach(f ${W_FILES})
    string(REPLACE "|" ";" names ${f})
    string(MAKE_C_IDENTIFIER ${f} id)
    find_library(lib_${id} NAMES ${names} PATHS ${deps}/lib /usr/${MINGW_TRIPLE}/lib NO_DEFAULT_PATH REQUIRED)
    list(APPEND files ${lib_${id}})
  endforeach()
  if(files)
    list(POP_FRONT files first)
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${first})
  else()
    add_library(${target} INTERFACE IMPORTED GLOBAL)
  endif()
  target_link_libraries(${target} INTERFACE ${files} ${W_LINK})
  target_include_directories(${target} SYSTEM INTERFACE ${deps}/include)
  if(W_DEFS)
    target_compile_definitions(${target} INTERFACE ${W_DEFS})
  endif()
endfunction()

win_library(nlohmann_json::nlohmann_json)
win_library(fmt::fmt FILES fmt)
win_library(PkgConfig::HTTPLIB LINK ws2_32 crypt32)
win_library(ZLIB::ZLIB FILES z)
win_library(BZip2::BZip2 FILES bz2)
win_library(LibLZMA::LibLZMA FILES lzma DEFS LZMA_API_STATIC)
win_library(PkgConfig::ZSTD FILES zstd)
win_library(brotli_common FILES brotlicommon-static|brotlicommon)
win_library(PkgConfig::BROTLIDEC FILES brotlidec-static|brotlidec LINK brotli_common)
win_library(PkgConfig::BROTLIENC FILES brotlienc-static|brotlienc LINK brotli_common)
win_library(PkgConfig::PCRE2 FILES pcre2-8 DEFS PCRE2_STATIC)
# zstd again after curl: the link line may name it earlier for the archive readers.
win_library(CURL::libcurl FILES curl zstd DEFS CURL_STATICLIB
  LINK PkgConfig::BROTLIDEC PkgConfig::ZSTD ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt iphlpapi advapi32)
# Ed25519 and BLAKE2b for the update signature check.
win_library(gcrypt FILES gcrypt gpg-error LINK ws2_32)
