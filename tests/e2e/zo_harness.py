"""Runs the real agent binary in a throw-away mount and network namespace.

A keeper process holds the namespaces: its own loopback, and tmpfs on the pid
directory (/run/zo, which /var/run/zo names too), both settings directories, the
product's storage directory /marlowen (LUN mounts below it, the rir mount base
/marlowen/rir-client in it), /var/log and the agent's state directory /var/lib/zo. Agents are
started inside with nsenter, so many tests run at once without sharing port 12467,
pid files, settings, logs or state.
Tests reach the sandbox's files through /proc/<keeper>/root and its port
through sockets created in the keeper's network namespace. Every process the
sandbox starts is stopped by its pid when the sandbox closes.
"""

import ctypes
import glob
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ET


class _LogSafeNames(tempfile._RandomNameSequence):
    """Random parts of temporary names that can never spell, alone or with the text
    before them, a word the agent's log filter drops whole lines for ("pass", "key",
    "token", "pwd"): a line naming such a directory would never reach the log."""
    characters = "abcfghijlmqruvxz0123456789_"


tempfile._name_sequence = _LogSafeNames()

AGENT_PORT = 12467
SETTINGS_FILE = "/opt/vintrel/service_conf/d3u_agent.xml"
AGENT_CONF = "/etc/zo_agent/cd_agent.conf"
PID_FILE = "/run/zo/d3odiv_agent.pid"
RIR_BASE = "/marlowen/rir-client"
# The agent's settings directory too: an agent of a test reads no settings but its test's,
# whatever the host's /etc/zo_agent/cd_agent.conf says (AllowedPeers above all).
SANDBOX_DIRS = ("/run/zo", "/opt/vintrel/service_conf", "/marlowen", "/var/log", "/var/lib/zo",
                os.path.dirname(AGENT_CONF))

_PRIVATE_DIRS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "support", "zo_private_dirs.py")

# The agent's log leaves out lines holding a secret word ("pwd", "key", ...): a default
# temporary name ("tmp" and a random "wd..." is "tmpwd...") would now and then hide the
# line a test waits for.
tempfile.template = "zo-"

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def agent_binary():
    path = os.environ.get("ZO_AGENT_BIN")
    if not path:
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        path = os.path.join(root, "build", "bin", "d3odiv_agent")
    return path


_libvirt_state = {}


