# Sourced by scripts/test.sh for the sanitizer pass, or by hand before running single
# tests of build-asan/: the sanitizers' run-time options. Every finding (memory error,
# leak, undefined behaviour) ends the program with a failure and a symbolized stack.
# Programs nobody waits for (the agent started by the end-to-end tests) write their
# reports into build-asan/sanitizer-reports/<test>.<pid> instead, and the tests'
# CMake wrapper fails the test that left one.
zo_symbolizer=$(command -v llvm-symbolizer || ls /usr/bin/llvm-symbolizer-* 2>/dev/null | sort -V | tail -n 1 || true)
if [ -n "$zo_symbolizer" ]; then
  export ASAN_SYMBOLIZER_PATH="$zo_symbolizer"
fi
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The leak suppressions (tests/sanitize/lsan.supp) are compiled into the programs, so
# they hold wherever the tree lies, also for a test that mounts its own /tmp.
export LSAN_OPTIONS="print_suppressions=0"
