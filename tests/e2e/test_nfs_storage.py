"""Restores on network storage: the NFS-like file system (tests/support/nfslike: no
rename with flags, open files removed kept under hidden names) mounted in the sandbox
on a pool directory or an export root, where the sandbox's libvirtd and the agent see
it; the test reads and writes the backing directory on the host.
"""

import hashlib
import os
import re
import shutil
import socket
import tempfile
import signal
import time
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, mount_lun, result_code, run, sha256_file
from mount_fixture import PrivateLibvirtTestCase, saved_domain_xml, tree, unique
from test_dedup_backup import (ROOT as DEDUP_ROOT, bare_records, install_standin,
                               set_standin_mode)
from test_benign_points import SmallPool
from test_mount_recovery import RECOVERY_FAILED, plain_domain
from test_os_mount_recovery import os_point
import test_restore_crash
from test_restore_crash import (CLEANED, RECORDS, PrivateLibvirtRecoveryTestCase,
                                hold_calls, killed_while_held, records_replayed, wait_until)
from test_restored_access import (ACL_XATTR, USER_READS, access_of, origin_from_lun,
                                  qemu_user)
from test_whole_vm_recovery import (BLOCK, LAN, ORIGIN, REBUILD, BackupPoint, Pool, describe,
                                    raw_disk_point, send_stream)
from zo_client import DATA_RECORD, PeerClosed, TRANS_FAILED, TRANSMITTED, TRANSMITTING
from zo_harness import libvirt_sockets, send_request, wait_for_idle_libvirt_connection


def restart_with_hang_limit(sandbox):
    """The sandbox's agent started again with HANG_LIMIT as its ReplayTimeout."""
    sandbox.agents[-1].stop()
    sandbox.write_agent_conf("ReplayTimeout=%d\n" % HANG_LIMIT)
    sandbox.start_agent()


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
        # The agent's record directory on NFS too (a diskless host).
        self.sandbox.agents[-1].stop()
        self.sandbox.mount_nfslike("/var/lib/zo")
        self.sandbox.start_agent()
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


    def test_origin_lan_free_into_a_pool_on_nfs(self):
        pool = Pool("nfs")
        self.addCleanup(pool.close)
        self.nfs_pool(pool)
        name, vm_uuid, disk, point = self.vm_on(pool, 8 * MIB)
        ack, last = origin_from_lun(self, pool, name, vm_uuid, disk, point)
        self.assertEqual(last, (0, 0, TRANSMITTED))
        self.assert_restored(ack, name, vm_uuid, disk, point, pool)


class SquashedNfsPoolTest(NfsPoolTest):
    """A pool on an export that squashes root (NFS's default), mapping it to qemu's user,
    or that maps everyone to that user: the export refuses root a change of owner. A
    REBUILD and an ORIGIN answer 0 and their VMs start, each volume the owner the export
    gives it; the same export unsquashed keeps root's volumes as before."""

    test_origin_staged_then_rebuild_into_a_pool_on_nfs = None
    test_origin_lan_free_into_a_pool_on_nfs = None

    def setUp(self):
        super().setUp()
        self.start_virtlogd()
        self.uid, self.gid = qemu_user()

    def started(self, name):
        """The VM runs (started here unless the restore started it), then stops."""
        self.addCleanup(self.sandbox.run, ["virsh", "-c", "qemu:///system", "destroy", name],
                        check=False)
        if self.virsh_in("domstate", name).strip() != "running":
            self.virsh_in("start", name)
        self.assertEqual(self.virsh_in("domstate", name).strip(), "running")
        self.virsh_in("destroy", name)

    def test_a_squashed_export_takes_a_rebuild_and_an_origin_and_the_vms_start(self):
        for squash in ("root", "all", None):
            with self.subTest(squash=squash):
                pool = Pool("squash")
                self.addCleanup(pool.close)
                mount = self.sandbox.mount_nfslike(
                    pool.dir, squash=(squash, self.uid, self.gid) if squash else None)
                self.addCleanup(mount.close)
                self.virsh_in("pool-create-as", pool.name, "dir", "--target", pool.dir)
                name, vm_uuid, disk, point = self.vm_on(pool, 4 * MIB)
                # What root put there through a squashed export is that user's.
                owner = (self.uid, self.gid) if squash else (0, 0)
                os.chown(disk, *owner)
                self.virsh_in("start", name)
                ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=name)
                self.assert_restored(ack, name, vm_uuid, disk, point, pool)
                self.started(name)
                self.assertEqual(access_of(disk)[:2], owner if squash else (0, 0))

                copy = unique("zo-e2e-nfs-squashed")
                ack, _ = self.restore(point, REBUILD, pool=pool.name, name=copy)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                volume = pool.path(copy + "_disk.img")
                self.assertEqual(sha256_file(volume), sha256_file_of(point.chains[0][0][1]))
                self.assertEqual(access_of(volume)[:3], owner + (0o600,))
                self.started(copy)
                self.assertEqual(access_of(volume)[:2], owner if squash else (0, 0))
                self.assert_no_scratch()


class NfsSmallPoolTest(NfsPoolTest):
    """A pool on NFS without room for a second copy: ORIGIN deletes the old disk first."""

    def setUp(self):
        # Mounted before the sandbox is made: the sandbox sees it, then mounts on it.
        self.small = SmallPool(100)
        self.addCleanup(self.small.close)
        super().setUp()

    test_origin_staged_then_rebuild_into_a_pool_on_nfs = None
    test_origin_lan_free_into_a_pool_on_nfs = None

    def test_origin_that_deletes_first_into_a_small_pool_on_nfs(self):
        pool = self.nfs_pool(self.small.pool)
        name, vm_uuid, disk, point = self.vm_on(pool, 64 * MIB)
        self.assertLess(self.small.free(), 64 * MIB)
        ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=name)
        self.assert_restored(ack, name, vm_uuid, disk, point, pool)


class NfsSwapReplayTest(NfsPoolTest):
    """An ORIGIN into a pool on NFS killed once its restored disk took its place (its old
    disk set aside, the VM undefined), and another domain defined on that place
    meanwhile: the next start defines the VM on a copy beside it, made under a new name
    (no file without a name can be made there), recorded before any data and bounded in
    time as other work on the pool."""

    test_origin_staged_then_rebuild_into_a_pool_on_nfs = None
    test_origin_lan_free_into_a_pool_on_nfs = None

    def setUp(self):
        super().setUp()
        restart_with_hang_limit(self.sandbox)

    def killed_placed(self):
        """A pool on NFS with a VM on it whose ORIGIN was killed just after its restored
        disk took its place; no agent runs afterwards. Returns (pool, its mount, the VM's
        name and UUID, its disk, the point)."""
        pool = Pool("nfs")
        self.addCleanup(pool.close)
        mount = self.sandbox.mount_nfslike(pool.dir)
        self.addCleanup(mount.close)
        self.virsh_in("pool-create-as", pool.name, "dir", "--target", pool.dir)
        name, vm_uuid, disk, point = self.vm_on(pool, 4 * MIB)
        # Given to qemu's user, as a host that manages owners itself does: the restored
        # disk keeps that, and so does a copy of it.
        os.chown(disk, *qemu_user())
        os.chmod(disk, 0o660)
        os.setxattr(disk, ACL_XATTR, USER_READS)
        self.access = access_of(disk)
        staged = os.path.realpath(disk) + ".zo-rcv"
        agent = self.sandbox.agents[-1]
        # No rename with flags there: the placement is a second name, then the staged
        # one removed.
        tracer, held = hold_calls(self, agent, "unlink,unlinkat", path=staged, at="exit")
        conn = send_request(self.sandbox, {
            "ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
            "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": ORIGIN,
            "origin": {"vm_name": name}, "transport_mode": LAN,
            "is_external_snapshot": False, "storage_pool": pool.name, "vswitch": "br-zo"})
        self.addCleanup(conn.close)
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        send_stream(conn, point.chains[0][0][1])
        wait_until(held, "the placement held", timeout=120)
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name").split())
        self.assertEqual([f for f in pool.files() if not f.startswith(".")], ["disk.img"])
        self.assertEqual(sha256_file(disk), sha256_file_of(point.chains[0][0][1]))
        killed_while_held(agent, tracer, conn)
        return pool, mount, name, vm_uuid, disk, point

    start_and_complete = test_restore_crash.RestoreCrashTest.start_and_complete

    def other_domain_on(self, disk):
        """Another domain defined on disk, as an operator would; returns its name and
        definition."""
        other = unique("zo-e2e-nfs-other")
        xml_file = os.path.join(self.scratch, other + ".xml")
        with open(xml_file, "w") as f:
            f.write(plain_domain(other, disk, "raw"))
        self.virsh_in("define", xml_file)
        return other, self.virsh_in("dumpxml", "--inactive", other)

    def disk_of(self, name):
        xml = ET.fromstring(self.virsh_in("dumpxml", "--inactive", name))
        return xml.find("devices/disk/source").get("file")

    def assert_defined_beside(self, name, vm_uuid, disk, point, pool, others):
        """The VM is defined on a copy of its restored disk beside disk, said so; pool
        holds disk, the copy and others alone; returns the copy's path."""
        self.assertEqual(self.virsh_in("domuuid", name).strip(), vm_uuid)
        found = re.search(r"vm %s: %s, the place of its restored disk, is another's now: the "
                          r"vm is defined on a copy of its restored disk under the new name "
                          r"(\S+)" % (vm_uuid, re.escape(os.path.realpath(disk))),
                          self.sandbox.log_text())
        self.assertIsNotNone(found, self.sandbox.log_text()[-3000:])
        copy = found.group(1)
        self.assertEqual(self.disk_of(name), copy)
        self.assertEqual(os.path.dirname(copy), os.path.realpath(pool.dir))
        self.assertEqual(sha256_file(copy), sha256_file_of(point.chains[0][0][1]))
        self.assertEqual(pool.files(), sorted(["disk.img", os.path.basename(copy)] + others))
        self.assertEqual(os.listdir(self.sandbox.path(RECORDS)), [])
        self.assert_no_scratch()
        return copy

    def test_a_swap_finished_later_copies_beside_what_another_domain_took(self):
        # The twin, the same kill with no other domain: completed in place.
        for other in (True, False):
            with self.subTest(other=other):
                pool, _, name, vm_uuid, disk, point = self.killed_placed()
                if other:
                    other_name, other_xml = self.other_domain_on(disk)
                    held = os.stat(disk)
                self.start_and_complete()
                if not other:
                    self.assertEqual(self.disk_of(name), disk)
                    self.assertEqual(sha256_file(disk), sha256_file_of(point.chains[0][0][1]))
                    self.assertEqual(pool.files(), ["disk.img"])
                    self.assertEqual(access_of(disk), self.access)
                    continue
                copy = self.assert_defined_beside(name, vm_uuid, disk, point, pool, [])
                self.assertEqual(access_of(copy), self.access)
                # The other domain's disk is the file it was, untouched.
                now = os.stat(disk)
                self.assertEqual((now.st_ino, now.st_mtime_ns), (held.st_ino, held.st_mtime_ns))
                self.assertEqual(self.virsh_in("dumpxml", "--inactive", other_name), other_xml)
                self.virsh_in("undefine", other_name)

    def test_a_copy_beside_on_a_frozen_pool_is_bounded_and_a_kill_leaves_only_its_own(self):
        # The copy's writes wait at the freeze: the replay gives the copy up at its
        # deadline and keeps the record, the VM still undefined; the agent is killed
        # there. The next start removes the partial copy it recorded and copies again;
        # a file someone renamed over that name meanwhile is not its own and stays.
        for swapped in (False, True):
            with self.subTest(swapped=swapped):
                pool, mount, name, vm_uuid, disk, point = self.killed_placed()
                other_name, other_xml = self.other_domain_on(disk)
                held = os.stat(disk)
                mount.freeze("write")
                self.sandbox.start_agent()
                line = mount.wait_held("write")
                partial = os.path.join(os.path.realpath(pool.dir), line.split(" /", 1)[1])
                # Then every call of the mount, as a server that stops answering holds them.
                mount.freeze("all")
                self.sandbox.wait_for_log(
                    r"kept for a later retry: restored disk %s, another domain's now, not "
                    r"copied: its copy did not end within %d s \(its storage does not answer\)"
                    % (re.escape(os.path.realpath(disk)), HANG_LIMIT))
                self.assertNotIn(name, self.virsh_in("list", "--all", "--name").split())
                self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
                agent = self.sandbox.agents[-1]
                agent.signal(signal.SIGKILL)
                mount.thaw()
                agent.stop()
                self.assertIn(os.path.basename(partial), pool.files())
                others = []
                if swapped:
                    decoy = os.path.join(pool.dir, "decoy")
                    with open(decoy, "wb") as f:
                        f.write(b"not the agent's")
                    os.rename(decoy, partial)
                    others = [os.path.basename(partial)]
                self.start_and_complete()
                log = self.sandbox.log_text()
                self.assertEqual("partial copy %s of a restored disk, cut short, removed"
                                 % partial in log, not swapped)
                copy = self.assert_defined_beside(name, vm_uuid, disk, point, pool, others)
                self.assertNotEqual(copy, partial)
                if swapped:
                    with open(partial, "rb") as f:
                        self.assertEqual(f.read(), b"not the agent's")
                now = os.stat(disk)
                self.assertEqual((now.st_ino, now.st_mtime_ns), (held.st_ino, held.st_mtime_ns))
                self.assertEqual(self.virsh_in("dumpxml", "--inactive", other_name), other_xml)
                self.virsh_in("undefine", other_name)


