# launcher_module(<name> DEPS ...): a static library from app/src/<name>/*.cpp
function(launcher_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app/src/${name}/*.cpp)
  add_library(launcher_${name} STATIC ${srcs})
  target_include_directories(launcher_${name} PUBLIC ${PROJECT_SOURCE_DIR}/app/src)
  target_link_libraries(launcher_${name} PUBLIC ${M_DEPS})
endfunction()

# launcher_tests(<name> DEPS ...): one GoogleTest program from tests/<name>/*.cpp
function(launcher_tests name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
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
