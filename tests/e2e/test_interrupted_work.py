"""Restores interrupted at the awkward moments: the agent stopped the instant libvirt has
made a volume (before the agent's next step), a pool that is inactive when the agent
starts again with the record pending, and libvirtd restarted while a restore streams (the
sandbox's own libvirtd: the host's serves every other test). Each ends with the same
request retried successfully and nothing of the interrupted attempt left in the pool, the
scratch area or the records.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

import test_restore_crash as crash
from test_restore_crash import CLEANED, RECORDS, domain_defined, records_replayed, wait_until
from mount_fixture import unique
from test_mount_recovery import plain_domain
from backup_fixture import MIB, result_code, run
from test_whole_vm_recovery import (BLOCK, ORIGIN, REBUILD, BackupPoint, Pool, RecoveryTestCase,
                                    SourceVm, describe, guest_content)
from zo_client import DATA_RECORD, TRANSMITTED, TRANSMITTING
from zo_harness import SandboxTestCase, destroy_pool_once_free, virsh, virsh_quiet

KEPT = r"interrupted work (.*) kept for a later retry"
NO_LIBVIRT = r"no libvirt connection: interrupted restores are left as they are"
RETRY_SEC = 10
RECV_FAILED = 25
DISK_IO_FAULT = 1040
CONNECT_TO_HOST_FAILED = 1813


class PersistentPool(Pool):
    """A dir pool that survives pool-destroy, so it can be started again."""

    def start(self):
        virsh("pool-define-as", self.name, "dir", "--target", self.dir)
        self.defined = True
        virsh("pool-start", self.name)
        self.started = True

    def close(self):
        super().close()
        if getattr(self, "defined", False):
            virsh_quiet("pool-undefine", self.name)


class InterruptedWorkTest(RecoveryTestCase):
    open_restore = crash.RestoreCrashTest.open_restore
    stalled_restore = crash.RestoreCrashTest.stalled_restore
    crash_and_restart = crash.RestoreCrashTest.crash_and_restart
    whole_restore = crash.RestoreCrashTest.whole_restore

    def rebuild_name(self):
        return "zo-e2e-new-" + uuid.uuid4().hex[:10]

    def assert_retry_succeeds(self, point, name, want):
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.target.path(name + "_base.img"), self.scratch), want)
        # The chain arrives collapsed into its base, beside the second disk.
        self.assertEqual(self.target.files(), [name + "_base.img", name + "_data.raw"])
        self.assert_no_scratch()

    def test_stopped_right_after_libvirt_made_the_volume(self):
        # The agent is frozen the moment the volume file shows in the pool, before it can
        # write to it or note anything more, then killed.
        self.vm = self.source_vm()
        point = self.back_up(self.vm)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        name = self.rebuild_name()
        agent = self.sandbox.agents[-1]
        conn = self.open_restore(point, REBUILD, name)
        first = name + "_top.qcow2"
        deadline = time.monotonic() + 60
        while first not in os.listdir(self.target.dir):
            self.assertLess(time.monotonic(), deadline, "volume never made")
        agent.signal(signal.SIGSTOP)
        self.assertEqual(self.target.files(), [first])
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        self.crash_and_restart(conn, 0)
        self.assertEqual(self.target.files(), [])
        self.assertFalse(domain_defined(name))
        self.assert_retry_succeeds(point, name, want)

    def test_pool_inactive_at_start_is_cleaned_once_active_again(self):
        self.target = PersistentPool("dst")
        self.addCleanup(self.target.close)
        self.target.start()
        self.vm = self.source_vm()
        point = self.back_up(self.vm)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        name = self.rebuild_name()
        first = name + "_top.qcow2"
        conn = self.stalled_restore(point, REBUILD, name, 0)
        wait_until(lambda: first in self.target.files(), "volume made")
        self.sandbox.agents[-1].stop()
        conn.sock.close()
        destroy_pool_once_free(self.target.name)
        self.sandbox.start_agent()
        # The volume cannot be reached: the record stays and the log says why, naming the
        # pool by name and UUID.
        pool_uuid = virsh("pool-uuid", self.target.name).strip()
        self.sandbox.wait_for_log(KEPT + r": .*volume %s of pool %s \(%s\) not removed"
                                  % (re.escape(first), re.escape(self.target.name), pool_uuid))
        self.assertEqual(self.target.files(), [first])
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        self.assertNotRegex(self.sandbox.log_text(), CLEANED)

        virsh("pool-start", self.target.name)
        # The retry thread comes back to it within its interval.
        records_replayed(self.sandbox, timeout=40)
        self.sandbox.wait_for_log(CLEANED)
        self.assertEqual(self.target.files(), [])
        self.assertFalse(domain_defined(name))
        self.assert_no_scratch()
        self.assert_retry_succeeds(point, name, want)

    def test_a_pool_made_again_under_a_new_uuid_is_cleaned_by_the_recorded_path(self):
        # The transient pool is destroyed and made again on the same directory while the
        # record is pending: its UUID is new, so the volume is found by its recorded
        # path, removed, and the record ends instead of being retried for ever.
        self.vm = self.source_vm()
        point = self.back_up(self.vm)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        name = self.rebuild_name()
        first = name + "_top.qcow2"
        old_uuid = virsh("pool-uuid", self.target.name).strip()
        conn = self.stalled_restore(point, REBUILD, name, 0)
        wait_until(lambda: first in self.target.files(), "volume made")
        self.sandbox.agents[-1].stop()
        conn.sock.close()
        destroy_pool_once_free(self.target.name)
        self.target.start()
        self.assertNotEqual(virsh("pool-uuid", self.target.name).strip(), old_uuid)
        self.assertEqual(self.target.files(), [first])
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(CLEANED)
        records_replayed(self.sandbox)
        self.assertEqual(self.target.files(), [])
        self.assertNotIn(first, virsh("vol-list", "--pool", self.target.name))
        self.assertFalse(domain_defined(name))
        self.assert_retry_succeeds(point, name, want)


class KilledOriginSwapTest(crash.PrivateLibvirtRecoveryTestCase):
    """An ORIGIN killed in its swap, finished by the replay at the next start. The
    replay places each restored disk at its own name only while no other domain may
    name it, which it decides from every domain of its libvirtd: on the host's, another
    test's VM whose image is read half written counts as perhaps naming it, and the disk
    rightly takes a new name. These run on the sandbox's own libvirtd, which holds only
    their VM."""
    back_up = RecoveryTestCase.back_up
    open_restore = crash.RestoreCrashTest.open_restore
    whole_restore = crash.RestoreCrashTest.whole_restore

    def source_vm(self, **kw):
        vm = SourceVm(virsh_on=self.virsh_in, **kw)
        self.addCleanup(vm.close)
        # ORIGIN restores into the VM's own pool.
        self.target = vm.pool
        return vm

    def defined(self, name):
        return name in self.virsh_in("list", "--all", "--name").split()

    def vda(self):
        """The VM's vda element as its libvirtd holds it."""
        disks = ET.fromstring(self.virsh_in("dumpxml", self.vm.name)).findall("devices/disk")
        return [d for d in disks if d.find("target").get("dev") == "vda"][0]

    def vda_source(self):
        return self.vda().find("source").get("file")

    def origin_killed_at_the_staged_move(self, point, meanwhile=None):
        """An ORIGIN whose staged volume's move into place is held (a delay put on the
        rename by a tracer; the old files went aside by renames before), killed there;
        meanwhile() runs, and the agent is started again."""
        agent = self.sandbox.agents[-1]
        tracer, held = crash.hold_calls(self, agent, "renameat2", path=os.path.realpath(
            self.vm.path("base.img")) + ".zo-rcv")
        conn = self.whole_restore(point, ORIGIN)
        wait_until(held, "staged volume's move held", timeout=120)
        self.assertFalse(self.defined(self.vm.name))
        self.assertIn("base.img.zo-rcv", os.listdir(self.vm.pool.dir))
        # Killed while held; the tracer goes next, so the held rename is never run
        # (a task with a fatal signal pending skips it) and the dead threads are reaped.
        agent.signal(signal.SIGKILL)
        tracer.kill()
        tracer.wait(timeout=30)
        agent.wait(timeout=30)
        if meanwhile is not None:
            meanwhile()
        self.sandbox.start_agent()
        conn.sock.close()

    def test_origin_of_a_vm_no_longer_defined_killed_at_the_swap_is_defined(self):
        # The VM and its restored disk's chain are gone from the host: the restart
        # defines it from the record, under its own uuid, on the restored data, each disk
        # in its format and its chain ended.
        self.vm = self.source_vm(interface=False)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        point = self.back_up(self.vm, ["vda"])
        self.virsh_in("undefine", self.vm.name)
        for name in ("top.qcow2", "mid.qcow2", "base.img"):
            self.virsh_in("vol-delete", "--pool", self.vm.pool.name, name)
        self.origin_killed_at_the_staged_move(point)
        self.sandbox.wait_for_log(CLEANED)
        self.assertRegex(self.sandbox.log_text(), r"interrupted restore .* cleaned: completed")
        self.assert_no_scratch()
        self.assertEqual(self.virsh_in("domuuid", self.vm.name).strip(), self.vm.uuid)
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        disk = self.vda()
        self.assertEqual(disk.find("source").get("file"), self.vm.path("base.img"))
        self.assertEqual(disk.find("driver").get("type"), "raw")
        backing = disk.find("backingStore")
        self.assertIsNotNone(backing)
        self.assertEqual(len(backing), 0)
        # libvirt lists the volume under its final name.
        self.assertIn("base.img", self.virsh_in("vol-list", "--pool", self.vm.pool.name))
        self.assertNotIn("zo-rcv", self.virsh_in("vol-list", "--pool", self.vm.pool.name))

    def test_killed_after_the_origin_vm_was_undefined(self):
        # The staged volume's move into place is held (a delay put on the rename by a
        # tracer) once the VM is undefined, and the agent is killed there: the restart
        # finishes the swap from the record and defines the VM on the restored data.
        self.vm = self.source_vm(interface=False)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        point = self.back_up(self.vm, ["vda"])
        self.vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)  # changed after the backup
        self.origin_killed_at_the_staged_move(point)
        self.sandbox.wait_for_log(CLEANED)
        self.assertRegex(self.sandbox.log_text(), r"interrupted restore .* cleaned: completed")
        self.assertTrue(self.defined(self.vm.name))
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])
        self.assert_no_scratch()
        ack, _ = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])
        self.assert_no_scratch()


    def test_a_domain_whose_image_cannot_be_read_sends_the_restored_disk_beside(self):
        # Killed as above; while the agent is down another domain is defined on an image
        # no header tells yet (declared qcow2, still zeros), which may name the restored
        # disk's place: the next start defines the VM on its restored disk beside that
        # place under a new name. The old files stay while that domain may use them, and
        # go once it is undefined.
        self.vm = self.source_vm(interface=False)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        point = self.back_up(self.vm, ["vda"])
        other, unread = unique("zo-e2e-unread"), os.path.join(self.scratch, "half.qcow2")
        with open(unread, "wb") as f:
            f.write(bytes(4096))
        xml_file = os.path.join(self.scratch, "other.xml")
        with open(xml_file, "w") as f:
            f.write(plain_domain(other, unread, "qcow2"))
        self.origin_killed_at_the_staged_move(point, lambda: self.virsh_in("define", xml_file))
        place = os.path.realpath(self.vm.path("base.img"))
        (disk,) = self.sandbox.wait_for_log(
            r"vm %s: %s, the place of its restored disk, is another's now: the vm is defined "
            r"on its restored disk under the new name (\S+)$"
            % (self.vm.uuid, re.escape(place)))
        self.assertIn("chain of disk %s of another domain is unknown (domain %s, "
                      % (unread, other), self.sandbox.log_text())
        self.assertTrue(self.defined(self.vm.name))
        self.assertEqual(self.vda_source(), disk)
        self.assertEqual(os.path.dirname(disk), os.path.dirname(place))
        self.assertEqual(guest_content(disk, self.scratch), want)
        self.assertFalse(os.path.exists(place))
        self.assertNotRegex(self.sandbox.log_text(), CLEANED)
        self.virsh_in("undefine", other)
        self.sandbox.wait_for_log(CLEANED)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)),
                         sorted(["cd.iso", "data.raw", os.path.basename(disk)]))
        with open(unread, "rb") as f:
            self.assertEqual(f.read(), bytes(4096))
        self.assert_no_scratch()

