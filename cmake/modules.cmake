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
# optimising and describing (debug information) test code. So, when the whole
# tree is configured (a new suite or tool needs no line of its own), test
# programs and test tools (every target but the module libraries, the
# launcher, the benchmarks and the local world the benchmarks download from)
# are optimised less (-O1) and carry line tables only (-g1): enough for a
# backtrace. The others keep the build type's flags.
# (Precompiled headers were tried and dropped: GCC 12 loses libstdc++'s own
# warning suppressions in them, and std::string's operator+ then trips
# -Warray-bounds under -Werror.)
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
  launcher_build_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(t MATCHES "^(launcher_.*|quarvelin-launcher|bench_.*|fakeworld_lib)$")
      continue()
    endif()
    target_compile_options(${t} PRIVATE ${launcher_test_compile_options})
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL launcher_test_side_sweep)
