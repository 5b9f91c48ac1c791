#!/usr/bin/env bash
# Installs what is missing, builds, and runs every benchmark: the executables built
# from bench/*_bench.cpp and the scripts bench/*_bench.py (these drive the real agent,
# so libvirtd is started as for the tests). Each prints its rates and their ratio; the
# ratios are repeated at the end. Benchmarks are never run as tests and assert
# nothing about speed. Stops, by pid, only the services it started itself.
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
run() {
  local name="$1"
  shift
  echo "bench: $name"
  "$@" | tee "$out/$name.txt"
  ratios+=("$name: $(grep -i 'ratio' "$out/$name.txt" | tail -n 1 | tr -s ' ')")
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
