# Sourced: starts virtlogd and libvirtd (without systemd) when no libvirtd answers
# on qemu:///system, and remembers the pids of what it started.
ZO_STARTED_PIDS=()

zo_libvirt_answers() {
  timeout 10 virsh -c qemu:///system version >/dev/null 2>&1
}

zo_services_start() {
  if zo_libvirt_answers; then
    return 0
  fi
  mkdir -p /run/libvirt /var/lib/libvirt /var/log/libvirt
  if ! pgrep -x virtlogd >/dev/null 2>&1; then
    /usr/sbin/virtlogd >/dev/null 2>&1 &
    ZO_STARTED_PIDS+=($!)
  fi
  /usr/sbin/libvirtd >/var/log/libvirt/zo-libvirtd.log 2>&1 &
  ZO_STARTED_PIDS+=($!)
  for _ in $(seq 1 60); do
    if zo_libvirt_answers; then
      return 0
    fi
    sleep 0.5
  done
  echo "services: libvirtd did not answer on qemu:///system" >&2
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
}
