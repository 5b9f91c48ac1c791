#!/usr/bin/env bash
# Installs what is missing, builds the agent alone (not the tests), starts virtlogd
# and libvirtd when no libvirtd answers on qemu:///system, and runs the agent in the
# foreground (arguments are passed on; Ctrl-C or SIGTERM stops it). The daemons it
# started keep running for the agent's next start.
set -euo pipefail
cd "$(dirname "$0")/.."
agent=${ZO_AGENT_BIN:-build/bin/d3odiv_agent}
# A command line that does not run the agent (--help, --version, anything unknown)
# installs, builds and starts nothing: the built agent answers it, or this usage (on
# stderr with status 2 when any word is unknown, as the agent answers it).
usage="usage: bash scripts/run-agent.sh [-d]  (installs, builds and runs the agent;"
usage+=" -d detaches it; once built, --help tells its options)"
question=0
for arg in "$@"; do
  case "$arg" in
    -d | --daemon) ;;
    *)
      if [ -x "$agent" ]; then exec "$agent" "$@"; fi
      case "$arg" in
        # A question, answered before the first build with this usage.
        -h | --help | --version) question=1 ;;
        *) echo "$usage" >&2; exit 2 ;;
      esac
      ;;
  esac
done
if [ "$question" = 1 ]; then echo "$usage"; exit 0; fi
bash scripts/setup.sh
bash scripts/build.sh d3odiv_agent
source scripts/services.sh
zo_services_start
exec "$agent" "$@"
