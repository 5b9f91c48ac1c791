#!/bin/sh
# Makes each directory given exist inside the calling process's private mount
# namespace without creating anything on the host: a test that mounts a tmpfs on a
# fixed path of the product (/opt/vintrel/..., /marlowen/..., /run/zo) needs the
# mount point, and creating it on the host would leave it behind after the run.
#   usage (inside a private mount namespace, as root): sh zo_private_dirs.sh DIR...
#
# For a missing directory, its deepest existing ancestor gets a tmpfs of this
# namespace that shows the ancestor's entries again through bind mounts (so
# writes below them still reach the host, as before); the missing part is then
# created on that tmpfs. Below "/" the same is done with a new root (pivot_root):
# a tmpfs, or, when ZO_PRIVATE_ROOT names an empty directory on the root file system
# (in "/" or deeper, e.g. /var/tmp), that directory bound onto itself, so that "/" keeps
# the root file system's device for programs that compare devices with it (the agent's
# LUN check). The caller removes that directory afterwards; only empty entries are made
# in it on the host.
set -eu

die() {
  echo "zo_private_dirs: $*" >&2
  exit 1
}

# A scratch mount point outside $1; removed again at the end.
scratch_outside() {
  for base in /tmp /var/tmp /dev/shm; do
    case "$base/" in
      "$1"/*) continue ;;
    esac
    if [ -d "$base" ] && [ -w "$base" ]; then
      mktemp -d "$base/zo-private.XXXXXX"
      return 0
    fi
  done
  die "no scratch directory outside $1"
}

# Recreates entry $1 (of a bound copy of the old directory) as $2 on the new tmpfs.
# $2 may exist already: mount itself keeps its lock files in /run/mount. An entry that
# others remove meanwhile (a temporary directory of a test running beside) is left out.
rebind() {
  if [ -L "$1" ]; then
    [ -L "$2" ] || ln -s "$(readlink "$1")" "$2"
  elif [ -d "$1" ]; then
    [ -d "$2" ] || mkdir "$2"
    mount --rbind "$1" "$2" 2>/dev/null || vanished "$1" "$2"
  elif [ -e "$1" ]; then
    [ -e "$2" ] || : >"$2"
    mount --bind "$1" "$2" 2>/dev/null || vanished "$1" "$2"
  fi
}

# After a failed bind of $1 onto $2: fine when $1 is gone (and $2 is removed again).
vanished() {
  if [ -e "$1" ] || [ -L "$1" ]; then
    echo "zo_private_dirs: cannot bind $1 onto $2" >&2
    return 1
  fi
  rmdir "$2" 2>/dev/null || rm -f "$2"
}

# Every entry of directory $1 (dot files included), one per line.
entries() {
  for e in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    if [ -e "$e" ] || [ -L "$e" ]; then
      printf '%s\n' "${e##*/}"
    fi
  done
}

# The scratch mount point in use, removed on the way out also after a failure.
scratch=""
cleanup() {
  if [ -n "$scratch" ]; then
    umount -l "$scratch" 2>/dev/null || true
    rmdir "$scratch" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Puts a tmpfs on directory $1 that shows its entries as before.
shadow_dir() {
  dir=$1
  old=$(scratch_outside "$dir")
  scratch=$old
  mount --rbind "$dir" "$old"
  mount -t tmpfs -o "mode=$(stat -c %a "$dir"),uid=$(stat -c %u "$dir"),gid=$(stat -c %g "$dir")" \
    zo-private "$dir"
  entries "$old" | while IFS= read -r name; do
    rebind "$old/$name" "$dir/$name"
  done
  umount -l "$old"
  rmdir "$old"
  scratch=""
}

# Makes a new root that shows every top-level entry of the old one.
shadow_root() {
  if [ -n "${ZO_PRIVATE_ROOT:-}" ]; then
    new=$ZO_PRIVATE_ROOT
    mount --bind "$new" "$new"
  else
    new=$(scratch_outside /nonexistent)
    scratch=$new
    mount -t tmpfs -o mode=0755 zo-private "$new"
  fi
  entries / | while IFS= read -r name; do
    if [ "/$name" != "$new" ]; then
      rebind "/$name" "$new/$name"
    fi
  done
  # A new root below a top-level directory (/var/tmp/...) came along with that
  # directory's copy: there it would show the whole tree again.
  if [ -d "$new$new" ] && mountpoint -q "$new$new"; then
    umount -l "$new$new"
  fi
  mkdir "$new/.zo-old-root"
  cd "$new"
  pivot_root . .zo-old-root
  cd /
  umount -l /.zo-old-root
  rmdir /.zo-old-root
  # The scratch mount point, seen through the new root's copy of the old mounts.
  cleanup
  scratch=""
}

for want in "$@"; do
  case "$want" in
    /*) ;;
    *) die "not an absolute path: $want" ;;
  esac
  [ -d "$want" ] && continue
  have=$want
  while [ ! -e "$have" ]; do
    have=$(dirname "$have")
  done
  have=$(realpath "$have")
  [ -d "$have" ] || die "$have is no directory"
  if [ "$have" = / ]; then
    # Once the root is this namespace's own, new top-level entries stay in it.
    if [ -z "${root_is_own:-}" ]; then
      shadow_root
      root_is_own=1
    fi
  else
    shadow_dir "$have"
  fi
  mkdir -p "$want"
done