def libvirt_answers():
    if "answers" not in _libvirt_state:
        try:
            rc = subprocess.run(["virsh", "-c", "qemu:///system", "version"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                timeout=120).returncode
        except (OSError, subprocess.TimeoutExpired):
            rc = 1
        _libvirt_state["answers"] = rc == 0
    return _libvirt_state["answers"]


def require_libvirt(test):
    """Skips a test when no libvirtd answers, unless the run requires one."""
    if libvirt_answers():
        return
    message = "libvirtd does not answer on qemu:///system (see scripts/services.sh)"
    if os.environ.get("ZO_REQUIRE_LIBVIRT") == "1":
        test.fail(message)
    raise unittest.SkipTest(message)


def socket_in_netns(netns_path, family=socket.AF_INET):
    """A TCP socket of `family` that lives in the network namespace at `netns_path`.

    setns() of a network namespace only moves the calling thread, so a short-lived
    thread switches over, creates the socket, and ends."""
    result = {}

    def create():
        try:
            fd = os.open(netns_path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "setns: " + os.strerror(err))
            finally:
                os.close(fd)
            result["sock"] = socket.socket(family, socket.SOCK_STREAM)
        except BaseException as exc:  # handed to the caller's thread
            result["error"] = exc

    worker = threading.Thread(target=create)
    worker.start()
    worker.join()
    if "error" in result:
        raise result["error"]
    return result["sock"]


def tmpfs_lines(dirs, options=None):
    """Sandbox shell lines that put a fresh tmpfs (mounted with `options`) on each
    directory; see tmpfs_mount_lines."""
    return tmpfs_mount_lines([(d, options) for d in dirs])


def tmpfs_mount_lines(mounts):
    """Sandbox shell lines that put a fresh tmpfs on each (directory, options) of
    `mounts`, the directories made first when missing, in the sandbox only and in one
    run for all (tests/support/zo_private_dirs.py): nothing is left on the host."""
    # Quoted, and separate commands rather than an "&&" list: the checkout may lie below
    # a path with spaces, and under "set -e" a failed first half of a list would let the
    # sandbox go on with the host's own directory.
    # The interpreter running the tests: a "python3" found on PATH may be a wrapper
    # that starts processes of its own.
    lines = ["%s -I -S %s %s" % (shlex.quote(sys.executable), shlex.quote(_PRIVATE_DIRS),
                                 " ".join(shlex.quote(d) for d, _ in mounts))]
    for d, options in mounts:
        opts = " -o " + shlex.quote(options) if options else ""
        lines.append("mount -t tmpfs%s zo-e2e %s" % (opts, shlex.quote(d)))
    return lines


def nfslike_binary():
    """The NFS-like FUSE file system the tests build (tests/support/nfslike)."""
    binary_dir = os.environ.get("ZO_BINARY_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build")
    return os.path.join(binary_dir, "bin", "zo_nfslike_fs")


# Mounts a FUSE file system at argv[1] as uid argv[2] mounts one with allow_other (the
# kernel's user_id), then runs argv[3:] as that user on the mount's descriptor
# (/dev/fd/<n>, which libfuse takes as mounted already).
_USER_FUSE_MOUNT = r"""
import ctypes, os, sys
inner, user = sys.argv[1], int(sys.argv[2])
fd = os.open("/dev/fuse", os.O_RDWR)
os.set_inheritable(fd, True)
options = ("fd=%d,rootmode=40000,user_id=%d,group_id=%d,allow_other,default_permissions"
           % (fd, user, user))
libc = ctypes.CDLL(None, use_errno=True)
if libc.mount(b"zo-nfslike", inner.encode(), b"fuse.zo-nfslike", 6, options.encode()) != 0:
    sys.exit("mount: %s" % os.strerror(ctypes.get_errno()))
argv = sys.argv[3:5] + ["/dev/fd/%d" % fd] + sys.argv[5:]
os.execvp("setpriv", ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                      "--inh-caps=-all"] + argv)
"""


class NfsLikeMount:
    """The NFS-like file system (see tests/support/nfslike/zo_nfslike_fs.cpp) mounted at
    `inner` in a sandbox only, over the directory `backing` as the sandbox sees it (`inner`
    itself by default: a host directory such as an export root then shows its files
    through it in the sandbox, while the test reads and writes them on the host without
    the file system's ways and without its freezes). Stopped by its pid with the sandbox.

    freeze() makes every call (or the named operations) wait until thaw(); held() lists
    the calls that started waiting, "<op> <path>" each."""

    def __init__(self, sandbox, inner, backing=None, locks_granted=False, user=None,
                 report_owner=None, squash=None):
        self.sandbox = sandbox
        self.inner = inner
        self.control = os.path.join(sandbox.workdir, "nfslike-%s.ctl" % uuid.uuid4().hex[:8])
        sandbox.run(["mkdir", "-p", inner])
        self.output_path = self.control + ".out"
        argv = [nfslike_binary(), backing or inner, inner, "--control", self.control]
        if user is not None:
            # A user's mount: the kernel's record says user_id=<user>, as fusermount3
            # makes it, and its daemon runs as the user on the mount's descriptor.
            argv = [sys.executable, "-c", _USER_FUSE_MOUNT, inner, str(user),
                    nfslike_binary(), backing or inner]
        with open(self.output_path, "wb") as out:
            self.popen = subprocess.Popen(
                ["nsenter", "-t", str(sandbox.keeper.pid), "-m", "--"] + argv +
                (["--locks-granted"] if locks_granted else []) +
                (["--report-owner", report_owner] if report_owner else []) +
                (["--%s-squash" % squash[0], "%d:%d" % squash[1:]] if squash else []),
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        sandbox.adopt_pid(self.popen.pid)
        deadline = time.monotonic() + 30
        while not self.mounted():
            if self.popen.poll() is not None or time.monotonic() > deadline:
                with open(self.output_path, "rb") as f:
                    raise AssertionError("the NFS-like file system never mounted at %s: %s"
                                         % (inner, f.read().decode(errors="replace")))
            time.sleep(0.02)

    def mounted(self):
        with open("/proc/%d/mountinfo" % self.sandbox.keeper.pid) as f:
            for line in f:
                fields = line.split()
                fstype = fields[fields.index("-") + 1]
                if fields[4] == self.inner and fstype == "fuse.zo-nfslike":
                    return True
        return False

    def freeze(self, *ops):
        """Freezes the operations named (getattr, open, unlink, rename, ...), or every
        call when none is named."""
        tmp = self.control + ".new"
        with open(tmp, "w") as f:
            f.write("".join(op + "\n" for op in (ops or ("all",))))
        os.rename(tmp, self.control)

    def fail(self, *ops):
        """The named operations fail with EIO from now on (frozen calls of them too),
        doing nothing; every other call runs."""
        self.freeze(*("fail " + op for op in ops))

    def thaw(self):
        if os.path.exists(self.control):
            os.unlink(self.control)

    def held(self):
        try:
            with open(self.control + ".held") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_held(self, op, path=None, timeout=60):
        """Waits until a call of `op` (on `path`, as the mount names it: "/" is its root;
        a '*' in it matches within one name, as a freeze line's does) waits at the
        freeze; returns its line."""
        deadline = time.monotonic() + timeout
        want = op if path is None else "%s %s" % (op, path)
        pattern = re.compile("".join("[^/]*" if part == "*" else re.escape(part)
                                     for part in re.split(r"(\*)", want)) + "$")
        while True:
            found = [line for line in self.held()
                     if pattern.match(line) or (path is None and line.split(" ", 1)[0] == op)]
            if found:
                return found[0]
            if time.monotonic() > deadline:
                raise AssertionError("no %s call reached the freeze; held: %r"
                                     % (op, self.held()))
            time.sleep(0.02)

    def close(self):
        """Thaws, stops the file system and unmounts it."""
        self.thaw()
        self.kill()

    def kill(self):
        """Stops the file system as it is, frozen calls unanswered (they fail with
        ENOTCONN, a killed caller then ends), and unmounts it."""
        if self.popen.poll() is None:
            self.popen.kill()
        self.popen.wait(timeout=30)
        if self.popen.pid in self.sandbox.foreign_pids:
            self.sandbox.foreign_pids.remove(self.popen.pid)
        self.sandbox.run(["umount", "-l", self.inner], check=False)


class AgentProcess:
    """One agent started in a sandbox; owns its Popen and output file."""

    def __init__(self, sandbox, popen, output_path):
        self.sandbox = sandbox
        self.popen = popen
        self.output_path = output_path

    @property
    def pid(self):
        return self.popen.pid

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait(self, timeout=30):
        return self.popen.wait(timeout=timeout)

    def signal(self, sig):
        if self.popen.poll() is None:
            os.kill(self.popen.pid, sig)

    def stop(self):
        if self.popen.poll() is None:
            os.kill(self.popen.pid, signal.SIGKILL)
        self.popen.wait(timeout=30)


class Sandbox:
    """The namespaces and directories of one test; see the module text."""

    def __init__(self, hide_libvirt=False, prelude=""):
        self.workdir = tempfile.mkdtemp(prefix="zo-e2e-")
        # Where the sandbox's root is built when a directory it needs lacks its
        # top-level part on the host (/marlowen): on the root file system, so "/"
        # keeps its device inside. Holds only empty entries on the host; removed on close.
        self.private_root = tempfile.mkdtemp(prefix=".zo-e2e-root.", dir=private_root_parent())
        # It becomes "/" inside: every user must be able to walk it (qemu, run by
        # libvirtd as its own user, loads its modules below it).
        os.chmod(self.private_root, 0o755)
        self.agents = []
        self.foreign_pids = []
        self.nfslike_mounts = []
        lines = ["set -e", "ip link set lo up"]
        mounts = [(d, "mode=0755") for d in SANDBOX_DIRS]
        if hide_libvirt:
            mounts.append(("/run/libvirt", None))
        lines += tmpfs_mount_lines(mounts)
        lines.append("mkdir %s" % shlex.quote(RIR_BASE))
        # /var/run is /run on current systems; where it is not, its pid directory too.
        lines.append("if [ ! -L /var/run ]; then\n%s\nfi"
                     % "\n".join(tmpfs_lines(["/var/run/zo"], "mode=0755")))
        if prelude:
            lines.append(prelude)
        lines += ["echo ready", "exec sleep infinity"]
        self.keeper = subprocess.Popen(
            ["unshare", "--mount", "--net", "--propagation", "private",
             "env", "ZO_PRIVATE_ROOT=" + self.private_root, "sh", "-c", "\n".join(lines)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = self.keeper.stdout.readline()
        if ready.strip() != b"ready":
            err = self.keeper.stderr.read().decode(errors="replace")
            self.keeper.kill()
            self.keeper.wait()
            shutil.rmtree(self.workdir, ignore_errors=True)
            remove_empty_tree(self.private_root)
            raise RuntimeError("sandbox set-up failed: " + err)

    # Paths and files -------------------------------------------------------

    def path(self, inner):
        """The host path of `inner` as the sandbox sees it."""
        return "/proc/%d/root%s" % (self.keeper.pid, inner)

    def write_file(self, inner, content, mode=0o644):
        host = self.path(inner)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.chmod(host, mode)

    def write_settings(self, xml_text):
        self.write_file(SETTINGS_FILE, xml_text)

    def write_agent_conf(self, text):
        """Writes the agent's key=value settings file as the sandbox sees it (its directory
        is the sandbox's own: the host's stays untouched and unread)."""
        self.write_file(AGENT_CONF, text)

    def read_file(self, inner):
        with open(self.path(inner), "rb") as f:
            return f.read()

    def run(self, argv, check=True):
        """Runs a command inside the sandbox's namespaces."""
        return subprocess.run(
            ["nsenter", "-t", str(self.keeper.pid), "-m", "-n", "--"] + list(argv),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            check=check, timeout=60)

    def all_logs(self):
        """(name, text) of every log file the sandbox's agents wrote, for a failed test."""
        found = []
        for name in sorted(glob.glob(self.path("/var/log") + "/**/*.log", recursive=True)):
            with open(name, "rb") as f:
                found.append((os.path.basename(name), f.read().decode(errors="replace")))
        return found

    def log_text(self):
        """Every line the agent wrote into its request log files."""
        text = []
        pattern = self.path("/var/log") + "/**/d3odiv_*.log"
        for name in sorted(glob.glob(pattern, recursive=True)):
            with open(name, "rb") as f:
                text.append(f.read().decode(errors="replace"))
        return "".join(text)

    def agent_threads(self):
        """Where each thread of the last agent waits now (its kernel function and the
        call it is in), one line, for a report of a wait that never ended."""
        if not self.agents or self.agents[-1].popen.poll() is not None:
            return "no agent runs"
        pid = self.agents[-1].pid
        threads = []
        for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            parts = []
            for name in ("comm", "wchan", "syscall"):
                try:
                    with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
                        parts.append(f.read().split("\n")[0].split(" ")[0])
                except OSError:
                    parts.append("?")
            threads.append("%s %s" % (tid, "/".join(parts)))
        return "agent %d threads (comm/wchan/call): %s" % (pid, ", ".join(threads))

    def wait_for_log(self, regex, timeout=120, count=1):
        """Waits until `regex` matches `count` log lines; returns the matches."""
        pattern = re.compile(regex, re.M)
        deadline = time.monotonic() + timeout
        while True:
            found = pattern.findall(self.log_text())
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                # Where the running agent's threads wait comes first: what a truncated
                # report shows of a hang.
                raise AssertionError("log never showed %r %d time(s); %s; log:\n%s"
                                     % (regex, count, self.agent_threads(),
                                        self.log_text()[-4000:]))
            time.sleep(0.05)

    def result_lines(self):
        return re.findall(r"\[task_id = (-?\d+)\] request: (.*)$", self.log_text(), re.M)

    # Agents ----------------------------------------------------------------

    def start_agent(self, args=(), close_stdio=False, wait_listening=True, prefix=()):
        """Starts the agent; `prefix` is a command line put in front of it (prlimit)."""
        output_path = os.path.join(self.workdir, "agent-%d.out" % len(self.agents))
        out = open(output_path, "wb")
        preexec = None
        if close_stdio:
            def preexec():
                for fd in (0, 1, 2):
                    os.close(fd)
        popen = subprocess.Popen(
            # The agent's working directory (where a core file would go) is the
            # test's own temporary directory, removed with the sandbox.
            ["nsenter", "-t", str(self.keeper.pid), "-m", "-n", "--wd=" + self.workdir, "--"]
            + list(prefix) + [agent_binary()]
            + list(args),
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
            preexec_fn=preexec)
        out.close()
        agent = AgentProcess(self, popen, output_path)
        self.agents.append(agent)
        if wait_listening:
            self.wait_listening(agent)
        return agent

    def listening(self):
        """True when something listens on the agent port in the sandbox (IPv4 or IPv6)."""
        port = ":%04X" % AGENT_PORT
        for table in ("tcp", "tcp6"):
            try:
                with open("/proc/%d/net/%s" % (self.keeper.pid, table)) as f:
                    lines = f.readlines()[1:]
            except FileNotFoundError:  # a kernel without IPv6
                continue
            for line in lines:
                fields = line.split()
                if fields[1].endswith(port) and fields[3] == "0A":
                    return True
        return False

    def wait_listening(self, agent=None, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.listening():
            if agent is not None and agent.popen.poll() is not None:
                raise AssertionError("agent exited with %s before listening:\n%s"
                                     % (agent.popen.returncode, agent.output()))
            if time.monotonic() > deadline:
                raise AssertionError("agent not listening after %ss" % timeout)
            time.sleep(0.02)

    def adopt_pid(self, pid):
        """Stops `pid` (a process the agent forked) when the sandbox closes."""
        self.foreign_pids.append(pid)

    def connect(self, timeout=120.0, host="127.0.0.1", source=None):
        """A connection to the agent at `host`, from the local address `source` when given
        (one of the sandbox's own, see add_address)."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        sock = socket_in_netns("/proc/%d/ns/net" % self.keeper.pid, family)
        try:
            sock.settimeout(timeout)
            if source is not None:
                sock.bind((source, 0))
            sock.connect((host, AGENT_PORT))
        except BaseException:
            sock.close()
            raise
        return sock

    def add_address(self, cidr):
        """Gives the sandbox's loopback one more address (IPv4 or IPv6, with its prefix)."""
        argv = ["ip", "addr", "add", cidr, "dev", "lo"]
        if ":" in cidr:
            argv.append("nodad")
        self.run(argv)

    def mount_nfslike(self, inner, backing=None, locks_granted=False, user=None,
                      report_owner=None, squash=None):
        """Mounts the NFS-like file system at `inner` (see NfsLikeMount): an export root
        or a pool directory on "network storage"; with locks_granted, one whose locks
        are granted to anyone; with user (a uid), mounted by that user (allow_other);
        with report_owner ("uid:gid"), reporting that owner for every file; with squash
        ("root" or "all", uid, gid), one that maps root or everyone to that user."""
        mount = NfsLikeMount(self, inner, backing, locks_granted, user, report_owner,
                             squash)
        self.nfslike_mounts.append(mount)
        return mount


    def close(self):
        for agent in self.agents:
            try:
                agent.stop()
            except (OSError, subprocess.TimeoutExpired):
                pass
        for pid in self.foreign_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in self.foreign_pids:
            wait_gone(pid, 30)
        for mount in self.nfslike_mounts:
            mount.popen.wait(timeout=30)
        self.keeper.kill()
        self.keeper.wait()
        self.keeper.stdout.close()
        self.keeper.stderr.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
        remove_empty_tree(self.private_root)


def private_root_parent():
    """A directory on the root file system that every user can walk, for a sandbox's
    private root: /var/tmp where it is one (as on a plain Debian), else "/" itself."""
    root_dev = os.stat("/").st_dev
    try:
        walkable = all(os.stat(d).st_mode & 0o001 for d in ("/var", "/var/tmp"))
        if walkable and os.stat("/var/tmp").st_dev == root_dev:
            return "/var/tmp"
    except OSError:
        pass
    return "/"


def remove_empty_tree(top):
    """Removes a tree of empty directories, empty files and links, bottom-up; anything
    with content stays (the host sees only the empty mount points of a sandbox root)."""
    for dirpath, dirnames, filenames in os.walk(top, topdown=False):
        for name in filenames:
            path = os.path.join(dirpath, name)
            try:
                if os.path.islink(path) or os.path.getsize(path) == 0:
                    os.unlink(path)
            except OSError:
                pass
        for name in dirnames:
            path = os.path.join(dirpath, name)
            try:
                if os.path.islink(path):
                    os.unlink(path)
                else:
                    os.rmdir(path)
            except OSError:
                pass
    try:
        os.rmdir(top)
    except OSError:
        pass


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while pid_alive(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def libvirt_sockets(sandbox, pid):
    """The sockets (their inode numbers) by which process pid of the sandbox is connected
    to libvirtd: those whose peer is a socket libvirtd accepted, as the sandbox's network
    namespace lists them."""
    peers = set()
    for line in sandbox.run(["ss", "-xn"]).stdout.decode().splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[1] == "ESTAB" and fields[4].endswith("/libvirt-sock"):
            peers.add(fields[7])
    own = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            own.add(target[len("socket:["):-1])
    return own & peers


def wait_for_idle_libvirt_connection(test, sandbox):
    """Waits until the sandbox's agent holds a connection to libvirtd while it serves no
    request: one kept from earlier work (the replay at start-up, say) for the next
    request. Returns the sockets it holds then."""
    pid = sandbox.agents[-1].pid
    deadline = time.monotonic() + 60
    while True:
        held = libvirt_sockets(sandbox, pid)
        if held:
            return held
        test.assertLess(time.monotonic(), deadline, "the agent kept no libvirt connection")
        time.sleep(0.05)


class ThrowawayDomain:
    """A small type='qemu' libvirt domain without disks, undefined on close."""

    def __init__(self, memory_mib=32):
        self.name = "zo-e2e-%s" % uuid.uuid4().hex[:12]
        self.uuid = str(uuid.uuid4())
        xml = ("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
               "<memory unit='MiB'>%d</memory><vcpu>1</vcpu>"
               "<os><type arch='x86_64' machine='pc'>hvm</type></os>"
               "<devices><emulator>/usr/bin/qemu-system-x86_64</emulator></devices>"
               "</domain>" % (self.name, self.uuid, memory_mib))
        define_domain(xml)

    def start(self):
        virsh("start", self.name)

    def state(self):
        return virsh("domstate", self.name).strip()

    def close(self):
        remove_domain(self.name)


def _import_libvirt():
    try:
        import libvirt
    except ImportError:
        # The Debian binding, when the interpreter running the tests is not Debian's own.
        sys.path.append("/usr/lib/python3/dist-packages")
        import libvirt
    # The binding prints every error to stderr by default; callers see the exception.
    libvirt.registerErrorHandler(lambda _ctx, _err: None, None)
    return libvirt


_LIBVIRT_URI = "qemu:///system"
_libvirt_conn = {}
_libvirt_lock = threading.Lock()


def libvirt_connection():
    """This process's one connection to the host's libvirtd; reopened when it died."""
    libvirt = _libvirt_conn.get("module") or _libvirt_conn.setdefault("module", _import_libvirt())
    with _libvirt_lock:
        conn = _libvirt_conn.get("conn")
        if conn is not None:
            try:
                if conn.isAlive():
                    return conn
            except libvirt.libvirtError:
                pass
            try:
                conn.close()
            except libvirt.libvirtError:
                pass
        conn = _libvirt_conn["conn"] = libvirt.open(_LIBVIRT_URI)
        return conn


def _by_uuid_or_name(ref, by_uuid, by_name):
    libvirt = _libvirt_conn["module"]
    try:
        uuid.UUID(ref)
        return by_uuid(ref)
    except (ValueError, libvirt.libvirtError):
        pass
    return by_name(ref)


def _domain(conn, ref):
    # Looked up as the command line tool does: id, then uuid, then name.
    if ref.isdigit():
        try:
            return conn.lookupByID(int(ref))
        except _libvirt_conn["module"].libvirtError:
            pass
    return _by_uuid_or_name(ref, conn.lookupByUUIDString, conn.lookupByName)


def _pool(conn, ref):
    return _by_uuid_or_name(ref, conn.storagePoolLookupByUUIDString, conn.storagePoolLookupByName)


def _flags(args, table):
    """Splits `args` into the options in `table` (or-ed into flags) and the rest."""
    flags, rest = 0, []
    for a in args:
        if a in table:
            flags |= table[a]
        else:
            rest.append(a)
    return flags, rest


_DOMAIN_STATES = {0: "no state", 1: "running", 2: "idle", 3: "paused", 4: "in shutdown",
                  5: "shut off", 6: "crashed", 7: "pmsuspended"}


def _virsh_api(conn, args):
    """The text the command line tool prints for `args`; None for commands not served here."""
    libvirt = _libvirt_conn["module"]
    cmd, rest = args[0], list(args[1:])
    if cmd == "define" and len(rest) == 1:
        with open(rest[0]) as f:
            dom = conn.defineXML(f.read())
        return "Domain '%s' defined from %s\n\n" % (dom.name(), rest[0])
    if cmd == "undefine":
        flags, rest = _flags(rest, {
            "--nvram": libvirt.VIR_DOMAIN_UNDEFINE_NVRAM,
            "--managed-save": libvirt.VIR_DOMAIN_UNDEFINE_MANAGED_SAVE,
            "--snapshots-metadata": libvirt.VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA,
            "--checkpoints-metadata": libvirt.VIR_DOMAIN_UNDEFINE_CHECKPOINTS_METADATA,
            "--keep-nvram": libvirt.VIR_DOMAIN_UNDEFINE_KEEP_NVRAM})
        if len(rest) != 1:
            return None
        dom = _domain(conn, rest[0])
        name = dom.name()
        dom.undefineFlags(flags)
        return "Domain '%s' has been undefined\n\n" % name
    if cmd in ("destroy", "start") and len(rest) == 1:
        dom = _domain(conn, rest[0])
        if cmd == "destroy":
            dom.destroy()
            return "Domain '%s' destroyed\n\n" % dom.name()
        dom.create()
        return "Domain '%s' started\n\n" % dom.name()
    if cmd == "dumpxml":
        flags, rest = _flags(rest, {
            "--inactive": libvirt.VIR_DOMAIN_XML_INACTIVE,
            "--security-info": libvirt.VIR_DOMAIN_XML_SECURE,
            "--update-cpu": libvirt.VIR_DOMAIN_XML_UPDATE_CPU,
            "--migratable": libvirt.VIR_DOMAIN_XML_MIGRATABLE})
        if len(rest) != 1:
            return None
        return _domain(conn, rest[0]).XMLDesc(flags) + "\n"
    if cmd == "domuuid" and len(rest) == 1:
        return _domain(conn, rest[0]).UUIDString() + "\n\n"
    if cmd == "domstate" and len(rest) == 1:
        return _DOMAIN_STATES.get(_domain(conn, rest[0]).state()[0], "no state") + "\n\n"
    if cmd == "list" and sorted(rest) == ["--all", "--name"]:
        return "".join(d.name() + "\n" for d in conn.listAllDomains(0)) + "\n"
    if cmd == "pool-create-as" and len(rest) == 4 and rest[1] == "dir" and rest[2] == "--target":
        root = ET.Element("pool", type="dir")
        ET.SubElement(root, "name").text = rest[0]
        ET.SubElement(ET.SubElement(root, "target"), "path").text = rest[3]
        conn.storagePoolCreateXML(ET.tostring(root, encoding="unicode"), 0)
        return "Pool %s created\n\n" % rest[0]
    if cmd in ("pool-destroy", "pool-refresh") and len(rest) == 1:
        pool = _pool(conn, rest[0])
        if cmd == "pool-destroy":
            pool.destroy()
            return "Pool %s destroyed\n\n" % rest[0]
        pool.refresh(0)
        return "Pool %s refreshed\n\n" % rest[0]
    return None


def virsh(*args):
    """Runs a command of the libvirt command line tool against the host's libvirtd.

    The frequent ones go through this process's connection instead of a new client
    each time; a failure raises CalledProcessError as the tool's exit status would.
    """
    argv = ["virsh", "-c", _LIBVIRT_URI] + list(args)
    libvirt = _libvirt_conn.get("module") or _libvirt_conn.setdefault("module", _import_libvirt())
    for attempt in (0, 1):
        conn = libvirt_connection()
        try:
            out = _virsh_api(conn, args)
        except libvirt.libvirtError as e:
            if attempt == 0 and not _alive(conn):
                continue  # the daemon restarted under us: once more on a new connection
            raise subprocess.CalledProcessError(1, argv, b"", ("error: %s\n" % e).encode())
        if out is not None:
            return out
        break
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                          timeout=120).stdout.decode()


def _alive(conn):
    try:
        return conn.isAlive() == 1
    except Exception:
        return False


def destroy_pool_once_free(name, timeout=30):
    """Destroys a pool, waiting while libvirtd still ends the jobs a killed client left
    on it (it refuses with "asynchronous jobs running" until then)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return virsh("pool-destroy", name)
        except subprocess.CalledProcessError as e:
            if b"asynchronous jobs running" not in e.stderr or time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def virsh_quiet(*args):
    """virsh() for clean-ups: a failure (often: already gone) is no error."""
    try:
        virsh(*args)
    except subprocess.CalledProcessError:
        pass


def domain_defined(ref):
    try:
        virsh("domuuid", ref)
        return True
    except subprocess.CalledProcessError:
        return False


def define_domain(xml):
    """Defines a libvirt domain from its XML text."""
    try:
        libvirt_connection().defineXML(xml)
    except _libvirt_conn["module"].libvirtError as e:
        raise subprocess.CalledProcessError(1, ["virsh", "define"], b"", str(e).encode())


def remove_domain(name):
    """Stops a domain if it runs and undefines it, with its NVRAM store and its snapshots'
    and checkpoints' metadata when it has them (libvirt keeps such a domain defined
    otherwise); quiet when it is already gone."""
    virsh_quiet("destroy", name)
    try:
        virsh("undefine", name)
    except subprocess.CalledProcessError:
        virsh_quiet("undefine", "--nvram", "--snapshots-metadata", "--checkpoints-metadata",
                    name)


class SandboxTestCase(unittest.TestCase):
    """A test with one sandbox of its own, closed after the test."""

    hide_libvirt = False
    needs_libvirt = True
    prelude = ""  # shell lines the sandbox runs first (extra mounts)

    def setUp(self):
        if not os.access(agent_binary(), os.X_OK):
            self.fail("agent binary missing: %s" % agent_binary())
        if self.needs_libvirt:
            require_libvirt(self)
        self.sandbox = self.own_sandbox(Sandbox(hide_libvirt=self.hide_libvirt,
                                                prelude=self.prelude))

    def own_sandbox(self, sandbox):
        """Closes `sandbox` after the test; when the test failed, its agents' logs are
        printed first (CI keeps nothing else of them)."""
        self.addCleanup(sandbox.close)
        self.addCleanup(self._print_logs_if_failed, sandbox)
        return sandbox

    def _print_logs_if_failed(self, sandbox):
        # A failure so far, of the test or of one of its subtests, is in the result.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = (getattr(result, "failures", []) + getattr(result, "errors", []))
        if not any(getattr(test, "test_case", test) is self for test, _ in failed):
            return
        for name, text in sandbox.all_logs():
            lines = text.splitlines()
            # Why the agent decided as it did is often said at warn level long before the
            # end (a file counted as another domain's, a storage that did not answer).
            said = [l for l in lines[:-80] if "|warn|" in l or "|error|" in l][:40]
            if said:
                sys.stderr.write("---- %s (its first %d warnings) of %s\n%s\n"
                                 % (name, len(said), self.id(), "\n".join(said)))
            lines = lines[-80:]
            sys.stderr.write("---- %s (last %d lines) of %s\n%s\n"
                             % (name, len(lines), self.id(), "\n".join(lines)))

    def assert_serving(self):
        """The sandbox's agent answers an address request."""
        with send_request(self.sandbox, {"ctl_code": 25}) as conn:
            self.assertEqual(conn.read_ack().json(), {"agent_ip": "", "error_code": 0})


def send_request(sandbox, body, **frame_fields):
    """Connects, sends one framed request and returns the open Connection."""
    from zo_client import Connection, build_frame, request_body
    conn = Connection(sandbox.connect())
    conn.send(build_frame(request_body(body), **frame_fields))
    return conn


def ask_address(sandbox, task_id=5, **connect_args):
    """One agent-address request (control code 25): 'answered', or 'refused' when the
    agent closed the connection without a byte. connect_args go to Sandbox.connect."""
    from zo_client import Connection, PeerClosed, build_frame, request_body
    with Connection(sandbox.connect(timeout=60, **connect_args)) as conn:
        try:
            conn.send(build_frame(request_body({"ctl_code": 25, "task_id": task_id})))
            ack = conn.read_ack().json()
        except (PeerClosed, ConnectionResetError, BrokenPipeError):
            return "refused"
        if ack != {"agent_ip": "", "error_code": 0}:
            return "wrong answer %r" % ack
        return "answered" if conn.closed_without_data() else "answer followed by data"


def run_concurrently(fn, count, timeout=120):
    """Calls fn() in count threads at once; their results, "error <exception>" for a call
    that raised (reported by the caller, never swallowed)."""
    results = []
    lock = threading.Lock()

    def one():
        try:
            outcome = fn()
        except Exception as exc:
            outcome = "error %r" % exc
        with lock:
            results.append(outcome)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return results


RESULT_LINE = r"\[task_id = (-?\d+)\] request: (.*)$"


def result_line_text(ctl_code, error_code):
    """The message of a result line for a control code without a label of its own."""
    outcome = ("execution successful" if error_code == 0
               else "execution failed, [error_code:%d]" % error_code)
    return "ctl code %d %s" % (ctl_code, outcome)
