"""LUN requests through the real agent: the host's port WWNs (control code 17),
mounting, checking and unmounting a LUN directory (18, 20, 19), and naming or
deleting LUN backup points (22, 23). Mounts stay below the directories of
LunMountRoots, on directories reached without links, and never format a device
the host uses.

The host's Fibre Channel adapters come from the fake vendor library built in
tests/lanfree/fake_hba, which the real HBA API library loads through a test
hba.conf bound over /etc/hba.conf inside the sandbox only; the SCSI rescan
script of the install directory is a stand-in there that counts its runs. The
LUN is a loop device over an image file, mounted only inside the sandbox.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from backup_fixture import mount_lun, plant_home, result_code, run, sha256_file, tree_state
from mount_fixture import unique
from test_benign_points import (OneDiskVm, lan_free_backup, lan_free_restore, qcow2,
                                same_guest_content, snapshot, whole)
from test_whole_vm_recovery import REBUILD, Pool, describe, send_stream
from user_racer import ExchangeLoop
from zo_client import DATA_RECORD, MAGIC, PACKET_HEADER, TRANSMITTED
from test_lanfree_backup import spawner_of
from zo_harness import (Sandbox, SandboxTestCase, agent_binary, ask_address, define_domain,
                        pid_alive, remove_domain, require_libvirt, send_request)

MIB = 1024 * 1024
TARGET = "500A098188888888"          # the storage's target port, as the fake reports it
TARGET_COLON = "50:0a:09:81:88:88:88:88"  # the same WWN as the server names it
RESCAN_STAND_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                               "..", "lanfree", "fake_hba", "rescan-scsi-bus")


# The sandbox's copy of the fake library: an hba.conf line cannot name a path with a
# space, which the build tree's may hold.
FAKE_LIBRARY_INSTALLED = "/opt/vintrel/zo-test-hba/libzo_fake_hba.so"


def fake_library():
    binary_dir = os.environ.get("ZO_BINARY_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(agent_binary())))
    return os.path.join(binary_dir, "lib", "libzo_fake_hba.so")


def occupied(path, dev=None):
    """Allocated bytes of path and of its entries whose names do not begin with '.': a
    link counts as itself, a directory of another file system (a mount) as nothing."""
    st = os.lstat(path)
    if dev is not None and st.st_dev != dev:
        return 0
    total = st.st_blocks * 512
    if stat.S_ISDIR(st.st_mode):
        for name in os.listdir(path):
            if not name.startswith("."):
                total += occupied(os.path.join(path, name), st.st_dev)
    return total


class LunRequestTestCase(SandboxTestCase):
    """A sandbox whose host has the fake HBA and the rescan stand-in, and one LUN."""

    agent_conf = ""  # settings besides LunMountRoots

    def setUp(self):
        if not os.access(agent_binary(), os.X_OK):
            self.fail("agent binary missing: %s" % agent_binary())
        if not os.access(fake_library(), os.R_OK):
            self.fail("fake HBA library not built: %s" % fake_library())
        require_libvirt(self)
        self.host_dir = tempfile.mkdtemp(prefix="zo-e2e-hba-")
        self.addCleanup(shutil.rmtree, self.host_dir, ignore_errors=True)
        self.data = os.path.join(self.host_dir, "hba.data")
        self.conf = os.path.join(self.host_dir, "hba.conf")
        self.lun = self.first_lun()
        self.set_host(vendor=True, ports=((TARGET_ONLINE, 2),),
                      maps=((3, self.lun),) if self.lun else ())
        old = os.environ.get("ZO_FAKE_HBA_DATA")
        os.environ["ZO_FAKE_HBA_DATA"] = self.data
        self.addCleanup(self.restore_env, old)
        self.sandbox = self.own_sandbox(Sandbox(prelude="\n".join([
            "mount --bind %s /etc/hba.conf" % shlex.quote(self.conf),
            "mount -t tmpfs -o mode=0755 zo-e2e /opt/vintrel",
            "mkdir -p /opt/vintrel/service_conf %s" % os.path.dirname(FAKE_LIBRARY_INSTALLED),
            "cp %s /opt/vintrel/rescan-scsi-bus" % shlex.quote(RESCAN_STAND_IN),
            "cp %s %s" % (shlex.quote(fake_library()), FAKE_LIBRARY_INSTALLED),
        ])))
        # LUNs go below the test's own directory. The settings file comes with a layer
        # over /etc, which hides the bound hba.conf: it is bound again on top.
        self.sandbox.write_agent_conf("LunMountRoots=%s\n%s" % (self.mount_root(),
                                                                  self.agent_conf))
        self.sandbox.run(["mount", "--bind", self.conf, "/etc/hba.conf"])
        self.sandbox.start_agent()
        self.task_id = 100

    def mount_root(self):
        return self.sandbox.workdir

    @staticmethod
    def restore_env(old):
        if old is None:
            os.environ.pop("ZO_FAKE_HBA_DATA", None)
        else:
            os.environ["ZO_FAKE_HBA_DATA"] = old

    def first_lun(self):
        """The device of LUN 3, made before the sandbox; None for a test that maps it later."""
        return self.loop_device()

    def loop_device(self):
        # A file of its own: two loop devices over one file are one device twice.
        fd, image = tempfile.mkstemp(prefix="lun-", suffix=".img", dir=self.host_dir)
        with os.fdopen(fd, "wb") as f:
            f.truncate(64 * MIB)
        dev = subprocess.run(["losetup", "-f", "--show", image], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=True, timeout=60).stdout.decode().strip()
        # Registered before the sandbox: detached after the sandbox (and its mount) is gone.
        self.addCleanup(subprocess.run, ["losetup", "-d", dev], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=60)
        return dev

    def loop_over_lun(self):
        """A loop device over the LUN device (as the host's own stack would be); returns
        it and a detach that acts once, so that a number another test took since is
        never detached."""
        dev = run(["losetup", "-f", "--show", self.lun]).strip()
        attached = [True]

        def detach():
            if attached:
                attached.pop()
                subprocess.run(["losetup", "-d", dev], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60)
        self.addCleanup(detach)
        return dev, detach

    def set_host(self, vendor, ports, maps):
        """Rewrites the fake's data and the hba.conf in place (the bind mount follows)."""
        lines = ["adapter host3 20000025B5AA0000"]
        for wwn, state in ports:
            lines.append("port %s %d" % (wwn, state))
            lines.append("discovered %s" % TARGET)
        for lun, device in maps:
            lines.append("map %s %d %s" % (TARGET, lun, device))
        with open(self.data, "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(self.conf, "w") as f:
            f.write("zo.test.fakehba %s\n" % FAKE_LIBRARY_INSTALLED if vendor else "# no HBA\n")

    def rescans(self):
        try:
            with open(self.data + ".rescans") as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def request(self, body):
        """Sends one request with a fresh task id; returns (acknowledgement, task id)."""
        self.task_id += 1
        body = dict(body, task_id=self.task_id)
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
            self.assertTrue(conn.closed_without_data())
        return ack, self.task_id

    def in_thread(self, body):
        """Sends body from a thread of its own; returns (thread, list the ack goes into)."""
        acks = []
        self.task_id += 1
        request = dict(body, task_id=self.task_id)

        def send():
            with send_request(self.sandbox, request) as conn:
                acks.append((conn.read_ack().json(), time.monotonic()))
        worker = threading.Thread(target=send)
        worker.start()
        self.addCleanup(worker.join, 120)
        return worker, acks

    def mount_lun(self):
        """The LUN formatted and mounted by the agent (code 18) at <workdir>/lun."""
        lun_dir = os.path.join(self.sandbox.workdir, "lun")
        self.assertEqual(self.request({"ctl_code": 18, "mount_dir": lun_dir,
                                       "target": TARGET_COLON, "lun_num": 3,
                                       "need_format": True})[0], {"error_code": 0})
        return lun_dir

    def mounts(self):
        """(device, directory, type) of every mount the agent's namespace holds, but those
        other tests make meanwhile in their own scratch directories on the host, which
        reach this namespace too."""
        ours = (self.sandbox.workdir, self.host_dir)
        with open("/proc/%d/mounts" % self.sandbox.keeper.pid) as f:
            entries = [tuple(line.split()[:3]) for line in f]
        return [e for e in entries
                if not re.match(r"/tmp/zo-e2e-", e[1]) or e[1].startswith(ours)]

    def mounted_type(self, directory):
        types = [t for _, d, t in self.mounts() if d == directory]
        return types[-1] if types else ""


TARGET_ONLINE = "20000025B5AA0001"
TARGET_OFFLINE = "20000025B5AA0002"


class WwnRequestTest(LunRequestTestCase):

    def test_only_online_ports_are_reported(self):
        self.set_host(vendor=True, ports=((TARGET_ONLINE, 2), (TARGET_OFFLINE, 3)), maps=())
        ack, task = self.request({"ctl_code": 17})
        self.assertEqual(ack, {"err_code": 0, "wwns": [{"wwn": "20:00:00:25:b5:aa:00:01"}]})
        self.assertEqual(result_code(self.sandbox, task), 0)

    def test_a_host_without_vendor_libraries_has_no_wwn(self):
        self.set_host(vendor=False, ports=((TARGET_ONLINE, 2),), maps=())
        ack, task = self.request({"ctl_code": 17})
        self.assertEqual(ack, {"err_code": 1950, "wwns": None})
        # The result line reads as the failure the server was answered.
        self.assertEqual(result_code(self.sandbox, task), 1950)


class LunMountTest(LunRequestTestCase):

    def test_mount_check_unmount(self):
        lun_dir = os.path.join(self.sandbox.workdir, "luns", "lan-free")
        ack, task = self.request({"ctl_code": 18, "mount_dir": lun_dir, "target": TARGET_COLON,
                                  "lun_num": 3, "need_format": True})
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(result_code(self.sandbox, task), 0)
        self.assertEqual(self.mounted_type(lun_dir), "ext4")
        self.assertIn((self.lun, lun_dir, "ext4"), self.mounts())
        self.assertTrue(os.path.isfile(self.sandbox.path(lun_dir + "/test_dir_available")))
        self.assertEqual(self.rescans(), 1)

        # Mounted already: answered without another rescan, whatever is asked for.
        ack, _ = self.request({"ctl_code": 18, "mount_dir": lun_dir,
                               "target": TARGET_COLON.upper(), "lun_num": 3, "need_format": True})
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(self.rescans(), 1)

        self.assertEqual(self.request({"ctl_code": 20, "mount_dir": lun_dir})[0],
                         {"err_code": 0, "mounted": 1})
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": lun_dir})[0], {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "")
        self.assertEqual(self.request({"ctl_code": 20, "mount_dir": lun_dir})[0],
                         {"err_code": 0, "mounted": 0})
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": lun_dir})[0], {"error_code": 0})

        # The file system made by the first mount is still there: no format needed. The
        # target in upper case names the same port.
        ack, _ = self.request({"ctl_code": 18, "mount_dir": lun_dir,
                               "target": TARGET_COLON.upper(), "lun_num": 3, "need_format": False})
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "ext4")
        self.assertEqual(self.rescans(), 2)

    def test_a_busy_lun_is_not_reported_unmounted(self):
        lun_dir = os.path.join(self.sandbox.workdir, "busy")
        self.assertEqual(self.request({"ctl_code": 18, "mount_dir": lun_dir, "target": TARGET_COLON,
                                       "lun_num": 3, "need_format": True})[0], {"error_code": 0})
        holder = self.sandbox_process(["sh", "-c", "exec sleep 600 < %s/test_dir_available"
                                       % lun_dir])
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": lun_dir})[0],
                         {"error_code": 1953})
        self.assertEqual(self.mounted_type(lun_dir), "ext4")
        holder.kill()
        holder.wait(timeout=30)
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": lun_dir})[0], {"error_code": 0})

    def sandbox_process(self, argv):
        """A process inside the sandbox's namespaces, running until the test kills it."""
        proc = subprocess.Popen(["nsenter", "-t", str(self.sandbox.keeper.pid), "-m", "-n", "--"]
                                + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.kill)
        time.sleep(0.5)  # the shell opens the file before it execs sleep
        return proc

    def test_a_program_running_when_the_agent_is_killed_ends_with_it(self):
        # A rescan that would last ten minutes, and the agent killed meanwhile: the rescan
        # (a shell and the sleep it started) ends with the agent's spawner, and an agent
        # started again mounts the LUN.
        with open(self.data + ".rescan-seconds", "w") as f:
            f.write("600\n")
        lun_dir = os.path.join(self.sandbox.workdir, "killed")
        body = {"ctl_code": 18, "mount_dir": lun_dir, "target": TARGET_COLON, "lun_num": 3,
                "need_format": True}
        conn = send_request(self.sandbox, dict(body, task_id=self.task_id + 1))
        self.addCleanup(conn.close)
        agent = self.sandbox.agents[0]
        spawner = spawner_of(agent.pid)
        # The stand-in's sleep, not just any second process of its group: the mkdir of its
        # mark (removed below) is one too, and a kill while it runs leaves no mark.
        deadline = time.monotonic() + 60
        while not self.rescan_sleeping(spawner):
            self.assertLess(time.monotonic(), deadline, "the rescan's sleep never ran")
            time.sleep(0.02)
        left = [pid for pid, _ in self.rescan_group(spawner)] + [spawner]

        agent.stop()
        self.assertTrue(conn.closed_without_data())
        deadline = time.monotonic() + 10
        while [pid for pid in left if pid_alive(pid)]:
            self.assertLess(time.monotonic(), deadline,
                            "left running: %s" % [pid for pid in left if pid_alive(pid)])
            time.sleep(0.05)

        os.unlink(self.data + ".rescan-seconds")
        os.rmdir(self.data + ".rescan-running")  # the killed stand-in's own mark
        self.sandbox.start_agent()
        self.assertEqual(self.request(body)[0], {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "ext4")

    @staticmethod
    def rescan_group(spawner):
        """(pid, argv) of the running rescan stand-in's process group that spawner (this
        test's agent's) started: each program it starts leads a group of its own. Other
        tests run their own stand-ins meanwhile (ctest -j)."""
        groups, parents = {}, {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if fields[0] != "Z":
                parents[int(pid)] = int(fields[1])
                groups.setdefault(int(fields[2]), []).append((int(pid), argv))
        for leader, members in groups.items():
            if parents.get(leader) == spawner and any(
                    len(argv) > 1 and argv[1].endswith(b"/rescan-scsi-bus")
                    for _, argv in members):
                return members
        return []

    def rescan_sleeping(self, spawner):
        return any(os.path.basename(argv[0]) == b"sleep" for _, argv in self.rescan_group(spawner))

    def test_a_lun_that_never_appears(self):
        lun_dir = os.path.join(self.sandbox.workdir, "never")
        ack, _ = self.request({"ctl_code": 18, "mount_dir": lun_dir, "target": TARGET_COLON,
                               "lun_num": 4, "need_format": True})
        self.assertEqual(ack, {"error_code": 1951})
        self.assertEqual(self.rescans(), 5)
        self.assertEqual(self.mounted_type(lun_dir), "")
        with open(self.lun, "rb") as f:  # never formatted
            self.assertEqual(f.read(MIB), b"\0" * MIB)


class LunMountDirectoryTest(LunRequestTestCase):
    """A code 18 that fails removes the directories it made, each only while it is still
    the empty directory it made; a directory that was there stays, with what it holds.
    One that succeeds keeps them."""

    def mount(self, directory, **keys):
        body = dict({"ctl_code": 18, "mount_dir": directory, "target": TARGET_COLON,
                     "lun_num": 3, "need_format": False}, **keys)
        return self.request(body)[0]

    def test_a_failed_mount_removes_only_the_directories_it_made(self):
        work = self.sandbox.workdir
        existing = os.path.join(work, "existing")
        os.makedirs(existing)
        with open(os.path.join(existing, "keep"), "w") as f:
            f.write("keep")
        empty = os.path.join(work, "empty")
        os.makedirs(empty)
        mounts = self.mounts()
        # (case, mount directory, keys, what stays, what goes). The LUN holds no file
        # system, so a mount without a format fails once it is found.
        cases = [
            ("two levels made for an unformatted LUN", os.path.join(work, "a", "b"), {},
             [work], [os.path.join(work, "a")]),
            ("a target the adapters do not map", os.path.join(work, "x"),
             {"target": "50:0a:09:81:99:99:99:99", "need_format": True}, [work],
             [os.path.join(work, "x")]),
            ("made below a directory with content", os.path.join(existing, "new"), {},
             [os.path.join(existing, "keep")], [os.path.join(existing, "new")]),
            ("an empty directory that was there", empty, {}, [empty], []),
        ]
        for case, directory, keys, stays, goes in cases:
            with self.subTest(case):
                self.assertEqual(self.mount(directory, **keys), {"error_code": 1951})
                for path in stays:
                    self.assertTrue(os.path.lexists(path), path)
                for path in goes:
                    self.assertFalse(os.path.lexists(path), path)
        self.assertEqual(self.mounts(), mounts)
        with open(os.path.join(existing, "keep")) as f:
            self.assertEqual(f.read(), "keep")
        # The records of the failed mounts went with their undo.
        records = self.sandbox.path("/var/lib/zo/records")
        self.assertEqual(os.listdir(records) if os.path.isdir(records) else [], [])

        # Mounted: what it made stays, the mount on it; the record ends with it.
        lun_dir = os.path.join(work, "made", "lun")
        self.assertEqual(self.mount(lun_dir, need_format=True), {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "ext4")
        self.assertEqual(os.listdir(records) if os.path.isdir(records) else [], [])
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": lun_dir})[0], {"error_code": 0})
        self.assertTrue(os.path.isdir(lun_dir))


class LunConcurrencyTest(LunRequestTestCase):
    """Requests that arrive together: rescans run one at a time in the agent, and the
    mount, check and unmount of one directory take turns. Each rescan lasts a while
    here, so that requests not kept apart would overlap."""

    def setUp(self):
        super().setUp()
        self.lun2 = self.loop_device()
        self.set_host(vendor=True, ports=((TARGET_ONLINE, 2),), maps=((3, self.lun), (5, self.lun2)))
        with open(self.data + ".rescan-seconds", "w") as f:
            f.write("1\n")

    def test_rescans_run_one_at_a_time(self):
        dirs = [os.path.join(self.sandbox.workdir, name) for name in ("one", "two")]
        sent = [self.in_thread({"ctl_code": 18, "mount_dir": d, "target": TARGET_COLON,
                                "lun_num": lun, "need_format": True})
                for d, lun in zip(dirs, (3, 5))]
        for worker, acks in sent:
            worker.join(120)
            self.assertEqual([ack for ack, _ in acks], [{"error_code": 0}])
        self.assertEqual(self.rescans(), 2)
        self.assertFalse(os.path.exists(self.data + ".overlaps"), "two rescans ran at once")
        self.assertEqual([self.mounted_type(d) for d in dirs], ["ext4", "ext4"])

    def test_requests_on_one_directory_take_turns(self):
        lun_dir = os.path.join(self.sandbox.workdir, "shared")
        mount, mount_acks = self.in_thread({"ctl_code": 18, "mount_dir": lun_dir,
                                            "target": TARGET_COLON, "lun_num": 3,
                                            "need_format": True})
        deadline = time.monotonic() + 60
        while self.rescans() < 1:
            self.assertLess(time.monotonic(), deadline, "the mount never rescanned")
            time.sleep(0.02)
        # The unmount (of the same directory, spelt another way) comes while the mount
        # is rescanning: it waits, and then finds the LUN mounted and unmounts it.
        unmount, unmount_acks = self.in_thread({"ctl_code": 19, "mount_dir": lun_dir + "/"})
        mount.join(120)
        unmount.join(120)
        self.assertEqual([ack for ack, _ in mount_acks], [{"error_code": 0}])
        self.assertEqual([ack for ack, _ in unmount_acks], [{"error_code": 0}])
        self.assertLess(mount_acks[0][1], unmount_acks[0][1])
        self.assertEqual(self.mounted_type(lun_dir), "")


class LunConfinementTest(LunRequestTestCase):
    """Code 18 mounts only on an empty, unmounted directory strictly below a root of
    LunMountRoots, reached without links, with nosuid, nodev and noexec; it formats
    only a device nothing on the host uses. Code 19 removes only such a LUN mount."""

    def mount_root(self):
        return os.path.join(self.sandbox.workdir, "luns")

    def mount(self, directory, need_format=True):
        return self.request({"ctl_code": 18, "mount_dir": directory, "target": TARGET_COLON,
                             "lun_num": 3, "need_format": need_format})[0]

    def mount_options(self, directory):
        with open("/proc/%d/mounts" % self.sandbox.keeper.pid) as f:
            found = [line.split()[3].split(",") for line in f if line.split()[1] == directory]
        return found[-1] if found else []

    def test_a_mount_has_nosuid_nodev_noexec(self):
        lun_dir = os.path.join(self.mount_root(), "a", "b")
        self.assertEqual(self.mount(lun_dir), {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "ext4")
        for option in ("nosuid", "nodev", "noexec"):
            self.assertIn(option, self.mount_options(lun_dir))
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": lun_dir})[0], {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "")

    def test_directories_off_limits_are_refused(self):
        root = self.mount_root()
        os.makedirs(root)
        outside = os.path.join(self.host_dir, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(root, "link"))
        full = os.path.join(root, "full")
        os.makedirs(full)
        with open(os.path.join(full, "keep"), "w") as f:
            f.write("keep")
        # Something else mounted below the root (a tmpfs): neither written to, mounted
        # over nor unmounted.
        other = os.path.join(root, "other")
        os.makedirs(other)
        self.sandbox.run(["mount", "-t", "tmpfs", "zo-e2e", other])
        mounts = self.mounts()
        for directory in (os.path.join(outside, "lun"), root, os.path.join(root, "link"),
                          os.path.join(root, "link", "lun"), full, other):
            with self.subTest(directory=directory):
                self.assertEqual(self.mount(directory), {"error_code": 1951})
        self.assertEqual(self.rescans(), 0)
        self.assertEqual(self.mounts(), mounts)
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(os.listdir(full), ["keep"])
        self.assertEqual(os.listdir(self.sandbox.path(other)), [])
        # The main log says why a directory outside the roots is refused.
        self.sandbox.wait_for_log(
            r"\|warn\|.*mount dir \[%s\] refused: not below a LunMountRoots directory "
            r"\(%s\)" % (re.escape(os.path.join(outside, "lun")), re.escape(root)))

    def test_unmount_removes_only_a_lun_mount_below_the_roots(self):
        root = self.mount_root()
        inside = os.path.join(root, "tmp")
        outside = os.path.join(self.host_dir, "tmp")
        for directory in (inside, outside):
            os.makedirs(directory)
            self.sandbox.run(["mount", "-t", "tmpfs", "zo-e2e", directory])
        for directory in (inside, outside):
            with self.subTest(directory=directory):
                self.assertEqual(self.request({"ctl_code": 19, "mount_dir": directory})[0],
                                 {"error_code": 1953})
                self.assertEqual(self.mounted_type(directory), "tmpfs")

    def test_a_device_in_use_is_not_formatted(self):
        marker = b"zo-e2e precious data " * 4096
        with open(self.lun, "r+b") as f:
            f.write(marker)
        lun_dir = os.path.join(self.mount_root(), "fmt")

        # Held open exclusively (as a file system or device mapper would hold it).
        held = os.open(self.lun, os.O_RDONLY | os.O_EXCL)
        try:
            self.assertEqual(self.mount(lun_dir), {"error_code": 1951})
        finally:
            os.close(held)
        # The source device of a storage pool of the host (defined, not started).
        pool = "zo-e2e-lunsrc-%d" % os.getpid()
        pool_xml = os.path.join(self.host_dir, "pool.xml")
        with open(pool_xml, "w") as f:
            f.write("<pool type='fs'><name>%s</name><source><device path='%s'/></source>"
                    "<target><path>%s</path></target></pool>"
                    % (pool, self.lun, os.path.join(self.host_dir, "pool")))
        subprocess.run(["virsh", "-c", "qemu:///system", "pool-define", pool_xml], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        undefine = ["virsh", "-c", "qemu:///system", "pool-undefine", pool]
        self.addCleanup(subprocess.run, undefine, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=60)
        self.assertEqual(self.mount(lun_dir), {"error_code": 1951})
        subprocess.run(undefine, check=True, stdout=subprocess.DEVNULL, timeout=60)

        self.assertEqual(self.mounted_type(lun_dir), "")
        with open(self.lun, "rb") as f:
            self.assertEqual(f.read(len(marker)), marker)
        # Once nothing uses it, the same request formats and mounts it.
        self.assertEqual(self.mount(lun_dir), {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "ext4")


    def test_a_device_in_use_is_not_mounted_without_a_format_either(self):
        # The LUN mapping names a device that already holds the host's data: a file
        # system mounted outside the roots, or the disk of a domain. Without a format the
        # mount would put a second view of it below the roots (and the test file into it).
        run(["mkfs.ext4", "-q", "-F", self.lun])
        lun_dir = os.path.join(self.mount_root(), "again")
        home = os.path.join(self.host_dir, "home")
        self.sandbox.run(["mkdir", "-p", home])
        self.sandbox.run(["mount", self.lun, home])
        plant_home(self.sandbox.path(home))
        canary = tree_state(self.sandbox.path(home))
        name = unique("zo-e2e-lundisk")
        self.addCleanup(remove_domain, name)
        domain = ("<domain type='qemu'><name>%s</name><memory unit='MiB'>32</memory>"
                  "<vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                  "<disk type='block' device='disk'><driver name='qemu' type='raw'/>"
                  "<source dev='%s'/><target dev='vda' bus='virtio'/></disk>"
                  "</devices></domain>" % (name, self.lun))
        # An NVDIMM and a virtio-pmem device name their backing in element text.
        memory = ("<domain type='qemu'><name>%s</name><maxMemory slots='2' unit='MiB'>512"
                  "</maxMemory><memory unit='MiB'>160</memory><vcpu>1</vcpu><os><type "
                  "arch='x86_64' machine='pc'>hvm</type></os><cpu><numa><cell id='0' cpus='0' "
                  "memory='128' unit='MiB'/></numa></cpu><devices><memory model='%s'%s><source>"
                  "<path>%s</path></source><target><size unit='MiB'>8</size>%s</target></memory>"
                  "</devices></domain>")
        nvdimm = memory % (name, "nvdimm", "", self.lun, "<node>0</node>")
        pmem = memory % (name, "virtio-pmem", " access='shared'", self.lun, "")

        def device_start():
            with open(self.lun, "rb") as f:
                return f.read(4 * MIB)

        stacked = []

        def mount_loop_over_lun():
            dev, detach = self.loop_over_lun()
            stacked.append(detach)
            self.sandbox.run(["mount", dev, home])

        def unmount_loop_over_lun():
            self.sandbox.run(["umount", home])
            stacked.pop()()

        # Mounted, the kernel itself writes the device (journal commits, access times):
        # its tree is what must not change. Not mounted, its bytes.
        home_tree = lambda: tree_state(self.sandbox.path(home))
        uses = [("mounted elsewhere", lambda: None, home_tree,
                 lambda: self.sandbox.run(["umount", home])),
                ("a loop over it, mounted elsewhere", mount_loop_over_lun, home_tree,
                 unmount_loop_over_lun),
                ("a domain's disk", lambda: define_domain(domain), device_start,
                 lambda: remove_domain(name)),
                ("a domain's NVDIMM", lambda: define_domain(nvdimm), device_start,
                 lambda: remove_domain(name)),
                ("a domain's virtio-pmem", lambda: define_domain(pmem), device_start,
                 lambda: remove_domain(name))]
        for what, take, state_of, release in uses:
            with self.subTest(what):
                take()
                try:
                    before = state_of()
                    mounts = self.mounts()
                    for need_format in (False, True):
                        self.assertEqual(self.mount(lun_dir, need_format), {"error_code": 1951})
                    self.assertEqual(self.mounts(), mounts)
                    # Nothing was written there: the directory the failed mounts made
                    # went with them.
                    self.assertFalse(os.path.lexists(self.sandbox.path(lun_dir)))
                    self.assertEqual(state_of(), before)
                finally:
                    release()

        # Used by nothing now: mounted as it is; a repeated request on the same directory
        # is success, with or without a format, and formats nothing.
        for need_format in (False, False, True):
            self.assertEqual(self.mount(lun_dir, need_format), {"error_code": 0})
        self.assertEqual([(d, t) for _, d, t in self.mounts() if d.startswith(self.mount_root())],
                         [(lun_dir, "ext4")])
        state = tree_state(self.sandbox.path(lun_dir))
        self.assertEqual(state.pop("test_dir_available")[0], b"")
        self.assertEqual(state, canary)


class LunNothingToDoTest(LunRequestTestCase):
    """Requests with nothing to do succeed wherever they point; a /home-like partition
    (an ext4 file system mounted outside the roots, not by code 18) is no LUN: it is
    neither checked, unmounted, measured nor deleted from."""

    def setUp(self):
        super().setUp()
        self.home = mount_lun(self.sandbox, 16, os.path.join(self.host_dir, "home"))
        plant_home(self.sandbox.path(self.home))
        self.canary = tree_state(self.sandbox.path(self.home))

    def assert_home_untouched(self):
        self.assertEqual(tree_state(self.sandbox.path(self.home)), self.canary)
        self.assertEqual(self.mounted_type(self.home), "ext4")

    def test_nothing_to_do_is_success(self):
        plain = os.path.join(self.host_dir, "plain")
        os.makedirs(plain)
        os.symlink(plain, os.path.join(self.mount_root(), "link"))
        mounts = self.mounts()
        for directory in (plain, os.path.join(self.host_dir, "missing", "x"),
                          os.path.join(self.mount_root(), "link"),
                          os.path.join(self.mount_root(), "missing"), self.home + "/alice"):
            with self.subTest(ctl_code=19, directory=directory):
                self.assertEqual(self.request({"ctl_code": 19, "mount_dir": directory})[0],
                                 {"error_code": 0})
        for directory in ("relative", plain, self.home, self.home + "/alice"):
            with self.subTest(ctl_code=20, directory=directory):
                self.assertEqual(self.request({"ctl_code": 20, "mount_dir": directory})[0],
                                 {"err_code": 0, "mounted": 0})
        for point in (os.path.join(self.mount_root(), "no-such-point"),
                      os.path.join(self.host_dir, "no-such-point"),
                      self.home + "/carol/backup", plain + "/file/x"):
            with self.subTest(ctl_code=23, point=point):
                self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0],
                                 {"error_code": 0})
                self.assertFalse(os.path.lexists(self.sandbox.path(point)))
        self.assertEqual(self.mounts(), mounts)
        self.assertEqual(os.listdir(plain), [])
        self.assert_home_untouched()
        self.assertEqual(self.rescans(), 0)

    def test_a_partition_outside_the_roots_is_no_lun(self):
        mounts = self.mounts()
        for point in (self.home + "/alice", self.home + "/bob", self.home + "/alice/.ssh"):
            with self.subTest(point=point):
                self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0],
                                 {"error_code": 1})
                self.assertEqual(self.request({"ctl_code": 22, "backup_dir": point,
                                               "api_type": 0})[0],
                                 {"error_code": 360, "backup_point": "", "size": 0})
                self.assertEqual(self.request({"ctl_code": 22, "backup_dir": point,
                                               "api_type": 1})[0],
                                 {"error_code": 360, "backup_point": "", "size": 0})
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": self.home})[0],
                         {"error_code": 1953})
        self.assertEqual(self.request({"ctl_code": 18, "mount_dir": self.home + "/lun",
                                       "target": TARGET_COLON, "lun_num": 3,
                                       "need_format": True})[0], {"error_code": 1951})
        self.sandbox.wait_for_log(r"\|warn\|.*unmount dir \[%s\] refused: a mount not below a "
                                  r"LunMountRoots directory" % re.escape(self.home))
        self.assertEqual(self.mounts(), mounts)
        self.assert_home_untouched()
        self.assertEqual(self.rescans(), 0)

    def test_the_partition_mounted_below_the_roots_too_is_no_lun(self):
        # The host's partition, mounted whole once more below the roots: still the host's.
        device = [e[0] for e in self.mounts() if e[1] == self.home][0]
        again = os.path.join(self.mount_root(), "home-too")
        self.sandbox.run(["mkdir", "-p", again])
        self.sandbox.run(["mount", device, again])
        self.addCleanup(self.sandbox.run, ["umount", again], check=False)
        for point in (again + "/alice", again + "/bob"):
            with self.subTest(point=point):
                self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0],
                                 {"error_code": 1})
                for api_type in (0, 1):
                    self.assertEqual(self.request({"ctl_code": 22, "backup_dir": point,
                                                   "api_type": api_type})[0],
                                     {"error_code": 360, "backup_point": "", "size": 0})
        self.assert_home_untouched()

    def test_a_lun_that_code_18_mounted_serves_the_same_requests(self):
        lun_dir = os.path.join(self.mount_root(), "lun")
        self.assertEqual(self.request({"ctl_code": 18, "mount_dir": lun_dir, "target": TARGET_COLON,
                                       "lun_num": 3, "need_format": True})[0], {"error_code": 0})
        point = os.path.join(lun_dir, "backups", "p1")
        os.makedirs(self.sandbox.path(point))
        with open(self.sandbox.path(point + "/disk.raw"), "wb") as f:
            f.write(b"\x5a" * MIB)
        size = self.request({"ctl_code": 22, "backup_dir": point, "api_type": 1})[0]["size"]
        self.assertGreaterEqual(size, MIB)
        self.assertEqual(self.request({"ctl_code": 22, "backup_dir": os.path.dirname(point),
                                       "api_type": 0})[0],
                         {"error_code": 0, "backup_point": point, "size": size})
        self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0],
                         {"error_code": 0})
        self.assertFalse(os.path.lexists(self.sandbox.path(point)))
        self.assertEqual(self.request({"ctl_code": 20, "mount_dir": lun_dir})[0],
                         {"err_code": 0, "mounted": 1})
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": lun_dir})[0],
                         {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "")
        self.assert_home_untouched()


