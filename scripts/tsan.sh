#!/usr/bin/env bash
# Runs the tests of the copy tasks, the speed counters, the stream received ahead, the
# bounded work (the give-up, the waiter and the work's end), the parked threads, the
# intake of requests and the worker that serves one once under ThreadSanitizer, in a
# build directory of their own (build-tsan): the code where threads meet. Any report fails
# the run. ZO_JOBS=N limits the parallel build jobs (default: the number of CPUs).
# Usage: scripts/tsan.sh [arguments for each test executable, e.g. --gtest_filter=...]
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(bs_file_copy_test bs_dir_copy_test bs_speed_test d3odiv_agent_op_bounded_work_test
  d3odiv_record_stream_test bl_idle_threads_test d3odiv_agent_intake_set_test
  d3odiv_agent_worker_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZO_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan -j "${ZO_JOBS:-$(nproc)}" --target "${targets[@]}"
# The bounded work's programs start in a child cloned with the parent's memory, which
# ThreadSanitizer takes for a fork it cannot follow: that case runs in the plain pass.
declare -A skip=([d3odiv_agent_op_bounded_work_test]="BoundedWork.ProgramsOnTheStorageAreBoundedByTheirProgressAlone")
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# The worker's tests serve requests through libvirtd: without one they fail, never skip.
export ZO_REQUIRE_LIBVIRT=1
for t in "${targets[@]}"; do
  echo "== $t under ThreadSanitizer"
  # setarch -R: ThreadSanitizer of this toolchain needs a fixed address layout
  # on kernels with many random mmap bits.
  filter=()
  if [[ -n "${skip[$t]:-}" ]]; then filter=("--gtest_filter=-${skip[$t]}"); fi
  setarch "$(uname -m)" -R "build-tsan/bin/$t" "${filter[@]}" "$@"
done
