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
import re
import shutil
import struct
import tempfile
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, mount_lun, run
from mount_fixture import PRIVATE_LIBVIRT_DIRS
from test_benign_points import SmallPool
from test_restore_crash import PrivateLibvirtRecoveryTestCase, records_replayed, restore_killed_at
from user_racer import ReadLoop
from test_whole_vm_recovery import (LAN, ORIGIN, REBUILD, BackupPoint, Pool, RecoveryTestCase,
                                    copy_answer, describe, raw_disk_point, send_stream)
from zo_client import PeerClosed
from zo_harness import (define_domain, remove_domain, send_request, tmpfs_lines, virsh,
                        virsh_quiet)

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


def origin_from_lun(test, pool, name, vm_uuid, disk, point, lun=None):
    """An ORIGIN of point (one raw disk) from a LAN-free point directory on a LUN in
    test's sandbox (lun: one mounted before), as a LAN-free backup leaves it; returns
    (answer, last record)."""
    content = point.chains[0][0][1]
    point_dir = os.path.join(lun or mount_lun(test.sandbox, size_mib=64),
                             "p-" + uuid.uuid4().hex[:8])
    test.sandbox.run(["mkdir", "-p", point_dir])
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
        self.lun = None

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
        # One LUN for the test, with room for a few points of the largest disk.
        if self.lun is None:
            self.lun = mount_lun(self.sandbox, size_mib=320)
        return origin_from_lun(self, pool, name, vm_uuid, disk, point, self.lun)[0]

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


    def test_an_interrupted_delete_first_road_leaves_the_access_to_its_retry(self):
        # The old disk goes before the data comes; then the agent is killed (at the first
        # write into the new disk) or the server drops the connection. The VM is defined
        # again as it was, without its disk; the server's retry restores it with the
        # access the old disk had, and the VM starts (dynamic_ownership = 0).
        failed = []

        def killed(restore):
            def run():
                try:
                    restore()
                except (ConnectionError, PeerClosed):  # the agent is killed under it
                    pass
                except Exception as e:  # anything else fails the test
                    failed.append(e)
            return run

        cases = [
            # road, the request, killed (else the server drops the connection)
            ("LAN, killed", self.staged, True),
            ("LAN-free, killed", self.lan_free, True),
            ("LAN, the server gone", self.staged, False),
        ]
        for road, restore, kill in cases:
            with self.subTest(road=road):
                pool = self.pool(True)
                name, vm_uuid, disk, point = self.running_vm(pool, 64 * MIB, True)
                before = access_of(disk)
                if kill:
                    restore_killed_at(self, "pwrite64", disk,
                                      killed(lambda: restore(pool, name, vm_uuid, disk, point)),
                                      "the first write into the new disk held")
                    self.assertEqual(failed, [])
                    self.sandbox.start_agent()
                    records_replayed(self.sandbox)
                else:
                    ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=name, cut=True)
                    self.assertNotEqual(ack, {"error_code": 0})
                self.assertFalse(os.path.exists(disk))
                self.assertEqual(self.virsh_in("domstate", name).strip(), "shut off")
                ack = restore(pool, name, vm_uuid, disk, point)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertEqual(access_of(disk), before)
                self.assertEqual(self.virsh_in("domstate", name).strip(), "running")
                self.assertIn("vm %s: owner %d:%d and mode 0660 of its disk %s kept for a retry"
                              % (vm_uuid, self.uid, self.gid, disk), self.sandbox.log_text())
                self.assertFalse(os.listdir(self.sandbox.path("/var/lib/zo/access")))
                self.virsh_in("destroy", name)
                self.virsh_in("undefine", name)
                self.virsh_in("pool-destroy", pool.name)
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


# user::rw- user:1001:r-- group::r-- mask::r-- other::---: the file's owner lets a third
# user read it.
THIRD_READS = acl([(0x01, 6, NO_ID), (0x02, 4, 1001), (0x04, 4, NO_ID), (0x10, 4, NO_ID),
                   (0x20, 0, NO_ID)])
USER = 1000
# What a point's disk holds: the bytes a user must never read unless the disk was its own.
POINT_MARK = b"zo-point-bytes:"