class LunRoundTripTest(LunRequestTestCase):
    """A LAN-free backup into a LUN that code 18 mounted, and its restore from there as a
    new VM, through the agent alone."""

    def test_backup_and_restore_on_a_lun_code_18_mounted(self):
        scratch = tempfile.mkdtemp(prefix="zo-e2e-rcv-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.sandbox.write_settings("<info><temp_path>%s</temp_path></info>" % scratch)
        source, target = Pool("lf"), Pool("dst")
        for pool in (source, target):
            self.addCleanup(pool.close)
        target.start()
        size = 8 * MIB
        vm = OneDiskVm(source, "qcow2", qcow2(size, then=[whole(0x41, size), snapshot("zo-bk"),
                                                           whole(0x42, size)]))
        self.addCleanup(vm.close)
        want = os.path.join(scratch, "want.raw")
        run(["qemu-img", "convert", "-U", "-l", "zo-bk", "-O", "raw", vm.disk, want])

        lun_dir = os.path.join(self.mount_root(), "lun")
        self.assertEqual(self.request({"ctl_code": 18, "mount_dir": lun_dir, "target": TARGET_COLON,
                                       "lun_num": 3, "need_format": True})[0], {"error_code": 0})
        point = os.path.join(lun_dir, "backups", "p1")
        self.task_id += 1
        ack, closing = lan_free_backup(self.sandbox, self.task_id, point, vm.uuid,
                                       snapshot_name="zo-bk")
        self.assertEqual((ack["error_code"], closing), (0, (0, 0, TRANSMITTED)), ack)
        self.assertEqual(sorted(os.listdir(self.sandbox.path(point))),
                         sorted(["disk.qcow2", vm.uuid + ".xml"]))

        name = unique("zo-e2e-new")
        self.addCleanup(remove_domain, name)
        description = describe(vm.uuid, vm.name, ack["disks"], bk_mode=2,
                               extra="<lun_backup_chain>%s</lun_backup_chain>" % point)
        with open(self.sandbox.path(os.path.join(point, vm.uuid + ".xml")), "rb") as f:
            domain_xml = f.read()
        self.task_id += 1
        ack, closing = lan_free_restore(
            self.sandbox, self.task_id,
            {"uuid": vm.uuid, "bkpoint_storage_path": point, "recovery_mode": REBUILD,
             "rebuild": {"new_vmname": name}, "is_external_snapshot": False,
             "storage_pool": target.name, "vswitch": ""},
            description, domain_xml)
        self.assertEqual((ack, closing), ({"error_code": 0}, (0, 0, TRANSMITTED)),
                         self.sandbox.log_text()[-3000:])
        self.assertEqual(same_guest_content(want, "raw", target.path(name + "_disk.qcow2"),
                                            "qcow2"), (True, "Images are identical.\n"))
        self.assertEqual(os.listdir(scratch), ["want.raw"])
        records = self.sandbox.path("/var/lib/zo/records")
        self.assertEqual(os.listdir(records) if os.path.isdir(records) else [], [])

        # The point goes with code 23, the LUN with code 19.
        self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0],
                         {"error_code": 0})
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": lun_dir})[0],
                         {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "")