class OwnershipTest(RecoveryTestCase):
    """Requests on one name at once, and a volume someone else makes under a name a
    request is about to use: nothing one request made is ever undone by another."""
    open_restore = crash.RestoreCrashTest.open_restore
    stalled_restore = crash.RestoreCrashTest.stalled_restore

    def setUp(self):
        super().setUp()
        self.task_lock = threading.Lock()

    def next_task(self):
        with self.task_lock:
            return RecoveryTestCase.next_task(self)

    def at_once(self, *requests):
        """Runs each request on its own thread, all released together; their acks."""
        barrier = threading.Barrier(len(requests))
        acks = [None] * len(requests)

        def run_one(i):
            barrier.wait()
            acks[i], _ = requests[i]()
        threads = [threading.Thread(target=run_one, args=(i,)) for i in range(len(requests))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return acks

    def test_two_rebuilds_of_one_name_at_once(self):
        self.vm = self.source_vm()
        point = self.back_up(self.vm)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        for pair in range(3):
            with self.subTest(pair=pair):
                request = lambda: self.restore(point, REBUILD, name=name)
                acks = self.at_once(request, request)
                self.assertEqual(sorted(a["error_code"] for a in acks), [0, DISK_IO_FAULT])
                # The winner's VM is whole: the refused request touched none of it.
                self.assertTrue(domain_defined(name))
                self.assertEqual(self.target.files(), [name + "_base.img", name + "_data.raw"])
                self.assertEqual(guest_content(self.target.path(name + "_base.img"),
                                               self.scratch), want)
                self.assert_no_scratch()
                virsh("undefine", "--nvram", name)
                for volume in self.target.files():
                    virsh("vol-delete", "--pool", self.target.name, volume)

    def test_two_origins_of_one_vm_at_once(self):
        self.vm = self.source_vm(interface=False)
        point = self.back_up(self.vm, ["vda"])
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        for pair in range(3):
            with self.subTest(pair=pair):
                self.vm.write("base.img", "raw", 0x70 + pair, 0, MIB)  # changed since
                request = lambda: self.restore(point, ORIGIN)
                acks = self.at_once(request, request)
                self.assertEqual(sorted(a["error_code"] for a in acks), [0, DISK_IO_FAULT])
                self.assertTrue(domain_defined(self.vm.name))
                self.assertEqual(sorted(os.listdir(self.vm.pool.dir)),
                                 ["base.img", "cd.iso", "data.raw"])
                self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
                self.assert_no_scratch()
                if "running" in virsh("domstate", self.vm.name):
                    virsh("destroy", self.vm.name)

    def test_a_volume_made_meanwhile_under_the_next_name_is_not_undone(self):
        # The request stalls in its first volume's stream, after its checks; meanwhile
        # someone makes a volume under the name of its second one. Its create fails,
        # and its undo removes what it made, not that volume.
        self.vm = self.source_vm()
        point = self.back_up(self.vm)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        first, theirs = name + "_top.qcow2", name + "_mid.qcow2"
        conn = self.stalled_restore(point, REBUILD, name, 0)
        wait_until(lambda: first in self.target.files(), "first volume made")
        virsh("vol-create-as", self.target.name, theirs, "4M", "--format", "qcow2")
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 1M", self.target.path(theirs)])
        want = guest_content(self.target.path(theirs), self.scratch)
        top = point.chains[0][0][1]
        with conn:
            try:
                for at in range(BLOCK, len(top), BLOCK):
                    chunk = top[at:at + BLOCK]
                    conn.send(DATA_RECORD.pack(at, len(chunk), TRANSMITTING) + chunk)
                conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
            except (BrokenPipeError, ConnectionResetError):
                pass  # the agent answered early
            self.assertEqual(conn.read_ack().json(), {"error_code": DISK_IO_FAULT})
        self.assertEqual(self.target.files(), [theirs])
        self.assertEqual(guest_content(self.target.path(theirs), self.scratch), want)
        self.assertFalse(domain_defined(name))
        self.assert_no_scratch()


class ChainSource:
    """The files of a VM that is not defined anywhere: vda top.qcow2 -> base.img (raw),
    each with its own data, the top larger than one stream block; owns its directory."""

    def __init__(self):
        self.uuid = str(uuid.uuid4())
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-chain-")
        self.top, self.base = os.path.join(self.dir, "top.qcow2"), os.path.join(self.dir, "base.img")
        run(["qemu-img", "create", "-q", "-f", "raw", self.base, "16M"])
        run(["qemu-io", "-f", "raw", "-c", "write -P 0x11 0 %d" % (4 * MIB), self.base])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", self.base, "-F", "raw", self.top])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x33 %d %d" % (MIB, 3 * MIB), self.top])

    def point(self):
        """The backup point a full backup of it gives."""
        files = [(self.top, "qcow2", self.base), (self.base, "raw", "")]
        chain, contents = [], []
        for path, fmt, backing in files:
            with open(path, "rb") as f:
                contents.append((path, f.read()))
            chain.append({"path": path, "format": fmt, "capacity": str(16 * MIB),
                          "allocation": str(os.stat(path).st_blocks * 512),
                          "backing_store": backing})
        xml = ("<domain type='qemu'><name>zo-e2e-chain</name><uuid>%s</uuid>"
               "<memory unit='MiB'>64</memory><vcpu>1</vcpu>"
               "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
               "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
               "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
               "</devices></domain>" % (self.uuid, self.top))
        return BackupPoint(describe(self.uuid, "zo-e2e-chain", [chain]), xml.encode(), [contents])

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_first_block(path, content):
    """Until the volume at path exists and holds the first block of content."""
    def written():
        if not os.path.exists(path):
            return False
        with open(path, "rb") as f:
            return f.read(BLOCK) == content[:BLOCK]
    wait_until(written, "first volume made and its first block written")


