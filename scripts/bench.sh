#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark: the executables built
# from bench/*_bench.cpp and the scripts bench/*_bench.py (these drive the real agent,
# so libvirtd is started as for the tests). Each prints its rates and their ratio; the
# ratios are repeated at the end, and where a benchmark gives none, why. A benchmark
# that fails does not stop the others: the run fails at the end with their list.
# Benchmarks are never run as tests and assert nothing about speed. Stops, by pid, only
# the services it started itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

source scripts/services.sh
trap zo_services_stop EXIT
zo_services_start

out=$(mktemp -d /tmp/zo-bench.XXXXXX)
trap 'zo_services_stop; rm -rf "$out"' EXIT
ratios=()
failed=()
# Runs one benchmark and keeps its figures for the summary: its lines that compare it
# with its baseline ("ratio", "% of"), or why there are none.
run() {
  local name="$1" status=0 figures
  shift
  echo "bench: $name"
  "$@" | tee "$out/$name.txt" || status=$?
  figures=$(grep -iE '\bratio\b|% of ' "$out/$name.txt" | tr -s ' ' || true)
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    ratios+=("$name: no figure: it failed with status $status (its output is above)")
  elif [ -z "$figures" ]; then
    ratios+=("$name: no figure: its output holds no ratio line (see above)")
  else
    while IFS= read -r line; do ratios+=("$name: $line"); done <<<"$figures"
  fi
}
for src in bench/*_bench.cpp; do
  name=$(basename "$src" .cpp)
  run "$name" "build/bin/$name" --benchmark_color=false
done
for script in bench/*_bench.py; do
  run "$(basename "$script" .py)" python3 "$script"
done
echo "bench: ratios"
printf '  %s\n' "${ratios[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: FAILED: ${failed[*]}" >&2
  exit 1
fi
