"""A restore over the original VM (code 6, ORIGIN) whose disks are partitions of a
libvirt `disk` pool, named as block devices (<disk type='block'>, <source dev>) or as
pool volumes (<disk type='volume'>, <source pool volume>). A partition deleted and made
again could not be put back as it was, so the agent writes the point into each
partition in place: the partition table stays as it was, each disk keeps its type and
source form, and the VM starts on the restored data (what the point does not bring
reads as zeros, as in a new volume). A point that cannot be written so (another format,
larger than the partition, disks in a dir pool too) is refused before anything
changes, with a line that says what works; a stream cut half way answers a failure and
leaves the VM defined as it was, for a retry to restore.

The VM: vda and vdb on two partitions of one disk pool (partition nodes made as the
space tests make them: of a loop device, or of a node named like a host's disk), a
small `qemu` domain that starts without KVM.

Also: a large partition of a device that zeroes slowly, written once in steps that
each count against ReplayTimeout; the LAN-free road in place; and such a VM restored as
a new one (REBUILD) into a dir pool on 4 KiB sectors, where its disk becomes a file.
"""

import os
import random
import re
import shutil
import signal
import string
import subprocess
import tempfile
import time
import threading
import unittest
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, mount_lun, run, sha256_file
from test_benign_points import lan_free_restore
from test_restore_crash import wait_until
from test_restore_space import DiskPool, NamedDiskPool
from test_whole_vm_recovery import (ORIGIN, REBUILD, BackupPoint, Pool, RecoveryTestCase,
                                    describe)
from zo_client import TRANSMITTED
from zo_harness import define_domain, libvirt_connection, remove_domain, virsh

PARTITION = 8 * MIB


def read_bytes(path, length):
    with open(path, "rb") as f:
        return f.read(length)


def write_pattern(path, byte, length):
    with open(path, "r+b") as f:
        f.write(bytes([byte]) * length)
        f.flush()
        os.fsync(f.fileno())


class BlockVm:
    """A domain on partitions p1 (vda) and p2 (vdb) of a disk pool, named in the given
    form ("block" or "volume"); owns its domain, the caller owns the pool."""

    def __init__(self, test, disk, form, file_disk=None, sizes=(PARTITION, PARTITION),
                 driver=""):
        self.disk = disk
        self.sizes = sizes
        made = [disk.volume(size, number) for number, size in enumerate(sizes, 1)]
        self.partitions = [path for path, _ in made]
        self.capacities = [capacity for _, capacity in made]
        for path, byte, size in zip(self.partitions, (0x31, 0x32), sizes):
            write_pattern(path, byte, size)
        self.name, self.uuid = "zo-e2e-blk-" + uuid.uuid4().hex[:10], str(uuid.uuid4())

        def source(path):
            if form == "block":
                return "<source dev='%s'/>" % path
            return "<source pool='%s' volume='%s'/>" % (disk.name, os.path.basename(path))
        disks = "".join(
            "<disk type='%s' device='disk'><driver name='qemu' type='raw'%s/>%s"
            "<target dev='%s' bus='virtio'/></disk>" % (form, driver, source(path), dev)
            for path, dev in zip(self.partitions, ("vda", "vdb")))
        if file_disk:
            disks += ("<disk type='file' device='disk'><driver name='qemu' type='raw'/>"
                      "<source file='%s'/><target dev='vdc' bus='virtio'/></disk>" % file_disk)
        define_domain("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                      "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                      "<os><type arch='x86_64' machine='pc'>hvm</type></os>"
                      "<devices>%s</devices></domain>" % (self.name, self.uuid, disks))
        test.addCleanup(remove_domain, self.name)

    def disks(self):
        """(target, type, source attributes) of each disk of the persistent definition."""
        xml = ET.fromstring(virsh("dumpxml", "--inactive", self.name))
        return [(d.find("target").get("dev"), d.get("type"), d.find("source").attrib)
                for d in xml.iter("disk")]

    def table(self):
        """The pool's volumes with the device each is, and the partition table. The pool
        is not refreshed: a domain naming its volumes would meanwhile name none."""
        volumes = sorted((v.path(), os.stat(v.path()).st_rdev, v.info()[1])
                         for v in self.disk.pool().listAllVolumes())
        listed = subprocess.run(["parted", "-s", "-m", self.disk.device, "unit", "B", "print"],
                                check=True, stdout=subprocess.PIPE).stdout.decode()
        return volumes, listed.splitlines()[2:]

    def contents(self):
        return [read_bytes(path, size) for path, size in zip(self.partitions, self.sizes)]

    def state(self):
        return virsh("domstate", self.name).strip()


