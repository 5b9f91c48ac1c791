# cmake -DCOMPILER=<c++ compiler> -DSOURCE_DIR=<root> -P this file
# The compiler, asked with and without -fsanitize=address, must find bl_sanitizer.h
# telling the two builds apart: gcc and clang say so in different ways.
foreach(expected 0 1)
  set(flags "")
  if(expected)
    set(flags -fsanitize=address)
  endif()
  execute_process(COMMAND ${COMPILER} -std=c++17 -fsyntax-only ${flags} -DEXPECTED=${expected}
    -I${SOURCE_DIR}/libbasic ${SOURCE_DIR}/tests/support/zo_sanitizer_probe.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${COMPILER} ${flags}: (exit ${rc})\n${out}")
  endif()
endforeach()
