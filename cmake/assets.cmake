# Embedding the front end: the assetpack tool turns a built front-end folder
# into a static library that defines shell::embedded_assets().

add_executable(assetpack tools/assetpack/assetpack.cpp)
target_link_libraries(assetpack PRIVATE PkgConfig::BROTLIENC launcher_core)

# launcher_embed_assets(<target> DIST <folder> [DEPENDS files...])
function(launcher_embed_assets target)
  cmake_parse_arguments(A "" "DIST" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND assetpack ${A_DIST} ${out}
    DEPENDS assetpack ${A_DEPENDS}
    COMMENT "Packing front-end assets from ${A_DIST}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  # Headers only: linking launcher_shell here would put it before the table on link lines.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/app/src)
endfunction()

# The program's own front end: built with Vite when the front end is present,
# else the small stand-in page that the shell tests also use.
set(LAUNCHER_FIXTURE_DIST ${PROJECT_SOURCE_DIR}/tests/testdata/shell/dist)
file(GLOB_RECURSE fixture_files CONFIGURE_DEPENDS ${LAUNCHER_FIXTURE_DIST}/*)
if(EXISTS ${PROJECT_SOURCE_DIR}/frontend/package.json)
  find_program(NPM_PROGRAM npm REQUIRED)
  set(frontend ${PROJECT_SOURCE_DIR}/frontend)
  # Top-level files without recursion: a recursive package.json pattern would
  # walk all of node_modules.
  file(GLOB_RECURSE frontend_inputs CONFIGURE_DEPENDS ${frontend}/src/* ${frontend}/public/*)
  file(GLOB frontend_top_inputs CONFIGURE_DEPENDS
    ${frontend}/index.html ${frontend}/vite.config.* ${frontend}/package.json ${frontend}/package-lock.json)
  list(APPEND frontend_inputs ${frontend_top_inputs})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/frontend-build.stamp)
  # Into the build tree, not frontend/dist: the Linux and Windows builds and
  # the page tests' own build each keep their copy, so one rebuilding (Vite
  # empties its folder first) never takes files from under another's reader.
  set(frontend_dist ${CMAKE_CURRENT_BINARY_DIR}/frontend-dist)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${NPM_PROGRAM} run --silent build -- --outDir ${frontend_dist} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${frontend}
    DEPENDS ${frontend_inputs}
    COMMENT "Building the front end"
    VERBATIM)
  launcher_embed_assets(launcher_assets DIST ${frontend_dist} DEPENDS ${stamp})
else()
  launcher_embed_assets(launcher_assets DIST ${LAUNCHER_FIXTURE_DIST} DEPENDS ${fixture_files})
endif()
launcher_embed_assets(fixture_assets DIST ${LAUNCHER_FIXTURE_DIST} DEPENDS ${fixture_files})