class PoolOthersChangeTest(RecoveryTestCase):
    """A pool directory others than root can change: a 0777 pool (a layout the docs
    accept), where uid 1000 may put a file of its own at the name of a VM's disk (root's
    0600) before an ORIGIN; and a user's own pool. The restored disk takes the access of
    the file it replaces only where that is the VM's own; otherwise it is root's 0600, a
    line says so, and the user reads the point's bytes at no moment of the restore (the
    staged volume included)."""

    def pool(self, own):
        """A started dir pool: 0777 and root's, or uid 1000's own (0755, under a root
        directory)."""
        parent = tempfile.mkdtemp(prefix="zo-e2e-acc-")
        self.addCleanup(shutil.rmtree, parent, True)
        os.chmod(parent, 0o755)
        pool = Pool("acc", parent=parent)
        self.addCleanup(pool.close)
        if own:
            os.chown(pool.dir, USER, USER)
        else:
            os.chmod(pool.dir, 0o777)
        pool.start()
        return pool

    def test_only_the_vms_own_access_is_kept(self):
        uid, gid = qemu_user()
        cases = [
            # what stands at the disk's name: (owner, group, mode, ACL), a second name,
            # in the user's own pool; then whether it is refused (root's 0600 instead)
            ("a user's file", (USER, USER, 0o644, None), False, False, True),
            ("a user's file with a second name", (USER, USER, 0o600, None), True, False, True),
            ("a user's file read by a third", (USER, USER, 0o640, THIRD_READS), False, False,
             True),
            ("a user's set-ID file", (USER, USER, 0o4755, None), False, False, True),
            ("root's file with a second name", (0, 0, 0o600, None), True, False, True),
            ("qemu's file", (uid, gid, 0o660, None), False, False, False),
            ("root's file read by a user", (0, 0, 0o640, USER_READS), False, False, False),
            ("the pool owner's file", (USER, USER, 0o640, None), False, True, False),
        ]
        for what, (owner, group, mode, extra), linked, own, refused in cases:
            with self.subTest(what):
                pool = self.pool(own)
                name, vm_uuid = "zo-e2e-acc-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
                disk = pool.path("disk.img")
                size = 4 * MIB
                with open(disk, "wb") as f:
                    f.write(b"\x51" * size)
                os.chown(disk, owner, group)
                os.chmod(disk, mode)
                if extra is not None:
                    os.setxattr(disk, ACL_XATTR, extra)
                if linked:
                    os.link(disk, pool.path("second"))
                virsh("pool-refresh", pool.name)
                content = (POINT_MARK * (size // len(POINT_MARK) + 1))[:size]
                point = raw_disk_point(vm_uuid, name, disk, content, size)
                define_domain(point.domain_xml.decode())
                self.addCleanup(remove_domain, name)
                before = access_of(disk)
                reader = None if own or extra == USER_READS else ReadLoop(self, pool.dir,
                                                                           POINT_MARK)
                ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                with open(disk, "rb") as f:
                    self.assertEqual(f.read(), content)
                # Started by the agent, the VM's disk is qemu's until it stops (libvirt's
                # dynamic ownership, as packaged).
                virsh_quiet("destroy", name)
                line = (r"vm %s: its restored disk %s is root's with mode 0600: the owner "
                        r"%d:%d \(mode %04o\) of %s is refused \((.*)\) .* give it back: "
                        r"chown %d:%d '%s' && chmod %04o '%s'$"
                        % (vm_uuid, re.escape(disk), owner, group, mode & 0o777,
                           re.escape(disk), owner, group, re.escape(disk), mode & 0o777,
                           re.escape(disk)))
                if refused:
                    self.assertEqual(access_of(disk), (0, 0, 0o600, None))
                    (why,) = self.sandbox.wait_for_log(line, timeout=5)
                    self.assertIn("names" if linked else "owner", why)
                else:
                    self.assertEqual(access_of(disk), before[:2] + (before[2] & 0o777,)
                                     + before[3:])
                    self.assertNotRegex(self.sandbox.log_text(), line)
                if reader is not None:
                    self.assertEqual(reader.stop(), [])
                self.assert_no_scratch()
                remove_domain(name)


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
