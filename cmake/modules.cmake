# Per-platform sources: a file ending _posix.cpp (tests: _posix_test.cpp) and
# app/src/platform/linux/ build only for Linux; _win32.cpp (_win32_test.cpp)
# and app/src/platform/windows/ only for Windows.
function(launcher_platform_sources out)
  set(kept)
  if(WIN32)
    set(other "(_posix|_posix_test)\\.cpp$|/app/src/platform/linux/")
  else()
    set(other "(_win32|_win32_test)\\.cpp$|/app/src/platform/windows/")
  endif()
  foreach(f ${ARGN})
    if(f MATCHES "${other}")
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# launcher_module(<name> DEPS ...): a static library from app/src/<name>/*.cpp
function(launcher_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/src/${name}/*.cpp)
  launcher_platform_sources(srcs ${srcs})
  if(srcs)
    add_library(launcher_${name} STATIC ${srcs})
    target_include_directories(launcher_${name} PUBLIC ${PROJECT_SOURCE_DIR}/app/src)
    target_link_libraries(launcher_${name} PUBLIC ${M_DEPS})
  else()
    # A module with no sources yet still links, so later modules can name it.
    add_library(launcher_${name} INTERFACE)
    target_include_directories(launcher_${name} INTERFACE ${PROJECT_SOURCE_DIR}/app/src)
    target_link_libraries(launcher_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# launcher_tests(<name> DEPS ...): one GoogleTest program from tests/<name>/*.cpp
function(launcher_tests name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  launcher_platform_sources(srcs ${srcs})
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
  if(WIN32)
    # Stripped: smaller programs load faster under Wine.
    target_link_options(test_${name} PRIVATE -s)
  endif()
  set(test_env)
  set(discovery 60)
  if(WIN32)
    # Programs start several times slower under Wine; tests that wait stretch
    # their short timings by this factor (tests/time_scale.hpp).
    set(test_env ENVIRONMENT QUARVELIN_TEST_TIME_SCALE=3)
    # The first listing may wait for the Wine prefix to be made.
    set(discovery 300)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT ${discovery} PROPERTIES TIMEOUT 300 ${test_env})
endfunction()

# launcher_filter_sources(<list variable>): the same filter, in place.
function(launcher_filter_sources var)
  launcher_platform_sources(kept ${${var}})
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# Build cost of the test side. Most of a test file's compile time went to
# parsing the same standard, fmt, JSON and GoogleTest headers, and to
# optimising and describing (debug information) test code. So, when the whole
# tree is configured (a new suite or tool needs no line of its own):
# - test programs and the test tools (every target but the module libraries,
#   the launcher, the benchmarks and the local world the benchmarks download
#   from) are optimised less (-O1) and carry line
#   tables only (-g1): enough for a backtrace;
# - those same targets reuse one of two precompiled headers (cmake/pch/),
#   built once: test programs (they link GoogleTest) the larger, the tools
#   the common one; a target opts out with DISABLE_PRECOMPILE_HEADERS.
# The others keep the build type's flags and no precompiled header: GCC 12 loses libstdc++'s own warning
# suppressions in a precompiled header, and at -O2 std::string's operator+
# then trips -Warray-bounds (which is active only from -O2). GCC only: the
# fuzz build's Clang is stricter about defines differing from the header's.
option(LAUNCHER_PCH "Precompile the headers every file includes" ON)
set(launcher_test_compile_options -O1 $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)

function(launcher_build_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    launcher_build_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(launcher_test_side_sweep)
  set(pch OFF)
  if(LAUNCHER_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QUARVELIN_FUZZ
     AND TARGET fmt::fmt AND TARGET nlohmann_json::nlohmann_json)
    set(pch ON)
  endif()
  set(hosts)
  if(pch)
    foreach(kind common tests)
      add_library(launcher_pch_${kind} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp)
      target_link_libraries(launcher_pch_${kind} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
      target_precompile_headers(launcher_pch_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${kind}.hpp)
      list(APPEND hosts launcher_pch_${kind})
    endforeach()
    if(TARGET GTest::gmock)
      target_link_libraries(launcher_pch_tests PRIVATE GTest::gtest GTest::gmock)
    endif()
    target_compile_options(launcher_pch_common PRIVATE ${launcher_test_compile_options})
    target_compile_options(launcher_pch_tests PRIVATE ${launcher_test_compile_options})
  endif()
  launcher_build_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    if(t IN_LIST hosts)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    if(NOT srcs MATCHES "\\.cpp")
      continue()
    endif()
    if(t MATCHES "^(launcher_.*|quarvelin-launcher|bench_.*|fakeworld_lib)$")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    set(test_program OFF)
    if(libs MATCHES "GTest::")
      set(test_program ON)
    endif()
    target_compile_options(${t} PRIVATE ${launcher_test_compile_options})
    if(NOT pch)
      continue()
    endif()
    get_target_property(off ${t} DISABLE_PRECOMPILE_HEADERS)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(off OR own OR reuse)
      continue()
    endif()
    # Only targets built on the modules (and so with fmt's and JSON's
    # defines): the header's macros must match the file's.
    if(NOT libs MATCHES "(^|;)(launcher_[a-z_]+|fakeworld_lib|fmt::fmt)(;|$)")
      continue()
    endif()
    if(test_program AND TARGET GTest::gmock)
      target_precompile_headers(${t} REUSE_FROM launcher_pch_tests)
    else()
      target_precompile_headers(${t} REUSE_FROM launcher_pch_common)
    endif()
  endforeach()
endfunction()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32 AND LAUNCHER_PCH AND NOT QUARVELIN_FUZZ)
  # GTK's flags bring -pthread (so _REENTRANT) to some targets only; the
  # precompiled headers are shared, so everything is compiled with it.
  add_compile_options(-pthread)
endif()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL launcher_test_side_sweep)
