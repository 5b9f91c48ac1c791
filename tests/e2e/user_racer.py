"""A local user racing the agent: an unprivileged process (setpriv to the user's uid)
that exchanges two names of a directory in a loop with renameat2(RENAME_EXCHANGE), as
someone who owns a directory on the agent's way and a link beside it does; or one that
reads every file of a directory it may list, looking for a backup point's bytes."""

import os
import subprocess
import sys

# Runs as the user on the directory open at the descriptor argv[1]; reports "ready" once it loops,
# and the number of exchanges made once it is told to stop (SIGTERM).
_LOOP = r"""
import ctypes, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
DIR, RENAME_EXCHANGE = int(sys.argv[1]), 2
first, second = sys.argv[2].encode(), sys.argv[3].encode()
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
print("ready", flush=True)
count = 0
while not stop:
    if libc.renameat2(DIR, first, DIR, second, RENAME_EXCHANGE) == 0:
        count += 1
print(count, flush=True)
"""


class ExchangeLoop:
    """uid exchanges the names first and second of directory (the test's path of it,
    handed over open: the user needs no way to it) until stop(), which returns how many
    exchanges were made."""

    def __init__(self, test, directory, first, second, uid=1000):
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            self.proc = subprocess.Popen(
                ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                 sys.executable, "-c", _LOOP, str(dir_fd), first, second],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                pass_fds=(dir_fd,))
        finally:
            os.close(dir_fd)
        self.count = None
        test.addCleanup(self.stop)
        if self.proc.stdout.readline().strip() != b"ready":
            self.proc.kill()
            _, err = self.proc.communicate(timeout=30)
            test.fail("the user's exchange loop did not start: %s" % err.decode(errors="replace"))

    def stop(self):
        if self.count is None:
            if self.proc.poll() is None:
                self.proc.terminate()
            out, err = self.proc.communicate(timeout=30)
            if not out.split():
                raise AssertionError("the exchange loop ended without a count: %s"
                                     % err.decode(errors="replace"))
            self.count = int(out.split()[-1])
        return self.count


# Runs as the user: reads every file of the directory open at argv[1] again and again,
# and reports each name under which it read the marker (hex, argv[2]) once told to stop.
_READ_LOOP = r"""
import os, signal, sys
DIR, marker = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
stop, seen = [], set()
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
print("ready", flush=True)
passes = 0
while not stop:
    passes += 1
    for name in os.listdir(DIR):
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=DIR)
        except OSError:
            continue
        try:
            if marker in os.read(fd, 1 << 20):
                seen.add(name)
        except OSError:
            pass
        finally:
            os.close(fd)
print(passes, *sorted(seen), flush=True)
"""


class ReadLoop:
    """uid reads every file of directory (handed over open) in a loop, as a user who may
    list a pool directory does, until stop(), which returns the names under which it
    read marker (bytes of a backup point's disk)."""

    def __init__(self, test, directory, marker, uid=1000):
        dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            self.proc = subprocess.Popen(
                ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                 sys.executable, "-c", _READ_LOOP, str(dir_fd), marker.hex()],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                pass_fds=(dir_fd,))
        finally:
            os.close(dir_fd)
        self.seen = None
        test.addCleanup(self.stop)
        if self.proc.stdout.readline().strip() != b"ready":
            self.proc.kill()
            _, err = self.proc.communicate(timeout=30)
            test.fail("the user's read loop did not start: %s" % err.decode(errors="replace"))

    def stop(self):
        if self.seen is None:
            if self.proc.poll() is None:
                self.proc.terminate()
            out, err = self.proc.communicate(timeout=30)
            words = out.split()
            if not words or not words[0].isdigit() or int(words[0]) == 0:
                raise AssertionError("the read loop never ran: %s"
                                     % err.decode(errors="replace"))
            self.seen = [w.decode() for w in words[1:]]
        return self.seen
