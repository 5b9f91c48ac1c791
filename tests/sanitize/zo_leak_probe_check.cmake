# cmake -DPROBE=<zo_leak_probe> -DMODE=<keep|free> -P this file
# A leak of a string libvirt handed over fails the sanitizer pass: kept, the probe must
# end with the leak checker's report; freed, it must pass without one.
set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=1")
execute_process(COMMAND "${PROBE}" ${MODE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(FIND "${out}" "ERROR: LeakSanitizer: detected memory leaks" report)
if(MODE STREQUAL "keep")
  if(rc EQUAL 0 OR report EQUAL -1 OR NOT out MATCHES "capabilities kept")
    message(FATAL_ERROR "a kept libvirt string: expected the leak checker's report (exit ${rc}):\n${out}")
  endif()
else()
  if(NOT rc EQUAL 0 OR NOT report EQUAL -1 OR NOT out MATCHES "capabilities freed")
    message(FATAL_ERROR "a freed libvirt string: expected a clean pass (exit ${rc}):\n${out}")
  endif()
endif()