class LunPointSwapRestoreTest(LunRequestTestCase):
    """A LAN-free restore as a new VM from <LUN>/u/pt, u a directory of uid 1000 on a LUN
    open to every user (1777), and the user's link ulink beside it to a root directory
    holding a decoy point: the same names, other guest bytes."""

    SIZE = 8 * MIB

    def setUp(self):
        super().setUp()
        scratch = tempfile.mkdtemp(prefix="zo-e2e-rcv-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.sandbox.write_settings("<info><temp_path>%s</temp_path></info>" % scratch)
        source, self.target = Pool("lf"), Pool("dst")
        for pool in (source, self.target):
            self.addCleanup(pool.close)
        self.target.start()
        self.vm = OneDiskVm(source, "qcow2",
                            qcow2(self.SIZE, then=[whole(0x41, self.SIZE), snapshot("zo-bk"),
                                                   whole(0x42, self.SIZE)]))
        self.addCleanup(self.vm.close)
        self.want = os.path.join(scratch, "want.raw")
        run(["qemu-img", "convert", "-U", "-l", "zo-bk", "-O", "raw", self.vm.disk, self.want])

        self.lun_dir = self.mount_lun()
        os.chmod(self.sandbox.path(self.lun_dir), 0o1777)
        os.mkdir(self.on_lun("u"))
        os.chown(self.on_lun("u"), 1000, 1000)
        self.point = os.path.join(self.lun_dir, "u", "pt")
        self.task_id += 1
        ack, closing = lan_free_backup(self.sandbox, self.task_id, self.point, self.vm.uuid,
                                       snapshot_name="zo-bk")
        self.assertEqual((ack["error_code"], closing), (0, (0, 0, TRANSMITTED)), ack)
        self.description = describe(self.vm.uuid, self.vm.name, ack["disks"], bk_mode=2,
                                    extra="<lun_backup_chain>%s</lun_backup_chain>" % self.point)
        with open(self.on_lun("u", "pt", self.vm.uuid + ".xml"), "rb") as f:
            self.domain_xml = f.read()

        self.victim = os.path.join(self.sandbox.workdir, "victim")
        os.mkdir(self.victim, 0o700)
        shutil.copytree(self.on_lun("u", "pt"), os.path.join(self.victim, "pt"))
        whole(0x66, self.SIZE)(os.path.join(self.victim, "pt", "disk.qcow2"))
        os.symlink(self.victim, self.on_lun("ulink"))
        os.lchown(self.on_lun("ulink"), 1000, 1000)

    def on_lun(self, *names):
        return self.sandbox.path(os.path.join(self.lun_dir, *names))

    def restore(self):
        """The point restored as a new VM: (acknowledgement, the new VM's volume). A
        restore refused before its copies answers without records, one refused at a
        copy after its closing record: the records are read up to the acknowledgement."""
        name = unique("zo-e2e-new")
        self.addCleanup(remove_domain, name)
        self.task_id += 1
        body = {"ctl_code": 6, "task_id": self.task_id, "transport_mode": 4,
                "uuid": self.vm.uuid, "bkpoint_storage_path": self.point,
                "recovery_mode": REBUILD, "rebuild": {"new_vmname": name},
                "is_external_snapshot": False, "storage_pool": self.target.name, "vswitch": ""}
        with send_request(self.sandbox, body) as conn:
            try:
                send_stream(conn, self.description)
                send_stream(conn, self.domain_xml)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before it read them all
            while True:
                head = conn.sock.recv(PACKET_HEADER.size, socket.MSG_PEEK | socket.MSG_WAITALL)
                if len(head) == PACKET_HEADER.size and PACKET_HEADER.unpack(head)[2] == MAGIC:
                    return conn.read_ack().json(), self.target.path(name + "_disk.qcow2")
                conn.recv_exact(DATA_RECORD.size)

    def assert_the_points_bytes(self, volume):
        self.assertEqual(same_guest_content(self.want, "raw", volume, "qcow2"),
                         (True, "Images are identical.\n"))

    def test_a_point_in_a_users_directory_restores(self):
        ack, volume = self.restore()
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assert_the_points_bytes(volume)

    def test_a_users_directory_swapped_for_a_link_is_never_read(self):
        # Each restore answers 0 with the LUN point's bytes, or fails and leaves no volume:
        # never a VM made of the host directory's decoy.
        before = tree_state(self.victim)
        racer = ExchangeLoop(self, self.on_lun(), "u", "ulink")
        codes = []
        for _ in range(16):
            ack, volume = self.restore()
            codes.append(ack["error_code"])
            if ack == {"error_code": 0}:
                self.assert_the_points_bytes(volume)
            else:
                self.assertFalse(os.path.lexists(volume), ack)
        self.assertGreater(racer.stop(), 0)
        self.assertEqual(tree_state(self.victim), before)
        self.assertNotEqual(set(codes), {0}, "the user's exchanges never met a restore")


class PoolBaseTest(LunRequestTestCase):
    """The backup-pool base /marlowen/rir-client is the agent's: no LUN is mounted or
    unmounted on it, below it or above it, also with the default LunMountRoots
    /marlowen around it."""

    def mount_root(self):
        return "/marlowen"

    def test_codes_18_and_19_refuse_the_pool_base(self):
        base = "/marlowen/rir-client"
        pool_dir = base + "/p_1"
        self.sandbox.run(["mkdir", "-p", pool_dir])
        mounts = self.mounts()
        for directory in (base, base + "/", pool_dir, pool_dir + "/sub", "/marlowen//rir-client"):
            with self.subTest(directory=directory):
                self.assertEqual(self.request({"ctl_code": 18, "mount_dir": directory,
                                               "target": TARGET_COLON, "lun_num": 3,
                                               "need_format": True})[0], {"error_code": 1951})
        for directory in (base, pool_dir, pool_dir + "/sub", "/marlowen", "/"):
            with self.subTest(directory=directory):
                self.assertEqual(self.request({"ctl_code": 19, "mount_dir": directory})[0],
                                 {"error_code": 1953})
                self.assertEqual(self.request({"ctl_code": 20, "mount_dir": directory})[0],
                                 {"err_code": 0, "mounted": 0})
        self.sandbox.wait_for_log(r"\|warn\|.*mount dir \[%s\] refused: the backup-pool base "
                                  % re.escape(base))
        self.assertEqual(self.rescans(), 0)
        self.assertEqual(self.mounts(), mounts)
        self.assertEqual(os.listdir(self.sandbox.path(base)), ["p_1"])
        self.assertEqual(os.listdir(self.sandbox.path(pool_dir)), [])
        # Beside the base, below the default root, a LUN goes as before.
        lun_dir = "/marlowen/lanfree/lun3"
        self.assertEqual(self.request({"ctl_code": 18, "mount_dir": lun_dir, "target": TARGET_COLON,
                                       "lun_num": 3, "need_format": True})[0], {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "ext4")
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": lun_dir})[0],
                         {"error_code": 0})
        self.assertEqual(self.mounted_type(lun_dir), "")


class LunMountRootsSettingTest(SandboxTestCase):
    """LunMountRoots is read at start-up: empty means the default, and an entry that is
    no absolute directory stops the start, as an AllowedPeers entry does."""

    def start(self, conf, wait_listening=True):
        self.sandbox.write_agent_conf(conf)
        return self.sandbox.start_agent(wait_listening=wait_listening)

    def test_empty_means_the_default(self):
        self.start("LunMountRoots = \n")
        self.sandbox.wait_for_log(r"LunMountRoots is not set: LUNs are mounted only below "
                                  r"/marlowen$")

    def test_an_entry_that_does_not_parse_stops_the_start(self):
        for conf, entry in (("LunMountRoots = /srv/lun, relative\n", "relative"),
                            ("LunMountRoots = /srv/lun,,/mnt\n", "")):
            with self.subTest(conf=conf):
                agent = self.start(conf, wait_listening=False)
                self.assertEqual(agent.wait(), 255, agent.output())
                self.assertFalse(self.sandbox.listening())
                self.sandbox.wait_for_log(
                    r'LunMountRoots entry "%s" is no absolute directory, the agent does not '
                    r"start$" % entry)
        self.assertNotIn("LUNs are mounted only below", self.sandbox.log_text())


class LunBackupPointTest(LunRequestTestCase):
    """Backup points live on the LUN: the agent mounts it first (code 18); the trees
    are made through the sandbox's view of that mount."""

    def setUp(self):
        super().setUp()
        self.lun_dir = self.mount_lun()

    def inner(self, *names):
        return os.path.join(self.lun_dir, *names)

    def host(self, inner):
        return self.sandbox.path(inner)

    def make_tree(self, root, files):
        for name, size in files.items():
            path = os.path.join(self.host(root), name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"\x5a" * size)

    def test_newest_sub_directory_and_its_size(self):
        backups = self.inner("backups")
        self.make_tree(backups, {"a/disk.qcow2": 3 * MIB, "b/disk.qcow2": MIB,
                                 "b/sub/vm.xml": 100, "b/.hidden": 2 * MIB, "loose.txt": 10})
        now = time.time()
        os.utime(self.host(os.path.join(backups, "a")), (now - 100, now - 100))
        os.utime(self.host(os.path.join(backups, "b")), (now - 10, now - 10))
        newest = os.path.join(backups, "b")
        expected = occupied(self.host(newest))
        self.assertGreaterEqual(expected, MIB)

        ack, task = self.request({"ctl_code": 22, "backup_dir": backups, "api_type": 0})
        self.assertEqual(ack, {"error_code": 0, "backup_point": newest, "size": expected})
        self.assertEqual(result_code(self.sandbox, task), 0)
        # Through libvirt the directory itself is the backup point.
        ack, _ = self.request({"ctl_code": 22, "backup_dir": newest, "api_type": 1})
        self.assertEqual(ack, {"error_code": 0, "backup_point": newest, "size": expected})
        # The reply names the point as the server did, also where a link on the LUN or a
        # trailing separator makes the checked path another text.
        alias = self.inner("alias")
        os.symlink(backups, self.host(alias))
        for sent, api_type, named in ((alias, 0, alias + "/b"), (backups + "/", 0, backups + "//b"),
                                      (alias + "/b", 1, alias + "/b")):
            with self.subTest(sent=sent, api_type=api_type):
                ack, _ = self.request({"ctl_code": 22, "backup_dir": sent, "api_type": api_type})
                self.assertEqual(ack, {"error_code": 0, "backup_point": named, "size": expected})

    def test_no_sub_directory_is_no_backup_point(self):
        empty = self.inner("empty")
        self.make_tree(empty, {"loose.txt": 10})
        for directory in (empty, self.inner("missing")):
            ack, task = self.request({"ctl_code": 22, "backup_dir": directory, "api_type": 0})
            self.assertEqual(ack, {"error_code": 360, "backup_point": "", "size": 0})
            self.assertEqual(result_code(self.sandbox, task), 360)

    def test_delete_a_backup_point(self):
        point = self.inner("points", "p1")
        self.make_tree(point, {"disk.qcow2": MIB, "sub/vm.xml": 100, ".hidden": 10})
        outside = self.inner("outside")
        self.make_tree(outside, {"keep.dat": 10})
        os.symlink(outside, self.host(os.path.join(point, "sub", "link-out")))
        os.symlink(os.path.join(outside, "keep.dat"), self.host(os.path.join(point, "file-link")))

        self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0], {"error_code": 0})
        self.assertFalse(os.path.lexists(self.host(point)))
        self.assertTrue(os.path.isfile(self.host(os.path.join(outside, "keep.dat"))))
        # Nothing there: nothing to delete.
        self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0], {"error_code": 0})

    def test_a_point_holding_a_mount_point_is_not_deleted(self):
        # Host data bind-mounted below a backup point (a peer can mount below one itself
        # with code 18): the point is refused whole, nothing on either side goes.
        point = self.inner("points", "p3")
        self.make_tree(point, {"disk.qcow2": 10, "sub/vm.xml": 10, "sub/mnt/.keep": 0})
        host_dir = os.path.join(self.sandbox.workdir, "host-data")
        os.makedirs(os.path.join(host_dir, "etc"))
        for name in ("passwd", "etc/shadow"):
            with open(os.path.join(host_dir, name), "w") as f:
                f.write("precious")
        self.sandbox.run(["mount", "--bind", host_dir, os.path.join(point, "sub", "mnt")])
        before = sorted(os.path.relpath(os.path.join(d, n), self.host(point))
                        for d, _, names in os.walk(self.host(point)) for n in names)
        self.assertIn("sub/mnt/etc/shadow", before)

        self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0], {"error_code": 1})
        after = sorted(os.path.relpath(os.path.join(d, n), self.host(point))
                       for d, _, names in os.walk(self.host(point)) for n in names)
        self.assertEqual(after, before)
        for name in ("passwd", "etc/shadow"):
            with open(os.path.join(host_dir, name)) as f:
                self.assertEqual(f.read(), "precious")

    def test_a_lun_the_host_uses_too_is_left_alone(self):
        # A loop device over the LUN's device (nothing on it yet): the mount below the
        # root is no LUN of the server's any more; nothing is written, measured, deleted
        # or unmounted there until the loop is gone.
        point = self.inner("points", "p1")
        self.make_tree(point, {"disk.qcow2": MIB})
        os.remove(self.host(self.inner("test_dir_available")))
        _, detach = self.loop_over_lun()
        refused = [({"ctl_code": 20, "mount_dir": self.lun_dir}, {"err_code": 0, "mounted": 0}),
                   ({"ctl_code": 22, "backup_dir": point, "api_type": 1},
                    {"error_code": 360, "backup_point": "", "size": 0}),
                   ({"ctl_code": 23, "backup_point": point}, {"error_code": 1}),
                   ({"ctl_code": 19, "mount_dir": self.lun_dir}, {"error_code": 1953}),
                   ({"ctl_code": 18, "mount_dir": self.lun_dir, "target": TARGET_COLON,
                     "lun_num": 3, "need_format": True}, {"error_code": 1951})]
        for body, ack in refused:
            with self.subTest(body=body):
                self.assertEqual(self.request(body)[0], ack)
        self.assertEqual(self.mounted_type(self.lun_dir), "ext4")
        self.assertTrue(os.path.isfile(self.host(os.path.join(point, "disk.qcow2"))))
        self.assertFalse(os.path.exists(self.host(self.inner("test_dir_available"))))
        self.sandbox.wait_for_log(r"the host uses the LUN's device too: %s is the backing device "
                                  r"of /dev/loop\d+" % re.escape(self.lun))
        # The loop gone, the same requests go through.
        detach()
        self.assertEqual(self.request({"ctl_code": 20, "mount_dir": self.lun_dir})[0],
                         {"err_code": 0, "mounted": 1})
        self.assertEqual(self.request({"ctl_code": 22, "backup_dir": point, "api_type": 1})[0],
                         {"error_code": 0, "backup_point": point,
                          "size": occupied(self.host(point))})
        self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0],
                         {"error_code": 0})
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": self.lun_dir})[0],
                         {"error_code": 0})
        self.assertEqual(self.mounted_type(self.lun_dir), "")

    def users_directory(self):
        """The LUN open to every user (1777) with u, a directory of uid 1000, and the
        user's link ulink beside it to a host directory that holds a pt of its own;
        returns (a descriptor of u, the host directory's state, the host directory)."""
        victim = os.path.join(self.sandbox.workdir, "victim")
        for name in ("pt/disk.qcow2", "pt/sub/vm.xml", "keep.conf"):
            path = os.path.join(victim, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("the host's " + name)
            os.chmod(path, 0o600)
        os.chmod(self.host(self.lun_dir), 0o1777)
        u = self.host(self.inner("u"))
        os.mkdir(u)
        os.chown(u, 1000, 1000)
        ulink = self.host(self.inner("ulink"))
        os.symlink(victim, ulink)
        os.lchown(ulink, 1000, 1000)
        u_fd = os.open(u, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, u_fd)
        return u_fd, tree_state(victim), victim

    @staticmethod
    def make_point_in(dir_fd):
        """pt with a disk and a definition below it, in the directory dir_fd wherever its
        name now is."""
        for name in ("pt", "pt/sub"):
            try:
                os.mkdir(name, dir_fd=dir_fd)
            except FileExistsError:
                pass
        for name in ("pt/disk.qcow2", "pt/sub/vm.xml"):
            fd = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=dir_fd)
            os.write(fd, b"\x5a" * 1000)
            os.close(fd)

    def test_a_users_directory_swapped_for_a_link_never_leads_a_delete_off_the_lun(self):
        # While the user exchanges u and ulink, the server deletes <LUN>/u/pt again and
        # again: only ever the LUN's point goes, never the host directory's pt.
        u_fd, before, victim = self.users_directory()
        point = self.inner("u", "pt")
        racer = ExchangeLoop(self, self.host(self.lun_dir), "u", "ulink")
        answers = []
        for _ in range(80):
            self.make_point_in(u_fd)
            answers.append(self.request({"ctl_code": 23, "backup_point": point})[0])
        self.assertGreater(racer.stop(), 0)
        self.assertEqual(tree_state(victim), before)
        # A request that met the link answers the failure; the others deleted the point.
        self.assertIn({"error_code": 0}, answers)
        self.assertEqual([a for a in answers if a not in ({"error_code": 0}, {"error_code": 1})],
                         [])

    def test_a_point_in_a_users_directory_is_deleted(self):
        u_fd, before, victim = self.users_directory()
        self.make_point_in(u_fd)
        self.assertEqual(self.request({"ctl_code": 23, "backup_point": self.inner("u", "pt")})[0],
                         {"error_code": 0})
        self.assertEqual(os.listdir(self.host(self.inner("u"))), [])
        self.assertEqual(tree_state(victim), before)

    def test_a_users_directory_swapped_for_a_link_is_never_measured_off_the_lun(self):
        # The host directory's pt is larger than the LUN's: a size measured there would
        # show. Measured with the point as it is (the twin), then while the user
        # exchanges u and ulink: each answer is the LUN point's size or a refusal.
        u_fd, _, victim = self.users_directory()
        with open(os.path.join(victim, "pt", "big"), "wb") as f:
            f.write(b"\x5a" * 2 * MIB)
        self.make_point_in(u_fd)
        point = self.inner("u", "pt")
        size = occupied(self.host(point))
        self.assertLess(size, MIB)
        asked = ((point, 1), (self.inner("u"), 0))
        good = {"error_code": 0, "backup_point": point, "size": size}
        refused = {"error_code": 360, "backup_point": "", "size": 0}
        for sent, api_type in asked:
            with self.subTest(sent=sent, api_type=api_type):
                ack, _ = self.request({"ctl_code": 22, "backup_dir": sent, "api_type": api_type})
                self.assertEqual(ack, good)
        racer = ExchangeLoop(self, self.host(self.lun_dir), "u", "ulink")
        answers = [self.request({"ctl_code": 22, "backup_dir": sent, "api_type": api_type})[0]
                   for _ in range(40) for sent, api_type in asked]
        self.assertGreater(racer.stop(), 0)
        self.assertEqual([a for a in answers if a not in (good, refused)], [])
        self.assertIn(good, answers)

    def test_what_cannot_be_deleted_fails_the_request(self):
        point = self.inner("points", "p2")
        self.make_tree(point, {"disk.qcow2": 10})
        fifo = self.host(os.path.join(point, "pipe"))
        os.mkfifo(fifo)
        self.assertEqual(self.request({"ctl_code": 23, "backup_point": point})[0], {"error_code": 1})
        self.assertTrue(os.path.lexists(fifo))

    def test_points_off_the_lun_are_refused(self):
        # A plain directory of the host (root file system), reached as it is or through a
        # link on the LUN: neither read nor deleted, whatever the api_type.
        victim = os.path.join(self.sandbox.workdir, "victim")
        os.makedirs(os.path.join(victim, "b"))
        link = self.inner("link-out")
        os.symlink(victim, self.host(link))
        for path in (victim, link):
            for api_type in (0, 1):
                with self.subTest(path=path, api_type=api_type):
                    ack, task = self.request({"ctl_code": 22, "backup_dir": path,
                                              "api_type": api_type})
                    self.assertEqual(ack, {"error_code": 360, "backup_point": "", "size": 0})
                    self.assertEqual(result_code(self.sandbox, task), 360)
            with self.subTest(path=path, ctl_code=23):
                self.assertEqual(self.request({"ctl_code": 23, "backup_point": path})[0],
                                 {"error_code": 1})
        self.assertTrue(os.path.isdir(os.path.join(victim, "b")))

    def test_the_lun_root_holds_backup_points(self):
        # The server keeps its points right on the LUN's mount point: the newest of its
        # sub-directories, or the whole LUN as one point. The LUN itself is not deleted.
        now = time.time()
        self.make_tree(self.inner("p1"), {"disk.qcow2": 2 * MIB})
        self.make_tree(self.inner("p2"), {"disk.qcow2": MIB, "vm.xml": 100})
        for name, age in (("lost+found", 1000), ("p1", 100), ("p2", 10)):
            os.utime(self.host(self.inner(name)), (now - age, now - age))
        newest = os.path.join(self.lun_dir, "p2")
        for sent in (self.lun_dir, self.lun_dir + "/"):
            with self.subTest(sent=sent):
                ack, task = self.request({"ctl_code": 22, "backup_dir": sent, "api_type": 0})
                self.assertEqual(ack, {"error_code": 0, "backup_point": sent + "/p2",
                                       "size": occupied(self.host(newest))})
                self.assertEqual(result_code(self.sandbox, task), 0)
        ack, _ = self.request({"ctl_code": 22, "backup_dir": self.lun_dir, "api_type": 1})
        self.assertEqual(ack, {"error_code": 0, "backup_point": self.lun_dir,
                               "size": occupied(self.host(self.lun_dir))})
        self.assertGreater(ack["size"], 3 * MIB)
        self.assertEqual(self.request({"ctl_code": 23, "backup_point": self.lun_dir})[0],
                         {"error_code": 1})
        self.assertEqual(self.mounted_type(self.lun_dir), "ext4")
        self.assertTrue(os.path.isfile(self.host(self.inner("p1", "disk.qcow2"))))
        self.assertTrue(os.path.isfile(self.host(self.inner("test_dir_available"))))

    def test_links_count_as_links_and_mounts_as_nothing(self):
        # A point whose entries lead into a host tree (links to a directory and a file,
        # a bind mount): its size is the point's own, never that of what they lead to.
        host_tree = os.path.join(self.sandbox.workdir, "host-tree")
        os.makedirs(os.path.join(host_tree, "sub"))
        with open(os.path.join(host_tree, "sub", "big"), "wb") as f:
            f.write(b"\x5a" * 8 * MIB)
        point = self.inner("links", "p1")
        self.make_tree(point, {"disk.qcow2": MIB, "sub/vm.xml": 100, "sub/mnt/.keep": 0})
        for target, name in ((host_tree, "tree-link"), (host_tree + "/sub/big", "sub/file-link"),
                             ("/nowhere", "dangling")):
            os.symlink(target, self.host(os.path.join(point, name)))
        self.sandbox.run(["mount", "--bind", host_tree, os.path.join(point, "sub", "mnt")])
        expected = occupied(self.host(point))
        self.assertLess(expected, 2 * MIB)
        self.assertEqual(self.request({"ctl_code": 22, "backup_dir": point, "api_type": 1})[0],
                         {"error_code": 0, "backup_point": point, "size": expected})
        self.assertEqual(self.request({"ctl_code": 22, "backup_dir": os.path.dirname(point),
                                       "api_type": 0})[0],
                         {"error_code": 0, "backup_point": point, "size": expected})


