"""What a whole-VM restore (code 6) gives back besides the data.

Over the original VM (ORIGIN), the disk it replaces keeps its owner, group, mode and ACL
on every road: staged beside the old file, the old file deleted first (a pool without
room for both), from a LAN-free point, from an external snapshot's point. The sandbox's
own libvirtd runs with dynamic_ownership = 0, as hosts that manage owners themselves do
(NFS with root squash): a VM whose disk belongs to qemu's user, 0660, runs before the
restore and runs again after it (the agent starts it). Under the host's libvirtd, as
packaged (dynamic ownership), a running VM's disk is qemu's while it runs: once the VM
restored over it stops, the disk is the operator's again. The copy beside its place
that a replay makes on network storage is in test_nfs_storage.py.

As a new VM (REBUILD), a disk of one qcow2 file restored on the LAN, LAN-free and
external-snapshot roads is known to libvirt as qcow2 of its virtual size, with no
refresh by the test, and codes 2 and 15 answer that size; its volume is what libvirt
makes of a new one (root's, 0600).
"""

import os
import pwd
import struct
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, mount_lun, run
from mount_fixture import PRIVATE_LIBVIRT_DIRS
from test_benign_points import SmallPool
from test_restore_crash import PrivateLibvirtRecoveryTestCase
from test_whole_vm_recovery import (LAN, ORIGIN, REBUILD, BackupPoint, Pool, RecoveryTestCase,
                                    copy_answer, describe, raw_disk_point, send_stream)
from zo_harness import define_domain, remove_domain, send_request, tmpfs_lines, virsh

LAN_FREE = 4
ACL_XATTR = "system.posix_acl_access"


def qemu_user():
    """(uid, gid) that libvirt runs qemu as on this host: its packaged user."""
    for name in ("libvirt-qemu", "qemu"):
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            continue
        return entry.pw_uid, entry.pw_gid
    raise AssertionError("no user of libvirt's qemu on this host")


def acl(entries):
    """An access ACL as the kernel keeps it: version 2, then (tag, perm, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


NO_ID = 0xffffffff
# user::rw- user:1000:r-- group::rw- mask::rw- other::---: mode 0660 with one reader more.
USER_READS = acl([(0x01, 6, NO_ID), (0x02, 4, 1000), (0x04, 6, NO_ID), (0x10, 6, NO_ID),
                  (0x20, 0, NO_ID)])


def access_of(path):
    """(uid, gid, permission bits, ACL or None) of the file at path."""
    st = os.stat(path)
    try:
        kept = os.getxattr(path, ACL_XATTR)
    except OSError:
        kept = None
    return st.st_uid, st.st_gid, st.st_mode & 0o7777, kept


def origin_from_lun(test, pool, name, vm_uuid, disk, point):
    """An ORIGIN of point (one raw disk) from a LAN-free point directory on a LUN in
    test's sandbox, as a LAN-free backup leaves it; returns (answer, last record)."""
    point_dir = os.path.join(mount_lun(test.sandbox, size_mib=64), "a")
    test.sandbox.run(["mkdir", "-p", point_dir])
    content = point.chains[0][0][1]
    with open(test.sandbox.path(os.path.join(point_dir, "disk.img")), "wb") as f:
        f.write(content)
    size = str(len(content))
    description = describe(vm_uuid, name, [[{"path": disk, "format": "raw", "capacity": size,
                                             "allocation": size, "backing_store": ""}]],
                           bk_mode=2, extra="<lun_backup_chain>%s</lun_backup_chain>"
                           % point_dir)
    with send_request(test.sandbox, {
            "ctl_code": 6, "task_id": test.next_task(), "uuid": vm_uuid,
            "bkpoint_storage_path": point_dir, "recovery_mode": ORIGIN,
            "origin": {"vm_name": name}, "transport_mode": LAN_FREE,
            "is_external_snapshot": False, "storage_pool": pool.name,
            "vswitch": "br-zo"}) as conn:
        send_stream(conn, description)
        send_stream(conn, point.domain_xml)
        return copy_answer(conn)


# The sandbox's libvirtd reads a qemu.conf of its own, bound over the host's.
OWN_QEMU_CONF = ["printf 'dynamic_ownership = 0\\n' > /var/lib/libvirt/zo-e2e-qemu.conf",
                 "mount --bind /var/lib/libvirt/zo-e2e-qemu.conf /etc/libvirt/qemu.conf"]


