# Keeps only the files built for this system: *_posix.cpp and platform/linux/
# on Linux, *_win32.cpp and platform/windows/ on Windows.
function(launcher_filter_sources var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "(_posix\\.cpp|_posix_test\\.cpp|/platform/linux/)")
  else()
    list(FILTER ${var} EXCLUDE REGEX "(_win32\\.cpp|_win32_test\\.cpp|/platform/windows/)")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# launcher_module(<name> DEPS ...): a static library from app/src/<name>/*.cpp
function(launcher_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/src/${name}/*.cpp)
  launcher_filter_sources(srcs)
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
  launcher_filter_sources(srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/testdata")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
