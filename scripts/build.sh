#!/usr/bin/env bash
# Configures and builds the whole tree into build/ (agent at build/bin/d3odiv_agent);
# arguments name targets to build instead of all (scripts/run-agent.sh: d3odiv_agent).
#   ZO_SANITIZE=1  builds into build-asan/ instead, with AddressSanitizer and
#                  UndefinedBehaviorSanitizer (benchmarks left out; -O1, the sanitizers'
#                  usual level: at -O2 the instrumented build took four times as long)
#   ZO_JOBS=N      parallel jobs (default: the number of CPUs)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${ZO_SANITIZE:-0}" = 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZO_SANITIZE=ON \
    -DZO_BUILD_BENCH=OFF -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build build-asan -j "${ZO_JOBS:-$(nproc)}" ${1:+--target "$@"}
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "${ZO_JOBS:-$(nproc)}" ${1:+--target "$@"}
fi
