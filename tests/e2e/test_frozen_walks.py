"""Directories reached by a walk from "/" that lie on the NFS-like file system
(tests/support/nfslike), every call of it frozen from the request's start: a pool a
restore makes its volume in or replaces a disk in, an export root of code 7, and the
scratch directory of temp_path. Each request answers its failure within ReplayTimeout,
a request on other storage is served meanwhile, a second request on the frozen storage
answers at once, and once thawed the first has done nothing. Unfrozen, each succeeds.
"""

import collections
import os
import time
import uuid
import xml.etree.ElementTree as ET

from mount_fixture import tree, unique
from test_mount_recovery import RECOVERY_FAILED
import test_nfs_storage
from test_nfs_storage import (DISK_IO_FAULT, HANG_LIMIT, MOUNT_RECOVERY,
                              restart_with_hang_limit, sha256_file_of)
from test_restore_crash import PrivateLibvirtRecoveryTestCase, records_replayed, wait_until
from test_whole_vm_recovery import ORIGIN, REBUILD, raw_disk_point, send_stream
from backup_fixture import sha256_file
from zo_harness import send_request

# A scratch directory that cannot be made.
DIROP_CREATE_FAILED = 40
SIZE = 64 * 1024

# mount: the NFS-like mount the road's directory lies on; send(): the request, all its
# bytes sent, its connection open; failure: its answer frozen; again(): another request
# on the frozen storage, its answer; state(): what the first must leave as it was;
# twin(): the request unfrozen, its success checked.
Road = collections.namedtuple("Road", "mount send failure again state twin")


def shown(names):
    """names without the hidden ones the file system gives a removed file that is still
    open, until its last close (as NFS does): the twin's old disk may close meanwhile."""
    return [n for n in names if not n.startswith(".fuse_hidden")]


