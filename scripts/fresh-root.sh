#!/usr/bin/env bash
# Runs a command of this tree the way a new user's machine would: as root inside a
# minimal Debian 12 root (debootstrap --variant=minbase, made in <dir>/root when
# missing, from the Debian mirror this host's apt sources name, or ZO_DEBIAN_MIRROR).
# First scripts/setup.sh runs there with the host's network, then the command runs
# with its own network namespace. Both get their own mount and pid namespaces, a fresh /run and /tmp, and this worktree
# bound at the same path, its build trees (build, build-asan, build-fuzz, build-tsan)
# replaced by the root's own under <dir>/builds, so nothing built on the host is
# reused and no daemon, socket or port of the host is seen. Everything the command
# started ends with its pid namespace. Needs debootstrap on the host: installed with
# apt-get when missing.
#   usage: bash scripts/fresh-root.sh <dir> <command...>
#   e.g.   bash scripts/fresh-root.sh /tmp/fresh bash scripts/test.sh
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 <dir> <command...>" >&2
  exit 2
fi
base=$(realpath -m "$1")
shift
tree=$(cd "$(dirname "$0")/.." && pwd)
root="$base/root"

# The first mirror this host's own apt takes bookworm from: one-line entries
# (/etc/apt/sources.list, *.list) or deb822 stanzas (*.sources).
host_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                       if ($(i + 1) == "bookworm") { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         { types = uris = suites = ""; on = 1
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^Types:/) types = " " substr($i, 7) " "
             else if ($i ~ /^URIs:/) uris = substr($i, 6)
             else if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
             else if ($i ~ /^Enabled:[ \t]*no/) on = 0
           }
           if (on && types ~ /[ \t]deb[ \t]/ && suites ~ /[ \t]bookworm[ \t]/) {
             split(uris, u, " "); print u[1]; exit } }' "$f"
  done | head -n 1
}

if [ ! -x "$root/bin/bash" ]; then
  if ! command -v debootstrap >/dev/null 2>&1; then
    echo "fresh-root: installing debootstrap on this host"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
  fi
  mirror=${ZO_DEBIAN_MIRROR:-$(host_mirror)}
  if [ -z "$mirror" ]; then
    echo "fresh-root: no bookworm mirror in this host's apt sources; name one with ZO_DEBIAN_MIRROR=<url>" >&2
    exit 1
  fi
  mkdir -p "$base"
  debootstrap --variant=minbase bookworm "$root" "$mirror"
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/" 2>/dev/null &&
    rm -f "$root/etc/apt/sources.list" || true
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"

# In the new namespaces: private mounts, then the root becomes /. $1 = command line (quoted).
inner='
set -euo pipefail
root=$ZO_FRESH_ROOT tree=$ZO_FRESH_TREE builds=$ZO_FRESH_BUILDS
# As on a real machine, / is a mount point (the root itself, bound onto itself).
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys" 2>/dev/null || mount --rbind /sys "$root/sys"
# A /dev of its own: nodes made like those of the host (type, numbers, mode) but owned
# by root here, so a chgrp or chmod inside (the services script does one on /dev/kvm,
# with the kvm group of this root) changes only this copy, never the node of the host.
# Spare loop nodes, since no udev here makes the ones the kernel adds later (the nodes
# of the partitions of a loop device are made by the tests that partition one).
mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
find /dev \( -path /dev/pts -o -path /dev/shm -o -path /dev/mqueue -o -path /dev/hugepages \) \
  -prune -o \( -type c -o -type b \) -print | while IFS= read -r node; do
  copy="$root$node"
  mkdir -p "${copy%/*}"
  type=c
  if [ -b "$node" ]; then type=b; fi
  mknod -m "$(stat -c %a "$node")" "$copy" "$type" \
    "$((0x$(stat -c %t "$node")))" "$((0x$(stat -c %T "$node")))"
done
for n in $(seq 0 255); do
  if [ ! -e "$root/dev/loop$n" ]; then mknod -m 0660 "$root/dev/loop$n" b 7 "$n"; fi
done
mkdir -p "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
rm -f "$root/dev/ptmx"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mkdir -p "$root$tree"
mount --bind "$tree" "$root$tree"
for b in build build-asan build-fuzz build-tsan; do
  mkdir -p "$builds/$b" "$tree/$b"
  mount --bind "$builds/$b" "$root$tree/$b"
done
if [ "$ZO_FRESH_NET" = own ]; then ip link set lo up; fi
# pivot_root rather than chroot: a process that enters a mount namespace (nsenter, as
# the end-to-end harness does) lands in the root of that namespace: it must be the new root.
cd "$root"
mkdir -p .fresh-old-root
pivot_root . .fresh-old-root
exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root TERM=dumb LANG=C.UTF-8 $(env | grep -E "^(ZO_JOBS|ZO_SANITIZE|FUZZ_[A-Z_]+)=" || true) \
  /bin/bash -c "umount -l /.fresh-old-root && rmdir /.fresh-old-root && cd \"$tree\" && $1"
'
quoted=$(printf '%q ' "$@")
export ZO_FRESH_ROOT="$root" ZO_FRESH_TREE="$tree" ZO_FRESH_BUILDS="$base/builds"
mkdir -p "$base/builds"

echo "fresh-root: scripts/setup.sh in $root"
ZO_FRESH_NET=host unshare --mount --pid --fork bash -c "$inner" inner "bash scripts/setup.sh"
echo "fresh-root: $* in $root"
ZO_FRESH_NET=own unshare --mount --pid --net --fork bash -c "$inner" inner "$quoted"