class FrozenLunTest(LunRequestTestCase):
    """A LUN whose file system stops answering (frozen: every write waits until it is
    thawed) costs only the requests on it: the first answers its failure once
    ReplayTimeout passed, every later one on that LUN at once, and other requests are
    served meanwhile. After the thaw the same requests succeed."""

    agent_conf = "ReplayTimeout=3\n"

    def setUp(self):
        super().setUp()
        self.lun_dir = self.mount_lun()
        self.points = os.path.join(self.lun_dir, "points")
        self.point = os.path.join(self.points, "p1")
        os.makedirs(self.sandbox.path(self.point))
        for name in ("disk.qcow2", "vm.xml"):
            with open(self.sandbox.path(os.path.join(self.point, name)), "wb") as f:
                f.write(b"\x5a" * 4096)

    def freeze(self):
        self.sandbox.run(["fsfreeze", "-f", self.lun_dir])
        self.addCleanup(self.thaw)

    def thaw(self):
        self.sandbox.run(["fsfreeze", "-u", self.lun_dir], check=False)

    def requests(self):
        """Each LUN request on the LUN and what it answers when the LUN does not."""
        return [
            ({"ctl_code": 23, "backup_point": self.point}, {"error_code": 1}),
            ({"ctl_code": 20, "mount_dir": self.lun_dir}, {"err_code": 0, "mounted": 0}),
            ({"ctl_code": 18, "mount_dir": self.lun_dir, "target": TARGET_COLON, "lun_num": 3,
              "need_format": False}, {"error_code": 1951}),
            ({"ctl_code": 19, "mount_dir": self.lun_dir}, {"error_code": 1953}),
            ({"ctl_code": 22, "backup_dir": self.points, "api_type": 0},
             {"error_code": 360, "backup_point": "", "size": 0}),
        ]

    def test_a_frozen_lun_fails_its_requests_and_no_others(self):
        self.freeze()
        # The delete waits at its first removal; the request fails at its deadline.
        body, failure = self.requests()[0]
        self.assertEqual(self.request(body)[0], failure)
        self.sandbox.wait_for_log(r"LUN directory %s did not answer within 3 s"
                                  % re.escape(self.point))
        # Every request on that LUN now fails at once, without touching it.
        for body, failure in self.requests():
            with self.subTest(code=body["ctl_code"]):
                ack, task = self.request(body)
                self.assertEqual(ack, failure)
                self.sandbox.wait_for_log(r"\[task_id=%d\] LUN directory .*: its storage still "
                                          r"does not answer an earlier request" % task)
        self.assertEqual(ask_address(self.sandbox), "answered")
        self.assertEqual(self.mounted_type(self.lun_dir), "ext4")

        self.thaw()
        self.sandbox.wait_for_log(r"work given up on %s has ended" % re.escape(self.point))
        # Given up, the delete removed nothing past the call it was in.
        self.assertTrue(os.path.isdir(self.sandbox.path(self.point)))
        self.assertGreaterEqual(len(os.listdir(self.sandbox.path(self.point))), 1)

        # Its benign twin: the same requests on the thawed LUN.
        self.assertEqual(self.request({"ctl_code": 20, "mount_dir": self.lun_dir})[0],
                         {"err_code": 0, "mounted": 1})
        ack, _ = self.request({"ctl_code": 22, "backup_dir": self.points, "api_type": 0})
        self.assertEqual((ack["error_code"], ack["backup_point"]), (0, self.point))
        self.assertEqual(self.request({"ctl_code": 23, "backup_point": self.point})[0],
                         {"error_code": 0})
        self.assertFalse(os.path.lexists(self.sandbox.path(self.point)))
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": self.lun_dir})[0],
                         {"error_code": 0})
        self.assertEqual(self.mounted_type(self.lun_dir), "")

    def test_a_check_that_hangs_leaves_the_lun_mounted(self):
        # The check's test file, made anew, waits at the freeze: "not mounted", and once
        # it is thawed nothing is unmounted behind that answer.
        os.remove(self.sandbox.path(os.path.join(self.lun_dir, "test_dir_available")))
        self.freeze()
        self.assertEqual(self.request({"ctl_code": 20, "mount_dir": self.lun_dir})[0],
                         {"err_code": 0, "mounted": 0})
        self.thaw()
        self.sandbox.wait_for_log(r"work given up on %s has ended" % re.escape(self.lun_dir))
        self.assertEqual(self.mounted_type(self.lun_dir), "ext4")
        self.assertEqual(self.request({"ctl_code": 20, "mount_dir": self.lun_dir})[0],
                         {"err_code": 0, "mounted": 1})

    def test_a_program_that_hangs_is_killed_at_its_bound(self):
        # A rescan that outlives the bound (the default one of every program: here
        # ReplayTimeout) is killed and named; the mount fails, and its directory's file
        # system serves the next request.
        with open(self.data + ".rescan-seconds", "w") as f:
            f.write("8\n")
        other = os.path.join(self.sandbox.workdir, "other")
        self.assertEqual(self.request({"ctl_code": 18, "mount_dir": other, "target": TARGET_COLON,
                                       "lun_num": 3, "need_format": False})[0],
                         {"error_code": 1951})
        deadline = time.monotonic() + 60
        while "rescan-scsi-bus -r -i did not end within 3 s: killed" not in \
                self.sandbox.agents[0].output():
            self.assertLess(time.monotonic(), deadline, "no line names the killed rescan")
            time.sleep(0.1)
        # Given up before the kill (the two bounds are one), its work ends with the kill.
        if re.search(r"LUN directory %s did not answer" % re.escape(other),
                     self.sandbox.log_text()):
            self.sandbox.wait_for_log(r"work given up on %s has ended" % re.escape(other))
        self.assertEqual(self.mounted_type(other), "")
        self.assertEqual(self.request({"ctl_code": 20, "mount_dir": self.lun_dir})[0],
                         {"err_code": 0, "mounted": 1})


