#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz into build-fuzz (clang, libFuzzer,
# AddressSanitizer) and runs each for a bounded time, as many at once as there are
# jobs (ZO_JOBS, default: the number of CPUs). Exits non-zero when a target
# crashes, leaks or fails a check; the input is saved in build-fuzz/crashes/<target>/
# (keep it as a regression: copy it into tests/fuzz/corpus/<target>/).
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_RSS_MB    memory limit per target in MiB (default 2048)
#   FUZZ_TARGETS   space-separated subset of targets to run (default: all)
# The agent's log stays quiet in the targets; ZO_FUZZ_LOG_DIR=<dir> writes it there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"
rss="${FUZZ_RSS_MB:-2048}"

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C "$build" ${ZO_JOBS:+-j "$ZO_JOBS"}

# A finding must come with a readable stack.
symbolizer=$(command -v llvm-symbolizer || ls /usr/bin/llvm-symbolizer-* 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$symbolizer" ]; then
  echo "fuzz: llvm-symbolizer is missing (run scripts/setup.sh)" >&2
  exit 1
fi
export ASAN_SYMBOLIZER_PATH="$symbolizer"

targets="${FUZZ_TARGETS:-$(cat "$build/fuzz_targets.txt")}"
# Each target takes one core for its seconds: as many run at once as there are jobs,
# each one's lines printed whole, in the targets' order, once all ended.
jobs="${ZO_JOBS:-$(nproc)}"
logs="$build/logs"
rm -rf "$logs"
mkdir -p "$logs"
trap 'kill $(jobs -pr) 2>/dev/null || true' EXIT
run_target() {
  local t=$1
  local seeds="$root/tests/fuzz/corpus/$t"
  local work="$build/corpus/$t"
  local crashes="$build/crashes/$t"
  mkdir -p "$work" "$crashes"
  local args=(-max_total_time="$seconds" -rss_limit_mb="$rss" -timeout=25
              -artifact_prefix="$crashes/" -print_final_stats=1)
  if [ -f "$root/tests/fuzz/$t.dict" ]; then
    args+=(-dict="$root/tests/fuzz/$t.dict")
  fi
  local dirs=("$work")
  if [ -d "$seeds" ]; then
    dirs+=("$seeds")
  fi
  echo "fuzz: $t for ${seconds}s"
  local rc=0
  "$build/$t" "${args[@]}" "${dirs[@]}" || rc=$?
  echo "$rc" > "$logs/$t.rc"
}
for t in $targets; do
  while [ "$(jobs -pr | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_target "$t" > "$logs/$t.log" 2>&1 &
done
wait
status=0
for t in $targets; do
  cat "$logs/$t.log"
  if [ "$(cat "$logs/$t.rc" 2>/dev/null)" != 0 ]; then
    echo "fuzz: $t FAILED; inputs kept in $build/crashes/$t:" >&2
    ls -1 "$build/crashes/$t" >&2 || true
    status=1
  fi
done
exit $status