class BlockVmTestCase(RecoveryTestCase):

    def block_vm(self, form, file_disk=None, disk=None, **kw):
        disk = disk or DiskPool(self.scratch, 64)
        self.addCleanup(disk.close)
        return BlockVm(self, disk, form, file_disk, **kw)


class BlockOriginTest(BlockVmTestCase):

    def restores_in_place(self, form, disk=None):
        """ORIGIN of a VM on two partitions named in form: each written in place, the VM
        defined as it was and started."""
        vm = self.block_vm(form, disk=disk)
        point = self.back_up(vm)
        self.assertEqual([[p for p, _ in chain] for chain in point.chains],
                         [[p] for p in vm.partitions])
        want, disks = vm.contents(), vm.disks()
        self.assertEqual([t for _, t, _ in disks], [form, form])
        # Changed since, and running: the restore stops it first.
        for path in vm.partitions:
            write_pattern(path, 0x77, MIB)
        virsh("start", vm.name)
        table = vm.table()

        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(vm.disks(), disks)
        self.assertEqual(vm.table(), table)
        self.assertEqual(vm.contents(), want)
        # Started again on the restored disks; and it starts from shut off.
        self.assertEqual(vm.state(), "running")
        virsh("destroy", vm.name)
        virsh("start", vm.name)
        self.assertEqual(vm.state(), "running")
        virsh("destroy", vm.name)
        self.assert_no_scratch()

    def test_origin_of_block_disks_writes_each_partition_in_place_and_the_vm_starts(self):
        self.restores_in_place("block")

    def test_origin_of_volume_disks_writes_each_partition_in_place_and_the_vm_starts(self):
        self.restores_in_place("volume")

    def test_origin_on_a_disk_named_like_a_host_disk_writes_it_in_place(self):
        # A device node of the host's kind of name (sdX), its partitions sdX1 and sdX2.
        self.restores_in_place("block", NamedDiskPool(
            self.scratch, 64, "sdzo" + "".join(random.choice(string.ascii_lowercase)
                                               for _ in range(6))))

    def test_what_a_stream_short_of_its_partition_does_not_bring_reads_as_zeros(self):
        vm = self.block_vm("block")
        point = self.back_up(vm)
        want = vm.contents()
        # The server streams vdb's first 3 MiB only (a point kept without its zero tail).
        vdb, content = point.chains[1][0]
        point.chains[1] = [(vdb, content[:3 * MIB])]
        for path in vm.partitions:
            write_pattern(path, 0x77, PARTITION)

        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(vm.contents(),
                         [want[0], want[1][:3 * MIB] + bytes(PARTITION - 3 * MIB)])
        virsh("destroy", vm.name)

    def test_a_stream_cut_half_way_leaves_the_vm_defined_and_a_retry_restores(self):
        vm = self.block_vm("block")
        point = self.back_up(vm)
        want, disks = vm.contents(), vm.disks()
        for path in vm.partitions:
            write_pattern(path, 0x77, MIB)
        table = vm.table()

        ack, _ = self.restore(point, ORIGIN, name=vm.name, cut=True)
        self.assertIsNotNone(ack)
        self.assertNotEqual(ack["error_code"], 0)
        self.assertIn("vm %s keeps its definition, shut off: its disks written in place hold "
                      "part of the backup; a retry restores them" % vm.uuid,
                      self.sandbox.log_text())
        self.assertEqual(vm.disks(), disks)
        self.assertEqual(vm.table(), table)
        self.assert_no_scratch()

        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual((vm.disks(), vm.table(), vm.contents()), (disks, table, want))
        self.assertEqual(vm.state(), "running")
        virsh("destroy", vm.name)

    def test_a_point_that_cannot_be_written_in_place_is_refused_before_anything_changes(self):
        # vdc, which the first two points do not restore, lies in a dir pool.
        files = Pool("blk-files")
        self.addCleanup(files.close)
        run(["qemu-img", "create", "-q", "-f", "raw", files.path("data.raw"), "1M"])
        os.chmod(files.path("data.raw"), 0o644)
        files.start()
        vm = self.block_vm("volume", files.path("data.raw"))
        point = self.back_up(vm, ["vda", "vdb"])
        vda, vdb = [chain[0][0] for chain in point.chains]

        def described(vda_format="raw", vda_capacity=PARTITION, extra=None):
            chains = [[{"path": vda, "format": vda_format, "capacity": str(vda_capacity),
                        "allocation": str(vda_capacity), "backing_store": ""}],
                      [{"path": vdb, "format": "raw", "capacity": str(PARTITION),
                        "allocation": str(PARTITION), "backing_store": ""}]]
            if extra:
                chains.append([extra])
            return BackupPoint(describe(vm.uuid, vm.name, chains), point.domain_xml, [])

        cases = [
            # description -> why the line gives
            (described(vda_format="qcow2"), "the backup's file is qcow2, the disk raw"),
            (described(vda_capacity=20 * MIB),
             "the backup's file \\(%d bytes\\) does not fit it \\(%d bytes\\)"
             % (20 * MIB, vm.capacities[0])),
            (described(extra={"path": files.path("data.raw"), "format": "raw",
                              "capacity": str(MIB), "allocation": str(MIB),
                              "backing_store": ""}),
             "other disks of the backup lie in pools of files"),
        ]
        virsh("start", vm.name)
        before = (vm.disks(), vm.table(), vm.contents(), sha256_file(files.path("data.raw")))
        for refused, why in cases:
            with self.subTest(why=why):
                self.assertEqual(self.answer_before_data(refused, ORIGIN, name=vm.name),
                                 {"error_code": 1040})
                self.assertRegex(
                    self.sandbox.log_text(),
                    r"vm %s is not restored over its disk vda on %s: it lies in pool %s, whose "
                    r"volumes a restore cannot delete and make again, and is written in place "
                    r"only as one file of the disk's format that fits it, but %s; nothing was "
                    r"changed; a restore as a new vm \(REBUILD\) into a dir, fs or logical pool "
                    r"works" % (vm.uuid, vda, vm.disk.name, why))
                self.assertEqual((vm.disks(), vm.table(), vm.contents(),
                                  sha256_file(files.path("data.raw"))), before)
                self.assertEqual(vm.state(), "running")
                self.assert_no_scratch()
        self.assertEqual(os.listdir(files.dir), ["data.raw"])
        virsh("destroy", vm.name)


