#!/usr/bin/env python3
"""Makes each directory given exist inside the calling process's private mount
namespace without creating anything on the host: a test that mounts a tmpfs on a
fixed path of the product (/opt/vintrel/..., /marlowen/..., /run/zo) needs the
mount point, and creating it on the host would leave it behind after the run.
  usage (inside a private mount namespace, as root): python3 zo_private_dirs.py DIR...

For a missing directory, its deepest existing ancestor gets a tmpfs of this
namespace that shows the ancestor's entries again through bind mounts (so
writes below them still reach the host, as before); the missing part is then
created on that tmpfs. Below "/" the same is done with a new root (pivot_root):
a tmpfs, or, when ZO_PRIVATE_ROOT names an empty directory on the root file system
(in "/" or deeper, e.g. /var/tmp), that directory bound onto itself, so that "/" keeps
the root file system's device for programs that compare devices with it (the agent's
LUN check). The caller removes that directory afterwards; only empty entries are made
in it on the host.

All directories are done in one process with the system calls themselves: each
sandbox of the tests runs this, and a process per mount made the set-up costly.
Any failure ends the run with status 1 and a message.
"""

import ctypes
import os
import platform
import sys
import tempfile

MS_BIND = 0x1000
MS_REC = 0x4000
MNT_DETACH = 0x2
# pivot_root(2) has no libc wrapper.
PIVOT_ROOT = {"x86_64": 155, "aarch64": 41}

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]


class Failure(Exception):
    pass


def _check(rc, what):
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def mount(source, target, fstype=None, flags=0, data=None):
    _check(_libc.mount(os.fsencode(source), os.fsencode(target),
                       os.fsencode(fstype) if fstype else None, flags,
                       os.fsencode(data) if data else None),
           "mount %s on %s" % (source, target))


def umount_lazy(target):
    _check(_libc.umount2(os.fsencode(target), MNT_DETACH), "umount %s" % target)


def pivot_root(new_root, put_old):
    number = PIVOT_ROOT.get(platform.machine())
    if number is None:
        raise Failure("pivot_root: no system call number known for %s" % platform.machine())
    _libc.syscall.restype = ctypes.c_long
    _check(_libc.syscall(ctypes.c_long(number), ctypes.c_char_p(os.fsencode(new_root)),
                         ctypes.c_char_p(os.fsencode(put_old))), "pivot_root")


def is_mount_point(path):
    """Whether `path` is a mount point of this namespace (a bind of the same file system
    included, which a device comparison misses)."""
    with open("/proc/self/mountinfo", "rb") as f:
        for line in f:
            point = line.split(b" ")[4]
            for code in (b"\\040", b"\\011", b"\\012", b"\\134"):
                point = point.replace(code, bytes([int(code[1:], 8)]))
            if point == os.fsencode(path):
                return True
    return False


def scratch_outside(dir_):
    """A scratch mount point outside `dir_`; removed again at the end."""
    for base in ("/tmp", "/var/tmp", "/dev/shm"):
        if (base + "/").startswith(dir_ + "/"):
            continue
        if os.path.isdir(base) and os.access(base, os.W_OK):
            return tempfile.mkdtemp(prefix="zo-private.", dir=base)
    raise Failure("no scratch directory outside %s" % dir_)


def vanished(src, dst):
    """After a failed bind of `src` onto `dst`: fine when `src` is gone (and `dst` is
    removed again)."""
    if os.path.lexists(src):
        raise Failure("cannot bind %s onto %s" % (src, dst))
    try:
        os.rmdir(dst)
    except OSError:
        try:
            os.unlink(dst)
        except FileNotFoundError:
            pass


def rebind(src, dst):
    """Recreates entry `src` (of a bound copy of the old directory) as `dst` on the new
    tmpfs. `dst` may exist already. An entry that others remove meanwhile (a temporary
    directory of a test running beside) is left out."""
    if os.path.islink(src):
        if not os.path.islink(dst):
            try:
                target = os.readlink(src)
            except FileNotFoundError:
                return
            os.symlink(target, dst)
        return
    if os.path.isdir(src):
        if not os.path.isdir(dst):
            os.mkdir(dst)
        flags = MS_BIND | MS_REC
    elif os.path.exists(src):
        if not os.path.exists(dst):
            os.close(os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o666))
        flags = MS_BIND
    else:
        return
    try:
        mount(src, dst, flags=flags)
    except OSError:
        vanished(src, dst)


class PrivateDirs:
    def __init__(self):
        # The scratch mount point in use, removed on the way out also after a failure.
        self.scratch = ""
        self.root_is_own = False

    def cleanup(self):
        if self.scratch:
            try:
                umount_lazy(self.scratch)
            except OSError:
                pass
            try:
                os.rmdir(self.scratch)
            except OSError:
                pass
            self.scratch = ""

    def shadow_dir(self, dir_):
        """Puts a tmpfs on `dir_` that shows its entries as before."""
        old = scratch_outside(dir_)
        self.scratch = old
        mount(dir_, old, flags=MS_BIND | MS_REC)
        st = os.stat(dir_)
        mount("zo-private", dir_, "tmpfs", 0,
              "mode=%o,uid=%d,gid=%d" % (st.st_mode & 0o7777, st.st_uid, st.st_gid))
        for name in sorted(os.listdir(old)):
            rebind(os.path.join(old, name), os.path.join(dir_, name))
        umount_lazy(old)
        os.rmdir(old)
        self.scratch = ""

    def shadow_root(self):
        """Makes a new root that shows every top-level entry of the old one."""
        new = os.environ.get("ZO_PRIVATE_ROOT", "")
        if new:
            mount(new, new, flags=MS_BIND)
        else:
            new = scratch_outside("/nonexistent")
            self.scratch = new
            mount("zo-private", new, "tmpfs", 0, "mode=0755")
        for name in sorted(os.listdir("/")):
            if "/" + name != new:
                rebind("/" + name, new + "/" + name)
        # A new root below a top-level directory (/var/tmp/...) came along with that
        # directory's copy: there it would show the whole tree again.
        if os.path.isdir(new + new) and is_mount_point(new + new):
            umount_lazy(new + new)
        os.mkdir(new + "/.zo-old-root")
        os.chdir(new)
        pivot_root(".", ".zo-old-root")
        os.chdir("/")
        umount_lazy("/.zo-old-root")
        os.rmdir("/.zo-old-root")
        # The scratch mount point, seen through the new root's copy of the old mounts.
        self.cleanup()

    def make(self, want):
        if not want.startswith("/"):
            raise Failure("not an absolute path: %s" % want)
        if os.path.isdir(want):
            return
        have = want
        while not os.path.exists(have):
            have = os.path.dirname(have)
        have = os.path.realpath(have)
        if not os.path.isdir(have):
            raise Failure("%s is no directory" % have)
        if have == "/":
            # Once the root is this namespace's own, new top-level entries stay in it.
            if not self.root_is_own:
                self.shadow_root()
                self.root_is_own = True
        else:
            self.shadow_dir(have)
        os.makedirs(want, exist_ok=True)


def main(argv):
    dirs = PrivateDirs()
    try:
        for want in argv[1:]:
            dirs.make(want)
    except (Failure, OSError) as exc:
        sys.stderr.write("zo_private_dirs: %s\n" % exc)
        return 1
    finally:
        dirs.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