class LibvirtdRestartTest(crash.PrivateLibvirtRecoveryTestCase):
    """A REBUILD into a pool of the sandbox's own libvirtd, which is restarted while the
    first volume streams."""
    open_restore = crash.RestoreCrashTest.open_restore
    stalled_restore = crash.RestoreCrashTest.stalled_restore

    def setUp(self):
        super().setUp()
        self.target = self.persistent_pool("dst")
        self.vm = ChainSource()
        self.addCleanup(self.vm.close)

    def domains(self):
        return self.virsh_in("list", "--all", "--name").split()

    def assert_undone(self, name, timeout):
        """The record of the failed REBUILD ends, with its volumes and VM gone."""
        records_replayed(self.sandbox, timeout=timeout)
        self.assertEqual(self.target.files(), [])
        self.assertNotIn(name, self.domains())

    def assert_retry_restores(self, point, name, want):
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.target.path(name + "_base.img"), self.scratch), want)

    def test_rebuild_across_a_libvirtd_restart_fails_leaves_nothing_and_can_be_retried(self):
        point = self.vm.point()
        top = point.chains[0][0][1]
        want = guest_content(self.vm.top, self.scratch)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        first = self.target.path(name + "_top.qcow2")
        # After the restart the request's own connection is dead: a stream that goes on
        # fails at the next volume's creation, for libvirt (1813), one the peer closes at
        # the read. Ended while libvirtd is still down, the request cannot undo: the
        # retry thread does.
        rows = (("stream goes on after the restart", True, "send", CONNECT_TO_HOST_FAILED),
                ("peer closes after the restart", True, "close", RECV_FAILED),
                ("peer closes while libvirtd is down", False, "close", RECV_FAILED))
        cleaned = 0
        for how, back_before_the_end, peer, code in rows:
            with self.subTest(how=how):
                conn = self.stalled_restore(point, REBUILD, name, 0)
                wait_first_block(first, top)
                self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
                self.stop_libvirtd()
                if back_before_the_end:
                    self.start_libvirtd()
                try:
                    if peer == "send":
                        for at in range(BLOCK, len(top), BLOCK):
                            chunk = top[at:at + BLOCK]
                            conn.send(DATA_RECORD.pack(at, len(chunk), TRANSMITTING) + chunk)
                        conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
                    else:
                        conn.sock.shutdown(socket.SHUT_WR)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the agent answered early
                with conn:
                    self.assertEqual(conn.read_ack().json(), {"error_code": code})
                self.assertEqual(result_code(self.sandbox, self.task), code)
                if not back_before_the_end:
                    # Nothing could be undone: the volume and its record stay, said once.
                    self.sandbox.wait_for_log(KEPT)
                    self.assertEqual(self.target.files(), [os.path.basename(first)])
                    self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
                    # The retry thread fails to connect twice more: said once per outage.
                    time.sleep(2.5 * RETRY_SEC)
                    self.assertEqual(len(re.findall(NO_LIBVIRT, self.sandbox.log_text())), 1)
                    self.start_libvirtd()
                    cleaned += 1
                    self.sandbox.wait_for_log(CLEANED, count=cleaned, timeout=40)
                # Undone on a fresh connection, or by the retry thread within its interval.
                self.assert_undone(name, timeout=40)
        self.assert_retry_restores(point, name, want)
        self.assertEqual(self.target.files(), [name + "_base.img"])
        self.assertIn(name, self.domains())
        self.assert_no_scratch()

    def test_rebuild_whose_libvirtd_stops_answering_fails_and_leaves_nothing(self):
        """libvirtd frozen (SIGSTOP) while the stream goes on: the volume create of the
        next file gets no answer. The call fails once the connection's probes go
        unanswered, and the undo's new connection once its open has waited its time,
        instead of holding the request (and every other one) for ever. The record
        stays, and the retry thread undoes it once the daemon answers again."""
        point = self.vm.point()
        top = point.chains[0][0][1]
        want = guest_content(self.vm.top, self.scratch)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        first = self.target.path(name + "_top.qcow2")
        conn = self.stalled_restore(point, REBUILD, name, 0)
        wait_first_block(first, top)
        os.kill(self.libvirtd_pid, signal.SIGSTOP)
        self.addCleanup(os.kill, self.libvirtd_pid, signal.SIGCONT)
        with conn:
            # The first file ends: the next one's volume is asked of the frozen daemon.
            for at in range(BLOCK, len(top), BLOCK):
                chunk = top[at:at + BLOCK]
                conn.send(DATA_RECORD.pack(at, len(chunk), TRANSMITTING) + chunk)
            conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
            # About 30 s for the call (probes 5 s apart, 5 unanswered), 30 s for the open.
            conn.sock.settimeout(180)
            # Reported as libvirt's failure, not as the volume step's.
            self.assertEqual(conn.read_ack().json(), {"error_code": CONNECT_TO_HOST_FAILED})
        self.sandbox.wait_for_log(r"the libvirt connection was lost: the request fails with "
                                  r"1813, not %d$" % DISK_IO_FAULT)
        self.sandbox.wait_for_log(r"libvirtd did not answer within 30 s")
        self.sandbox.wait_for_log(KEPT)
        self.assertEqual(self.target.files(), [os.path.basename(first)])
        os.kill(self.libvirtd_pid, signal.SIGCONT)
        self.assert_undone(name, timeout=60)
        self.assert_retry_restores(point, name, want)


