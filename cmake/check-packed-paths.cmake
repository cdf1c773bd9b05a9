# cmake -DPACKAGE=<scripts/package> -DSYSTEM=linux|windows -DBUILD=<build> -DPROGRAMS=<a;b>
#       -DCORE=<easytier-core> -DCLI=<easytier-cli> -DMARKER=<install-marker> -DCONFIG=<file>
#       -DOUT=<folder> -DPLANTED=<path> -P check-packed-paths.cmake
# Packs each program as a player gets it: scripts/package refuses one that
# still names a folder of the build machine. A program planted with such a
# path must be refused, or the check has stopped looking.
set(python /usr/bin/python3)
file(REMOVE_RECURSE "${OUT}")
if(SYSTEM STREQUAL "windows")
  set(suffix .exe)
endif()

function(pack name program result error)
  execute_process(
    COMMAND ${python} ${PACKAGE} --version 0.0.0 --any-version --out ${OUT}/${name}
      --${SYSTEM}-build ${BUILD} --${SYSTEM}-program ${program}
      --${SYSTEM}-core ${CORE} --${SYSTEM}-cli ${CLI} --config ${CONFIG} --marker-tool ${MARKER} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${error} "${err}" PARENT_SCOPE)
endfunction()

foreach(program ${PROGRAMS})
  get_filename_component(name ${program} NAME_WE)
  pack(${name} ${program} rc err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "packing ${program} failed:\n${err}")
  endif()
  message(STATUS "${name}: packed without a folder of this machine")
endforeach()

# Kept with its symbols: the planted file is no program a strip would take.
file(WRITE ${OUT}/planted/quarvelin-launcher${suffix} "MZ\n${PLANTED}\n")
pack(planted ${OUT}/planted/quarvelin-launcher${suffix} rc err --keep-symbols)
if(rc EQUAL 0 OR NOT err MATCHES "carries a folder of this machine")
  message(FATAL_ERROR "a program naming ${PLANTED} was packed (${rc}):\n${err}")
endif()
file(REMOVE_RECURSE "${OUT}")