class HostLoopMount:
    """The host's own use of a partition: a loop device over it holding an ext4 file
    system with one file, mounted (read-only: its bytes stay still to be compared) in the
    agent's mount namespace. A loop device does not claim what it reads: the partition
    still opens exclusively."""

    CONTENT = b"the host's own file\n" * 100

    def __init__(self, sandbox, partition, parent):
        self.sandbox = sandbox
        self.device = run(["losetup", "-f", "--show", partition]).strip()
        self.point = None
        try:
            files = tempfile.mkdtemp(prefix="zo-e2e-hostfiles-", dir=parent)
            with open(os.path.join(files, "host-data"), "wb") as f:
                f.write(self.CONTENT)
            run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                 "-d", files, self.device])
            self.point = tempfile.mkdtemp(prefix="zo-e2e-hostfs-", dir=parent)
            sandbox.run(["mount", "-o", "ro", self.device, self.point])
            self.file = sandbox.path(os.path.join(self.point, "host-data"))
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.point is not None:
            self.sandbox.run(["umount", self.point], check=False)
            os.rmdir(self.point)
            self.point = None
        if self.device:
            detach_loop(self.device)
            self.device = None


def qemu_pid(name):
    """The process of the running domain name (the host's libvirtd keeps it in a file)."""
    with open("/run/libvirt/qemu/%s.pid" % name) as f:
        return int(f.read())