class OriginKeepsAccessTest(PrivateLibvirtRecoveryTestCase):
    prelude = "\n".join(tmpfs_lines(PRIVATE_LIBVIRT_DIRS) + OWN_QEMU_CONF)

    def setUp(self):
        # Mounted before the sandbox is made: the sandbox sees it.
        self.small = SmallPool(100)
        self.addCleanup(self.small.close)
        super().setUp()
        self.start_virtlogd()
        self.uid, self.gid = qemu_user()

    def running_vm(self, pool, size, with_acl):
        """A VM on a raw disk of qemu's user (0660, with_acl: one more reader) in pool,
        running, and a point of other content; returns (name, uuid, disk, point)."""
        name, vm_uuid = "zo-e2e-own-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        disk = pool.path("disk.img")
        with open(disk, "wb") as f:
            f.write(b"\x51" * size)
        os.chown(disk, self.uid, self.gid)
        os.chmod(disk, 0o660)
        if with_acl:
            os.setxattr(disk, ACL_XATTR, USER_READS)
        self.virsh_in("pool-refresh", pool.name)
        point = raw_disk_point(vm_uuid, name, disk, bytes([0x52]) * size, size)
        xml_file = os.path.join(self.scratch, name + ".xml")
        with open(xml_file, "wb") as f:
            f.write(point.domain_xml)
        self.virsh_in("define", xml_file)
        self.addCleanup(self.sandbox.run, ["virsh", "-c", "qemu:///system", "destroy", name],
                        check=False)
        self.virsh_in("start", name)
        self.assertEqual(self.virsh_in("domstate", name).strip(), "running")
        return name, vm_uuid, disk, point

    def pool(self, small=False):
        pool = self.small.pool if small else Pool("own")
        if not small:
            self.addCleanup(pool.close)
        self.virsh_in("pool-create-as", pool.name, "dir", "--target", pool.dir)
        return pool

    def staged(self, pool, name, vm_uuid, disk, point):
        return self.restore(point, ORIGIN, pool=pool.name, name=name)[0]

    def lan_free(self, pool, name, vm_uuid, disk, point):
        return origin_from_lun(self, pool, name, vm_uuid, disk, point)[0]

    def external(self, pool, name, vm_uuid, disk, point):
        content = point.chains[0][0][1]
        size = str(len(content))
        with send_request(self.sandbox, {
                "ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
                "bkpoint_storage_path": "/b/t1", "recovery_mode": ORIGIN,
                "origin": {"vm_name": name}, "transport_mode": LAN,
                "is_external_snapshot": True, "bkpoint_storage_num": 1}) as conn:
            send_stream(conn, describe(vm_uuid, name, [[{
                "path": disk, "format": "raw", "capacity": size, "allocation": "0",
                "backing_store": ""}]]))
            send_stream(conn, content)
            send_stream(conn, point.domain_xml)
            return conn.read_ack().json()

    def test_each_origin_road_keeps_owner_group_mode_and_acl_and_the_vm_starts(self):
        cases = [
            # road, restore, a pool without room for a second copy, with an ACL, the
            # agent starts the VM (the external-snapshot road defines it only)
            ("staged", self.staged, False, False, True),
            ("staged, ACL", self.staged, False, True, True),
            ("deleted first", self.staged, True, False, True),
            ("LAN-free", self.lan_free, False, False, True),
            ("external snapshot", self.external, False, True, False),
        ]
        for road, restore, small, with_acl, started in cases:
            with self.subTest(road=road):
                pool = self.pool(small)
                size = 64 * MIB if small else 4 * MIB
                name, vm_uuid, disk, point = self.running_vm(pool, size, with_acl)
                before = access_of(disk)
                self.assertEqual(before[:3], (self.uid, self.gid, 0o660))
                self.assertEqual(before[3] is not None, with_acl)
                deleted_first = self.sandbox.log_text().count("no room to restore beside")
                ack = restore(pool, name, vm_uuid, disk, point)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertEqual(self.sandbox.log_text().count("no room to restore beside"),
                                 deleted_first + (1 if small else 0))
                with open(disk, "rb") as f:
                    self.assertEqual(f.read(), point.chains[0][0][1])
                self.assertEqual(access_of(disk), before)
                self.assertEqual(pool.files(), ["disk.img"])
                self.assert_no_scratch()
                if not started:
                    self.virsh_in("start", name)
                self.assertEqual(self.virsh_in("domstate", name).strip(), "running")
                self.virsh_in("destroy", name)
                self.virsh_in("undefine", name)
                self.virsh_in("pool-destroy", pool.name)
                if small:
                    os.unlink(disk)