class NfsPoolHangTest(NfsPoolTest):
    """A dir pool on an NFS mount that stops answering in the middle of a restore's
    stream: that restore alone fails once a write took longer than ReplayTimeout, and
    its record undoes what it made once the pool answers again."""

    test_origin_staged_then_rebuild_into_a_pool_on_nfs = None
    test_origin_lan_free_into_a_pool_on_nfs = None

    def setUp(self):
        super().setUp()
        restart_with_hang_limit(self.sandbox)

    def pool_in_sandbox(self, tag, on_nfs):
        pool = Pool(tag)
        self.addCleanup(shutil.rmtree, pool.dir, True)
        self.addCleanup(pool.close)
        if on_nfs:
            # A directory below the mount's root, as a pool on a share usually is: its
            # path is looked up on the server.
            self.mount = self.sandbox.mount_nfslike(pool.dir)
            self.addCleanup(self.mount.close)
            pool.dir = os.path.join(pool.dir, "pool")
            os.mkdir(pool.dir)
            os.chmod(pool.dir, 0o755)
        self.virsh_in("pool-create-as", pool.name, "dir", "--target", pool.dir)
        return pool

    def records(self):
        return os.listdir(self.sandbox.path("/var/lib/zo/records"))

    def send_code_6(self, mode, pool, vm_uuid, name):
        """Sends a LAN restore of mode into pool (REBUILD: as name; ORIGIN: of the VM
        named name); returns the connection."""
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": mode,
                "transport_mode": LAN, "is_external_snapshot": False,
                "storage_pool": pool.name, "vswitch": "br-zo"}
        if mode == ORIGIN:
            body["origin"] = {"vm_name": name}
        else:
            body["rebuild"] = {"new_vmname": name}
        conn = send_request(self.sandbox, body)
        self.addCleanup(conn.close)
        return conn

    def rebuild_begun(self, pool, point, vm_uuid, name):
        """A REBUILD of point into pool whose stream has sent its first block."""
        conn = self.send_code_6(REBUILD, pool, vm_uuid, name)
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) + point.chains[0][0][1][:BLOCK])
        return conn

    def assert_others_answered(self, point, content, local):
        """A REBUILD of point into the local pool, a code 15 of the VM it makes and a
        code 25 are answered; returns that VM's name."""
        started = time.monotonic()
        other = unique("zo-e2e-nfs-local")
        ack, _ = self.restore(point, REBUILD, pool=local.name, name=other)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(sha256_file(local.path(other + "_disk.img")), sha256_file_of(content))
        with send_request(self.sandbox, {"ctl_code": 15, "task_id": self.next_task(),
                                         "vm_uuid": self.virsh_in("domuuid", other).strip()}) as c:
            self.assertEqual(c.read_ack().json()["error_code"], 0)
        with send_request(self.sandbox, {"ctl_code": 25, "task_id": self.next_task()}) as c:
            self.assertEqual(c.read_ack().json(), {"agent_ip": "", "error_code": 0})
        self.assertLess(time.monotonic() - started, 90, "requests beside the hung pool waited")
        return other

    def test_a_pool_frozen_mid_stream_fails_its_restore_alone_and_is_cleaned(self):
        nfs, local = self.pool_in_sandbox("nfs", True), self.pool_in_sandbox("local", False)
        vm_uuid, size = str(uuid.uuid4()), 4 * MIB
        content = bytes(range(1, 256)) * (size // 255) + b"\x5a" * (size % 255)
        point = raw_disk_point(vm_uuid, "zo-e2e-nfs-src", "/src/disk.img", content, size)
        name = unique("zo-e2e-nfs-hung")
        volume = name + "_disk.img"

        # The stream's first write into the new volume waits at the freeze. The restore
        # takes a connection kept idle: one of those held now.
        self.mount.freeze("write")
        pid = self.sandbox.agents[-1].pid
        idle = wait_for_idle_libvirt_connection(self, self.sandbox)
        conn = self.rebuild_begun(nfs, point, vm_uuid, name)
        self.mount.wait_held("write", "/pool/" + volume)

        # Everything else is answered while the pool stays frozen.
        other = self.assert_others_answered(point, content, local)

        # The frozen restore fails with a code once its write overran; its record and
        # volume stay while the call still hangs, and its work holds no connection to
        # libvirtd meanwhile (nor is it kept for another request).
        self.assertEqual(conn.read_ack().json(), {"error_code": DISK_IO_FAULT})
        self.sandbox.wait_for_log(r"pool %s did not answer within %d s: the request fails"
                                  % (re.escape(nfs.name), HANG_LIMIT))
        wait_until(lambda: idle - libvirt_sockets(self.sandbox, pid),
                   "the given-up work's libvirt connection closed")
        self.assertTrue(self.mount.held(), "the pool answered meanwhile")
        self.assertTrue(self.records())
        self.assertEqual(nfs.files(), [volume])

        # With every call on it frozen, the hung pool costs another pool's lookups
        # nothing beyond one resolve of its path given up: an ORIGIN in the local pool
        # (the first, so the agent lists the pools and resolves their paths) succeeds.
        self.mount.freeze()
        other_uuid = self.virsh_in("domuuid", other).strip()
        again = bytes([0x6b]) * size
        over = raw_disk_point(other_uuid, other, local.path(other + "_disk.img"), again, size)
        ack, _ = self.restore(over, ORIGIN, pool=local.name, name=other)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(sha256_file(local.path(other + "_disk.img")), sha256_file_of(again))
        self.assertEqual(local.files(), [other + "_disk.img"])

        # Once it answers, the work given up stops and its record removes the volume.
        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on pool %s has ended$" % re.escape(nfs.name))
        self.sandbox.wait_for_log(r"work given up on %s has ended$" % re.escape(nfs.dir))
        self.assertEqual(nfs.files(), [])
        self.assertEqual(self.records(), [])
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name"))
        self.assert_no_scratch()

        ack, _ = self.restore(point, REBUILD, pool=nfs.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(nfs.files(), [volume])
        self.assertEqual(sha256_file(nfs.path(volume)), sha256_file_of(content))
        self.assertIn(name, self.virsh_in("list", "--all", "--name"))

    def test_a_volume_delete_on_a_frozen_pool_holds_no_other_request(self):
        # A REBUILD into the pool on NFS whose stream breaks off: its undo has libvirtd
        # delete the new volume, and that unlink hangs at the freeze, libvirtd holding
        # the pool meanwhile. The REBUILD answers once the delete overran; libvirt's
        # other calls (code 15's chain walk, another REBUILD's) are answered meanwhile.
        nfs, local = self.pool_in_sandbox("nfs", True), self.pool_in_sandbox("local", False)
        vm_uuid, size = str(uuid.uuid4()), 4 * MIB
        content = bytes([0x3c]) * size
        point = raw_disk_point(vm_uuid, "zo-e2e-nfs-src", "/src/disk.img", content, size)
        name = unique("zo-e2e-nfs-undo")
        volume = name + "_disk.img"
        # A VM of the host on a disk in that pool.
        disk = nfs.path("vm.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", disk, "16M"])
        os.chmod(disk, 0o644)
        self.virsh_in("pool-refresh", nfs.name)
        nfs_vm = unique("zo-e2e-nfs-vm")
        xml_file = os.path.join(self.scratch, "domain-%s.xml" % nfs_vm)
        with open(xml_file, "w") as f:
            f.write(plain_domain(nfs_vm, disk))
        self.virsh_in("define", xml_file)
        nfs_vm_uuid = self.virsh_in("domuuid", nfs_vm).strip()
        # The volume's own unlink: the one of the name it was made under goes through.
        self.mount.freeze("unlink /pool/" + volume)
        conn = self.rebuild_begun(nfs, point, vm_uuid, name)
        conn.sock.shutdown(socket.SHUT_WR)
        self.mount.wait_held("unlink", "/pool/" + volume)

        self.assert_others_answered(point, content, local)

        self.assertEqual(conn.read_ack().json(), {"error_code": DISK_IO_FAULT})
        self.sandbox.wait_for_log(r"pool %s did not answer within %d s: the request fails"
                                  % (re.escape(nfs.name), HANG_LIMIT))
        # The VM on the hung pool: its code 15 fails rather than wait for the pool, which
        # is not asked while the given-up work still waits for it.
        with send_request(self.sandbox, {"ctl_code": 15, "task_id": self.next_task(),
                                         "vm_uuid": nfs_vm_uuid}) as c:
            self.assertNotEqual(c.read_ack().json()["error_code"], 0)
        self.sandbox.wait_for_log(r"%s is in pool %s, which still does not answer an earlier "
                                  r"request$" % (re.escape(disk), re.escape(nfs.name)))
        self.assertTrue(self.mount.held(), "the pool answered meanwhile")
        self.assertEqual(nfs.files(), sorted([volume, "vm.qcow2"]))

        # Once the pool answers, the undo's own delete ends, and the record with it: no
        # later replay is needed; the VM's code 15 is answered again.
        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on pool %s has ended$" % re.escape(nfs.name))
        self.assertEqual(nfs.files(), ["vm.qcow2"])
        self.assertEqual(self.records(), [])
        with send_request(self.sandbox, {"ctl_code": 15, "task_id": self.next_task(),
                                         "vm_uuid": nfs_vm_uuid}) as c:
            self.assertEqual(c.read_ack().json()["error_code"], 0)
        self.assertNotIn("kept for a later retry", self.sandbox.log_text())
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name"))
        self.assert_no_scratch()

    def test_an_origin_given_up_on_its_pool_keeps_other_restores_from_that_pool(self):
        # An ORIGIN learns its pool from the VM's disks: once its staged write hangs and
        # it is given up, a REBUILD into that pool fails at once instead of hanging on it.
        nfs = self.pool_in_sandbox("nfs", True)
        name, vm_uuid, disk, point = self.vm_on(nfs, 4 * MIB)
        self.mount.freeze("write")
        conn = send_request(self.sandbox, {
            "ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
            "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": ORIGIN,
            "transport_mode": LAN, "is_external_snapshot": False,
            "origin": {"vm_name": name}})
        self.addCleanup(conn.close)
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) + point.chains[0][0][1][:BLOCK])
        self.mount.wait_held("write", "/pool/disk.img.zo-rcv")
        self.assertEqual(conn.read_ack().json(), {"error_code": DISK_IO_FAULT})
        self.sandbox.wait_for_log(r"pool %s did not answer within %d s: the request fails"
                                  % (re.escape(nfs.name), HANG_LIMIT))

        other = unique("zo-e2e-nfs-other")
        ack, _ = self.restore(point, REBUILD, pool=nfs.name, name=other)
        self.assertEqual(ack, {"error_code": DISK_IO_FAULT})
        self.sandbox.wait_for_log(r"pool %s still does not answer an earlier request: the "
                                  r"request fails$" % re.escape(nfs.name))
        self.assertTrue(self.mount.held(), "the pool answered meanwhile")

        # Once it answers, the ORIGIN's record gives the VM back as it was.
        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on the pools of vm %s has ended$" % vm_uuid)
        self.assertEqual(self.virsh_in("domuuid", name).strip(), vm_uuid)
        self.assertEqual(sha256_file(disk), sha256_file_of(b"\x51" * (4 * MIB)))
        self.assertEqual(nfs.files(), ["disk.img"])
        self.assertEqual(self.records(), [])
        self.assertNotIn(other, self.virsh_in("list", "--all", "--name"))
        self.assert_no_scratch()

    def test_an_origin_beside_another_domain_on_a_frozen_pool_answers_and_keeps(self):
        # Another tenant's VM on a pool whose storage answers nothing: what its chain
        # names is unknown, so this VM's ORIGIN (local pool) keeps the backing file only
        # its own header names, says so, and answers 0 within its bounds. Its twin, with
        # that pool answering, deletes that file.
        nfs, local = self.pool_in_sandbox("nfs", True), self.pool_in_sandbox("local", False)
        other_disk = nfs.path("other.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", other_disk, str(MIB)])
        os.chmod(other_disk, 0o644)
        other_sha = sha256_file(other_disk)
        self.virsh_in("pool-refresh", nfs.name)
        name, vm_uuid, disk, point = self.vm_on(local, 4 * MIB)
        other, other_uuid = unique("zo-e2e-nfs-tenant"), str(uuid.uuid4())
        xml_file = os.path.join(self.scratch, "other.xml")
        base = local.path("base.qcow2")
        # The other domain's definition may spell its disk oddly (libvirt keeps it as
        # written) or name it through a link on the local file system: its look waits on
        # the frozen mount all the same, never on the file system the name seems to be on
        # (which would then count as hung for every other look).
        link = os.path.join(self.scratch, "nfs-pool")
        os.symlink(nfs.dir, link)
        linked = os.path.join(link, os.path.basename(other_disk))
        for ended, (frozen, named) in enumerate(((True, other_disk), (True, "/." + other_disk),
                                                 (True, linked), (False, "/" + other_disk))):
            with self.subTest(frozen=frozen, named=named):
                with open(xml_file, "w") as f:
                    f.write(point.domain_xml.decode().replace(name, other).replace(
                        vm_uuid, other_uuid).replace(disk, named).replace(
                            "type='raw'", "type='qcow2'"))
                self.virsh_in("define", xml_file)
                # This VM on a qcow2 over a base that only its header names.
                os.unlink(disk)
                run(["qemu-img", "create", "-q", "-f", "qcow2", base, str(4 * MIB)])
                run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", disk])
                for path in (base, disk):
                    os.chmod(path, 0o644)
                with open(xml_file, "w") as f:
                    f.write(point.domain_xml.decode().replace("type='raw'", "type='qcow2'"))
                self.virsh_in("define", xml_file)
                self.virsh_in("pool-refresh", local.name)
                if frozen:
                    self.mount.freeze()
                    self.addCleanup(self.mount.thaw)
                logged = len(self.sandbox.log_text())
                ack, _ = self.restore(point, ORIGIN, pool=local.name, name=name)
                log = self.sandbox.log_text()[logged:]
                self.assertEqual(ack, {"error_code": 0}, log[-3000:])
                self.assertEqual(sha256_file(disk), sha256_file_of(point.chains[0][0][1]))
                self.assertEqual(os.path.exists(base), frozen)
                self.assertEqual("backing file %s that the header of %s names is not known to "
                                 "be no other domain's" % (base, disk) in log, frozen)
                self.assertEqual("file %s that domain %s names is unknown (its storage did not "
                                 "answer within %d s)" % (named, other, HANG_LIMIT) in log,
                                 frozen)
                still = re.findall(r"\|file (\S+) that domain \S+ names is unknown \(its "
                                   r"storage still hangs\)", log)
                self.assertEqual([path for path in still if path != named], [])
                if frozen:
                    # The storage those looks gave up on is the one every request knows:
                    # the other domain's own chain query answers at once.
                    logged = len(self.sandbox.log_text())
                    with send_request(self.sandbox, {"ctl_code": 15, "task_id": self.next_task(),
                                                     "vm_uuid": other_uuid}) as conn:
                        self.assertEqual(conn.read_ack().json()["error_code"],
                                         DISK_PROPERTY_FAILED)
                    self.assertIn("disk %s: its storage still does not answer an earlier "
                                  "request" % named, self.sandbox.log_text()[logged:])
                self.mount.thaw()
                self.assertEqual(sha256_file(other_disk), other_sha)
                self.assertIn(other, self.virsh_in("list", "--all", "--name"))
                if frozen:
                    self.sandbox.wait_for_log(r"work given up on host files on device [0-9:]+ "
                                              r"has ended$", count=ended + 1)

    def test_an_origin_waits_for_the_replay_of_its_record_as_long_as_that_replay_goes_on(self):
        # The record of this VM's last ORIGIN is kept (another domain's disk could not be
        # read: its old file stays), and the background retry replays it while both
        # storages of that domain's disks hang: each of its looks there waits out a bound
        # of its own, so it holds the record for two bounds without a stuck call. An
        # ORIGIN of the VM meanwhile waits for that replay, however long it goes on, then
        # restores and answers 0. Its own deadline alone would have cut it after one.
        nfs, first = self.pool_in_sandbox("nfs", True), self.mount
        second_nfs, second = self.pool_in_sandbox("nfs2", True), self.mount
        local = self.pool_in_sandbox("local", False)
        others = [pool.path("other.qcow2") for pool in (nfs, second_nfs)]
        for path in others:
            run(["qemu-img", "create", "-q", "-f", "qcow2", path, str(MIB)])
        other = unique("zo-e2e-nfs-tenant")
        xml_file = os.path.join(self.scratch, "other.xml")
        with open(xml_file, "w") as f:
            f.write("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                    "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                    "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>%s"
                    "</devices></domain>"
                    % (other, uuid.uuid4(), "".join(
                        "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                        "<source file='%s'/><target dev='vd%s' bus='virtio'/></disk>"
                        % (path, letter) for path, letter in zip(others, "ab"))))
        self.virsh_in("define", xml_file)
        name, vm_uuid, disk, point = self.vm_on(local, 4 * MIB)

        # A first ORIGIN while the first storage fails every look: it restores, and its
        # record stays for the old file.
        first.fail("getattr")
        self.addCleanup(first.thaw)
        self.addCleanup(second.thaw)
        ack, _ = self.restore(point, ORIGIN, pool=local.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(len(self.records()), 1)
        self.assertIn("not removed: the other domains' disks cannot be read",
                      self.sandbox.log_text())

        # Both storages hang; once the retry's look waits on one, the ORIGIN comes.
        held = len(first.held()) + len(second.held())
        for mount in (first, second):
            mount.freeze()
        wait_until(lambda: len(first.held()) + len(second.held()) > held,
                   "the retry's look reached a frozen storage", 3 * HANG_LIMIT + 30)
        logged = len(self.sandbox.log_text())
        started = time.monotonic()
        ack, _ = self.restore(point, ORIGIN, pool=local.name, name=name)
        log = self.sandbox.log_text()[logged:]
        self.assertEqual(ack, {"error_code": 0}, log[-3000:])
        self.assertGreater(time.monotonic() - started, HANG_LIMIT, "the replay was not met")
        self.assertEqual(sha256_file(disk), sha256_file_of(point.chains[0][0][1]))
        for path in others:
            self.assertIn("file %s that domain %s names is unknown (its storage did not "
                          "answer within %d s)" % (path, other, HANG_LIMIT), log)

        # Once both answer, the records finish: the old files go.
        first.thaw()
        second.thaw()
        self.sandbox.wait_for_log(r"work given up on host files on device [0-9:]+ has ended$",
                                  count=2)
        records_replayed(self.sandbox, timeout=3 * HANG_LIMIT + 60)
        self.assertEqual(local.files(), ["disk.img"])
        self.assertIn(other, self.virsh_in("list", "--all", "--name"))

    def test_a_file_held_on_a_pool_whose_flush_hangs_stalls_no_program_of_others(self):
        # A REBUILD into the pool on NFS holds its new volume open, waiting for the rest
        # of its stream. A close of any copy of that descriptor waits at the frozen
        # flush (as a kernel client's close of a file with dirty pages does when its
        # server is gone); the programs other requests start hold no such copy: a code 7
        # on another export and a REBUILD of a chain into a local pool run their qemu-img
        # and answer. The twin: the same with nothing frozen.
        nfs, local = self.pool_in_sandbox("nfs", True), self.pool_in_sandbox("local", False)
        size = 4 * MIB
        content = bytes([0x2d]) * size
        for frozen in (False, True):
            with self.subTest(frozen=frozen):
                vm_uuid = str(uuid.uuid4())
                point = raw_disk_point(vm_uuid, "zo-e2e-nfs-src", "/src/disk.img", content,
                                       size)
                held = unique("zo-e2e-nfs-held")
                volume = nfs.path(held + "_disk.img")
                conn = self.rebuild_begun(nfs, point, vm_uuid, held)

                def first_block_written():
                    if not os.path.exists(volume):
                        return False
                    with open(volume, "rb") as f:
                        return f.read(BLOCK) == content[:BLOCK]
                wait_until(first_block_written, "the held volume's first block written")
                if frozen:
                    self.mount.freeze("flush")

                started = time.monotonic()
                mount_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
                ack = self.recover(MOUNT_RECOVERY, uuid=mount_uuid, timestamp=ts,
                                   new_vm_name=unique("zo-e2e-nfs-mnt"))
                self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
                chain, want = self.chain_point(str(uuid.uuid4()))
                other = unique("zo-e2e-nfs-local")
                ack, _ = self.restore(chain, REBUILD, pool=local.name, name=other)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                with open(want, "rb") as f:
                    self.assertEqual(sha256_file(local.path(other + "_base.img")),
                                     sha256_file_of(f.read()))
                self.assertLess(time.monotonic() - started, 90, "requests beside it waited")

                # The freeze bites: the held REBUILD's own close of its volume waits there
                # until the thaw, then it ends as its twin does.
                send_records(conn, content, BLOCK)
                conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
                if frozen:
                    self.mount.wait_held("flush")
                    self.mount.thaw()
                self.assertEqual(conn.read_ack().json(), {"error_code": 0},
                                 self.sandbox.log_text()[-3000:])
                self.assertEqual(sha256_file(volume), sha256_file_of(content))
                self.assertEqual(self.records(), [])

    def chain_point(self, vm_uuid):
        """A point of one disk, a qcow2 overlay over a raw base, and what a guest sees
        of it."""
        size = 16 * MIB
        base, top = os.path.join(self.scratch, "base.img"), os.path.join(self.scratch, "top.qcow2")
        run(["qemu-img", "create", "-q", "-f", "raw", base, str(size)])
        run(["qemu-io", "-f", "raw", "-c", "write -P 0x61 0 %d" % size, base])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "raw", top])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x62 %d %d" % (MIB, 4 * MIB), top])
        want = os.path.join(self.scratch, "want.raw")
        run(["qemu-img", "convert", "-O", "raw", top, want])
        files = []
        for path in (top, base):
            with open(path, "rb") as f:
                files.append(f.read())
            os.unlink(path)
        chain = [{"path": "/src/disk.qcow2", "format": "qcow2", "capacity": str(size),
                  "allocation": str(len(files[0])), "backing_store": "/base.img"},
                 {"path": "/src/base.img", "format": "raw", "capacity": str(size),
                  "allocation": str(size), "backing_store": ""}]
        domain_xml = ("<domain type='qemu'><name>zo-e2e-nfs-src</name><uuid>%s</uuid>"
                      "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                      "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                      "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                      "<source file='/src/disk.qcow2'/><target dev='vda' bus='virtio'/>"
                      "</disk></devices></domain>" % vm_uuid).encode()
        point = BackupPoint(describe(vm_uuid, "zo-e2e-nfs-src", [chain]), domain_xml,
                            [[("/src/disk.qcow2", files[0]), ("/src/base.img", files[1])]])
        return point, want

    def restore_frozen_after_stream(self, point, mode, pool, name, trigger):
        """Sends a restore of point; once its data is all written and the agent then
        makes the call trigger names on the pool, every call there freezes. Returns the
        connection."""
        conn = self.send_code_6(mode, pool, ET.fromstring(point.description).findtext("vm_uuid"),
                                name)
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        content = point.chains[0][0][1]
        send_records(conn, content, 0)
        written = pool.path("disk.img.zo-rcv" if mode == ORIGIN else name + "_disk.img")
        wait_until(lambda: os.path.exists(written) and os.path.getsize(written) >= len(content)
                   and sha256_file(written) == sha256_file_of(content), "the data written")
        if trigger:
            self.mount.freeze(trigger)
        conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
        if trigger:
            op, path = trigger.split(" ", 1)
            self.mount.wait_held(op, path)
            self.mount.freeze("all")
        return conn

    def test_a_peer_slower_than_the_deadline_cuts_no_restore(self):
        # The server pauses longer than ReplayTimeout before each part of the restore
        # (the definition, the disk's stream, its end): the socket waits, not the pool,
        # and the restore answers 0.
        nfs = self.pool_in_sandbox("nfs", True)
        vm_uuid, size = str(uuid.uuid4()), 2 * BLOCK
        content = bytes([0x47]) * size
        point = raw_disk_point(vm_uuid, "zo-e2e-nfs-src", "/src/disk.img", content, size)
        name = unique("zo-e2e-nfs-slow")
        conn = self.send_code_6(REBUILD, nfs, vm_uuid, name)
        send_stream(conn, point.description)
        time.sleep(HANG_LIMIT + 2)
        send_stream(conn, point.domain_xml)
        time.sleep(HANG_LIMIT + 2)
        send_records(conn, content, 0)
        time.sleep(HANG_LIMIT + 2)
        conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
        self.assertEqual(conn.read_ack().json(), {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(sha256_file(nfs.path(name + "_disk.img")), sha256_file_of(content))
        self.assertIn(name, self.virsh_in("list", "--all", "--name"))

    def test_a_pool_frozen_where_no_call_is_marked_fails_its_restore_at_the_deadline(self):
        # Every call on the pool frozen once the data is in: an ORIGIN then reads the
        # chain of the disk it replaces (the header of a base only the disk's own header
        # names) with plain file calls, a REBUILD closes and checks its new volume. Each
        # answers once the deadline passed, does nothing after, and its record undoes it
        # on the thaw. The twins, unfrozen, restore.
        nfs = self.pool_in_sandbox("nfs", True)
        name, vm_uuid, disk, point = self.vm_on(nfs, MIB)
        base = nfs.path("base.qcow2")
        copy = unique("zo-e2e-nfs-late")
        xml_file = os.path.join(self.scratch, "qcow2-%s.xml" % name)
        with open(xml_file, "w") as f:
            f.write(point.domain_xml.decode().replace("type='raw'", "type='qcow2'"))
        for mode, frozen in ((ORIGIN, True), (REBUILD, True), (ORIGIN, False),
                             (REBUILD, False)):
            with self.subTest(mode=mode, frozen=frozen):
                # The VM on a qcow2 over a base, as before each restore.
                for path in (disk, base):
                    if os.path.exists(path):
                        os.unlink(path)
                run(["qemu-img", "create", "-q", "-f", "qcow2", base, str(MIB)])
                run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2",
                     disk])
                for path in (base, disk):
                    os.chmod(path, 0o644)
                self.virsh_in("define", xml_file)
                self.virsh_in("pool-refresh", nfs.name)
                before = {path: sha256_file(path) for path in (disk, base)}
                target = name if mode == ORIGIN else copy
                trigger = None
                if frozen:
                    trigger = ("read /pool/base.qcow2" if mode == ORIGIN
                               else "getattr /pool/%s_disk.img" % copy)
                held_at = time.monotonic()
                conn = self.restore_frozen_after_stream(point, mode, nfs, target, trigger)
                ack = conn.read_ack().json()
                if not frozen:
                    self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                    self.assertEqual(sha256_file(disk if mode == ORIGIN
                                                 else nfs.path(copy + "_disk.img")),
                                     sha256_file_of(point.chains[0][0][1]))
                    self.assertEqual(self.virsh_in("domuuid", name).strip(), vm_uuid)
                    continue
                self.assertEqual(ack, {"error_code": DISK_IO_FAULT})
                self.assertLess(time.monotonic() - held_at, HANG_LIMIT + 30)
                self.assertTrue(self.mount.held(), "the pool answered meanwhile")
                self.mount.thaw()
                self.sandbox.wait_for_log(r"work given up on %s has ended$" % re.escape(
                    "the pools of vm " + vm_uuid if mode == ORIGIN else "pool " + nfs.name))
                wait_until(lambda: self.records() == [], "the record undone")
                # Nothing done after the answer: the VM as it was, no new one, no volume.
                self.assertEqual(self.virsh_in("domuuid", name).strip(), vm_uuid)
                self.assertEqual({path: sha256_file(path) for path in (disk, base)}, before)
                self.assertEqual(nfs.files(), ["base.qcow2", "disk.img"])
                self.assertNotIn(copy, self.virsh_in("list", "--all", "--name"))
                self.assert_no_scratch()

    def test_an_origin_whose_old_files_hang_in_their_removal_answers_it_restored(self):
        # A staged ORIGIN: once the VM is defined on its restored disk, the removal of
        # the files set aside hangs (the first unlink in the agent's hidden directory,
        # then every call). The VM is restored: the request answers 0 at the deadline,
        # and its record removes the old file once the pool answers. The twin, with the
        # pool answering, removes it itself.
        nfs = self.pool_in_sandbox("nfs", True)
        name, vm_uuid, disk, point = self.vm_on(nfs, MIB)
        restored = sha256_file_of(point.chains[0][0][1])
        for frozen in (True, False):
            with self.subTest(frozen=frozen):
                with open(disk, "r+b") as f:
                    f.write(b"\x51" * MIB)
                logged = len(self.sandbox.log_text())
                trigger = "unlink /pool/.zo-old-*/disk.img" if frozen else None
                held_at = time.monotonic()
                conn = self.restore_frozen_after_stream(point, ORIGIN, nfs, name, trigger)
                ack = conn.read_ack().json()
                log = self.sandbox.log_text()[logged:]
                self.assertEqual(ack, {"error_code": 0}, log[-3000:])
                self.assertEqual(self.virsh_in("domuuid", name).strip(), vm_uuid)
                self.assertEqual(sha256_file(disk), restored)
                self.assertNotIn("undoes what it did", log)
                if frozen:
                    self.assertLess(time.monotonic() - held_at, HANG_LIMIT + 30)
                    self.assertRegex(log, r"vm %s is restored, but .* did not answer within %d "
                                          r"s after its define" % (vm_uuid, HANG_LIMIT))
                    self.assertTrue(self.mount.held(), "the pool answered meanwhile")
                    aside = [n for n in os.listdir(nfs.dir) if n.startswith(".zo-old-")]
                    self.assertEqual([os.listdir(nfs.path(n)) for n in aside], [["disk.img"]])
                    self.mount.thaw()
                    self.sandbox.wait_for_log(r"work given up on the pools of vm %s has ended$"
                                              % vm_uuid)
                wait_until(lambda: self.records() == [], "the record finished")
                self.assertEqual(nfs.files(), ["disk.img"])
                self.assertEqual(self.virsh_in("domuuid", name).strip(), vm_uuid)
                self.assertEqual(sha256_file(disk), restored)
                self.assert_no_scratch()

    def test_a_server_that_writes_its_whole_stream_first_sees_the_end_of_a_hung_restore(self):
        # The server reads nothing before it wrote its whole stream, and the pool freezes
        # at the first write. The request answers 1040 at the deadline and reads and
        # drops the rest for a while: a stream that ends gets to that answer, one that
        # never ends is cut, each within the bound. The twin, with the pool answering,
        # restores.
        nfs = self.pool_in_sandbox("nfs", True)
        vm_uuid, size = str(uuid.uuid4()), 32 * MIB
        content = bytes([0x3d]) * size
        point = raw_disk_point(vm_uuid, "zo-e2e-nfs-src", "/src/disk.img", content, size)
        given_up = 0
        for frozen, endless in ((True, False), (True, True), (False, False)):
            with self.subTest(frozen=frozen, endless=endless):
                name = unique("zo-e2e-nfs-first")
                volume = name + "_disk.img"
                if frozen:
                    self.mount.freeze("write /pool/" + volume)
                conn = self.send_code_6(REBUILD, nfs, vm_uuid, name)
                # A regression blocks the send until the storage thaws: never here.
                conn.sock.settimeout(2 * HANG_LIMIT + 60)
                started = time.monotonic()
                send_stream(conn, point.description)
                send_stream(conn, point.domain_xml)
                try:
                    send_records(conn, content, 0)
                    while endless:
                        send_records(conn, content, 0)
                    conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
                    cut = False
                except (BrokenPipeError, ConnectionResetError):
                    cut = True
                self.assertEqual(cut, endless)
                if frozen:
                    self.assertLess(time.monotonic() - started, 2 * HANG_LIMIT + 30)
                if not endless:
                    self.assertEqual(conn.read_ack().json(),
                                     {"error_code": DISK_IO_FAULT if frozen else 0},
                                     self.sandbox.log_text()[-3000:])
                if frozen:
                    self.assertTrue(self.mount.held(), "the pool answered meanwhile")
                    self.mount.thaw()
                    given_up += 1
                    self.sandbox.wait_for_log(r"work given up on pool %s has ended$"
                                              % re.escape(nfs.name), count=given_up)
                    wait_until(lambda: self.records() == [], "the record undone")
                    self.assertNotIn(volume, nfs.files())
                else:
                    self.assertEqual(sha256_file(nfs.path(volume)), sha256_file_of(content))
                    self.assertIn(name, self.virsh_in("list", "--all", "--name"))

    def test_a_pool_frozen_mid_commit_fails_its_restore_alone_and_is_cleaned(self):
        nfs = self.pool_in_sandbox("nfs", True)
        vm_uuid = str(uuid.uuid4())
        point, want = self.chain_point(vm_uuid)
        name = unique("zo-e2e-nfs-commit")
        volumes = sorted([name + "_base.img", name + "_disk.qcow2"])
        base, base_bytes = name + "_base.img", point.chains[0][1][1]
        conn = self.rebuild_begun(nfs, point, vm_uuid, name)
        # The rest of the overlay; then the base's data all written, its stream's end
        # not sent yet: from then on only the commit writes into the base volume, and
        # that write waits at the freeze.
        send_records(conn, point.chains[0][0][1], BLOCK)
        conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
        send_records(conn, base_bytes, 0)
        wait_until(lambda: os.path.exists(nfs.path(base))
                   and sha256_file(nfs.path(base)) == sha256_file_of(base_bytes),
                   "the base volume written")
        self.mount.freeze("write /pool/" + base)
        conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
        self.mount.wait_held("write", "/pool/" + base)
        # The overlay volume is handed to qemu-img by its descriptor.
        self.sandbox.wait_for_log(r"exec cmd: qemu-img commit -q -f qcow2 /proc/\d+/fd/\d+")
        # Then the whole pool hangs, as a server that stopped answering.
        self.mount.freeze("all")

        # The commit stands still: the request fails once it did for ReplayTimeout.
        held_at = time.monotonic()
        self.assertEqual(conn.read_ack().json(), {"error_code": DISK_IO_FAULT})
        self.assertLess(time.monotonic() - held_at, HANG_LIMIT + 30)
        self.sandbox.wait_for_log(r"pool %s did not answer within %d s: the request fails"
                                  % (re.escape(nfs.name), HANG_LIMIT))
        self.assertTrue(self.mount.held(), "the pool answered meanwhile")
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name"))
        self.assertTrue(self.records())
        self.assertEqual(nfs.files(), volumes)

        # Once it answers, the killed commit ends and the record removes the volumes.
        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on pool %s has ended$" % re.escape(nfs.name))
        wait_until(lambda: nfs.files() == [] and self.records() == [],
                   "the volumes and the record removed")
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name"))
        self.assert_no_scratch()

        # The same restore into the pool answering: the commit runs to its end.
        ack, _ = self.restore(point, REBUILD, pool=nfs.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(nfs.files(), [base])
        with open(want, "rb") as f:
            self.assertEqual(sha256_file(nfs.path(base)), sha256_file_of(f.read()))
        self.assertIn(name, self.virsh_in("list", "--all", "--name"))


class NfsVolumeIdentityTest(NfsPoolTest):
    """A REBUILD into a pool on NFS (no file without a name there, no birth times) whose
    volume's create is cut off, while another client of the server puts a file at the
    volume's name: the create given up past the deadline, the agent killed in it. That
    file is left, with its line; nothing of the request's is."""

    test_origin_staged_then_rebuild_into_a_pool_on_nfs = None
    test_origin_lan_free_into_a_pool_on_nfs = None

    def setUp(self):
        super().setUp()
        restart_with_hang_limit(self.sandbox)
        self.pool = Pool("nfs")
        self.addCleanup(self.pool.close)
        self.mount = self.sandbox.mount_nfslike(self.pool.dir)
        self.addCleanup(self.mount.close)
        self.virsh_in("pool-create-as", self.pool.name, "dir", "--target", self.pool.dir)
        size, vm_uuid = 4 * MIB, str(uuid.uuid4())
        self.point = raw_disk_point(vm_uuid, "zo-e2e-nfs-src", "/src/disk.img",
                                    b"\x3c" * size, size)
        self.point.vm_uuid = vm_uuid

    def begin_rebuild(self, name):
        conn = send_request(self.sandbox, {
            "ctl_code": 6, "task_id": self.next_task(), "uuid": self.point.vm_uuid,
            "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": REBUILD,
            "transport_mode": LAN, "is_external_snapshot": False,
            "storage_pool": self.pool.name, "vswitch": "br-zo",
            "rebuild": {"new_vmname": name}})
        self.addCleanup(conn.close)
        send_stream(conn, self.point.description)
        send_stream(conn, self.point.domain_xml)
        return conn

    def put_at(self, volume):
        """Another client's file at the volume's name, on the server."""
        with open(self.pool.path(volume), "wb") as f:
            f.write(b"another client's")

    def assert_left(self, volume):
        self.assertEqual(self.pool.files(), [volume])
        with open(self.pool.path(volume), "rb") as f:
            self.assertEqual(f.read(), b"another client's")
        self.sandbox.wait_for_log(r"volume %s in %s is not the file the restore made: left"
                                  % (re.escape(volume), re.escape(self.pool.dir)))

    def test_a_create_given_up_leaves_the_file_put_at_its_name(self):
        name = unique("zo-e2e-nfs-create")
        volume = name + "_disk.img"
        self.mount.freeze("create")
        conn = self.begin_rebuild(name)
        self.mount.wait_held("create")
        self.assertEqual(conn.read_ack().json(), {"error_code": DISK_IO_FAULT})
        self.put_at(volume)
        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on pool %s has ended$"
                                  % re.escape(self.pool.name))
        wait_until(lambda: not os.listdir(self.sandbox.path(RECORDS)), "the record ended")
        self.assert_left(volume)
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name"))
        self.assert_no_scratch()

    def test_a_kill_in_the_create_leaves_the_file_put_at_its_name(self):
        # The twin, nobody there: nothing is left, and the restore goes through again.
        for other in (True, False):
            with self.subTest(other=other):
                name = unique("zo-e2e-nfs-killed")
                volume = name + "_disk.img"
                self.mount.freeze("create")
                conn = self.begin_rebuild(name)
                self.mount.wait_held("create")
                agent = self.sandbox.agents[-1]
                agent.signal(signal.SIGKILL)
                # The call the agent waits in fails, doing nothing; then it ends.
                self.mount.fail("create")
                agent.wait(timeout=30)
                self.mount.thaw()
                conn.sock.close()
                if other:
                    self.put_at(volume)
                self.sandbox.start_agent()
                records_replayed(self.sandbox)
                if other:
                    self.assert_left(volume)
                    os.unlink(self.pool.path(volume))
                    continue
                self.assertEqual(self.pool.files(), [])
                ack, _ = self.restore(self.point, REBUILD, pool=self.pool.name, name=name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertEqual(self.pool.files(), [volume])
                self.assert_no_scratch()


class NfsChainHangTest(NfsPoolHangTest):
    """A VM's storage that stops answering altogether (every call of the NFS-like file
    system frozen): the requests that read its chain or a file there, and a restore whose
    definition names a file there, answer once the look-up overran, and a further one at
    once; with every request slot taken by such requests, code 25 is still served."""

    test_a_pool_frozen_mid_stream_fails_its_restore_alone_and_is_cleaned = None
    test_a_volume_delete_on_a_frozen_pool_holds_no_other_request = None
    test_an_origin_given_up_on_its_pool_keeps_other_restores_from_that_pool = None
    test_a_pool_frozen_mid_commit_fails_its_restore_alone_and_is_cleaned = None
    test_a_pool_frozen_where_no_call_is_marked_fails_its_restore_at_the_deadline = None
    test_a_peer_slower_than_the_deadline_cuts_no_restore = None
    test_an_origin_waits_for_the_replay_of_its_record_as_long_as_that_replay_goes_on = None

    def setUp(self):
        NfsPoolTest.setUp(self)
        self.sandbox.agents[-1].stop()
        self.sandbox.write_agent_conf("ReplayTimeout=%d\nMaxRequests=%d\n"
                                      % (HANG_LIMIT, len(self.chain_queries("")) + 2))
        self.sandbox.start_agent()

    def query(self, body):
        return send_request(self.sandbox, dict(body, task_id=self.next_task()))

    def wait_answering(self, vm_uuid):
        """Until a code 15 of the VM answers 0: its storage answers again."""
        deadline = time.monotonic() + 60
        while True:
            with self.query(self.chain_queries(vm_uuid)[0]) as conn:
                if conn.read_ack().json()["error_code"] == 0:
                    return
            self.assertLess(time.monotonic(), deadline, "code 15 failed after the thaw")
            time.sleep(0.5)

    @staticmethod
    def chain_queries(vm_uuid):
        """Codes 15, 2, 14, 16 and 13 of the VM: each reads its chain first."""
        return [{"ctl_code": 15, "vm_uuid": vm_uuid},
                {"ctl_code": 2, "uuid": vm_uuid, "backup_disks": []},
                {"ctl_code": 14, "vm_uuid": vm_uuid, "transport_mode": 1, "download_type": 0,
                 "is_full": True, "backup_disks": []},
                {"ctl_code": 16, "vm_uuid": vm_uuid, "server_ip": "127.0.0.1",
                 "pool_uuid": "zo-pool", "server_data_port": 9000, "server_type": 5,
                 "task_start_time": "20260101000000", "task_mode": 1,
                 "full_backup_timepoint": "", "snapshot_name": "", "is_external": False,
                 "backup_disks": []},
                {"ctl_code": 13, "vm_uuid": vm_uuid, "transport_mode": 1, "download_type": 1,
                 "is_full": True, "backup_disks": []}]

    def volume_vm(self, pool_name):
        """A domain whose disk is the volume disk.img of pool: code 12 looks its file up.
        Returns its UUID."""
        other, other_uuid = unique("zo-e2e-nfs-vol"), str(uuid.uuid4())
        xml_file = os.path.join(self.scratch, "domain-%s.xml" % other)
        with open(xml_file, "w") as f:
            f.write("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                    "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                    "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                    "<disk type='volume' device='disk'><driver name='qemu' type='raw'/>"
                    "<source pool='%s' volume='disk.img'/><target dev='vda' bus='virtio'/>"
                    "</disk></devices></domain>" % (other, other_uuid, pool_name))
        self.virsh_in("define", xml_file)
        return other_uuid

    def answer_of(self, conn, body):
        """The code a request answered: its acknowledgement's, or for a disk's stream
        (no acknowledgement) its result line's once the stream closed."""
        if body.get("download_type") != 2:
            code = conn.read_ack().json()["error_code"]
            if body["ctl_code"] == 12:
                self.assertEqual(conn.read_file_stream()[1], TRANSMITTED)
            return code
        _, finish = conn.read_file_stream()
        code = result_code(self.sandbox, body["task_id"])
        self.assertEqual(finish, TRANSMITTED if code == 0 else TRANS_FAILED)
        return code

    def test_chain_queries_on_frozen_storage_answer_and_code_25_is_served(self):
        nfs = self.pool_in_sandbox("nfs", True)
        _, vm_uuid, disk, _ = self.vm_on(nfs, MIB)
        # A second pool on the same storage, with a volume of its own.
        second = os.path.join(os.path.dirname(nfs.dir), "pool2")
        os.mkdir(second)
        os.chmod(second, 0o755)
        second_disk = os.path.join(second, "disk.img")
        run(["qemu-img", "create", "-q", "-f", "raw", second_disk, str(MIB)])
        os.chmod(second_disk, 0o644)
        second_pool = unique("zo-e2e-nfs2")
        self.virsh_in("pool-create-as", second_pool, "dir", "--target", second)
        # Each with what it answers while the storage hangs.
        cases = [(body, DISK_PROPERTY_FAILED) for body in self.chain_queries(vm_uuid)]
        cases += [({"ctl_code": 12, "vm_uuid": self.volume_vm(nfs.name)}, SAVE_CONF_FAILED),
                  ({"ctl_code": 14, "download_type": 2, "disk_path": disk, "offset": 0},
                   FLOP_OPEN_FAILED)]
        # And once it hangs, answered at once; a definition that needs nothing of it is
        # saved all the same.
        further = [(cases[0][0], DISK_PROPERTY_FAILED),
                   ({"ctl_code": 12, "vm_uuid": self.volume_vm(second_pool)}, SAVE_CONF_FAILED),
                   ({"ctl_code": 12, "vm_uuid": vm_uuid}, 0)]
        for body, _ in cases + further:
            body = dict(body, task_id=self.next_task())
            with send_request(self.sandbox, body) as conn:
                self.assertEqual(self.answer_of(conn, body), 0, body)

        self.mount.freeze()
        # They take every request slot; code 25 waits for a free one.
        hung = []
        for body, code in cases:
            body = dict(body, task_id=self.next_task())
            hung.append((send_request(self.sandbox, body), body, code))
            self.addCleanup(hung[-1][0].close)
        deadline = time.monotonic() + 60
        while not self.mount.held():
            self.assertLess(time.monotonic(), deadline, "no call reached the freeze")
            time.sleep(0.05)
        with self.query({"ctl_code": 25}) as conn:
            self.assertEqual(conn.read_ack().json(), {"agent_ip": "", "error_code": 0})
        for conn, body, code in hung:
            self.assertEqual(self.answer_of(conn, body), code, body)
        self.sandbox.wait_for_log(r"disk %s: its storage did not answer within %d s"
                                  % (re.escape(disk), HANG_LIMIT))
        for body, code in further:
            body = dict(body, task_id=self.next_task())
            with send_request(self.sandbox, body) as conn:
                self.assertEqual(self.answer_of(conn, body), code, body)
        self.sandbox.wait_for_log(r"disk %s: its storage still does not answer an earlier "
                                  "request" % re.escape(disk))
        self.sandbox.wait_for_log(r"which is no VM disk here: %s: its storage still does not "
                                  "answer an earlier request" % re.escape(second_disk))
        self.assertTrue(self.mount.held(), "the storage answered meanwhile")

        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on %s has ended$" % re.escape(disk))
        self.wait_answering(vm_uuid)

    def test_a_chain_through_a_link_into_frozen_storage_hangs_that_storage_alone(self):
        # A VM on the local file system whose backing file is named through a link there
        # into the frozen storage: its wait is that storage's, never the local one's. A VM
        # beside it on the local file system is still served; a request that needs the
        # frozen storage, through the link or directly, answers at once and leaves no
        # thread behind.
        nfs, local = self.pool_in_sandbox("nfs", True), self.pool_in_sandbox("local", False)
        _, nfs_uuid, nfs_disk, _ = self.vm_on(nfs, MIB)
        _, plain_uuid, _, _ = self.vm_on(local, MIB)
        base = nfs.path("base.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", base, str(MIB)])
        link = os.path.join(self.scratch, "base-on-nfs.qcow2")
        os.symlink(base, link)
        self.assertEqual(os.stat(self.scratch).st_dev, os.stat(local.dir).st_dev,
                         "the link is not on the local pool's file system")
        disk = local.path("linked.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", link, "-F", "qcow2", disk])
        for path in (base, disk):
            os.chmod(path, 0o644)
        linked_uuid = str(uuid.uuid4())
        xml_file = os.path.join(self.scratch, "domain-linked.xml")
        with open(xml_file, "wb") as f:
            f.write(raw_disk_point(linked_uuid, unique("zo-e2e-nfs-linked"), disk, b"", MIB)
                    .domain_xml.replace(b"type='raw'", b"type='qcow2'"))
        self.virsh_in("define", xml_file)
        pid = self.sandbox.agents[-1].pid

        def threads():
            return len(os.listdir("/proc/%d/task" % pid))

        def code_15(vm_uuid):
            with self.query({"ctl_code": 15, "vm_uuid": vm_uuid}) as conn:
                return conn.read_ack().json()["error_code"]

        for vm_uuid in (linked_uuid, plain_uuid, nfs_uuid):
            self.assertEqual(code_15(vm_uuid), 0, self.sandbox.log_text()[-3000:])

        idle = threads()
        self.mount.freeze()
        self.assertEqual(code_15(linked_uuid), DISK_PROPERTY_FAILED)
        self.sandbox.wait_for_log(r"the chain of disk %s did not answer within %d s"
                                  % (re.escape(disk), HANG_LIMIT))
        stuck = threads()
        # Each twice: a second asks no more of the storage than the first.
        for vm_uuid, code, line in 2 * [
                (plain_uuid, 0, None),
                (linked_uuid, DISK_PROPERTY_FAILED,
                 "%s is on storage that still does not answer an earlier request" % link),
                (nfs_uuid, DISK_PROPERTY_FAILED,
                 "disk %s: its storage still does not answer an earlier request" % nfs_disk)]:
            logged = len(self.sandbox.log_text())
            self.assertEqual(code_15(vm_uuid), code, self.sandbox.log_text()[logged:])
            if line is not None:
                self.assertIn(line, self.sandbox.log_text()[logged:])
        deadline = time.monotonic() + 30
        while threads() > stuck and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(threads(), stuck, "a further request left a thread")
        self.assertLessEqual(stuck - idle, 2, "more than the one given-up work waits")
        self.assertTrue(self.mount.held(), "the storage answered meanwhile")

        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on %s has ended$" % re.escape(disk))
        self.wait_answering(linked_uuid)
        self.wait_answering(nfs_uuid)

    def test_a_lan_free_backup_beside_a_frozen_pool_answers(self):
        # The VM in a local pool; another pool's storage hangs. What that pool holds
        # cannot be told (a file on the LUN?): the backup is refused within the deadline,
        # and writes nothing; after the thaw it is made.
        local = self.pool_in_sandbox("local", False)
        _, vm_uuid, disk, _ = self.vm_on(local, MIB)
        nfs = self.pool_in_sandbox("nfs", True)
        lun = mount_lun(self.sandbox, size_mib=64)

        def lan_free(point):
            body = {"ctl_code": 14, "task_id": self.next_task(), "vm_uuid": vm_uuid,
                    "transport_mode": LAN_FREE, "download_type": 0, "is_full": True,
                    "lanfree_backup_dir": os.path.join(lun, point), "prev_full_backup_dir": "",
                    "backup_disks": []}
            with send_request(self.sandbox, body) as conn:
                self.assertEqual(conn.read_ack().json()["error_code"], 0)
                while True:
                    finish = DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size))[2]
                    if finish != TRANSMITTING:
                        break
            return finish, result_code(self.sandbox, body["task_id"])

        self.assertEqual(lan_free("a"), (TRANSMITTED, 0), self.sandbox.log_text()[-3000:])
        with open(self.sandbox.path(os.path.join(lun, "a", "disk.img")), "rb") as f:
            self.assertEqual(sha256_file_of(f.read()), sha256_file(disk))

        self.mount.freeze()
        self.assertEqual(lan_free("b"), (TRANS_FAILED, SAVE_CONF_FAILED))
        frozen = re.escape(os.path.dirname(nfs.dir))
        self.sandbox.wait_for_log(r"%s\S* was not looked at: its storage does not answer"
                                  % frozen)
        self.sandbox.wait_for_log(r"refused directory %s \(.*\): the host uses the LUN's device "
                                  "too" % re.escape(os.path.join(lun, "b")))
        self.assertFalse(os.path.lexists(self.sandbox.path(os.path.join(lun, "b"))))
        self.assertTrue(self.mount.held(), "the storage answered meanwhile")

        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on %s\S* has ended$" % frozen)
        self.assertEqual(lan_free("b"), (TRANSMITTED, 0), self.sandbox.log_text()[-3000:])

    def test_an_origin_whose_cdrom_is_on_frozen_storage_answers(self):
        local = self.pool_in_sandbox("local", False)
        name, vm_uuid, disk, point = self.vm_on(local, MIB)
        iso_dir = tempfile.mkdtemp(prefix="zo-e2e-iso-")
        self.addCleanup(shutil.rmtree, iso_dir, True)
        os.chmod(iso_dir, 0o755)
        iso = os.path.join(iso_dir, "install.iso")
        with open(iso, "wb") as f:
            f.write(b"\0" * 65536)
        os.chmod(iso, 0o644)
        iso_mount = self.sandbox.mount_nfslike(iso_dir)
        self.addCleanup(iso_mount.close)
        cdrom = ("<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
                 "<source file='%s'/><target dev='hdc' bus='ide'/><readonly/></disk>"
                 % iso).encode()
        point = BackupPoint(point.description,
                            point.domain_xml.replace(b"</devices>", cdrom + b"</devices>"),
                            point.chains)
        xml_file = os.path.join(self.scratch, "domain-cdrom-%s.xml" % name)
        with open(xml_file, "wb") as f:
            f.write(point.domain_xml)
        self.virsh_in("define", xml_file)

        # Unfrozen, the ORIGIN restores.
        ack, _ = self.restore(point, ORIGIN, pool=local.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])

        # Frozen, it restores all the same: the look-ups of the ISO are given up, and the
        # drive is left empty as for any ISO that is no pool volume.
        iso_mount.freeze()
        ack, _ = self.restore(point, ORIGIN, pool=local.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertTrue(iso_mount.held(), "the ISO's storage answered meanwhile")
        self.sandbox.wait_for_log(r"%s was not looked at: its storage does not answer"
                                  % re.escape(iso))
        self.assertEqual(self.virsh_in("domuuid", name).strip(), vm_uuid)
        self.assertEqual(sha256_file(disk), sha256_file_of(point.chains[0][0][1]))
        iso_mount.thaw()


class NfsBackupHangTest(NfsChainHangTest):
    """A VM's storage that stops answering altogether in the middle of a backup's data
    phase, after its chain was answered: the backup fails as for a disk it could not
    read within the deadline, its connection closed; code 25 is served meanwhile, a
    further backup of the VM fails at once, and after the thaw the stuck work sends
    and keeps nothing (no copy under its final name in the pool, nothing left of a
    LAN-free point on the LUN). The LUN is a loop device over a file on the same
    storage, as one behind the same dead path."""

    test_chain_queries_on_frozen_storage_answer_and_code_25_is_served = None
    test_an_origin_whose_cdrom_is_on_frozen_storage_answers = None
    test_an_origin_beside_another_domain_on_a_frozen_pool_answers_and_keeps = None
    test_a_file_held_on_a_pool_whose_flush_hangs_stalls_no_program_of_others = None

    def setUp(self):
        super().setUp()
        self.nfs = self.pool_in_sandbox("nfs", True)
        # The backup pool beside the VM's disks, on the same storage.
        self.backup_pool = os.path.join(os.path.dirname(self.nfs.dir), "backups")
        os.mkdir(self.backup_pool)
        install_standin(self.sandbox, self.backup_pool)
        _, self.vm_uuid, self.disk, _ = self.vm_on(self.nfs, 32 * MIB)

    @staticmethod
    def stream_records(conn, after_first=None):
        """The data records up to the end of the connection: (content, finish states);
        after_first is called once the first arrived."""
        content, states = bytearray(), []
        while True:
            try:
                offset, _, state, payload = conn.read_record()
            except PeerClosed:
                return bytes(content), states
            states.append(state)
            content[offset:offset + len(payload)] = payload
            if len(states) == 1 and after_first:
                after_first()

    def lan(self, frozen):
        """A code 14 over the connection, frozen once its first block arrived (the agent
        then waits on the socket: the disk is larger than the socket's buffers). None:
        it writes nowhere."""
        conn = self.query(self.chain_queries(self.vm_uuid)[2])
        self.addCleanup(conn.close)
        self.assertEqual(conn.read_ack().json()["error_code"], 0)
        content, states = self.stream_records(conn, self.mount.freeze if frozen else None)
        if frozen:
            self.assertEqual(states[-1], TRANS_FAILED)
        else:
            self.assertEqual(states[-1], TRANSMITTED)
            self.assertEqual(sha256_file_of(content), sha256_file(self.disk))
        return None

    def dedup(self, frozen, diff=False):
        """A code 16 into the pool, frozen once its first write there arrived; returns
        its task directory. diff: a diff against the first full one's copy, of a disk
        whose first blocks changed since."""
        time_point = "202601010000%d%d" % (diff, frozen)
        task_dir = os.path.join(self.backup_pool, DEDUP_ROOT, self.vm_uuid, time_point)
        os.makedirs(task_dir)
        body = dict(self.chain_queries(self.vm_uuid)[3], task_start_time=time_point)
        if diff:
            with open(self.disk, "r+b") as f:
                f.write(b"\x61" * (4 * MIB))
            body.update(task_mode=3, full_backup_timepoint="20260101000000")
        held = len(self.mount.held())
        if frozen:
            self.mount.freeze("write")
        conn = self.query(body)
        self.addCleanup(conn.close)
        self.assertEqual(conn.read_ack().json()["error_code"], 0)
        if frozen:
            self.wait_held_on("/" + os.path.relpath(task_dir, os.path.dirname(self.nfs.dir))
                              + "/", held)
            self.mount.freeze()
        states = [state for _, _, state in bare_records(conn)]
        self.assertEqual(TRANSMITTED in states, not frozen)
        return task_dir

    def lun(self):
        """The LUN directory, made on first use: ext4 on a loop device over a file on the
        VM's storage (made on the host, so that the sandbox's mount has cached none of
        it), mounted in the sandbox."""
        if not getattr(self, "lun_dir", None):
            image = os.path.join(os.path.dirname(self.nfs.dir), LUN_IMAGE.lstrip("/"))
            with open(image, "wb") as f:
                # Room enough that the file system takes each write into memory first.
                f.truncate(256 * MIB)
            run(["mkfs.ext4", "-q", "-F", image])
            self.lun_dir = "/marlowen/lun"
            self.sandbox.run(["mkdir", "-p", self.lun_dir])
            self.sandbox.run(["mount", "-o", "loop", image, self.lun_dir])

            def unmount():
                self.mount.thaw()
                self.sandbox.run(["umount", self.lun_dir], check=False)
            self.addCleanup(unmount)
        return self.lun_dir

    def lan_free(self, frozen, at_definition):
        """A LAN-free code 14 onto the LUN; returns its point directory. Frozen: every
        call of the storage frozen once the definition file's write waits for the LUN
        (at_definition), or else once the copy read the disk after that write ended and
        then waits for the LUN."""
        point = os.path.join(self.lun(), "p%d%d" % (frozen, at_definition))
        body = dict(self.chain_queries(self.vm_uuid)[2], transport_mode=LAN_FREE,
                    lanfree_backup_dir=point, prev_full_backup_dir="")
        held = len(self.mount.held())
        if frozen:
            self.mount.freeze(*LUN_IO)
        conn = self.query(body)
        self.addCleanup(conn.close)
        self.assertEqual(conn.read_ack().json()["error_code"], 0)
        if frozen:
            held = self.wait_held_on(LUN_IMAGE, held)
            if not at_definition:
                # The definition's write goes on; the copy's first read of the disk waits.
                self.mount.freeze("read " + DISK_ON_MOUNT)
                held = self.wait_held_on(DISK_ON_MOUNT, held)
                # The read goes on; the copy waits for the LUN to hold what it wrote.
                self.mount.freeze(*LUN_IO)
                self.wait_held_on(LUN_IMAGE, held)
            self.mount.freeze()
        states = [state for _, _, state in bare_records(conn)]
        self.assertEqual(states[-1], TRANS_FAILED if frozen else TRANSMITTED)
        # Where it waited: the copy begins once the definition file is in place.
        copied = re.search(r"copy file %s to %s/disk\.img$" % (re.escape(self.disk),
                                                                re.escape(point)),
                           self.sandbox.log_text(), re.M)
        self.assertEqual(bool(copied), not (frozen and at_definition))
        return self.sandbox.path(point)

    def wait_held_on(self, path, after):
        """Until a call on path (as the storage's mount names it; ending in "/": on a file
        below it) waits at the freeze, other than the first `after` calls held there.
        Returns the count of calls held by then."""
        deadline = time.monotonic() + 60
        while True:
            held = self.mount.held()
            if any(line.split(" ", 1)[1] == path or
                   (path.endswith("/") and line.split(" ", 1)[1].startswith(path))
                   for line in held[after:]):
                return len(held)
            self.assertLess(time.monotonic(), deadline,
                            "no call on %s waited; held: %r" % (path, held))
            time.sleep(0.02)

    def test_a_backup_frozen_in_its_data_phase_answers_and_then_does_nothing(self):
        definition = self.vm_uuid + ".xml"
        # Each: what the backup's directory holds once made, and once the stuck work
        # ended after the thaw (None: gone); a diff against the second row's full copy.
        rows = (("code 14", self.lan, None, None),
                ("code 16", self.dedup, ["disk.img"], []),
                ("code 16 diff", lambda frozen: self.dedup(frozen, diff=True),
                 ["disk.img", "disk.img.bit"], []),
                ("LAN-free, frozen in the copy", lambda frozen: self.lan_free(frozen, False),
                 ["disk.img", definition], None),
                ("LAN-free, frozen at the definition",
                 lambda frozen: self.lan_free(frozen, True), ["disk.img", definition], None))
        for hung, (label, run, made, left) in enumerate(rows, 1):
            with self.subTest(label):
                self.mount.thaw()  # should a row before have failed frozen
                self.wait_answering(self.vm_uuid)
                task_dir = run(False)
                self.assertEqual(result_code(self.sandbox, self.task), 0,
                                 self.sandbox.log_text()[-3000:])
                if task_dir:
                    self.assertEqual(sorted(os.listdir(task_dir)), sorted(made))
                    if "disk.img.bit" not in made:
                        self.assertEqual(sha256_file(os.path.join(task_dir, "disk.img")),
                                         sha256_file(self.disk))

                started = time.monotonic()
                task_dir = run(True)
                self.assertEqual(result_code(self.sandbox, self.task), FLOP_READ_FAILED)
                self.assertLess(time.monotonic() - started, 60, "the backup waited on its disk")
                self.sandbox.wait_for_log(r"the backup's files did not answer within %d s"
                                          % HANG_LIMIT, count=hung)
                with self.query({"ctl_code": 25}) as conn:
                    self.assertEqual(conn.read_ack().json(), {"agent_ip": "", "error_code": 0})
                with self.query(self.chain_queries(self.vm_uuid)[2]) as conn:
                    self.assertEqual(conn.read_ack().json()["error_code"], DISK_PROPERTY_FAILED)
                self.assertTrue(self.mount.held(), "the storage answered meanwhile")

                self.mount.thaw()
                self.sandbox.wait_for_log(r"work given up on %s has ended$"
                                          % re.escape(self.disk), count=hung)
                if task_dir:
                    self.assertEqual(os.listdir(task_dir) if os.path.lexists(task_dir)
                                     else None, left)


    def test_a_dedup_replay_stuck_on_a_frozen_pool_holds_no_backup_on_another(self):
        # A killed backup's record of a file in its task directory on the frozen pool: the
        # next backup of that task replays it and hangs in the file's removal.
        time_point = "20260102000000"
        in_pool = "%s/%s/%s" % (DEDUP_ROOT, self.vm_uuid, time_point)
        left = ".zo-part-00000000000000a5"
        os.makedirs(os.path.join(self.backup_pool, in_pool))
        with open(os.path.join(self.backup_pool, in_pool, left), "wb") as f:
            f.write(b"half")
        self.sandbox.write_file(
            RECORDS + "/dedup.h5t0c8w2r4ka",
            "Q %s\n" % " ".join(v.encode().hex() for v in ("zo-pool", in_pool, left, "new")),
            mode=0o600)
        on_mount = "/%s/%s/%s" % (os.path.basename(self.backup_pool), in_pool, left)
        self.mount.freeze("unlink " + on_mount)
        stuck = self.query(dict(self.chain_queries(self.vm_uuid)[3],
                                task_start_time=time_point))
        self.addCleanup(stuck.close)
        self.mount.wait_held("unlink", on_mount)
        self.assertNotEqual(result_code(self.sandbox, self.task), 0)

        # A backup of a VM on local storage into another pool, on local storage too.
        _, local_uuid, local_disk, _ = self.vm_on(self.pool_in_sandbox("local", False),
                                                  8 * MIB)
        other_pool = os.path.join(self.sandbox.workdir, "other-pool")
        os.makedirs(os.path.join(other_pool, DEDUP_ROOT, local_uuid, time_point))
        set_standin_mode(self.sandbox, other_pool, "mount")
        with self.query(dict(self.chain_queries(local_uuid)[3], pool_uuid="zo-other-pool",
                             task_start_time=time_point)) as conn:
            self.assertEqual(conn.read_ack().json()["error_code"], 0)
            states = [state for _, _, state in bare_records(conn)]
        self.assertEqual(result_code(self.sandbox, self.task), 0,
                         self.sandbox.log_text()[-3000:])
        self.assertIn(TRANSMITTED, states)
        copy = os.path.join(other_pool, DEDUP_ROOT, local_uuid, time_point, "disk.img")
        self.assertEqual(sha256_file(copy), sha256_file(local_disk))
        self.assertTrue(self.mount.held(), "the frozen pool answered meanwhile")

        # Thawed, the stuck replay ends its record.
        self.mount.thaw()
        self.sandbox.wait_for_log(r"interrupted dedup backup in pool zo-pool, %s: 1 "
                                  r"temporary files removed" % re.escape(in_pool))
        self.assertEqual(os.listdir(os.path.join(self.backup_pool, in_pool)), [])


LAN_FREE = 4
# The calls that carry a LUN's I/O, on its file as the storage's mount names it; and the
# VM's disk there.
LUN_IMAGE = "/lun.img"
LUN_IO = tuple("%s %s" % (op, LUN_IMAGE) for op in ("read", "write", "flush", "fsync",
                                                     "fallocate"))
DISK_ON_MOUNT = "/pool/disk.img"
HANG_LIMIT = 6
DISK_IO_FAULT = 1040
DISK_PROPERTY_FAILED = 1033
FLOP_READ_FAILED = 65
FLOP_OPEN_FAILED = 63
SAVE_CONF_FAILED = 1041


def send_records(conn, data, first):
    """The records of a stream of data from offset first on, without its end."""
    for at in range(first, len(data), BLOCK):
        conn.send(DATA_RECORD.pack(at, len(data[at:at + BLOCK]), TRANSMITTING)
                  + data[at:at + BLOCK])


def sha256_file_of(data):
    return hashlib.sha256(data).hexdigest()


MOUNT_RECOVERY, OS_MOUNT_RECOVERY = 7, 9


class NfsExportTest(PrivateLibvirtTestCase):
    """Codes 7 and 9 on an export root on NFS, on the sandbox's own libvirtd (which sees
    the mount), with one template domain for code 9."""

    def setUp(self):
        super().setUp()
        self.mount = self.sandbox.mount_nfslike(self.export.root)
        self.start_virtlogd()
        template = os.path.join(self.export.scratch, "template.xml")
        with open(template, "w") as f:
            f.write(plain_domain(unique("zo-e2e-template")))
        self.virsh_in("define", template)

    def single_point(self, fmt):
        """A point of one disk, one file of format fmt."""
        vm_uuid, ts = str(uuid.uuid4()), "t%s" % uuid.uuid4().hex[:8]
        point = self.export.point(vm_uuid, ts)
        os.makedirs(point)
        name = "disk." + fmt
        run(["qemu-img", "create", "-q", "-f", fmt, os.path.join(point, name), "8M"])
        os.chmod(os.path.join(point, name), 0o644)
        self.export.write_description(point, vm_uuid, ts, [("/src/" + name, 8 * MIB, 8 * MIB)],
                                      fmt=fmt)
        with open(os.path.join(point, vm_uuid + ".xml"), "w") as f:
            f.write(saved_domain_xml("/src", False).replace(
                "<driver name='qemu' type='qcow2'/>", "<driver name='qemu' type='%s'/>" % fmt)
                .replace("<source file='/src/top.qcow2' index='3'/>",
                         "<source file='/src/%s'/>" % name))
        return vm_uuid, ts, [name]

    def chain_point(self):
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        return vm_uuid, ts, ["top.qcow2", "mid.qcow2", "base.qcow2"]

    def assert_moved_alone(self, name, files):
        """The files are at the root under the VM's names, one name each; nothing hidden
        stays behind."""
        for f in files:
            self.assertEqual(os.stat(os.path.join(self.export.root, "%s_%s" % (name, f)))
                             .st_nlink, 1)
        self.assertFalse([n for n in os.listdir(self.export.root) if n.startswith(".")])

    def test_codes_7_and_9_of_ordinary_points(self):
        cases = (("raw", MOUNT_RECOVERY, lambda: self.single_point("raw"), False),
                 ("qcow2", MOUNT_RECOVERY, lambda: self.single_point("qcow2"), False),
                 ("chain", MOUNT_RECOVERY, self.chain_point, False),
                 ("chain, power on", MOUNT_RECOVERY, self.chain_point, True),
                 ("code 9, one image", OS_MOUNT_RECOVERY,
                  lambda: os_point(self.export, ["sys.qcow2"]) + (["sys.qcow2"],), False),
                 ("code 9, two images", OS_MOUNT_RECOVERY,
                  lambda: os_point(self.export, ["sys.qcow2", "data.qcow2"]) +
                  (["sys.qcow2", "data.qcow2"],), False))
        for label, code, make, power_on in cases:
            with self.subTest(label):
                vm_uuid, ts, files = make()
                name = unique("zo-e2e-nfs")
                keys = {"power_on_flag": True} if power_on else {}
                ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name, **keys)
                self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
                self.assertFalse(os.path.exists(self.export.point(vm_uuid, ts)))
                self.assert_moved_alone(name, files)
                state = self.virsh_in("domstate", ack["new_vm_uuid"]).strip()
                self.assertEqual(state, "running" if power_on else "shut off")
                if power_on:
                    self.virsh_in("destroy", ack["new_vm_uuid"])
                else:
                    # The server's repeat is answered by the VM made: its files on the
                    # export are what the recovery left.
                    again = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
                    self.assertEqual(again, ack)

    def test_a_root_named_through_roots_link(self):
        # The server names the export through root's link in a directory of root's: the
        # agent works in the directory the link leads to, and names it to libvirt so.
        link = os.path.join(tempfile.gettempdir(), unique("zo-e2e-exportlink"))
        os.symlink(self.export.root, link)
        self.addCleanup(os.unlink, link)
        cases = ((MOUNT_RECOVERY, self.chain_point),
                 (OS_MOUNT_RECOVERY,
                  lambda: os_point(self.export, ["sys.qcow2"]) + (["sys.qcow2"],)))
        for code, make in cases:
            with self.subTest(code=code):
                vm_uuid, ts, files = make()
                name = unique("zo-e2e-nfs")
                keys = {"uuid": vm_uuid, "timestamp": ts, "new_vm_name": name,
                        "local_nfs_root_path": link}
                ack = self.recover(code, **keys)
                self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
                self.assert_moved_alone(name, files)
                definition = ET.fromstring(self.virsh_in("dumpxml", "--inactive",
                                                         ack["new_vm_uuid"]))
                sources = [d.find("source").get("file")
                           for d in definition.find("devices").findall("disk")
                           if d.get("device") == "disk"]
                self.assertEqual(sources[0],
                                 os.path.join(self.export.root, "%s_%s" % (name, files[0])))
                # The server's repeat is answered by the VM made, whichever spelling it
                # names the root by.
                again = dict(keys, local_nfs_root_path=self.export.root)
                self.assertEqual(self.recover(code, **again), ack)

    def held_at(self, vm_uuid, ts, name, frozen, op, path):
        """A code 7 of the point restoring as name, held at its call op on path while
        the export freezes what frozen names; returns its connection."""
        self.mount.freeze(frozen)
        self.task_id += 1
        conn = send_request(self.sandbox, {
            "ctl_code": MOUNT_RECOVERY, "task_id": self.task_id, "uuid": vm_uuid,
            "timestamp": ts, "new_vm_name": name, "vswitch": "zo-e2e-br",
            "local_nfs_root_path": self.export.root})
        self.addCleanup(conn.close)
        self.mount.wait_held(op, path)
        return conn

    def held_at_first_unlink(self, vm_uuid, ts, name):
        """A code 7 of the chain point restoring as name, held at its first unlink (of
        top.qcow2 once linked at the root); returns its connection."""
        return self.held_at(vm_uuid, ts, name, "unlink", "unlink",
                            "/%s/%s/top.qcow2" % (vm_uuid, ts))

    def test_a_point_in_progress_is_busy_through_a_bind_mount_of_its_export(self):
        # A bind mount of the export is a second root for each of its points: a request
        # on a point another request is restoring answers that it is busy, through
        # either root, and leaves the first one's work whole.
        bound = tempfile.mkdtemp(prefix="zo-e2e-bound-")
        self.addCleanup(shutil.rmtree, bound, True)
        self.sandbox.run(["mkdir", "-p", bound])
        self.sandbox.run(["mount", "--bind", self.export.root, bound])
        self.addCleanup(self.sandbox.run, ["umount", "-l", bound], False)
        vm_uuid, ts, files = self.chain_point()
        name = unique("zo-e2e-nfs")
        self.addCleanup(self.mount.thaw)
        conn = self.held_at_first_unlink(vm_uuid, ts, name)
        for root in (self.export.root, bound, bound + "//"):
            with self.subTest(root=root):
                logged = len(self.sandbox.log_text())
                ack = self.recover(MOUNT_RECOVERY, local_nfs_root_path=root, uuid=vm_uuid,
                                   timestamp=ts, new_vm_name=unique("zo-e2e-nfs"))
                self.assertEqual(ack, {"error_code": DISK_IO_FAULT, "new_vm_uuid": ""},
                                 self.sandbox.log_text()[logged:])
                self.assertIn("point or vm name of the request is held by another request",
                              self.sandbox.log_text()[logged:])
        self.mount.thaw()
        ack = conn.read_ack().json()
        self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
        self.forget_domain(ack["new_vm_uuid"])
        self.assert_moved_alone(name, files)
        # A point restored through the bind mount alone goes as through the export.
        vm_uuid, ts, files = self.chain_point()
        other = unique("zo-e2e-nfs")
        ack = self.recover(MOUNT_RECOVERY, local_nfs_root_path=bound, uuid=vm_uuid,
                           timestamp=ts, new_vm_name=other)
        self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
        self.assertFalse(os.path.exists(self.export.point(vm_uuid, ts)))
        self.assert_moved_alone(other, files)

    def test_a_kill_between_the_link_and_the_unlink_is_undone_and_the_point_restores(self):
        vm_uuid, ts, files = self.chain_point()
        point = self.export.point(vm_uuid, ts)
        before = tree(point)
        name = unique("zo-e2e-nfs")
        self.held_at_first_unlink(vm_uuid, ts, name)
        moved = os.path.join(self.export.root, "%s_top.qcow2" % name)
        self.assertEqual(os.stat(moved).st_ino, os.stat(os.path.join(point, "top.qcow2")).st_ino)
        self.assertEqual(os.stat(moved).st_nlink, 2)
        # Killed there; the frozen unlink never runs (it fails undone, and only then can
        # the killed agent end).
        self.sandbox.agents[-1].signal(signal.SIGKILL)
        self.mount.fail("unlink")
        self.sandbox.agents[-1].stop()
        self.mount.thaw()
        self.sandbox.start_agent()
        records_replayed(self.sandbox)
        self.sandbox.wait_for_log(CLEANED)
        self.assertIn("cut short between its two names", self.sandbox.log_text())
        self.assertEqual(tree(point), before)
        self.assertEqual([n for n in os.listdir(self.export.root) if n != vm_uuid], [])
        self.assertEqual(os.stat(os.path.join(point, "top.qcow2")).st_nlink, 1)

        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
        self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
        self.assertFalse(os.path.exists(point))
        self.assert_moved_alone(name, files)


