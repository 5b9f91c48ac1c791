#!/usr/bin/python3
"""Test stand-in for the product's rir client daemon, which is not on this platform.

Tests install it as /opt/vintrel/rir-client/rir2-clientd inside a private mount
namespace only (a tmpfs over that directory), never on the host. It takes the
daemon's command line

    rir2-clientd /r <ip> /p <port> /t <type> [/d <log dir> /l <level>] /m <mount dir>

appends its argv as one JSON line to "argv.log" beside itself and bind-mounts a local
pool directory onto the mount directory. "standin.conf" beside it holds key=value
lines: pool=<directory to mount>, mode=<mount|device|slow|never|fail|swap>, and log=yes to
have it write "rir2-clientd.log" into its log directory (/d), as the daemon logs there.
  mount  mounts before it exits;
  device mounts the ext4 file system of the block device `pool` instead, a mount of its
         own as a network pool's is (its own device number, not a bind of a directory);
  swap   moves the mount directory aside (to "<dir>.aside"), makes a new directory of
         that name and mounts on the new one;
  slow   exits at once and leaves a detached child (its pid in "slow.pid") that
         mounts 4 s later, after the agent's 2 s wait;
  never  exits with 0 and mounts nothing;
  fail   exits with 1 and mounts nothing.
Like the daemon, it never leaves a process holding its caller's output.
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def parse(args):
    """The option values, or None when argv is not the daemon's command line."""
    if len(args) % 2 or not args:
        return None
    opts = dict(zip(args[0::2], args[1::2]))
    order = [args[i] for i in range(0, len(args), 2)]
    if order not in (["/r", "/p", "/t", "/m"], ["/r", "/p", "/t", "/d", "/l", "/m"]):
        return None
    return opts


def config():
    conf = {}
    with open(os.path.join(HERE, "standin.conf")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key:
                conf[key] = value
    return conf


def bind(pool, mount_dir):
    return subprocess.run(["mount", "--bind", pool, mount_dir],
                          stdin=subprocess.DEVNULL).returncode


def main():
    with open(os.path.join(HERE, "argv.log"), "a") as log:
        log.write(json.dumps(sys.argv[1:]) + "\n")
    opts = parse(sys.argv[1:])
    if opts is None:
        return 2
    conf = config()
    if conf.get("log") == "yes" and "/d" in opts:
        with open(os.path.join(opts["/d"], "rir2-clientd.log"), "a") as log:
            log.write("started for %s\n" % opts["/m"])
    mode = conf.get("mode", "mount")
    if mode == "never":
        return 0
    if mode == "fail":
        return 1
    if mode == "mount":
        return bind(conf["pool"], opts["/m"])
    if mode == "device":
        return subprocess.run(["mount", "-t", "ext4", "-o", "nosuid,nodev", conf["pool"],
                               opts["/m"]], stdin=subprocess.DEVNULL).returncode
    if mode == "swap":
        mount_dir = opts["/m"].rstrip("/")
        os.rename(mount_dir, mount_dir + ".aside")
        os.mkdir(mount_dir, 0o755)
        return bind(conf["pool"], mount_dir)
    # slow: detach from the caller's session and output, then mount late.
    if os.fork() > 0:
        return 0
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    with open(os.path.join(HERE, "slow.pid"), "w") as f:
        f.write(str(os.getpid()))
    time.sleep(4)
    bind(conf["pool"], opts["/m"])
    with open(os.path.join(HERE, "slow.done"), "w") as f:
        f.write("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
