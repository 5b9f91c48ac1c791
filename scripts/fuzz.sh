#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz into build-fuzz (clang, libFuzzer,
# AddressSanitizer) and runs each for a bounded time. Exits non-zero when a target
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
status=0
for t in $targets; do
  seeds="$root/tests/fuzz/corpus/$t"
  work="$build/corpus/$t"
  crashes="$build/crashes/$t"
  mkdir -p "$work" "$crashes"
  args=(-max_total_time="$seconds" -rss_limit_mb="$rss" -timeout=25
        -artifact_prefix="$crashes/" -print_final_stats=1)
  if [ -f "$root/tests/fuzz/$t.dict" ]; then
    args+=(-dict="$root/tests/fuzz/$t.dict")
  fi
  dirs=("$work")
  if [ -d "$seeds" ]; then
    dirs+=("$seeds")
  fi
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/$t" "${args[@]}" "${dirs[@]}"; then
    echo "fuzz: $t FAILED; inputs kept in $crashes:" >&2
    ls -1 "$crashes" >&2 || true
    status=1
  fi
done
exit $status
