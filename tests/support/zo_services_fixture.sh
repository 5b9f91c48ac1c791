#!/usr/bin/env bash
# The services fixture of ctest (tests/CMakeLists.txt): the tests that talk to libvirtd
# require it, so a single test run with `ctest -R` starts what it needs, or fails
# saying what is missing, instead of skipping its cases and passing.
#   start <state file>   starts virtlogd and libvirtd unless a libvirtd answers
#                        (scripts/services.sh) and records the pids of what it started
#   stop <state file>    stops, by pid, exactly those, and removes the record
# A daemon already running (started by scripts/test.sh, by hand, by systemd) is left.
set -euo pipefail
action=${1:-}
state=${2:-}
if [ -z "$state" ] || { [ "$action" != start ] && [ "$action" != stop ]; }; then
  echo "usage: $0 start|stop <state file>" >&2
  exit 2
fi
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/services.sh"

# "<pid> <start time>": the start time tells a later reuse of the pid apart.
started_as() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}

if [ "$action" = start ]; then
  rm -f "$state"
  if ! zo_services_start; then
    zo_services_stop
    echo "services fixture: libvirtd is needed and could not be started (above)" >&2
    exit 1
  fi
  : >"$state"
  for pid in "${ZO_STARTED_PIDS[@]:-}"; do
    [ -n "$pid" ] || continue
    echo "$pid $(started_as "$pid")" >>"$state"
  done
  if [ -s "$state" ]; then
    echo "services fixture: started pids $(cut -d' ' -f1 "$state" | tr '\n' ' ')"
  else
    echo "services fixture: libvirtd answers already; nothing started"
  fi
  exit 0
fi

[ -f "$state" ] || exit 0
pids=()
while read -r pid since; do
  if [ "$(started_as "$pid" || true)" = "$since" ]; then
    kill "$pid" 2>/dev/null || true
    pids+=("$pid")
  fi
done <"$state"
for pid in "${pids[@]:-}"; do
  [ -n "$pid" ] || continue
  for _ in $(seq 1 300); do
    zo_pid_running "$pid" || break
    sleep 0.1
  done
  if zo_pid_running "$pid"; then
    echo "services fixture: pid $pid did not stop" >&2
    exit 1
  fi
done
rm -f "$state"
echo "services fixture: stopped ${pids[*]:-nothing}"
