# cmake -DNAME=<test> -DREPORTS=<dir> -DCOMMAND=<program|arg|...> -P zo_sanitized_run.cmake
# Runs a test whose sanitized programs nobody waits for (the agent started by an
# end-to-end test): their reports go to <dir>/<test>.<pid>, and any report fails the
# test, whatever the test itself found.
file(MAKE_DIRECTORY "${REPORTS}")
file(GLOB stale "${REPORTS}/${NAME}.*")
if(stale)
  file(REMOVE ${stale})
endif()
# Quoted: the options parser ends an unquoted value at a space, which the tree's path
# may hold.
set(log_path "${REPORTS}/${NAME}")
if(NOT log_path MATCHES "'")
  set(log_path "'${log_path}'")
elseif(NOT log_path MATCHES "\"")
  set(log_path "\"${log_path}\"")
else()
  message(FATAL_ERROR "${log_path} holds both quote characters; the sanitizers cannot be given it")
endif()
set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:log_path=${log_path}")
set(ENV{UBSAN_OPTIONS} "$ENV{UBSAN_OPTIONS}:log_path=${log_path}")
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} RESULT_VARIABLE rc)
file(GLOB reports "${REPORTS}/${NAME}.*")
foreach(report ${reports})
  file(READ "${report}" text)
  message("${report}:\n${text}")
endforeach()
if(reports)
  message(FATAL_ERROR "sanitizer reports from ${NAME} (above)")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NAME} failed (exit ${rc})")
endif()
