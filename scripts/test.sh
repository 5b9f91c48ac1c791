#!/usr/bin/env bash
# Installs what is missing, builds, starts the services the tests need and runs
# every test. Stops, by pid, only the services it started itself. Arguments go to ctest.
#   ZO_SANITIZE=1  the sanitizer pass: builds into build-asan/ with AddressSanitizer
#                  and UndefinedBehaviorSanitizer and runs the tests there; any leak,
#                  memory error or undefined behaviour fails (no fuzzing in this pass:
#                  the fuzz targets carry AddressSanitizer already)
#   ZO_JOBS=N      parallel build jobs and tests (default: the number of CPUs)
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints how long each step took, for keeping an eye on CI time.
step() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  echo "test: $name took $((SECONDS - start))s"
}

step set-up bash scripts/setup.sh
step build bash scripts/build.sh
build=build
if [ "${ZO_SANITIZE:-0}" = 1 ]; then
  build=build-asan
  source scripts/sanitize-env.sh
else
  # Fuzzing and the copy tasks under ThreadSanitizer first, so ctest's summary closes
  # the output.
  FUZZ_SECONDS="${FUZZ_SECONDS:-60}" step fuzzing bash scripts/fuzz.sh
  step thread-sanitizer bash scripts/tsan.sh
fi

source scripts/services.sh
trap zo_services_stop EXIT
step services zo_services_start

cd "$build"
start=$SECONDS
status=0
ctest --output-on-failure -j "${ZO_JOBS:-$(nproc)}" "$@" || status=$?
echo "test: ctest took $((SECONDS - start))s"
exit $status
