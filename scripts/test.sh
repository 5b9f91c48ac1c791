#!/usr/bin/env bash
# Installs what is missing, builds, starts the services the tests need and runs
# every test. Stops, by pid, only the services it started itself. Arguments go to ctest.
# Set-up and build stop the run when they fail (nothing could be tested); every later
# step runs whatever an earlier one found, and the run fails at the end with the list
# of the steps that failed.
#   ZO_SANITIZE=1  the sanitizer pass: builds into build-asan/ with AddressSanitizer
#                  and UndefinedBehaviorSanitizer and runs the tests there; any leak,
#                  memory error or undefined behaviour fails (no fuzzing in this pass:
#                  the fuzz targets carry AddressSanitizer already)
#   ZO_JOBS=N      parallel build jobs (default: the number of CPUs); tests run twice as
#                  many at once up to 8, and never fewer than N
set -euo pipefail
cd "$(dirname "$0")/.."

# CPU ticks (user and system) of this shell's children that ended so far.
children_ticks() {
  local stat
  read -r -a stat </proc/$$/stat
  echo $((stat[15] + stat[16]))
}

# Runs a step and prints how long it took and the CPU time it used (on a loaded
# machine, the CPU time over the cores is about what the step takes alone), for
# keeping an eye on CI time. Returns the step's status.
step() {
  local name="$1" start=$SECONDS ticks status=0
  ticks=$(children_ticks)
  shift
  "$@" || status=$?
  echo "test: $name took $((SECONDS - start))s" \
    "(CPU $(( ($(children_ticks) - ticks) / $(getconf CLK_TCK) ))s)"
  return $status
}

failed=()
# Runs a step that must not end the run: a failure is remembered for the end.
check() {
  local name="$1"
  step "$@" || failed+=("$name")
}

step set-up bash scripts/setup.sh
step build bash scripts/build.sh
# libvirtd keeps a test domain's emulator log, and its vTPM's swtpm log, after the
# domain is gone. Those this run made are removed at its end once their domain is
# gone; a run that is killed leaves them (the clean-up command in docs/contributing.md).
domain_logs() {
  ls -1 /var/log/libvirt/qemu/zo-e2e-*.log /var/log/libvirt/qemu/zo-gt-*.log \
    /var/log/swtpm/libvirt/qemu/zo-e2e-*-swtpm.log /var/log/swtpm/libvirt/qemu/zo-gt-*-swtpm.log \
    2>/dev/null || true
}
logs_before=$(domain_logs)
remove_domain_logs() {
  local domains log name
  # Without the list of domains nothing is known to be gone.
  domains=$(virsh -c qemu:///system list --all --name 2>/dev/null) || return 0
  while IFS= read -r log; do
    [ -n "$log" ] || continue
    grep -qxF -- "$log" <<<"$logs_before" && continue
    name=$(basename "$log" .log)
    name=${name%-swtpm}
    grep -qxF -- "$name" <<<"$domains" || rm -f -- "$log"
  done <<<"$(domain_logs)"
}

source scripts/services.sh
trap 'remove_domain_logs; zo_services_stop' EXIT
# The libvirt tests fail on their own when no libvirtd answers (see tests/CMakeLists.txt).
check services zo_services_start

build=build
if [ "${ZO_SANITIZE:-0}" = 1 ]; then
  build=build-asan
  source scripts/sanitize-env.sh
else
  # Fuzzing and the threads' tests under ThreadSanitizer (the worker's need libvirtd)
  # first, so ctest's summary closes the output.
  FUZZ_SECONDS="${FUZZ_SECONDS:-60}" check fuzzing bash scripts/fuzz.sh
  check thread-sanitizer bash scripts/tsan.sh
fi

cd "$build"
# The end-to-end tests mostly wait on qemu and libvirtd: on 2 cores, 4 at once took
# the plain ctest from about 20 minutes to 7, and with 4 the two cores were still idle
# half the time (docs/benchmarks.md), so 3 a core.
jobs=${ZO_JOBS:-$(nproc)}
test_jobs=$((jobs * 3 < 8 ? jobs * 3 : (jobs > 8 ? jobs : 8)))
check ctest ctest --output-on-failure -j "$test_jobs" "$@"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test: FAILED steps: ${failed[*]}" >&2
  exit 1
fi
