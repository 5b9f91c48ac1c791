#!/usr/bin/env bash
# Installs what is missing, builds the agent alone (not the tests), starts virtlogd
# and libvirtd when no libvirtd answers on qemu:///system, and runs the agent in the
# foreground (arguments are passed on; Ctrl-C or SIGTERM stops it). The daemons it
# started keep running for the agent's next start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh d3odiv_agent
source scripts/services.sh
zo_services_start
exec build/bin/d3odiv_agent "$@"
