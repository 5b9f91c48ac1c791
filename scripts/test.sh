#!/usr/bin/env bash
# Installs what is missing, builds, starts the services the tests need and runs
# every test. Stops, by pid, only the services it started itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
# Fuzzing first, so ctest's summary closes the output.
FUZZ_SECONDS="${FUZZ_SECONDS:-60}" bash scripts/fuzz.sh

source scripts/services.sh
trap zo_services_stop EXIT
zo_services_start

cd build
ctest --output-on-failure -j "$(nproc)" "$@"
