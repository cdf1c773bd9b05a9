# cmake -DPROGRAM=<file> -DSOURCE=<tree>/ -DBINARY=<build>/ [-DDEPS=<library cache>/] -P check-build-paths.cmake
# Fails when the built program carries one of the build machine's folders:
# on a player's PC such a path names nothing, or something else. The
# libraries' cache counts too: their sources' names come along in their code.
foreach(folder "${SOURCE}" "${BINARY}" "${DEPS}")
  if(folder STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "([][+.*?()^$|\\\\])" "\\\\\\1" pattern "${folder}")
  file(STRINGS "${PROGRAM}" hits REGEX "${pattern}" LIMIT_COUNT 3)
  if(hits)
    list(JOIN hits "\n  " shown)
    message(FATAL_ERROR "${PROGRAM} carries the build folder ${folder}:\n  ${shown}")
  endif()
endforeach()
