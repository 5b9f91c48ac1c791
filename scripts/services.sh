# Sourced: starts virtlogd and libvirtd (without systemd) when no libvirtd answers
# on qemu:///system, and remembers the pids of what it started so that
# zo_services_stop stops exactly those. Whether a daemon already runs is read from
# its own pid file (a running daemon holds a lock on it) and socket under /run, never
# from process names: in a container or chroot the process list may show another
# system's daemons. The daemons run in sessions of their own, so a Ctrl-C meant for
# the agent or the tests does not reach them.
ZO_STARTED_PIDS=()
ZO_LIBVIRTD_LOG=/var/log/libvirt/zo-libvirtd.log
ZO_VIRTLOGD_LOG=/var/log/libvirt/zo-virtlogd.log
ZO_LIBVIRTD_PIDFILE=/run/libvirtd.pid
ZO_VIRTLOGD_PIDFILE=/run/virtlogd.pid
ZO_VIRTLOGD_SOCK=/run/libvirt/virtlogd-sock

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

# True while process $1 runs. One that exited but is not reaped yet (a zombie, state Z
# or X) has ended, though kill -0 still finds it: a daemon whose parent went is reaped
# by its pid namespace's init, which need not reap at all (ctest as PID 1 of
# scripts/fresh-root.sh's namespace), and a child of this shell is reaped only by wait.
zo_pid_running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  case "${stat%% *}" in
    Z | X) return 1 ;;
  esac
  return 0
}

# Starts a daemon in the background in a session of its own and records its pid.
zo_start_daemon() {
  local log="$1"
  shift
  setsid "$@" </dev/null >>"$log" 2>&1 &
  ZO_STARTED_PIDS+=($!)
}

# True when a running process holds the lock a daemon takes on its pid file: the
# daemon that file belongs to is up. A stale file (its process gone) holds no lock.
zo_pidfile_held() {
  [ -f "$1" ] || return 1
  python3 - "$1" <<'PY'
import fcntl, sys
try:
    with open(sys.argv[1], "r+") as f:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    sys.exit(0)
except OSError:
    pass
sys.exit(1)
PY
}

# True when something accepts connections on the unix socket $1.
zo_socket_answers() {
  [ -S "$1" ] || return 1
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(1)
PY
}

# The size of file $1 (0 when missing): where this run's lines of a log begin.
zo_log_size() {
  stat -c %s "$1" 2>/dev/null || echo 0
}

# Debian's udev rule hands /dev/kvm to group kvm (mode 0660). Where no udev ran, the
# device stays root-only, libvirtd finds its qemu capability cache stale on every call
# and re-probes qemu each time: a domain definition then takes minutes.
zo_fix_kvm_device() {
  if [ -c /dev/kvm ] && getent group kvm >/dev/null 2>&1; then
    chgrp kvm /dev/kvm 2>/dev/null && chmod 0660 /dev/kvm 2>/dev/null || true
  fi
}

# libvirt runs swtpm as tss, and swtpm's local CA signs each new vTPM's certificates
# under a lock in its directory. A swtpm that once ran as root (under a libvirtd started
# before the swtpm packages made the tss user) left that CA root's: every later vTPM
# then fails to start ("Need read/write rights on ...").
zo_fix_swtpm_localca() {
  local ca=/var/lib/swtpm-localca
  if [ -d "$ca" ] && getent passwd tss >/dev/null 2>&1; then
    chown -R tss:root "$ca" 2>/dev/null || true
  fi
}

zo_services_start() {
  zo_fix_kvm_device
  zo_fix_swtpm_localca
  if zo_libvirt_answers; then
    zo_libvirt_ready
    return 0
  fi
  local bin
  for bin in /usr/sbin/libvirtd /usr/sbin/virtlogd /usr/bin/virsh /usr/bin/python3; do
    if [ ! -x "$bin" ]; then
      echo "services: $bin is missing (run scripts/setup.sh)" >&2
      return 1
    fi
  done
  mkdir -p /run/libvirt /var/lib/libvirt /var/log/libvirt
  if ! zo_pidfile_held "$ZO_VIRTLOGD_PIDFILE" && ! zo_socket_answers "$ZO_VIRTLOGD_SOCK"; then
    zo_start_daemon "$ZO_VIRTLOGD_LOG" /usr/sbin/virtlogd --pid-file "$ZO_VIRTLOGD_PIDFILE"
  fi
  # A libvirtd that holds its pid file but does not answer yet may be starting up:
  # wait for it instead of starting a second one.
  local libvirtd_pid="" log_start
  log_start=$(zo_log_size "$ZO_LIBVIRTD_LOG")
  if ! zo_pidfile_held "$ZO_LIBVIRTD_PIDFILE"; then
    zo_start_daemon "$ZO_LIBVIRTD_LOG" /usr/sbin/libvirtd --pid-file "$ZO_LIBVIRTD_PIDFILE"
    libvirtd_pid="${ZO_STARTED_PIDS[-1]}"
  fi
  local waited
  for waited in $(seq 1 120); do
    if zo_libvirt_answers; then
      zo_libvirt_ready
      return 0
    fi
    if [ -n "$libvirtd_pid" ] && ! zo_pid_running "$libvirtd_pid"; then
      break
    fi
    sleep 0.5
  done
  if [ -z "$libvirtd_pid" ]; then
    echo "services: the libvirtd holding $ZO_LIBVIRTD_PIDFILE (pid $(cat "$ZO_LIBVIRTD_PIDFILE" 2>/dev/null)) does not answer on qemu:///system" >&2
    return 1
  fi
  echo "services: the libvirtd started now (pid $libvirtd_pid) did not answer on qemu:///system; its output:" >&2
  tail -c +"$((log_start + 1))" "$ZO_LIBVIRTD_LOG" 2>/dev/null | tail -n 20 >&2 || true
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
