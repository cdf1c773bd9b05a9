# cmake -DPROGRAM=<file> -DSOURCE=<tree>/ -DBINARY=<build>/ -P check-build-paths.cmake
# Fails when the built program carries one of the build machine's folders:
# on a player's PC such a path names nothing, or something else.
foreach(folder "${SOURCE}" "${BINARY}")
  string(REGEX REPLACE "([][+.*?()^$|\\\\])" "\\\\\\1" pattern "${folder}")
  file(STRINGS "${PROGRAM}" hits REGEX "${pattern}" LIMIT_COUNT 3)
  if(hits)
    list(JOIN hits "\n  " shown)
    message(FATAL_ERROR "${PROGRAM} carries the build folder ${folder}:\n  ${shown}")
  endif()
endforeach()
