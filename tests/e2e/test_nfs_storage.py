"""Restores on network storage: the NFS-like file system (tests/support/nfslike: no
rename with flags, open files removed kept under hidden names) mounted in the sandbox
on a pool directory, where the sandbox's libvirtd and the agent see it; the test reads
and writes the backing directory on the host.
"""

import hashlib
import os
import uuid

from backup_fixture import MIB, run, sha256_file
from test_benign_points import SmallPool
from test_restore_crash import PrivateLibvirtRecoveryTestCase
from test_whole_vm_recovery import ORIGIN, REBUILD, Pool, raw_disk_point


class NfsPoolTest(PrivateLibvirtRecoveryTestCase):
    """Whole-VM restores into a dir pool on an NFS mount."""

    def nfs_pool(self, pool):
        """pool's directory on network storage, served by the sandbox's libvirtd."""
        self.sandbox.mount_nfslike(pool.dir)
        self.virsh_in("pool-create-as", pool.name, "dir", "--target", pool.dir)
        return pool

    def vm_on(self, pool, size):
        """A VM on a raw disk in pool, written whole, and a point of other content."""
        name, vm_uuid = "zo-e2e-nfs-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        disk = pool.path("disk.img")
        run(["qemu-img", "create", "-q", "-f", "raw", disk, str(size)])
        with open(disk, "r+b") as f:
            f.write(b"\x51" * size)
        os.chmod(disk, 0o644)
        self.virsh_in("pool-refresh", pool.name)
        point = raw_disk_point(vm_uuid, name, disk, bytes([0x52]) * size, size)
        xml_file = os.path.join(self.scratch, "domain-%s.xml" % name)
        with open(xml_file, "wb") as f:
            f.write(point.domain_xml)
        self.virsh_in("define", xml_file)
        return name, vm_uuid, disk, point

    def assert_restored(self, ack, name, vm_uuid, disk, point, pool):
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(self.virsh_in("domuuid", name).strip(), vm_uuid)
        self.assertEqual(sha256_file(disk), sha256_file_of(point.chains[0][0][1]))
        self.assertEqual(pool.files(), ["disk.img"])
        self.assert_no_scratch()

    def test_origin_staged_then_rebuild_into_a_pool_on_nfs(self):
        pool = Pool("nfs")
        self.addCleanup(pool.close)
        self.nfs_pool(pool)
        name, vm_uuid, disk, point = self.vm_on(pool, 8 * MIB)
        ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=name)
        self.assert_restored(ack, name, vm_uuid, disk, point, pool)
        self.assertNotIn("undefined now", self.sandbox.log_text())

        copy = "zo-e2e-nfs-copy-" + uuid.uuid4().hex[:8]
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=copy)
        self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
        new_files = [f for f in pool.files() if f != "disk.img"]
        self.assertEqual(len(new_files), 1, pool.files())
        self.assertEqual(sha256_file(pool.path(new_files[0])),
                         sha256_file_of(point.chains[0][0][1]))
        self.assertIn(copy, self.virsh_in("list", "--all", "--name"))
        self.assert_no_scratch()



class NfsSmallPoolTest(NfsPoolTest):
    """A pool on NFS without room for a second copy: ORIGIN deletes the old disk first."""

    def setUp(self):
        # Mounted before the sandbox is made: the sandbox sees it, then mounts on it.
        self.small = SmallPool(100)
        self.addCleanup(self.small.close)
        super().setUp()

    test_origin_staged_then_rebuild_into_a_pool_on_nfs = None

    def test_origin_that_deletes_first_into_a_small_pool_on_nfs(self):
        pool = self.nfs_pool(self.small.pool)
        name, vm_uuid, disk, point = self.vm_on(pool, 64 * MIB)
        self.assertLess(self.small.free(), 64 * MIB)
        ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=name)
        self.assert_restored(ack, name, vm_uuid, disk, point, pool)


def sha256_file_of(data):
    return hashlib.sha256(data).hexdigest()