class NfsRecordDirTest(PrivateLibvirtRecoveryTestCase):
    """The agent's record directory on network storage (a diskless host): a request's
    record is its own while it runs, whatever name its lock was taken by, and an agent
    whose record locks would hold nothing refuses to start."""

    def test_two_overlapping_restores_each_keep_their_own_record(self):
        self.sandbox.agents[-1].stop()
        self.sandbox.mount_nfslike("/var/lib/zo")
        self.sandbox.start_agent()
        pool, point, content = self.pool_and_point("rec", 2 * BLOCK)
        first, second = unique("zo-e2e-rec-a"), unique("zo-e2e-rec-b")
        self.new_domains.append(first)
        # The first stalls mid-stream, its record open, while the second starts (and
        # replays what no running request holds) and ends.
        conn = self.open_rebuild(point, pool, first)
        conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) + content[:BLOCK])
        wait_until(lambda: first + "_disk.img" in pool.files(), "the first volume made")
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=second)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        conn.send(DATA_RECORD.pack(BLOCK, BLOCK, TRANSMITTING) + content[BLOCK:])
        conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
        self.assertEqual(conn.read_ack().json(), {"error_code": 0},
                         self.sandbox.log_text()[-3000:])
        self.assertNotRegex(self.sandbox.log_text(), CLEANED)
        for name in (first, second):
            self.assertIn(name, self.virsh_in("list", "--all", "--name").split())
            self.assertEqual(sha256_file(pool.path(name + "_disk.img")), sha256_file_of(content))
        records_replayed(self.sandbox)

    def test_an_agent_whose_record_locks_hold_nothing_does_not_start(self):
        self.sandbox.agents[-1].stop()
        self.sandbox.mount_nfslike("/var/lib/zo", locks_granted=True)
        agent = self.sandbox.start_agent(wait_listening=False)
        self.assertNotEqual(agent.wait(timeout=60), 0)
        self.assertFalse(self.sandbox.listening())
        self.assertIn("the agent does not start: the file system of /var/lib/zo/records grants "
                      "a second lock on a locked record", self.sandbox.log_text())
        self.assertEqual(os.listdir(self.sandbox.path(RECORDS)), [])


