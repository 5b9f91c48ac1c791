"""The room a whole-VM restore (control code 6) finds, judged by one model everywhere:
what an unprivileged writer may use of a pool's file system less the restore's reserve
(the figure its writer stops at), the room a chain's collapse takes, and a block volume
counted by its size when it goes. Also an in-place restore of a linked clone, whose
base another VM holds: refused before anything changes, with a line an operator can
act on, while a restore as a new VM works.

Small pools are ext4 images loop-mounted on the host before the sandbox is made, so
that libvirtd and the agent see the same file system.
"""

import os
import shutil
import stat
import subprocess
import threading
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, run, sha256_file
from test_benign_points import OneDiskVm, SmallPool, qemu_io, same_guest_content, vda_of
from test_whole_vm_recovery import (ORIGIN, REBUILD, BackupPoint, Pool, RecoveryTestCase,
                                    describe, raw_disk_point, send_stream)
from zo_harness import (define_domain, domain_defined, libvirt_connection, remove_domain,
                        send_request, virsh)


def restore_room(directory):
    """What a restore may write into the file system of directory: what an unprivileged
    writer may use, less the agent's reserve (a hundredth, at most 256 MiB)."""
    st = os.statvfs(directory)
    return st.f_bavail * st.f_frsize - min(256 * MIB, st.f_blocks * st.f_frsize // 100)


def head_then_ack(test, point, mode, pool, name):
    """Sends a restore's request, description and domain XML but none of its data, and
    reads the answer: a refusal must come before the bulk."""
    body = {"ctl_code": 6, "task_id": test.next_task(),
            "uuid": ET.fromstring(point.description).findtext("vm_uuid"),
            "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": mode,
            "transport_mode": 1, "is_external_snapshot": False, "storage_pool": pool,
            "vswitch": ""}
    if mode == ORIGIN:
        body["origin"] = {"vm_name": name}
    else:
        body["rebuild"] = {"new_vmname": name}
        test.new_domains.append(name)
    with send_request(test.sandbox, body) as conn:
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        return conn.read_ack().json()


class SmallPoolTestCase(RecoveryTestCase):
    """A test with a small pool, mounted before the sandbox is made: the agent sees it
    as libvirtd does."""
    SIZE_MIB = 100
    ROOT_RESERVE = False

    def setUp(self):
        self.small = SmallPool(self.SIZE_MIB, root_reserve=self.ROOT_RESERVE)
        self.addCleanup(self.small.close)
        super().setUp()


class RebuildSpaceTest(SmallPoolTestCase):
    # Default ext4 keeps 5 % for root, which libvirt's free figure counts and no
    # restore may use.
    SIZE_MIB = 128
    ROOT_RESERVE = True

    def test_rebuild_that_cannot_fit_is_refused_before_its_data_and_one_that_fits_restores(self):
        # A disk between the two figures is refused before a byte of it comes.
        small = self.small
        small.pool.start()
        room = restore_room(small.pool.dir)
        pool = libvirt_connection().storagePoolLookupByName(small.pool.name)
        pool.refresh(0)
        libvirt_free = pool.info()[3]
        too_large = (room // MIB + 2) * MIB
        self.assertLess(too_large, libvirt_free - MIB)  # libvirt's figure would let it in
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        point = raw_disk_point(str(uuid.uuid4()), "zo-e2e-src", "/vms/disk.img", b"",
                               too_large)
        self.assertEqual(head_then_ack(self, point, REBUILD, small.pool.name, name),
                         {"error_code": 200})
        self.assertEqual(small.pool.files(), [])
        self.assertRegex(self.sandbox.log_text(),
                         r"pool %s lacks space: the restore takes %d MiB \(0 MiB of them to "
                         r"collapse its chains\), the disks it replaces give back 0 MiB, %d MiB "
                         r"are free above the reserve" % (small.pool.name, too_large // MIB,
                                                          room // MIB))
        self.assertNotIn("restore stopped: ", self.sandbox.log_text())
        self.assert_no_scratch()

        fits = (room // MIB - 2) * MIB
        content = bytes(range(1, 256)) * (fits // 255) + b"\x07" * (fits % 255)
        point = raw_disk_point(str(uuid.uuid4()), "zo-e2e-src", "/vms/disk.img", content, fits)
        ack, _ = self.restore(point, REBUILD, pool=small.pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        volume, fmt = vda_of(name)
        self.assertEqual((volume, fmt), (small.pool.path(name + "_disk.img"), "raw"))
        with open(volume, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assert_no_scratch()


class DeleteFirstRetrySpaceTest(SmallPoolTestCase):

    def test_delete_first_origin_stopped_half_way_is_restored_by_a_plain_retry(self):
        # vda: a qcow2 written 24 MiB over a raw base, in a pool that holds the chain
        # and the collapse's growth only where the old chain was. The first restore
        # deletes the old base, then meets an old top that will not go (1032: the vm
        # is defined again on it). The room the base left would hold the restored
        # files beside that top, but not the collapse: the retry deletes first again.
        small = self.small
        empty_room = restore_room(small.pool.dir)
        top_data = 24 * MIB
        base_size = (empty_room - 2 * top_data) // MIB * MIB - 6 * MIB
        work = os.path.join(self.scratch, "point")
        os.mkdir(work)

        def chain(directory, base_pattern, top_pattern):
            base, top = os.path.join(directory, "base.img"), os.path.join(directory, "disk.qcow2")
            run(["qemu-img", "create", "-q", "-f", "raw", base, str(base_size)])
            qemu_io("raw", base, "write -P 0x%x 0 %d" % (base_pattern, base_size))
            run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "raw", top])
            qemu_io("qcow2", top, "write -P 0x%x 0 %d" % (top_pattern, top_data))
            return top, base

        point_top, point_base = chain(work, 0x41, 0x42)
        want = os.path.join(self.scratch, "want.raw")
        run(["qemu-img", "convert", "-O", "raw", point_top, want])
        with open(point_top, "rb") as f:
            top_bytes = f.read()
        with open(point_base, "rb") as f:
            base_bytes = f.read()
        shutil.rmtree(work)

        vm = OneDiskVm(small.pool, "qcow2", lambda path: chain(small.pool.dir, 0x51, 0x52))
        self.addCleanup(vm.close)
        top, base = small.pool.path("disk.qcow2"), small.pool.path("base.img")
        for path in (top, base):
            os.chmod(path, 0o644)
        virsh("pool-refresh", small.pool.name)
        files = [{"path": top, "format": "qcow2", "capacity": str(base_size),
                  "allocation": str(len(top_bytes)), "backing_store": base},
                 {"path": base, "format": "raw", "capacity": str(base_size),
                  "allocation": str(base_size), "backing_store": ""}]
        point = BackupPoint(describe(vm.uuid, vm.name, [files]),
                            virsh("dumpxml", "--inactive", vm.name).encode(),
                            [[(top, top_bytes), (base, base_bytes)]])
        definition = virsh("dumpxml", "--inactive", vm.name)
        old_top = sha256_file(top)

        run(["chattr", "+i", top])
        self.addCleanup(subprocess.run, ["chattr", "-i", top])
        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 1032}, self.sandbox.log_text()[-3000:])
        self.assertEqual(virsh("dumpxml", "--inactive", vm.name), definition)
        self.assertEqual(small.pool.files(), ["disk.qcow2"])
        self.assertEqual(sha256_file(top), old_top)
        run(["chattr", "-i", top])
        self.assert_no_scratch()

        log_before = len(self.sandbox.log_text())
        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        retry_log = self.sandbox.log_text()[log_before:]
        self.assertEqual(ack, {"error_code": 0}, retry_log[-3000:])
        self.assertIn("(%d MiB of them to collapse its chains)" % (len(top_bytes) >> 20),
                      retry_log)
        self.assertIn("no room to restore beside the disks it replaces", retry_log)
        self.assertNotIn("no room to collapse", retry_log)
        self.assertEqual(vda_of(vm.name), (base, "raw"))
        self.assertEqual(same_guest_content(want, "raw", base, "raw"),
                         (True, "Images are identical.\n"))
        self.assertEqual(small.pool.files(), ["base.img"])
        self.assert_no_scratch()


def dev_holds_kernel_nodes():
    """True when /dev is the kernel's devtmpfs, which holds a node of every partition the
    kernel adds. A root with a /dev of its own (copied nodes, no udev) gets none."""
    kind = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == "/dev" and " - " in line:
                kind = line.split(" - ", 1)[1].split()[0]  # the last mount on /dev is seen
    return kind == "devtmpfs"


class PartitionNodes:
    """Gives every partition of a loop device a node in /dev while the kernel's is not
    there (see dev_holds_kernel_nodes), with the numbers /sys/block/<loop>/<part>/dev
    names, and removes the nodes it made when their partition goes and at the end.
    libvirt finds a partition it made by its node: it reads the new table and looks for
    the node within a few hundred milliseconds, so the partitions are looked at every
    5 ms."""

    def __init__(self, device):
        self.loop = os.path.basename(device)
        self.made = {}
        self.error = None
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _partitions(self):
        found = {}
        sysdir = os.path.join("/sys/block", self.loop)
        for name in os.listdir(sysdir):
            if name.startswith(self.loop + "p"):
                try:
                    with open(os.path.join(sysdir, name, "dev")) as f:
                        major, minor = f.read().split(":")
                except (OSError, ValueError):
                    continue  # going as it is looked at
                found["/dev/" + name] = os.makedev(int(major), int(minor))
        return found

    def _sync(self):
        found = self._partitions()
        for node, rdev in self.made.items():
            if found.get(node) != rdev and os.path.lexists(node):
                os.unlink(node)
        self.made = {node: rdev for node, rdev in self.made.items() if found.get(node) == rdev}
        for node, rdev in found.items():
            try:
                st = os.lstat(node)
                if stat.S_ISBLK(st.st_mode) and st.st_rdev == rdev:
                    continue
                os.unlink(node)  # a node of a partition gone before, with other numbers
            except FileNotFoundError:
                pass
            os.mknod(node, stat.S_IFBLK | 0o600, rdev)
            self.made[node] = rdev

    def _watch(self):
        try:
            while not self.stopped.wait(0.005):
                self._sync()
        except OSError as exc:
            self.error = exc

    def close(self):
        self.stopped.set()
        self.thread.join(timeout=30)
        for node in self.made:
            try:
                os.unlink(node)
            except FileNotFoundError:
                pass
        self.made = {}
        if self.error:
            raise self.error


def make_partition(pool, name, capacity):
    """A partition of a disk pool made through libvirt under the volume name it will
    have; returns (path, capacity as libvirt gives it)."""
    vol = pool.createXML("<volume><name>%s</name><capacity unit='bytes'>%d</capacity>"
                         "</volume>" % (name, capacity), 0)
    return vol.path(), vol.info()[1]


class DiskPool:
    """A libvirt `disk` pool on a loop device with a partition table (an image file in
    a scratch directory). libvirt 9 names a loop device's partitions loopNpM but strips
    only the device's own name to find the number it gives parted: the pool names its
    device by a link ending in "p", so that its volumes can be deleted. Where /dev holds
    no node the kernel made, the partitions get nodes of the test's own."""

    def __init__(self, scratch, size_mib, image="disk-pool.img"):
        self.image = os.path.join(scratch, image)
        with open(self.image, "wb") as f:
            f.truncate(size_mib * MIB)
        self.device = subprocess.run(["losetup", "-f", "--show", self.image], check=True,
                                     stdout=subprocess.PIPE).stdout.decode().strip()
        self.link = self.device + "p"
        self.name = "zo-e2e-disk-" + uuid.uuid4().hex[:10]
        self.started = False
        self.nodes = None
        try:
            if not dev_holds_kernel_nodes():
                self.nodes = PartitionNodes(self.device)
            run(["parted", "-s", self.device, "mklabel", "msdos"])
            os.symlink(self.device, self.link)
            libvirt_connection().storagePoolCreateXML(
                "<pool type='disk'><name>%s</name><source><device path='%s'/>"
                "<format type='dos'/></source><target><path>/dev</path></target></pool>"
                % (self.name, self.link), 0)
            self.started = True
        except BaseException:
            self.close()
            raise

    def pool(self):
        return libvirt_connection().storagePoolLookupByName(self.name)

    def volume(self, capacity, number=1):
        """Partition `number`, made through libvirt; returns (path, capacity as libvirt
        gives it)."""
        return make_partition(self.pool(), os.path.basename(self.device) + "p%d" % number,
                              capacity)

    def close(self):
        try:
            if self.started:
                self.started = False
                pool = self.pool()
                # The last partition first: the kernel reads the table again after each,
                # and the partitions after the one removed get new nodes meanwhile.
                for vol in sorted(pool.listAllVolumes(), key=lambda v: v.name(), reverse=True):
                    vol.delete(0)
                pool.destroy()
        finally:
            if os.path.islink(self.link):
                os.unlink(self.link)
            try:
                if self.nodes:
                    self.nodes.close()
            finally:
                self.nodes = None
                subprocess.run(["losetup", "-d", self.device], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)


class BlockPoolSpaceTest(RecoveryTestCase):

    def test_origin_in_a_full_disk_pool_counts_the_partition_it_replaces(self):
        # The partition fills the disk: the restored one can only take its place, which
        # its device node's blocks (none) would never show. A second, empty disk pool
        # shares the target /dev: its room is never the first pool's.
        disk = DiskPool(self.scratch, 64)
        self.addCleanup(disk.close)
        path, capacity = disk.volume(60 * MIB)
        other = DiskPool(self.scratch, 160, "other-disk-pool.img")
        self.addCleanup(other.close)
        disk.pool().refresh(0)
        self.assertLess(disk.pool().info()[3], capacity)
        with open(path, "r+b") as f:
            f.write(b"\x5a" * capacity)
        name, vm_uuid = "zo-e2e-blk-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        content = bytes(range(1, 256)) * (capacity // 255) + b"\x09" * (capacity % 255)
        point = raw_disk_point(vm_uuid, name, path, content, capacity)
        define_domain(point.domain_xml.decode().replace(
            "<disk type='file' device='disk'>", "<disk type='block' device='disk'>").replace(
            "<source file=", "<source dev="))
        self.addCleanup(remove_domain, name)

        ack, _ = self.restore(point, ORIGIN, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertNotIn("lacks space", self.sandbox.log_text())
        restored = ET.fromstring(virsh("dumpxml", "--inactive", name))
        self.assertEqual([d.find("source").get("dev") for d in restored.iter("disk")], [path])
        with open(path, "rb") as f:
            self.assertEqual(f.read(capacity), content)
        self.assert_no_scratch()

        # A disk larger than the first pool holds even with the partition given back,
        # though the second pool has room for it: refused before anything changes, by
        # the first pool's figures.
        too_large = 100 * MIB
        self.assertLess(too_large, other.pool().info()[3])
        point = raw_disk_point(vm_uuid, name, path, b"", too_large)
        self.assertEqual(head_then_ack(self, point, ORIGIN, "", name), {"error_code": 200})
        self.assertRegex(self.sandbox.log_text(),
                         r"pool %s lacks space: the restore takes 100 MiB \(0 MiB of them to "
                         r"collapse its chains\), the disks it replaces give back %d MiB"
                         % (disk.name, capacity // MIB))
        self.assertEqual([d.find("source").get("dev") for d in ET.fromstring(
            virsh("dumpxml", "--inactive", name)).iter("disk")], [path])
        with open(path, "rb") as f:
            self.assertEqual(f.read(capacity), content)
        self.assertEqual(other.pool().listAllVolumes(), [])
        self.assert_no_scratch()


class PlainDiskPool:
    """A libvirt `disk` pool on a loop device that it names itself, as a host's pool on an
    nvme disk (a name ending in a digit): libvirt cannot delete a partition of it, nor
    one it made under a volume name it then refused. Its partitions go with the loop
    device."""

    def __init__(self, scratch, size_mib):
        self.image = os.path.join(scratch, "plain-disk-pool.img")
        with open(self.image, "wb") as f:
            f.truncate(size_mib * MIB)
        self.device = subprocess.run(["losetup", "-f", "--show", self.image], check=True,
                                     stdout=subprocess.PIPE).stdout.decode().strip()
        self.name = "zo-e2e-disk-" + uuid.uuid4().hex[:10]
        self.started = False
        try:
            run(["parted", "-s", self.device, "mklabel", "msdos"])
            libvirt_connection().storagePoolCreateXML(
                "<pool type='disk'><name>%s</name><source><device path='%s'/>"
                "<format type='dos'/></source><target><path>/dev</path></target></pool>"
                % (self.name, self.device), 0)
            self.started = True
        except BaseException:
            self.close()
            raise

    def pool(self):
        return libvirt_connection().storagePoolLookupByName(self.name)

    def partitions(self):
        """The numbers of the partitions on the device, as parted lists them."""
        listed = subprocess.run(["parted", "-s", "-m", self.device, "unit", "B", "print"],
                                check=True, stdout=subprocess.PIPE).stdout.decode()
        return [line.split(":")[0] for line in listed.splitlines()[2:] if line.strip()]

    def close(self):
        try:
            if self.started:
                self.started = False
                self.pool().destroy()
        finally:
            subprocess.run(["losetup", "-d", self.device], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


class NamedDiskPool:
    """A libvirt `disk` pool on a loop device known by a node of another name, one with a
    "_" in it (as a mapped device's may have): libvirt names the partitions it makes
    after that node (<name>1, ...), a name a REBUILD's volume can have. The test stands
    in for the udev rule that names them so: each partition the kernel adds gets a node
    of that name, looked for every 5 ms (libvirt looks for the node it names soon after
    it made the partition)."""

    def __init__(self, scratch, size_mib, disk_name):
        self.image = os.path.join(scratch, "named-disk-pool.img")
        with open(self.image, "wb") as f:
            f.truncate(size_mib * MIB)
        self.loop = subprocess.run(["losetup", "-f", "--show", self.image], check=True,
                                   stdout=subprocess.PIPE).stdout.decode().strip()
        self.device = "/dev/" + disk_name
        self.name = "zo-e2e-disk-" + uuid.uuid4().hex[:10]
        self.made, self.started, self.error = set(), False, None
        self.stopped = threading.Event()
        self.thread = None
        try:
            os.mknod(self.device, stat.S_IFBLK | 0o600, os.stat(self.loop).st_rdev)
            self.made.add(self.device)
            run(["parted", "-s", self.device, "mklabel", "msdos"])
            self.thread = threading.Thread(target=self._name_partitions, daemon=True)
            self.thread.start()
            libvirt_connection().storagePoolCreateXML(
                "<pool type='disk'><name>%s</name><source><device path='%s'/>"
                "<format type='dos'/></source><target><path>/dev</path></target></pool>"
                % (self.name, self.device), 0)
            self.started = True
        except BaseException:
            self.close()
            raise

    def _name_partitions(self):
        loop = os.path.basename(self.loop)
        sysdir = os.path.join("/sys/block", loop)
        try:
            while not self.stopped.wait(0.005):
                for part in os.listdir(sysdir):
                    if not part.startswith(loop + "p"):
                        continue
                    node = self.device + part[len(loop) + 1:]
                    try:
                        with open(os.path.join(sysdir, part, "dev")) as f:
                            major, minor = f.read().split(":")
                    except (OSError, ValueError):
                        continue  # going as it is looked at
                    rdev = os.makedev(int(major), int(minor))
                    if node in self.made:
                        # The kernel numbers the partitions again when it reads the
                        # table again (a second partition made): the node follows.
                        if os.stat(node).st_rdev == rdev:
                            continue
                        os.unlink(node)
                    os.mknod(node, stat.S_IFBLK | 0o600, rdev)
                    self.made.add(node)
        except OSError as exc:
            self.error = exc

    def pool(self):
        return libvirt_connection().storagePoolLookupByName(self.name)

    def volume(self, capacity, number=1):
        """As DiskPool.volume: partition `number` is named after the device's node."""
        return make_partition(self.pool(), os.path.basename(self.device) + "%d" % number,
                              capacity)

    def close(self):
        try:
            if self.started:
                self.started = False
                pool = self.pool()
                # The last partition first, as DiskPool does.
                for vol in sorted(pool.listAllVolumes(), key=lambda v: v.name(), reverse=True):
                    vol.delete(0)
                pool.destroy()
        finally:
            self.stopped.set()
            if self.thread:
                self.thread.join(timeout=30)
            for node in self.made:
                if os.path.lexists(node):
                    os.unlink(node)
            subprocess.run(["losetup", "-d", self.loop], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if self.error:
            raise self.error


def partition_table(device):
    """The partition table of device as parted lists it, in bytes."""
    return subprocess.run(["parted", "-s", "-m", device, "unit", "B", "print"], check=True,
                          stdout=subprocess.PIPE).stdout.decode().splitlines()[2:]


class DiskPoolRebuildTest(RecoveryTestCase):
    """A new VM (REBUILD) into a libvirt `disk` pool: libvirt makes each volume there as
    a partition it names itself, so every such pool is refused before anything is made,
    with 434 (a target pool the agent does not use) and a line saying where a REBUILD
    goes. The pools: one on the loop device itself (as a host's pool on an nvme disk),
    and one on a node named so that the new volume's name is the very partition libvirt
    would make. The same point goes into a dir pool."""

    LINE = ("storage pool %s is a disk pool, which a restore makes no volume in: a restore "
            "as a new vm (REBUILD) goes into a dir, fs or logical pool")

    def external_answer(self, point, pool, name):
        """A REBUILD of external-snapshot points (one, streamed) up to the first point's
        description; the answer read without sending a byte of its files."""
        body = {"ctl_code": 6, "task_id": self.next_task(),
                "uuid": ET.fromstring(point.description).findtext("vm_uuid"),
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": 1,
                "is_external_snapshot": True, "bkpoint_storage_num": 1,
                "storage_pool": pool, "vswitch": ""}
        self.new_domains.append(name)
        with send_request(self.sandbox, body) as conn:
            send_stream(conn, point.description)
            return conn.read_ack().json()

    def test_a_rebuild_into_a_disk_pool_is_refused_and_into_a_dir_pool_restores(self):
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        content = bytes(range(1, 256)) * (4 * MIB // 255)
        # The file "d1": in the named pool, the volume "<name>_d1" is its first partition.
        point = raw_disk_point(str(uuid.uuid4()), "zo-e2e-src", "/vms/d1", content, 4 * MIB)
        pools = [
            ("on the loop device", lambda: PlainDiskPool(self.scratch, 64)),
            ("named as its partitions", lambda: NamedDiskPool(self.scratch, 64, name + "_d")),
        ]
        for what, make in pools:
            disk = make()
            try:
                before = (partition_table(disk.device), sha256_file(disk.device))
                for road, answer in (
                        ("whole", lambda: self.answer_before_data(point, REBUILD,
                                                                  pool=disk.name, name=name)),
                        ("external snapshots", lambda: self.external_answer(point, disk.name,
                                                                            name))):
                    with self.subTest(what, road=road):
                        logged = len(self.sandbox.log_text())
                        self.assertEqual(answer(), {"error_code": 434})
                        self.assertIn(self.LINE % disk.name, self.sandbox.log_text()[logged:])
                        disk.pool().refresh(0)
                        self.assertEqual(disk.pool().listAllVolumes(), [])
                        self.assertEqual((partition_table(disk.device),
                                          sha256_file(disk.device)), before)
                        self.assertFalse(domain_defined(name))
                        self.assert_no_scratch()
            finally:
                disk.close()

        # The benign twin: the same point, the same name, into a dir pool.
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        volume = self.target.path(name + "_d1")
        restored = ET.fromstring(virsh("dumpxml", "--inactive", name))
        self.assertEqual([d.find("source").get("file") for d in restored.iter("disk")], [volume])
        with open(volume, "rb") as f:
            self.assertEqual(f.read(len(content)), content)
        self.assertNotIn(self.LINE % self.target.name, self.sandbox.log_text())
        self.assert_no_scratch()


class LinkedClonesTest(RecoveryTestCase):
    """Two VMs on overlays of one golden image, as linked clones are made."""

    def setUp(self):
        super().setUp()
        self.pool = Pool("clones")
        self.addCleanup(self.pool.close)
        golden = self.pool.path("golden.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", golden, str(16 * MIB)])
        qemu_io("qcow2", golden, "write -P 0x21 0 %d" % (8 * MIB))
        self.clones = []
        for k, pattern in ((1, 0x22), (2, 0x23)):
            overlay = self.pool.path("clone%d.qcow2" % k)
            run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", golden, "-F", "qcow2",
                 overlay])
            qemu_io("qcow2", overlay, "write -P 0x%x %d %d" % (pattern, k * MIB, MIB))
        for name in os.listdir(self.pool.dir):
            os.chmod(self.pool.path(name), 0o644)
        os.chmod(golden, 0o444)
        self.pool.start()
        for k in (1, 2):
            clone = type("Clone", (), {"name": "zo-e2e-clone-" + uuid.uuid4().hex[:10],
                                       "uuid": str(uuid.uuid4()),
                                       "disk": self.pool.path("clone%d.qcow2" % k)})()
            define_domain("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                          "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                          "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                          "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                          "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
                          "</devices></domain>" % (clone.name, clone.uuid, clone.disk))
            self.addCleanup(remove_domain, clone.name)
            self.clones.append(clone)

    def test_origin_is_refused_before_anything_changes_and_a_rebuild_restores(self):
        first, sibling = self.clones
        point = self.back_up(first)
        self.assertEqual([os.path.basename(path) for path, _ in point.chains[0]],
                         ["clone1.qcow2", "golden.qcow2"])
        want = os.path.join(self.scratch, "want.raw")
        run(["qemu-img", "convert", "-U", "-O", "raw", first.disk, want])
        qemu_io("qcow2", first.disk, "write -P 0x24 0 %d" % MIB)  # changed since
        files = {name: sha256_file(self.pool.path(name)) for name in self.pool.files()}
        definitions = [virsh("dumpxml", "--inactive", c.name) for c in self.clones]

        ack = head_then_ack(self, point, ORIGIN, "", first.name)
        self.assertEqual(ack, {"error_code": 1040})
        self.assertIn("%s is a disk of domain %s too: vm %s is not restored over it, and "
                      "nothing was changed; a restore as a new vm (REBUILD) works"
                      % (self.pool.path("golden.qcow2"), sibling.name, first.uuid),
                      self.sandbox.log_text())
        self.assertEqual({name: sha256_file(self.pool.path(name))
                          for name in self.pool.files()}, files)
        self.assertEqual([virsh("dumpxml", "--inactive", c.name) for c in self.clones],
                         definitions)
        self.assert_no_scratch()
        virsh("start", sibling.name)
        self.assertEqual(virsh("domstate", sibling.name).strip(), "running")
        virsh("destroy", sibling.name)

        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        restored, fmt = vda_of(name)
        self.assertEqual(same_guest_content(want, "raw", restored, fmt),
                         (True, "Images are identical.\n"))
        self.assert_no_scratch()