class RecordLineTest(SandboxTestCase):
    """A record another agent's version or a damaged disk left with lines that are no
    step: each is named in the log by its file and line and left out, and the steps
    around it are still taken."""

    def test_a_line_that_is_no_step_is_logged_with_its_file_and_line(self):
        scratch = "/var/lib/zo/scratch-of-a-crash"
        os.makedirs(self.sandbox.path(scratch + "/part"), mode=0o700)
        os.makedirs(self.sandbox.path(RECORDS), mode=0o700, exist_ok=True)
        os.chmod(self.sandbox.path(RECORDS), 0o700)
        record = RECORDS + "/scratch.k2v9q0zt7wxa"
        lines = ["T " + scratch.encode().hex(),  # a step: the scratch directory goes
                 "T 2g",                            # a field that is not hex
                 "Q",                               # no field at all
                 "T " + scratch.encode().hex()]     # its twin, read as before
        # The last line has no end: a crash cut it short, as a record may end.
        self.sandbox.write_file(record, "\n".join(lines) + "\nT 2f", mode=0o600)
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"interrupted work %s cleaned" % os.path.basename(record))
        unread = re.findall(r"interrupted work (\S+): line (\d+) is no step, left out",
                            self.sandbox.log_text())
        self.assertEqual(unread, [(record, "2"), (record, "3")])
        self.assertFalse(os.path.exists(self.sandbox.path(scratch)))
        self.assertEqual(os.listdir(self.sandbox.path(RECORDS)), [])


