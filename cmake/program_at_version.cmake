# The launcher built a second time as another version, for the update's end
# to end test (an older program installs the newer one and relaunches into
# it). The version lives in one generated source (cmake/buildinfo.cmake), so
# only that is compiled again: its object comes first on the link line, and
# the library member it stands for is never pulled in.
#
#   launcher_program_at_version(<target> <version> <folder>)
# makes <folder>/quarvelin-launcher (the name the package command packs).
function(launcher_program_at_version target version folder)
  set(LAUNCHER_VERSION "${version}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/launcher_version.cpp.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}/launcher_version.cpp @ONLY)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/app/src/main.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/${target}/launcher_version.cpp)
  target_link_libraries(${target} PRIVATE launcher_commands launcher_shell launcher_assets)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME quarvelin-launcher RUNTIME_OUTPUT_DIRECTORY ${folder})
endfunction()