class OriginUnderDynamicOwnershipTest(RecoveryTestCase):
    """The host's libvirtd, as packaged (dynamic_ownership on): while a VM runs, libvirt
    has given its disk to qemu's user and gives the owner back when it stops."""

    def test_a_running_vm_gets_its_disk_back_as_the_operator_left_it(self):
        name, vm_uuid = "zo-e2e-dyn-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        disk = self.target.path("disk.img")
        with open(disk, "wb") as f:
            f.write(b"\x51" * 4 * MIB)
        os.chmod(disk, 0o644)
        virsh("pool-refresh", self.target.name)
        point = raw_disk_point(vm_uuid, name, disk, bytes([0x52]) * 4 * MIB, 4 * MIB)
        define_domain(point.domain_xml.decode())
        self.addCleanup(remove_domain, name)
        virsh("start", name)
        self.assertNotEqual(os.stat(disk).st_uid, 0)  # qemu's while it runs
        ack, _ = self.restore(point, ORIGIN, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(virsh("domstate", name).strip(), "running")
        virsh("destroy", name)
        self.assertEqual(access_of(disk), (0, 0, 0o644, None))
        with open(disk, "rb") as f:
            self.assertEqual(f.read(), point.chains[0][0][1])


QCOW2_SIZE = 16 * MIB


class RebuildVolumeTest(RecoveryTestCase):
    """A point of one qcow2 file of 16 MiB virtual size (1 MiB of data), made again as a
    new VM in the test's dir pool of the host's libvirtd."""

    def setUp(self):
        super().setUp()
        image = os.path.join(self.scratch, "disk.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", image, str(QCOW2_SIZE)])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x61 %d %d" % (2 * MIB, MIB), image])
        with open(image, "rb") as f:
            self.content = f.read()
        self.lun = None
        self.vm_uuid, self.source = str(uuid.uuid4()), "/vm/disk.qcow2"
        self.file = {"path": self.source, "format": "qcow2", "capacity": str(QCOW2_SIZE),
                     "allocation": str(len(self.content)), "backing_store": ""}
        self.domain_xml = (
            "<domain type='qemu'><name>zo-e2e-q</name><uuid>%s</uuid>"
            "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
            "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
            "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
            "</devices></domain>" % (self.vm_uuid, self.source)).encode()

    def lun_point(self):
        """A point's directory on the LUN, with its file and the domain XML."""
        if self.lun is None:
            self.lun = mount_lun(self.sandbox, size_mib=64)
        point_dir = os.path.join(self.lun, "p", uuid.uuid4().hex[:8])
        self.sandbox.run(["mkdir", "-p", point_dir])
        for name, data in (("disk.qcow2", self.content),
                           (self.vm_uuid + ".xml", self.domain_xml)):
            with open(self.sandbox.path(os.path.join(point_dir, name)), "wb") as f:
                f.write(data)
        return point_dir

    def rebuild(self, name, copy, external):
        """A REBUILD of the point as name: LAN-free (copy) or streamed, from an external
        snapshot's point or not; returns the answer."""
        point_dir = self.lun_point() if copy else "/backup/vm/t1"
        extra = "<lun_backup_chain>%s</lun_backup_chain>" % point_dir if copy else ""
        description = describe(self.vm_uuid, "zo-e2e-q", [[self.file]],
                               bk_mode=2 if copy and not external else 1, extra=extra)
        if not copy and not external:
            point = BackupPoint(description, self.domain_xml, [[(self.source, self.content)]])
            return self.restore(point, REBUILD, name=name)[0]
        self.new_domains.append(name)
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": self.vm_uuid,
                "bkpoint_storage_path": point_dir, "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": LAN_FREE if copy else LAN,
                "is_external_snapshot": external, "bkpoint_storage_num": 1,
                "storage_pool": self.target.name, "vswitch": ""}
        with send_request(self.sandbox, body) as conn:
            send_stream(conn, description)
            if not copy:
                send_stream(conn, self.content)
            if not (copy and external):
                send_stream(conn, self.domain_xml)  # else read from the LUN
            return copy_answer(conn)[0] if copy else conn.read_ack().json()

    def ask(self, body):
        with send_request(self.sandbox, dict(body, task_id=self.next_task())) as conn:
            return conn.read_ack().json()

    def test_libvirt_and_codes_2_and_15_know_the_restored_volume_as_it_is(self):
        for copy, external in ((False, False), (True, False), (False, True), (True, True)):
            with self.subTest(lan_free=copy, external=external):
                name = "zo-e2e-q-" + uuid.uuid4().hex[:10]
                self.assertEqual(self.rebuild(name, copy, external), {"error_code": 0},
                                 self.sandbox.log_text()[-3000:])
                volume = name + "_disk.qcow2"
                self.assertEqual(self.target.files(), [volume])
                path = self.target.path(volume)
                self.assertEqual(access_of(path), (0, 0, 0o600, None))
                listed = ET.fromstring(virsh("vol-dumpxml", "--pool", self.target.name, volume))
                self.assertEqual(listed.find("target/format").get("type"), "qcow2")
                self.assertEqual(int(listed.findtext("capacity")), QCOW2_SIZE)
                new_uuid = virsh("domuuid", name).strip()
                sizes = self.ask({"ctl_code": 2, "uuid": new_uuid, "backup_disks": []})
                self.assertEqual((sizes["error_code"], sizes["total_size"]),
                                 (0, str(QCOW2_SIZE)))
                disks = self.ask({"ctl_code": 15, "vm_uuid": new_uuid, "backup_disks": []})
                self.assertEqual(disks["error_code"], 0)
                self.assertEqual([(f["path"], f["format"], f["capacity"])
                                  for chain in disks["disks"] for f in chain],
                                 [(path, "qcow2", str(QCOW2_SIZE))])
                self.assert_no_scratch()
                self.remove_new_domains()
                self.new_domains = []
                os.unlink(path)
                virsh("pool-refresh", self.target.name)
