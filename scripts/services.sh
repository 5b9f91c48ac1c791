# Sourced: starts virtlogd and libvirtd (without systemd) when no libvirtd answers
# on qemu:///system, and remembers the pids of what it started so that
# zo_services_stop stops exactly those. The daemons run in sessions of their own, so
# a Ctrl-C meant for the agent or the tests does not reach them.
ZO_STARTED_PIDS=()
ZO_LIBVIRTD_LOG=/var/log/libvirt/zo-libvirtd.log

zo_libvirt_answers() {
  timeout 10 virsh -c qemu:///system version >/dev/null 2>&1
}

# The first domain definition makes libvirtd probe the emulator's capabilities,
# which on a busy machine without KVM can take minutes; do it once here, not
# inside a test's time budget. libvirtd keeps the result on disk.
zo_libvirt_warm_up() {
  timeout 900 virsh -c qemu:///system domcapabilities --virttype qemu \
    --emulatorbin /usr/bin/qemu-system-x86_64 >/dev/null 2>&1 || true
}

zo_libvirt_ready() {
  zo_libvirt_warm_up
  export ZO_REQUIRE_LIBVIRT=1
}

# Starts a daemon in the background in a session of its own and records its pid.
zo_start_daemon() {
  local log="$1"
  shift
  setsid "$@" </dev/null >>"$log" 2>&1 &
  ZO_STARTED_PIDS+=($!)
}

# Debian's udev rule hands /dev/kvm to group kvm (mode 0660). Where no udev ran, the
# device stays root-only, libvirtd finds its qemu capability cache stale on every call
# and re-probes qemu each time: a domain definition then takes minutes.
zo_fix_kvm_device() {
  if [ -c /dev/kvm ] && getent group kvm >/dev/null 2>&1; then
    chgrp kvm /dev/kvm 2>/dev/null && chmod 0660 /dev/kvm 2>/dev/null || true
  fi
}

zo_services_start() {
  zo_fix_kvm_device
  if zo_libvirt_answers; then
    zo_libvirt_ready
    return 0
  fi
  local bin
  for bin in /usr/sbin/libvirtd /usr/sbin/virtlogd /usr/bin/virsh; do
    if [ ! -x "$bin" ]; then
      echo "services: $bin is missing (run scripts/setup.sh)" >&2
      return 1
    fi
  done
  mkdir -p /run/libvirt /var/lib/libvirt /var/log/libvirt
  if ! pgrep -x virtlogd >/dev/null 2>&1; then
    zo_start_daemon /var/log/libvirt/zo-virtlogd.log /usr/sbin/virtlogd
  fi
  # A libvirtd that runs but does not answer holds its pid file; start ours only
  # when none runs.
  if ! pgrep -x libvirtd >/dev/null 2>&1; then
    zo_start_daemon "$ZO_LIBVIRTD_LOG" /usr/sbin/libvirtd
  fi
  local waited
  for waited in $(seq 1 120); do
    if zo_libvirt_answers; then
      zo_libvirt_ready
      return 0
    fi
    if [ "${#ZO_STARTED_PIDS[@]}" -gt 0 ] && ! kill -0 "${ZO_STARTED_PIDS[-1]}" 2>/dev/null; then
      break
    fi
    sleep 0.5
  done
  echo "services: libvirtd did not answer on qemu:///system; last lines of $ZO_LIBVIRTD_LOG:" >&2
  tail -n 20 "$ZO_LIBVIRTD_LOG" >&2 2>/dev/null || true
  return 1
}

zo_services_stop() {
  local pid
  for pid in "${ZO_STARTED_PIDS[@]:-}"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${ZO_STARTED_PIDS[@]:-}"; do
    [ -n "$pid" ] || continue
    wait "$pid" 2>/dev/null || true
  done
  ZO_STARTED_PIDS=()
}
