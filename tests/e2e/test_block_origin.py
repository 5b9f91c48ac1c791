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
"""

import os
import random
import string
import subprocess
import unittest
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, run, sha256_file
from test_restore_space import DiskPool, NamedDiskPool
from test_whole_vm_recovery import ORIGIN, BackupPoint, Pool, RecoveryTestCase, describe
from zo_harness import define_domain, remove_domain, virsh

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

    def __init__(self, test, disk, form, file_disk=None):
        self.disk = disk
        made = [disk.volume(PARTITION, number) for number in (1, 2)]
        self.partitions = [path for path, _ in made]
        self.capacities = [capacity for _, capacity in made]
        for path, byte in zip(self.partitions, (0x31, 0x32)):
            write_pattern(path, byte, PARTITION)
        self.name, self.uuid = "zo-e2e-blk-" + uuid.uuid4().hex[:10], str(uuid.uuid4())

        def source(path):
            if form == "block":
                return "<source dev='%s'/>" % path
            return "<source pool='%s' volume='%s'/>" % (disk.name, os.path.basename(path))
        disks = "".join(
            "<disk type='%s' device='disk'><driver name='qemu' type='raw'/>%s"
            "<target dev='%s' bus='virtio'/></disk>" % (form, source(path), dev)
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
        return [read_bytes(path, PARTITION) for path in self.partitions]

    def state(self):
        return virsh("domstate", self.name).strip()


class BlockOriginTest(RecoveryTestCase):

    def block_vm(self, form, file_disk=None, disk=None):
        disk = disk or DiskPool(self.scratch, 64)
        self.addCleanup(disk.close)
        return BlockVm(self, disk, form, file_disk)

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


if __name__ == "__main__":
    unittest.main()
