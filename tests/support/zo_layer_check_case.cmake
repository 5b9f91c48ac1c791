# cmake -DZO_SOURCE_DIR=<root> -DWORK=<dir> -DCASE=<case> -P this file
# Configures tests/support/layer_check with one case: the intact layout (also with its
# named exception) passes the layer check of cmake/ZoLibrary.cmake, and each broken one
# fails it, naming what broke.
set(expect_good "")
set(expect_excepted "")
set(expect_stale "zo_probe_low no longer reaches high.h: drop its exception")
set(expect_root "zo_probe_low reaches high.h of zo_probe_high")
set(expect_spelling "#include \"../high/high.h\": the product's headers are named bare")
set(expect_neighbour "includes loose_high.h, a header of a library zo_probe_low does not link")
file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${ZO_SOURCE_DIR}/tests/support/layer_check -B "${WORK}"
  -G Ninja -DZO_SOURCE_DIR=${ZO_SOURCE_DIR} -DCASE=${CASE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(expect_${CASE} STREQUAL "")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "intact layers: the configuration failed:\n${out}")
  endif()
else()
  # The message comes wrapped: compared with blanks and line ends folded.
  string(REGEX REPLACE "[ \t\n]+" " " flat "${out}")
  string(FIND "${flat}" "${expect_${CASE}}" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "broken layer (${CASE}): expected a failed configuration saying \"${expect_${CASE}}\" (exit ${rc}):\n${out}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK}")