class HangingLunDeviceTest(LunRequestTestCase):
    """A LUN whose device stops answering, as one behind a dead storage path does: a
    loop device over a file on the NFS-like file system, whose calls are frozen (those
    of the file's I/O, or every one). Unlike a frozen ext4, reads wait too, and a
    program stuck on the device dies only once it is thawed. The request that meets it
    answers its failure by its deadline, every later one on that LUN at once, other
    requests are served meanwhile, and after the thaw nothing more is done on the LUN."""

    agent_conf = "ReplayTimeout=3\n"
    # The calls of the device's I/O: frozen alone, the loop device's own status (a look-up
    # of its file) still answers, as a disk's does while its storage path is dead.
    IO = ("read", "write", "flush", "fsync", "fallocate")

    def first_lun(self):
        return None  # made on the NFS-like mount, which needs the sandbox

    def setUp(self):
        super().setUp()
        storage = os.path.join(self.host_dir, "storage")
        os.mkdir(storage)
        self.image = os.path.join(storage, "lun.img")
        with open(self.image, "wb") as f:
            f.truncate(32 * MIB)
        self.storage = self.sandbox.mount_nfslike(storage)
        self.lun = self.sandbox.run(["losetup", "-f", "--show",
                                     self.image]).stdout.decode().strip()
        self.addCleanup(self.release_lun)
        self.set_host(vendor=True, ports=((TARGET_ONLINE, 2),), maps=((3, self.lun),))
        self.lun_dir = os.path.join(self.sandbox.workdir, "lun")

    def release_lun(self):
        """Thaws, unmounts what is mounted of the LUN and detaches its loop device."""
        self.storage.thaw()
        for device, directory, _ in reversed(self.mounts()):
            if device == self.lun:
                self.sandbox.run(["umount", directory], check=False)
        if self.lun:
            subprocess.run(["losetup", "-d", self.lun], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
            self.lun = None

    def mount_body(self, directory, need_format):
        return {"ctl_code": 18, "mount_dir": directory, "target": TARGET_COLON, "lun_num": 3,
                "need_format": need_format}

    def processes_on_lun(self):
        """{pid: command line} of the processes that name the LUN's device."""
        found = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if self.lun.encode() in argv:
                found[pid] = b" ".join(argv).decode(errors="replace")
        return found

    def programs_on_lun(self):
        return sorted(self.processes_on_lun().values())

    def wait_killed(self, program):
        """Waits until the process of program that names the LUN was killed: gone, or
        waiting in the kernel for the device, as it may until the thaw."""
        deadline = time.monotonic() + 60
        while True:
            pending = []
            for pid, command in self.processes_on_lun().items():
                try:
                    with open("/proc/%s/status" % pid) as f:
                        status = dict(line.split(":", 1) for line in f if ":" in line)
                except OSError:
                    continue
                if command.startswith(program):
                    signals = int(status["SigPnd"], 16) | int(status["ShdPnd"], 16)
                    pending.append(bool(signals & (1 << (signal.SIGKILL - 1))))
            if all(pending):
                return
            self.assertLess(time.monotonic(), deadline, "%s never killed" % program)
            time.sleep(0.02)

    def format_image(self, tree=None):
        """An ext4 file system holding tree, made on the host straight into the file: the
        device and the mount's client have cached none of it, so that the agent's first
        reads of it reach the file system."""
        argv = ["mkfs.ext4", "-q", "-F"] + (["-d", tree] if tree else []) + [self.image]
        run(argv)

    def wait_held(self):
        """Waits until a call on the frozen file system waits."""
        deadline = time.monotonic() + 60
        while not self.storage.held():
            self.assertLess(time.monotonic(), deadline, "no call reached the freeze")
            time.sleep(0.02)

    def hang_first(self, body, frozen=IO, given_up=True):
        """Sends body with the frozen calls of the device's file held and returns its
        answer once it came; other requests are answered while it waits. given_up: it
        answers at its deadline (else before)."""
        self.storage.freeze(*frozen)
        worker, acks = self.in_thread(body)
        self.wait_held()
        self.assertEqual(ask_address(self.sandbox), "answered")
        worker.join(120)
        self.assertEqual(len(acks), 1, "no answer")
        if given_up:
            self.sandbox.wait_for_log(r"\[task_id=%d\] LUN directory %s did not answer within 3 s"
                                      % (self.task_id, re.escape(body.get("mount_dir")
                                                                 or body["backup_dir"])))
        return acks[0][0]

    def assert_refused_at_once(self, requests):
        """Each (body, failure) on the hanging LUN answers its failure without waiting
        for the device: no deadline of its own passes."""
        for body, failure in requests:
            with self.subTest(body=body):
                ack, task = self.request(body)
                self.assertEqual(ack, failure)
                self.assertNotRegex(self.sandbox.log_text(),
                                    r"\[task_id=%d\] LUN directory .* did not answer" % task)

    def thaw_and_wait(self, directory):
        """Thaws; returns once the work given up ended, and no program is left on the LUN
        (one stuck in the kernel dies as soon as its call returns)."""
        self.storage.thaw()
        self.sandbox.wait_for_log(r"work given up on %s has ended" % re.escape(directory))
        deadline = time.monotonic() + 60
        while self.programs_on_lun():
            self.assertLess(time.monotonic(), deadline, self.programs_on_lun())
            time.sleep(0.02)

    def system_log(self):
        return "".join(text for _, text in self.sandbox.all_logs())

    def wait_no_status_asked(self):
        """Waits until no thread of the agent waits for a loop device's status."""
        agent = self.sandbox.agents[0].pid
        deadline = time.monotonic() + 60
        while True:
            stacks = []
            for task in os.listdir("/proc/%d/task" % agent):
                try:
                    with open("/proc/%d/task/%s/stack" % (agent, task)) as f:
                        stacks.append(f.read())
                except OSError:
                    pass
            if not any("loop_get_status" in stack for stack in stacks):
                return
            self.assertLess(time.monotonic(), deadline, "the status of the LUN never came")
            time.sleep(0.05)

    def image_digest(self):
        """The LUN's file as the device wrote it, read beside the frozen file system,
        after what the device still held in its cache reached it."""
        run(["blockdev", "--flushbufs", self.lun])
        return sha256_file(self.image)

    def has_file_system(self):
        """Whether an ext4 superblock is on the LUN, after what the device still held in
        its cache reached the file."""
        run(["blockdev", "--flushbufs", self.lun])
        with open(self.image, "rb") as f:
            f.seek(1024 + 56)  # the magic number in the superblock
            return f.read(2) == b"\x53\xef"

    def test_a_format_that_hangs(self):
        ack = self.hang_first(self.mount_body(self.lun_dir, True))
        self.assertEqual(ack, {"error_code": 1951})
        self.assertTrue(any(p.startswith("mkfs") for p in self.programs_on_lun()),
                        self.programs_on_lun())
        self.wait_killed("mkfs")
        answered = self.image_digest()
        other_dir = os.path.join(self.sandbox.workdir, "other")
        self.assert_refused_at_once([
            (self.mount_body(self.lun_dir, True), {"error_code": 1951}),
            (self.mount_body(other_dir, False), {"error_code": 1951}),
            ({"ctl_code": 20, "mount_dir": self.lun_dir}, {"err_code": 0, "mounted": 0}),
            ({"ctl_code": 19, "mount_dir": self.lun_dir}, {"error_code": 1953}),
        ])
        self.assertEqual(ask_address(self.sandbox), "answered")

        self.thaw_and_wait(self.lun_dir)
        # The format given up wrote nothing after its answer (its program, stuck wherever
        # the device held it, is killed), nor mounted anything.
        self.assertEqual(self.image_digest(), answered)
        self.assertEqual((self.mounted_type(self.lun_dir), self.mounted_type(other_dir)),
                         ("", ""))

        # Its benign twin: the same request on the device that answers.
        self.assertEqual(self.request(self.mount_body(self.lun_dir, True))[0], {"error_code": 0})
        self.assertEqual(self.mounted_type(self.lun_dir), "ext4")
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": self.lun_dir})[0],
                         {"error_code": 0})

    def test_a_device_whose_every_call_hangs(self):
        # The loop device's status too waits for its file: the look-up of who uses a
        # device does not answer for it, and it counts as used. Another LUN is mounted
        # meanwhile, as after the thaw.
        healthy = self.loop_device()
        self.set_host(vendor=True, ports=((TARGET_ONLINE, 2),),
                      maps=((3, self.lun), (5, healthy)))
        healthy_dir = os.path.join(self.sandbox.workdir, "healthy")
        healthy_body = dict(self.mount_body(healthy_dir, True), lun_num=5)
        ack = self.hang_first(self.mount_body(self.lun_dir, True), frozen=(), given_up=False)
        self.assertEqual(ack, {"error_code": 1951})
        self.assertIn("%s is a loop device whose backing file does not answer" % self.lun,
                      self.system_log())
        self.assert_refused_at_once([
            (self.mount_body(self.lun_dir, True), {"error_code": 1951}),
            (self.mount_body(os.path.join(self.sandbox.workdir, "other"), True),
             {"error_code": 1951}),
        ])
        self.assertEqual(self.request(healthy_body)[0], {"error_code": 0})
        self.assertEqual(self.request({"ctl_code": 20, "mount_dir": healthy_dir})[0],
                         {"err_code": 0, "mounted": 1})
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": healthy_dir})[0],
                         {"error_code": 0})

        self.storage.thaw()
        self.wait_no_status_asked()
        self.assertFalse(self.has_file_system())
        self.assertEqual(self.mounted_type(self.lun_dir), "")
        for body, directory in ((self.mount_body(self.lun_dir, True), self.lun_dir),
                                (healthy_body, healthy_dir)):
            self.assertEqual(self.request(body)[0], {"error_code": 0})
            self.assertEqual(self.mounted_type(directory), "ext4")
            self.assertEqual(self.request({"ctl_code": 19, "mount_dir": directory})[0],
                             {"error_code": 0})

    def test_a_mount_that_hangs(self):
        self.format_image()
        ack = self.hang_first(self.mount_body(self.lun_dir, False))
        self.assertEqual(ack, {"error_code": 1951})
        self.assert_refused_at_once([
            (self.mount_body(self.lun_dir, False), {"error_code": 1951}),
            ({"ctl_code": 20, "mount_dir": self.lun_dir}, {"err_code": 0, "mounted": 0}),
        ])

        # The mount ends with the thaw, after its answer: the work unmounts it again.
        self.thaw_and_wait(self.lun_dir)
        self.assertIn("ended after its request was given up: unmounted again", self.system_log())
        self.assertEqual(self.mounted_type(self.lun_dir), "")

        self.assertEqual(self.request(self.mount_body(self.lun_dir, False))[0], {"error_code": 0})
        self.assertEqual(self.mounted_type(self.lun_dir), "ext4")

    def test_a_tree_read_that_hangs(self):
        tree = os.path.join(self.host_dir, "tree")
        os.makedirs(os.path.join(tree, "points", "p1"))
        with open(os.path.join(tree, "points", "p1", "disk.qcow2"), "wb") as f:
            f.write(b"\x5a" * 4096)
        self.format_image(tree)
        self.assertEqual(self.request(self.mount_body(self.lun_dir, False))[0], {"error_code": 0})
        points = os.path.join(self.lun_dir, "points")
        point = os.path.join(points, "p1")
        body = {"ctl_code": 22, "backup_dir": points, "api_type": 0}
        failure = {"error_code": 360, "backup_point": "", "size": 0}
        self.assertEqual(self.hang_first(body, ("read",)), failure)
        self.assert_refused_at_once([
            (body, failure),
            ({"ctl_code": 22, "backup_dir": point, "api_type": 1}, failure),
            ({"ctl_code": 20, "mount_dir": self.lun_dir}, {"err_code": 0, "mounted": 0}),
        ])

        self.thaw_and_wait(points)
        ack, _ = self.request(body)
        self.assertEqual((ack["error_code"], ack["backup_point"]), (0, point))
        self.assertEqual(self.request({"ctl_code": 19, "mount_dir": self.lun_dir})[0],
                         {"error_code": 0})
        self.assertEqual(self.mounted_type(self.lun_dir), "")