class RecordBirthTest(SandboxTestCase):
    """A request killed right after its record was linked, before its first step, leaves
    a record that holds no byte. The next start takes it at once, with its line, before
    the agent serves anything: no request runs yet that may be about to lock it. Once
    the agent runs, a new empty record may be a live request's that is about to lock it
    (a file system without unnamed files makes it under its name first): the background
    retry leaves it alone."""

    CUT_SHORT = "interrupted work %s cleaned: cut short before its first step"

    def make_record_dir(self):
        os.makedirs(self.sandbox.path(RECORDS), mode=0o700, exist_ok=True)
        os.chmod(self.sandbox.path(RECORDS), 0o700)

    def test_a_record_killed_at_its_birth_goes_at_the_next_start(self):
        self.make_record_dir()
        # A restore's record (named after its VM) and a LAN-free backup's.
        names = ["%s.k2v9q0zt7wxa" % uuid.uuid4(), "lanfree.q8m3c1x0v5bz"]
        for name in names:
            self.sandbox.write_file(RECORDS + "/" + name, b"", mode=0o600)
        self.sandbox.start_agent()
        self.assert_serving()
        self.assertEqual(os.listdir(self.sandbox.path(RECORDS)), [],
                         "an empty record outlived the start")
        log = self.sandbox.log_text()
        for name in names:
            self.assertEqual(log.count(self.CUT_SHORT % name), 1, name)
        self.assertNotRegex(log, KEPT)

    def test_a_live_requests_fresh_record_is_left_to_it(self):
        self.make_record_dir()
        self.sandbox.start_agent()
        self.assert_serving()
        # Made once the agent runs, as a request makes its record under its name before
        # it locks it; beside it a record with a step, which the retry replays after it
        # (records go in the order of their names).
        fresh = "lanfree.f7w2k9d0m4sx"
        self.sandbox.write_file(RECORDS + "/" + fresh, b"", mode=0o600)
        scratch = "/var/lib/zo/scratch-of-a-crash"
        os.makedirs(self.sandbox.path(scratch), mode=0o700)
        with_step = "scratch.p3n8v6q1z0ty"
        self.sandbox.write_file(RECORDS + "/" + with_step,
                                "T %s\n" % scratch.encode().hex(), mode=0o600)
        self.sandbox.wait_for_log(r"interrupted work %s cleaned" % with_step)
        self.assertFalse(os.path.exists(self.sandbox.path(scratch)))
        self.assertEqual(os.listdir(self.sandbox.path(RECORDS)), [fresh],
                         "the retry took a live request's record")
        self.assertNotIn(self.CUT_SHORT % fresh, self.sandbox.log_text())


if __name__ == "__main__":
    unittest.main()