class FrozenWalkTest(PrivateLibvirtRecoveryTestCase):
    # (Taken from the classes, not imported: their tests would run here too.)
    vm_on = test_nfs_storage.NfsPoolTest.vm_on
    pool_in_sandbox = test_nfs_storage.NfsPoolHangTest.pool_in_sandbox
    send_code_6 = test_nfs_storage.NfsPoolHangTest.send_code_6
    single_point = test_nfs_storage.NfsExportTest.single_point

    def setUp(self):
        super().setUp()
        restart_with_hang_limit(self.sandbox)
        # A VM on a local pool: asked about while a walk hangs on the mount.
        self.local = self.pool_in_sandbox("local", False)
        _, self.local_uuid, _, _ = self.vm_on(self.local, SIZE)

    def domains(self, prefix):
        return [n for n in self.virsh_in("list", "--all", "--name").split()
                if n.startswith(prefix)]

    def sent_code_6(self, mode, pool, point, name):
        conn = self.send_code_6(mode, pool, point_uuid(point), name)
        for data in (point.description, point.domain_xml, point.chains[0][0][1]):
            send_stream(conn, data)
        return conn

    def restored(self, point, mode, pool, name):
        """The restore's answer; a REBUILD's VM is removed when the test ends."""
        return self.restore(point, mode, pool=pool.name, name=name)[0]

    def rebuild_road(self):
        nfs = self.pool_in_sandbox("nfs", True)
        point = small_point()
        name = unique("zo-e2e-walk")

        def twin():
            twin_name = unique("zo-e2e-walk")
            self.assertEqual(self.restored(point, REBUILD, nfs, twin_name), {"error_code": 0},
                             self.sandbox.log_text()[-3000:])
            self.assertEqual(sha256_file(nfs.path(twin_name + "_disk.img")),
                             sha256_file_of(point.chains[0][0][1]))

        return Road(self.mount, lambda: self.sent_code_6(REBUILD, nfs, point, name),
                    DISK_IO_FAULT,
                    lambda: self.restored(point, REBUILD, nfs, unique("zo-e2e-walk")),
                    lambda: (shown(nfs.files()), self.domains("zo-e2e-walk")), twin)

    def origin_road(self):
        nfs = self.pool_in_sandbox("nfs", True)
        name, vm_uuid, disk, point = self.vm_on(nfs, SIZE)

        def twin():
            self.assertEqual(self.restored(point, ORIGIN, nfs, name), {"error_code": 0},
                             self.sandbox.log_text()[-3000:])
            self.assertEqual(sha256_file(disk), sha256_file_of(point.chains[0][0][1]))

        return Road(self.mount, lambda: self.sent_code_6(ORIGIN, nfs, point, name),
                    DISK_IO_FAULT,
                    lambda: self.restored(small_point(), REBUILD, nfs, unique("zo-e2e-walk")),
                    lambda: (shown(nfs.files()), sha256_file(disk),
                             self.virsh_in("domuuid", name).strip(),
                             self.domains("zo-e2e-walk")),
                    twin)

    def export_road(self):
        mount = self.sandbox.mount_nfslike(self.export.root)
        self.addCleanup(mount.close)
        vm_uuid, ts, _ = self.single_point("raw")
        other_uuid, other_ts, _ = self.single_point("raw")
        name = unique("zo-e2e-walk")

        def send():
            self.task_id += 1
            return send_request(self.sandbox, {
                "ctl_code": MOUNT_RECOVERY, "task_id": self.task_id, "uuid": vm_uuid,
                "timestamp": ts, "new_vm_name": name, "vswitch": "zo-e2e-br",
                "local_nfs_root_path": self.export.root})

        def twin():
            twin_uuid, twin_ts, files = self.single_point("raw")
            twin_name = unique("zo-e2e-walk")
            ack = self.recover(MOUNT_RECOVERY, uuid=twin_uuid, timestamp=twin_ts,
                               new_vm_name=twin_name)
            self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
            self.assertFalse(os.path.exists(self.export.point(twin_uuid, twin_ts)))
            self.assertTrue(os.path.exists(os.path.join(self.export.root,
                                                        "%s_%s" % (twin_name, files[0]))))

        return Road(mount, send, RECOVERY_FAILED,
                    lambda: self.recover(MOUNT_RECOVERY, uuid=other_uuid, timestamp=other_ts,
                                         new_vm_name=unique("zo-e2e-walk")),
                    lambda: (tree(self.export.root), self.domains("zo-e2e-walk")), twin)

    def scratch_road(self):
        mount = self.sandbox.mount_nfslike(self.temp)
        self.addCleanup(mount.close)
        point = small_point()
        name = unique("zo-e2e-walk")

        def twin():
            twin_name = unique("zo-e2e-walk")
            self.assertEqual(self.restored(point, REBUILD, self.local, twin_name),
                             {"error_code": 0}, self.sandbox.log_text()[-3000:])
            self.assertEqual(sha256_file(self.local.path(twin_name + "_disk.img")),
                             sha256_file_of(point.chains[0][0][1]))
            self.assert_no_scratch()

        return Road(mount, lambda: self.sent_code_6(REBUILD, self.local, point, name),
                    DIROP_CREATE_FAILED,
                    lambda: self.restored(point, REBUILD, self.local, unique("zo-e2e-walk")),
                    lambda: (os.listdir(self.temp), self.local.files(),
                             self.domains("zo-e2e-walk")),
                    twin)

    def disk_info(self, vm_uuid):
        self.task_id += 1
        with send_request(self.sandbox, {"ctl_code": 15, "task_id": self.task_id,
                                         "vm_uuid": vm_uuid}) as conn:
            return conn.read_ack().json()

    def test_a_walk_into_a_frozen_mount_costs_its_request_alone(self):
        roads = (("REBUILD into a pool", self.rebuild_road),
                 ("ORIGIN of a disk in a pool", self.origin_road),
                 ("code 7 of an export root", self.export_road),
                 ("scratch directory in temp_path", self.scratch_road))
        for label, make in roads:
            with self.subTest(label):
                road = make()
                # Unfrozen first: the agent then knows the storage as a served host does.
                road.twin()
                before = road.state()
                logged = len(self.sandbox.log_text())
                road.mount.freeze()
                try:
                    self.frozen_request(road, logged)
                finally:
                    road.mount.thaw()
                wait_until(lambda: "has ended" in self.sandbox.log_text()[logged:],
                           "the work given up ended")
                records_replayed(self.sandbox)
                self.assertEqual(road.state(), before)

    def frozen_request(self, road, logged):
        started = time.monotonic()
        conn = road.send()
        self.addCleanup(conn.close)
        wait_until(road.mount.held, "a call of the request frozen")
        # Other storage is served meanwhile.
        info = self.disk_info(self.local_uuid)
        self.assertEqual(info["error_code"], 0, self.sandbox.log_text()[logged:])
        self.assertEqual(conn.read_ack().json()["error_code"], road.failure,
                         self.sandbox.log_text()[logged:])
        self.assertLess(time.monotonic() - started, HANG_LIMIT + 30)
        # The frozen storage is not waited for a second time.
        started = time.monotonic()
        self.assertEqual(road.again()["error_code"], road.failure,
                         self.sandbox.log_text()[logged:])
        self.assertLess(time.monotonic() - started, HANG_LIMIT,
                        "the second request waited for the frozen storage")
        self.assertTrue(road.mount.held(), "the mount answered meanwhile")


def point_uuid(point):
    return ET.fromstring(point.description).findtext("vm_uuid")


def small_point():
    """A point of one raw disk of SIZE bytes, of a VM that is not on this host."""
    return raw_disk_point(str(uuid.uuid4()), "zo-e2e-src", "/src/disk.img",
                          bytes([0x5c]) * SIZE, SIZE)