class LunPathRefusalTest(LunRequestTestCase):
    """Paths that are not plain absolute paths below "/" are refused before anything
    runs: no rescan, no mount or unmount, nothing created or deleted. A check (code 20)
    of such a path answers that no LUN is mounted there."""

    def test_refusals(self):
        work = self.sandbox.workdir
        mounted = os.path.join(work, "mounted")
        self.assertEqual(self.request({"ctl_code": 18, "mount_dir": mounted, "target": TARGET_COLON,
                                       "lun_num": 3, "need_format": True})[0], {"error_code": 0})
        rescans = self.rescans()
        victim = os.path.join(work, "victim")
        os.makedirs(os.path.join(victim, "sub"))
        os.makedirs(os.path.join(work, "relative"))
        mounts = self.mounts()
        root_test_file = os.path.lexists("/test_dir_available")

        dotdot = os.path.join(mounted, "..", "mounted")
        paths = ["/", "", "relative", "/mnt/../etc", dotdot, work + "/new\nline"]
        expected = {18: lambda path: {"error_code": 1951},
                    19: lambda path: {"error_code": 1953},
                    20: lambda path: {"err_code": 0, "mounted": 0},
                    22: lambda path: {"error_code": 360, "backup_point": "", "size": 0}}
        for code, ack in expected.items():
            key = "backup_dir" if code == 22 else "mount_dir"
            for path in paths:
                with self.subTest(ctl_code=code, path=path):
                    body = {"ctl_code": code, key: path, "target": TARGET_COLON, "lun_num": 3,
                            "need_format": True, "api_type": 1}
                    self.assertEqual(self.request(body)[0], ack(path))
        # Deletion is tried only with paths whose refusal cannot harm the host should
        # the check ever break; "/" is covered by the path check's own tests.
        for path in ["", "relative", os.path.join(work, "x", "..", "victim"),
                     os.path.join(victim, ".", "sub"), victim + "/sub\n"]:
            with self.subTest(ctl_code=23, path=path):
                self.assertEqual(self.request({"ctl_code": 23, "backup_point": path})[0],
                                 {"error_code": 1})

        self.assertEqual(self.rescans(), rescans)
        self.assertEqual(self.mounts(), mounts)
        self.assertEqual(self.mounted_type(mounted), "ext4")
        self.assertTrue(os.path.isdir(os.path.join(victim, "sub")))
        self.assertTrue(os.path.isdir(os.path.join(work, "relative")))
        self.assertFalse(os.path.lexists(os.path.join(work, "new\nline")))
        self.assertEqual(os.path.lexists("/test_dir_available"), root_test_file)


if __name__ == "__main__":
    unittest.main()
