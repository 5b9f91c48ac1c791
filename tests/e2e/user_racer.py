"""A local user racing the agent: an unprivileged process (setpriv to the user's uid)
that exchanges two names of a directory in a loop with renameat2(RENAME_EXCHANGE), as
someone who owns a directory on the agent's way and a link beside it does."""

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
