# cmake -DPROBE=<zo_setup_guard_probe> -DCASE=<environment|suite|none> -P this file
# A broken set-up must end the run with a failure, never with tests listed as skipped
# (ctest would count those as skips); without breakage the deliberate skip stays one.
set(ENV{ZO_GUARD_PROBE} "${CASE}")
execute_process(COMMAND "${PROBE}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(CASE STREQUAL "none")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\\[  SKIPPED \\] ProbeSkip.SkipsItself")
    message(FATAL_ERROR "intact set-up: expected a pass and one deliberate skip (exit ${rc}):\n${out}")
  endif()
else()
  if(rc EQUAL 0 OR out MATCHES "\\[  SKIPPED \\]" OR NOT out MATCHES "set-up failed")
    message(FATAL_ERROR "broken ${CASE} set-up: expected a failed run with no skipped test (exit ${rc}):\n${out}")
  endif()
endif()