def signal_pending(pid, number):
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return bool((int(status["SigPnd"], 16) | int(status["ShdPnd"], 16)) & (1 << (number - 1)))


def detach_loop(device):
    subprocess.run(["losetup", "-d", device], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    # Detached once no one holds it open any more (udev's probe may for a moment).
    bound = "/sys/block/%s/loop" % os.path.basename(device)
    wait_until(lambda: not os.path.exists(bound), "%s detached" % device)


class StopRacer:
    """Stops the VM's process pid (SIGSTOP) now; once the signal that stops the VM waits
    on it, sets up a loop device over partition and lets the process go on to end. The
    loop device is detached on close."""

    def __init__(self, test, pid, partition):
        self.pid, self.partition = pid, partition
        self.device, self.failure = None, None
        self.closing = threading.Event()
        os.kill(pid, signal.SIGSTOP)
        test.addCleanup(self.close)
        self.thread = threading.Thread(target=self._race)
        self.thread.start()

    def _race(self):
        try:
            wait_until(lambda: self.closing.is_set() or
                       signal_pending(self.pid, signal.SIGTERM) or
                       signal_pending(self.pid, signal.SIGKILL), "the VM stopped", 120)
            if not self.closing.is_set():
                self.device = run(["losetup", "-f", "--show", self.partition]).strip()
        except BaseException as e:  # told by wait_done
            self.failure = e
        finally:
            self._go_on()

    def _go_on(self):
        try:
            os.kill(self.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass

    def wait_done(self):
        """The loop device set up; fails the test when the racer did not set it up."""
        self.thread.join(timeout=180)
        if self.failure is not None or self.device is None:
            raise AssertionError("the loop device was not set up: %r" % self.failure)
        return self.device

    def close(self):
        self.closing.set()
        self.thread.join(timeout=180)
        self._go_on()
        if self.device:
            detach_loop(self.device)
            self.device = None


class ReaderAtTheWrite:
    """Sets up a read-only loop device over vm's first partition once the agent (pid)
    holds it open to write and the VM is stopped (come: called before the disk's stream
    is sent, so that the agent waits there); close detaches it."""

    def __init__(self, test, vm, pid):
        self.test, self.vm, self.fds = test, vm, "/proc/%d/fd" % pid
        self.device = None

    def _held(self):
        held = False
        for fd in os.listdir(self.fds):
            try:
                held = held or os.readlink(os.path.join(self.fds, fd)) == self.vm.partitions[0]
            except OSError:
                pass  # closed meanwhile
        return held

    def come(self):
        wait_until(lambda: self.vm.state() != "running" and self._held(),
                   "the partition held to be written", 180)
        # Held still: the open to write, not the check's open and close.
        time.sleep(0.5)
        self.test.assertTrue(self._held())
        self.device = run(["losetup", "-r", "-f", "--show", self.vm.partitions[0]]).strip()
        self.test.addCleanup(self.close)

    def close(self):
        if self.device:
            detach_loop(self.device)
            self.device = None


class BlockInUseTest(BlockVmTestCase):
    """A partition the host uses otherwise is not written in place: refused as a mounted
    one, with 66, before the VM is stopped; one whose use comes while the VM stops, or
    once the partition is held to be written, is refused so too before a byte is
    written, and the VM runs again."""

    def restores_once_let_go(self, vm, point, use, want):
        """The benign twin: the same partition restored once the host let go of it (use
        closed); want: the VM's disks, partition table and contents then."""
        use.close()
        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual((vm.disks(), vm.table(), vm.contents()), want)
        self.assertEqual(vm.state(), "running")
        virsh("destroy", vm.name)

    def test_a_partition_under_a_mounted_loop_device_is_refused_and_restored_once_detached(self):
        vm = self.block_vm("block")
        point = self.back_up(vm)
        want, disks, table = vm.contents(), vm.disks(), vm.table()
        use = HostLoopMount(self.sandbox, vm.partitions[0], self.scratch)
        self.addCleanup(use.close)
        virsh("start", vm.name)
        # The partition now holds the host's file system (parted lists it).
        before = (sha256_file(vm.partitions[0]), vm.contents()[1], vm.table())

        self.assertEqual(self.answer_before_data(point, ORIGIN, name=vm.name),
                         {"error_code": 66})
        self.assertRegex(
            self.sandbox.log_text(),
            r"%s of vm %s cannot be written in place: it is in use: /dev/\S+ is the backing "
            r"device of %s, which is mounted on %s; nothing was changed"
            % (re.escape(vm.partitions[0]), vm.uuid, re.escape(use.device),
               re.escape(use.point)))
        with open(use.file, "rb") as f:
            self.assertEqual(f.read(), use.CONTENT)
        self.assertEqual((sha256_file(vm.partitions[0]), vm.contents()[1], vm.table()), before)
        self.assertEqual((vm.disks(), vm.state()), (disks, "running"))
        self.assert_no_scratch()

        self.restores_once_let_go(vm, point, use, (disks, table, want))

    def running_over_its_point(self):
        """A VM on two partitions, backed up, then written over and started: (vm, point,
        its disks, table and contents at the backup, its contents and table now, its
        process)."""
        vm = self.block_vm("block")
        point = self.back_up(vm)
        backed_up = (vm.disks(), vm.table(), vm.contents())
        for path in vm.partitions:
            write_pattern(path, 0x77, MIB)
        virsh("start", vm.name)
        return vm, point, backed_up, (vm.contents(), vm.table()), qemu_pid(vm.name)

    def refused_as_it_came(self, ack, vm, point, use, device, backed_up, before, qemu):
        """A use of vda's partition by device that came after the check made while the VM
        ran: 66, nothing written, the VM as it was and running again; restored once the
        use is let go."""
        self.assertEqual(ack, {"error_code": 66}, self.sandbox.log_text()[-3000:])
        self.assertRegex(
            self.sandbox.log_text(),
            r"%s of vm %s cannot be written in place: it is in use: \S+ is the backing "
            r"device of %s; it came into use since its check before the stop: nothing was "
            r"written" % (re.escape(vm.partitions[0]), vm.uuid, re.escape(device)))
        self.assertNotIn("keeps its definition", self.sandbox.log_text())
        self.assertEqual(read_bytes(device, MIB), before[0][0][:MIB])
        self.assertEqual((vm.contents(), vm.table(), vm.disks()), before + (backed_up[0],))
        # Started again: a new process on the same definition.
        self.assertEqual(vm.state(), "running")
        self.assertNotEqual(qemu_pid(vm.name), qemu)
        self.assert_no_scratch()
        self.restores_once_let_go(vm, point, use, backed_up)

    def test_a_use_that_comes_while_the_vm_stops_is_refused_and_the_vm_runs_again(self):
        vm, point, backed_up, before, qemu = self.running_over_its_point()
        # The VM's process held still: the stop's first signal waits on it, and the host
        # sets up its loop device over vda's partition in that instant, after the check
        # made while the VM ran and before the one made once it is stopped.
        use = StopRacer(self, qemu, vm.partitions[0])
        ack = self.answer_before_data(point, ORIGIN, name=vm.name)
        self.refused_as_it_came(ack, vm, point, use, use.wait_done(), backed_up, before, qemu)

    def test_a_reader_once_the_partition_is_held_to_be_written_is_refused(self):
        vm, point, backed_up, before, qemu = self.running_over_its_point()
        # Set up once the agent holds the partition open to write, the disk's stream not
        # sent yet: only the use asked again right before the first byte finds it.
        use = ReaderAtTheWrite(self, vm, self.sandbox.agents[-1].pid)
        ack, _ = self.restore(point, ORIGIN, name=vm.name, before_disks=use.come)
        self.refused_as_it_came(ack, vm, point, use, use.device, backed_up, before, qemu)


class RamDir:
    """A tmpfs of its own on a new directory: a loop device over a file there cannot
    zero on its own (tmpfs takes no zero range), so the kernel writes its zeros."""

    def __init__(self, parent, size_mib):
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-ram-", dir=parent)
        run(["mount", "-t", "tmpfs", "-o", "size=%dm" % size_mib, "zo-e2e-ram", self.dir])

    def close(self):
        run(["umount", self.dir])


def write_text(path, text):
    with open(path, "w") as f:
        f.write(text)


class WriteLimit:
    """At most bps bytes a second that process pid writes to the whole disk `device`:
    pid moved into a cgroup of its own with that limit (cgroup v1's blkio, else v2's io),
    and back where it was on close. Where /sys holds no hierarchy (a fresh sysfs, as in
    scripts/fresh-root.sh), the one with the block controller is mounted for the while."""

    def __init__(self, pid, device, bps):
        with open("/sys/class/block/%s/dev" % os.path.basename(device)) as f:
            key = f.read().strip()
        with open("/proc/%d/cgroup" % pid) as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
        self.pid = pid
        self.mounted = None
        name = "zo-e2e-limit-" + uuid.uuid4().hex[:10]
        on_v1 = any("blkio" in kinds.split(",") for _, kinds, _ in lines)
        v1 = "/sys/fs/cgroup/blkio" if on_v1 else None
        root = "/sys/fs/cgroup"
        if not (os.path.isdir(v1) if on_v1 else
                os.path.isfile(os.path.join(root, "cgroup.controllers"))):
            self.mounted = tempfile.mkdtemp(prefix="zo-e2e-cgroup-")
            if on_v1:
                run(["mount", "-t", "cgroup", "-o", "blkio", "none", self.mounted])
                v1 = self.mounted
            else:
                run(["mount", "-t", "cgroup2", "none", self.mounted])
                root = self.mounted
        try:
            if v1 is not None:
                self.home = v1 + next(path for _, kinds, path in lines
                                      if "blkio" in kinds.split(","))
                self.group = os.path.join(v1, name)
                limit = ("blkio.throttle.write_bps_device", "%s %d" % (key, bps))
            else:
                self.home = root + next(path for number, _, path in lines if number == "0")
                write_text(os.path.join(root, "cgroup.subtree_control"), "+io")
                self.group = os.path.join(root, name)
                limit = ("io.max", "%s wbps=%d" % (key, bps))
            os.mkdir(self.group)
        except BaseException:
            self._unmount()
            raise
        try:
            write_text(os.path.join(self.group, limit[0]), limit[1])
            write_text(os.path.join(self.group, "cgroup.procs"), str(pid))
        except BaseException:
            os.rmdir(self.group)
            self._unmount()
            raise

    def _unmount(self):
        if self.mounted is not None:
            run(["umount", self.mounted])
            os.rmdir(self.mounted)

    def close(self):
        try:
            write_text(os.path.join(self.home, "cgroup.procs"), str(self.pid))
        except ProcessLookupError:
            pass  # it has ended
        os.rmdir(self.group)
        self._unmount()


def bytes_written(device):
    """What the kernel counts as written to a block device (partition) so far."""
    with open("/sys/class/block/%s/stat" % os.path.basename(device)) as f:
        return int(f.read().split()[6]) * 512


class SlowDeviceOriginTest(BlockVmTestCase):
    """ORIGIN of a VM on a large partition of a device that cannot zero on its own (the
    kernel writes its zeros) and that the agent writes slowly (a limit on its own writes
    there), with ReplayTimeout=2: zeroing the partition at once takes four seconds or
    more, longer than a step of a restore may take, and each step of writing it a
    fraction of one."""

    LARGE = 96 * MIB
    LIMIT = 24 * MIB  # bytes a second

    def test_a_large_slow_partition_is_written_once_in_steps_and_the_vm_starts(self):
        self.sandbox.agents[-1].stop()
        self.sandbox.write_agent_conf("ReplayTimeout=2\n")
        self.sandbox.start_agent()
        ram = RamDir(self.scratch, 128)
        self.addCleanup(ram.close)
        vm = self.block_vm("block", disk=DiskPool(ram.dir, 120), sizes=(self.LARGE, PARTITION))
        large = vm.partitions[0]
        capacity = vm.capacities[0]
        write_pattern(large, 0x77, capacity)  # not a byte of it zero before
        # Data (with a zero block in it), the zero runs a server leaves out between, a
        # record at an offset of no sector, and nothing of the last 36 MiB.
        runs = {0: b"\x41" * (3 * MIB),
                9 * MIB: b"\x42" * MIB + bytes(MIB) + b"\x43" * (2 * MIB),
                20 * MIB + 100: b"\x44" * (5 * MIB),
                56 * MIB: b"\x45" * (4 * MIB)}
        want = bytearray(capacity)
        for at, run_bytes in runs.items():
            want[at:at + len(run_bytes)] = run_bytes
        chain = [{"path": large, "format": "raw", "capacity": str(capacity),
                  "allocation": str(capacity), "backing_store": ""}]
        point = BackupPoint(describe(vm.uuid, vm.name, [chain]),
                            virsh("dumpxml", "--inactive", vm.name).encode(), [[(large, runs)]])
        other, disks, table = vm.contents()[1], vm.disks(), vm.table()
        limit = WriteLimit(self.sandbox.agents[-1].pid, vm.disk.device, self.LIMIT)
        self.addCleanup(limit.close)
        before = bytes_written(large)

        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(read_bytes(large, capacity), bytes(want))
        # Written once: the partition's bytes, and at most a zeroing step more (the
        # device's own offer to zero, counted before the kernel writes the zeros).
        self.assertLessEqual(bytes_written(large) - before, capacity + 8 * MIB)
        self.assertEqual((vm.contents()[1], vm.disks(), vm.table()), (other, disks, table))
        self.assertEqual(vm.state(), "running")
        virsh("destroy", vm.name)


class LanfreeBlockOriginTest(BlockVmTestCase):

    def test_lan_free_origin_copies_into_the_partition_and_zeros_what_the_file_lacks(self):
        # The point's file ends 5 MiB before vda's partition does (grown since, say).
        lun = mount_lun(self.sandbox, 32)
        vm = self.block_vm("block")
        vda = vm.partitions[0]
        capacity = vm.capacities[0]
        content = b"\x5a" * MIB + bytes(MIB) + b"\xa5" * (capacity - 7 * MIB)
        point_dir = os.path.join(lun, "a")
        self.sandbox.run(["mkdir", point_dir])
        with open(self.sandbox.path(os.path.join(point_dir, os.path.basename(vda))), "wb") as f:
            f.write(content)
        chain = [{"path": vda, "format": "raw", "capacity": str(capacity),
                  "allocation": str(capacity), "backing_store": ""}]
        description = describe(vm.uuid, vm.name, [chain], bk_mode=2,
                               extra="<lun_backup_chain>%s</lun_backup_chain>" % point_dir)
        other, disks, table = vm.contents()[1], vm.disks(), vm.table()
        body = {"uuid": vm.uuid, "bkpoint_storage_path": point_dir, "recovery_mode": ORIGIN,
                "is_external_snapshot": False, "storage_pool": self.target.name,
                "vswitch": "", "origin": {"vm_name": vm.name}}

        ack, last = lan_free_restore(self.sandbox, self.next_task(), body, description,
                                     virsh("dumpxml", "--inactive", vm.name).encode())
        self.assertEqual((ack, last), ({"error_code": 0}, (0, 0, TRANSMITTED)),
                         self.sandbox.log_text()[-3000:])
        self.assertEqual(read_bytes(vda, capacity), content + bytes(capacity - len(content)))
        self.assertEqual((vm.contents()[1], vm.disks(), vm.table()), (other, disks, table))
        self.assertEqual(vm.state(), "running")
        virsh("destroy", vm.name)


class SectorPool:
    """A dir pool on ext4 over a loop device of 4 KiB sectors: a file there is opened for
    direct I/O in 4 KiB blocks only. Unmounted and detached on close."""

    def __init__(self, scratch, size_mib):
        self.image = os.path.join(scratch, "sector-pool.img")
        with open(self.image, "wb") as f:
            f.truncate(size_mib * MIB)
        self.device = subprocess.run(["losetup", "-f", "--show", "--sector-size", "4096",
                                      self.image], check=True,
                                     stdout=subprocess.PIPE).stdout.decode().strip()
        self.pool = Pool("sector")
        self.mounted = False
        try:
            run(["mkfs.ext4", "-q", "-F", "-m", "0", self.device])
            run(["mount", self.device, self.pool.dir])
            self.mounted = True
            os.chmod(self.pool.dir, 0o755)
            os.rmdir(self.pool.path("lost+found"))
            self.pool.start()
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.pool.started:
            self.pool.started = False
            virsh("pool-destroy", self.pool.name)
        if self.mounted:
            self.mounted = False
            run(["umount", self.pool.dir])
        run(["losetup", "-d", self.device])
        self.pool.close()


class BlockRebuildTest(BlockVmTestCase):
    """A VM on a disk pool's partition restored as a new VM (REBUILD) into a dir pool on
    4 KiB sectors, where its disk becomes a raw file as long as the partition."""

    def setUp(self):
        # Mounted before the sandbox is made: the agent sees it as libvirtd does.
        self.pool_scratch = tempfile.mkdtemp(prefix="zo-e2e-sector-")
        self.addCleanup(shutil.rmtree, self.pool_scratch, True)
        self.sectors = SectorPool(self.pool_scratch, 64)
        self.addCleanup(self.sectors.close)
        super().setUp()

    def test_a_partition_restored_as_a_file_starts_and_keeps_its_size(self):
        vm = self.block_vm("block", sizes=(PARTITION,), driver=" cache='none' io='native'")
        point = self.back_up(vm)
        capacity = vm.capacities[0]
        # As libvirt makes a partition of a loop device: no multiple of 4 KiB.
        self.assertNotEqual(capacity % 4096, 0)
        [[(path, content)]] = point.chains

        def of_size(size):
            chain = [{"path": path, "format": "raw", "capacity": str(size),
                      "allocation": str(size), "backing_store": ""}]
            return BackupPoint(describe(vm.uuid, vm.name, [chain]), point.domain_xml,
                               [[(path, content[:size])]])

        direct = {"name": "qemu", "type": "raw", "cache": "none", "io": "native"}
        cases = [
            # the partition's size -> the restored disk's driver
            (capacity, {"name": "qemu", "type": "raw"}),
            (PARTITION, direct),
        ]
        for size, driver in cases:
            with self.subTest(size=size):
                name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
                ack, _ = self.restore(of_size(size), REBUILD, pool=self.sectors.pool.name,
                                      name=name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                disk = ET.fromstring(virsh("dumpxml", "--inactive", name)).find("devices/disk")
                self.assertEqual((disk.get("type"), disk.find("driver").attrib),
                                 ("file", driver))
                virsh("start", name)
                # The guest sees the disk it had.
                self.assertEqual(libvirt_connection().lookupByName(name).blockInfo("vda")[0],
                                 size)
                virsh("destroy", name)


if __name__ == "__main__":
    unittest.main()