class NfsExportHangTest(NfsExportTest):
    """A code 7 or 9 whose export stops answering at its last call before the define: it
    answers its failure, and when the call returns at last, it defines nothing and
    deletes nothing; its undo puts the point back."""

    test_codes_7_and_9_of_ordinary_points = None
    test_a_kill_between_the_link_and_the_unlink_is_undone_and_the_point_restores = None
    test_a_point_in_progress_is_busy_through_a_bind_mount_of_its_export = None

    def setUp(self):
        super().setUp()
        restart_with_hang_limit(self.sandbox)

    def test_a_recovery_frozen_before_its_define_answers_and_then_does_nothing(self):
        cases = (("code 7", MOUNT_RECOVERY, self.chain_point),
                 ("code 9", OS_MOUNT_RECOVERY,
                  lambda: os_point(self.export, ["sys.qcow2"]) + (["sys.qcow2"],)))
        for hung, (label, code, make) in enumerate(cases, 1):
            with self.subTest(label):
                vm_uuid, ts, files = make()
                point = self.export.point(vm_uuid, ts)
                before, beside = tree(point), sorted(os.listdir(self.export.root))
                name = unique("zo-e2e-nfs")
                # The check that the point directory is still the one the recovery works in.
                self.mount.freeze("opendir /%s" % vm_uuid)
                # The recovery takes a connection kept idle: one of those held now.
                pid = self.sandbox.agents[-1].pid
                idle = wait_for_idle_libvirt_connection(self, self.sandbox)
                ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
                self.assertEqual(ack["error_code"], RECOVERY_FAILED)
                self.assertIn("opendir /%s" % vm_uuid, self.mount.held())
                # Answered after the moves, with the call still frozen; the work, stuck,
                # holds no connection to libvirtd.
                self.assertTrue(os.path.exists(os.path.join(self.export.root,
                                                            "%s_%s" % (name, files[0]))))
                wait_until(lambda: idle - libvirt_sockets(self.sandbox, pid),
                           "the given-up work's libvirt connection closed")
                self.assertIn("opendir /%s" % vm_uuid, self.mount.held())
                self.mount.thaw()
                self.sandbox.wait_for_log(r"work given up on %s has ended$"
                                          % re.escape(self.export.root), count=hung)
                records_replayed(self.sandbox)
                self.assertFalse([n for n in self.virsh_in("list", "--all", "--name").split()
                                  if n.startswith(name)])
                self.assertEqual(tree(point), before)
                self.assertEqual(sorted(os.listdir(self.export.root)), beside)

                # Unfrozen, the same point restores.
                ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
                self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
                self.assertFalse(os.path.exists(point))
                self.assert_moved_alone(name, files)

    def test_a_point_delete_past_the_deadline_refuses_the_next_request_until_it_returns(self):
        # The point directory's delete decides a code 7: the request waits for it, so
        # that its answer says what it did. Standing on the export past the deadline,
        # the delete holds the export as hanging: a code 7 of another point of it answers
        # 1048 at once and touches nothing; once the delete returns, the first answers 0
        # and the second, tried again, is served.
        vm_uuid, ts, files = self.chain_point()
        other_uuid, other_ts, other_files = self.chain_point()
        other_point = self.export.point(other_uuid, other_ts)
        other_before = tree(other_point)
        root = re.escape(self.export.root)
        point = "/%s/%s" % (vm_uuid, ts)
        name, other_name = unique("zo-e2e-nfs"), unique("zo-e2e-nfs")
        conn = self.held_at(vm_uuid, ts, name, "rmdir " + point, "rmdir", point)
        self.sandbox.wait_for_log(r"a step that commits on %s did not return within %d s: "
                                  r"its storage counts as hanging until it does$"
                                  % (root, HANG_LIMIT))
        ack = self.recover(MOUNT_RECOVERY, uuid=other_uuid, timestamp=other_ts,
                           new_vm_name=other_name)
        self.assertEqual(ack["error_code"], RECOVERY_FAILED)
        self.assertRegex(self.sandbox.log_text(),
                         r"export %s still does not answer an earlier request" % root)
        self.assertEqual(tree(other_point), other_before)
        self.assertIn("rmdir " + point, self.mount.held(), "the delete returned meanwhile")

        self.mount.thaw()
        ack = conn.read_ack().json()
        self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
        self.forget_domain(ack["new_vm_uuid"])
        self.assertFalse(os.path.exists(self.export.point(vm_uuid, ts)))
        self.sandbox.wait_for_log(r"the step that commits on %s has returned$" % root)
        ack = self.recover(MOUNT_RECOVERY, uuid=other_uuid, timestamp=other_ts,
                           new_vm_name=other_name)
        self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
        self.assertFalse(os.path.exists(other_point))
        records_replayed(self.sandbox)
        self.assert_moved_alone(name, files)
        self.assert_moved_alone(other_name, other_files)

    def test_a_recovery_frozen_once_it_was_done_answers_what_it_did_within_the_deadline(self):
        # The point directory's delete decides a code 7 or 9: done from there on. A code
        # 7 that powers on then reads the moved images' headers again, on the export; a
        # code 9 ends its record. Every call there frozen from the delete on, each
        # answers within the deadline what it did (code 7: the VM made and kept, not
        # started: the failed power-on answer), and once thawed it starts nothing. The
        # twin, not frozen, runs its VM.
        os_image = lambda: os_point(self.export, ["sys.qcow2"]) + (["sys.qcow2"],)
        cases = (("code 7, power on, frozen", MOUNT_RECOVERY, self.chain_point, True, True),
                 ("code 7, power on", MOUNT_RECOVERY, self.chain_point, True, False),
                 ("code 9, frozen", OS_MOUNT_RECOVERY, os_image, False, True))
        ended = 0
        for label, code, make, power_on, frozen in cases:
            with self.subTest(label):
                vm_uuid, ts, files = make()
                point = "/%s/%s" % (vm_uuid, ts)
                name = unique("zo-e2e-nfs")
                logged, held = len(self.sandbox.log_text()), len(self.mount.held())
                self.mount.freeze("rmdir " + point)
                self.task_id += 1
                body = {"ctl_code": code, "task_id": self.task_id, "uuid": vm_uuid,
                        "timestamp": ts, "new_vm_name": name, "vswitch": "zo-e2e-br",
                        "local_nfs_root_path": self.export.root}
                if power_on:
                    body["power_on_flag"] = True
                conn = send_request(self.sandbox, body)
                self.addCleanup(conn.close)
                self.mount.wait_held("rmdir", point)
                if frozen:
                    # The delete goes on; every later call on the export waits.
                    self.mount.freeze(*(op for op in FUSE_OPS if op != "rmdir"))
                else:
                    self.mount.thaw()
                ack = conn.read_ack().json()
                self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[logged:])
                self.forget_domain(ack["new_vm_uuid"])
                self.assertFalse(os.path.exists(self.export.point(vm_uuid, ts)))
                if frozen:
                    # The delete, then a call after it.
                    self.assertGreater(len(self.mount.held()), held + 1,
                                       "no call after the delete froze")
                    self.assertIn("[task_id = %d]work on %s stopped once the request was done "
                                  "(no answer within %d s" % (self.task_id, self.export.root,
                                                              HANG_LIMIT),
                                  self.sandbox.log_text()[logged:])
                    self.assertEqual(self.virsh_in("domstate", ack["new_vm_uuid"]).strip(),
                                     "shut off")
                    self.mount.thaw()
                    ended += 1
                    self.sandbox.wait_for_log(r"work given up on %s has ended$"
                                              % re.escape(self.export.root), count=ended)
                    if power_on:
                        self.assertIn("Power on vm [%s] failed." % name,
                                      self.sandbox.log_text()[logged:])
                records_replayed(self.sandbox)
                self.assert_moved_alone(name, files)
                state = self.virsh_in("domstate", ack["new_vm_uuid"]).strip()
                self.assertEqual(state, "running" if power_on and not frozen else "shut off")
                if state == "running":
                    self.virsh_in("destroy", ack["new_vm_uuid"])


# Every call of the NFS-like file system (tests/support/nfslike).
FUSE_OPS = ("getattr", "open", "create", "read", "write", "unlink", "rename", "link", "mkdir",
            "rmdir", "readdir", "opendir", "release", "fsync", "statfs", "truncate", "chmod",
            "chown", "utimens", "fallocate", "lseek", "access", "symlink", "readlink", "mknod",
            "flush", "flock", "setxattr", "getxattr", "listxattr", "removexattr",
            "copy_file_range", "releasedir")
