"""What a whole-VM restore over the original VM (ORIGIN) keeps of the VM besides its disks'
data: the state of its emulated TPM, and its checkpoints whose bitmaps the restored image
holds; on the staged road, on the road that deletes the old disk first (a pool without
room for both), and killed after the undefine, the agent started again (the replay
completes the swap, or defines the VM again as it was).
"""

import os
import re
import shutil
import uuid

from backup_fixture import MIB, run
from test_benign_points import SmallPool
from test_restore_crash import records_replayed, restart_agent, restore_killed_at, wait_until
from test_whole_vm_recovery import (BLOCK, ORIGIN, RecoveryTestCase, SimpleVm,
                                    raw_disk_point, send_stream)
from zo_client import DATA_RECORD, TRANSMITTING, PeerClosed
from zo_harness import define_domain, domain_defined, remove_domain, send_request, virsh

SWTPM_DIR = "/var/lib/libvirt/swtpm"
TPM = "<tpm model='tpm-crb'><backend type='emulator' version='2.0'/></tpm>"


def with_tpm(point):
    """point (raw_disk_point) with an emulated TPM in its definition."""
    point.domain_xml = point.domain_xml.replace(b"</devices>", TPM.encode() + b"</devices>")
    return point


class OriginRoadsTestCase(RecoveryTestCase):
    """ORIGIN restores into the test's pool (staged) or into a small pool without room for
    a second copy of the disk (the old disk deleted first)."""

    def setUp(self):
        # Mounted before the sandbox is made: the sandbox sees it.
        self.small = SmallPool(100)
        self.addCleanup(self.small.close)
        super().setUp()
        self.small.pool.start()

    def killed_after_the_undefine(self, point, name, disk, small):
        """The ORIGIN killed once the VM is undefined: on the staged road where the staged
        volume takes its place, on the delete-first road once the first block of the new
        disk is written; the agent is started again and its record replayed."""
        if not small:
            def restore():
                try:
                    self.restore(point, ORIGIN, name=name)
                except (ConnectionError, PeerClosed):  # the agent is killed under it
                    pass
            restore_killed_at(self, "renameat2", os.path.realpath(disk) + ".zo-rcv", restore,
                              "the placement held")
            self.assertFalse(domain_defined(name))
            self.sandbox.start_agent()
            records_replayed(self.sandbox)
            return
        receive = r"Receive file file_path = %s\s*$" % re.escape(disk)
        received = len(re.findall(receive, self.sandbox.log_text(), re.M))
        conn = send_request(self.sandbox, {
            "ctl_code": 6, "task_id": self.next_task(),
            "uuid": re.search(rb"<uuid>(.*)</uuid>", point.domain_xml).group(1).decode(),
            "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": ORIGIN,
            "origin": {"vm_name": name}, "transport_mode": 1, "is_external_snapshot": False,
            "storage_pool": self.small.pool.name, "vswitch": "br-zo"})
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) + point.chains[0][0][1][:BLOCK])
        self.sandbox.wait_for_log(receive, count=received + 1)
        wait_until(lambda: os.path.exists(disk) and os.stat(disk).st_blocks > 0,
                   "the first block written")
        self.assertFalse(domain_defined(name))
        restart_agent(self.sandbox)
        conn.close()
        records_replayed(self.sandbox)


class OriginKeepsTpmTest(OriginRoadsTestCase):
    """A VM with an emulated TPM whose state holds a marker, as swtpm left it at the VM's
    first start (libvirt keeps it under the VM's UUID)."""

    def tpm_vm(self, pool, size):
        """A shut-off VM with a TPM on a raw disk of size bytes in pool; returns (name,
        its point of other content, the disk, the marker path and its bytes)."""
        name, vm_uuid = "zo-e2e-tpm-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        disk = pool.path("disk.img")
        with open(disk, "wb") as f:
            f.write(b"\x61" * size)
        virsh("pool-refresh", pool.name)
        point = with_tpm(raw_disk_point(vm_uuid, name, disk, b"\x62" * size, size))
        define_domain(point.domain_xml.decode())
        self.addCleanup(remove_domain, name)
        state = os.path.join(SWTPM_DIR, vm_uuid)
        self.addCleanup(shutil.rmtree, state, True)
        os.makedirs(os.path.join(state, "tpm2"))
        marker = os.path.join(state, "tpm2", "tpm2-00.permall")
        content = os.urandom(4096)
        with open(marker, "wb") as f:
            f.write(content)
        return name, point, disk, marker, content

    def test_every_road_keeps_the_tpm_state(self):
        cases = [
            # road, in the pool without room for a second copy, killed after the undefine
            ("staged", False, False),
            ("deleted first", True, False),
            ("staged, killed", False, True),
            ("deleted first, killed", True, True),
        ]
        for road, small, killed in cases:
            with self.subTest(road=road):
                pool = self.small.pool if small else self.target
                name, point, disk, marker, content = self.tpm_vm(
                    pool, 64 * MIB if small else 4 * MIB)
                if killed:
                    self.killed_after_the_undefine(point, name, disk, small)
                else:
                    ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=name)
                    self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertTrue(domain_defined(name))
                self.assertIn("<backend type='emulator' version='2.0'",
                              virsh("dumpxml", "--inactive", name))
                with open(marker, "rb") as f:
                    self.assertEqual(f.read(), content)
                if not (killed and small):  # restored; else defined again as it was
                    with open(disk, "rb") as f:
                        self.assertEqual(f.read(), point.chains[0][0][1])
                self.assert_no_scratch()
                remove_domain(name)
                if os.path.exists(disk):
                    os.unlink(disk)
                virsh("pool-refresh", pool.name)


CHECKPOINT = ("<domaincheckpoint><name>%s</name>%s<creationTime>%d</creationTime><disks>"
              "<disk name='vda' checkpoint='bitmap' bitmap='%s'/></disks></domaincheckpoint>")


class OriginKeepsCheckpointsTest(OriginRoadsTestCase):
    """A shut-off VM on one qcow2 disk with two checkpoints: "before" (its bitmap in the
    image when the VM was backed up) and "after", its child, taken after the backup. The
    restored image holds the first one's bitmap only: it keeps "before", and "after"
    goes with a line. An ORIGIN cut short after the undefine on the road that deletes
    the old disk first defines the VM again as it was, with both."""

    def checkpoint(self, name, disk, parent=None):
        run(["qemu-img", "bitmap", "--add", disk, name])
        xml = os.path.join(self.scratch, name + ".xml")
        with open(xml, "w") as f:
            f.write(CHECKPOINT % (name, "<parent><name>%s</name></parent>" % parent
                                  if parent else "", 1700000000, name))
        return xml

    def checkpointed_vm(self, pool, size):
        """The VM of the class text, its disk of size bytes (written whole) in pool;
        returns (name, uuid, disk, its point)."""
        name, vm_uuid = "zo-e2e-chk-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        disk = pool.path("disk.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", disk, str(size)])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x63 0 %d" % (size - MIB), disk])
        virsh("pool-refresh", pool.name)
        define_domain(
            "<domain type='qemu'><name>%s</name><uuid>%s</uuid><memory unit='MiB'>32</memory>"
            "<vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
            "<source file='%s'/><target dev='vda' bus='virtio'/></disk></devices></domain>"
            % (name, vm_uuid, disk))
        self.addCleanup(remove_domain, name)
        virsh("checkpoint-create", name, self.checkpoint("before", disk), "--redefine")
        point = self.back_up(SimpleVm(vm_uuid, name), ["vda"])
        virsh("checkpoint-create", name, self.checkpoint("after", disk, "before"), "--redefine")
        return name, vm_uuid, disk, point

    def checkpoints(self, name):
        return virsh("checkpoint-list", "--name", "--topological", name).split()

    def test_the_checkpoints_the_restored_image_holds_are_kept(self):
        cases = [
            # road, in the pool without room for a second copy, killed after the undefine
            ("staged", False, False),
            ("staged, killed", False, True),
            ("deleted first", True, False),
            ("deleted first, killed", True, True),
        ]
        for road, small, killed in cases:
            with self.subTest(road=road):
                pool = self.small.pool if small else self.target
                name, vm_uuid, disk, point = self.checkpointed_vm(
                    pool, 64 * MIB if small else 4 * MIB)
                self.assertEqual(self.checkpoints(name), ["before", "after"])
                log_before = len(self.sandbox.log_text())
                if killed:
                    self.killed_after_the_undefine(point, name, disk, small)
                else:
                    ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=name)
                    self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                log = self.sandbox.log_text()[log_before:]
                if killed and small:  # defined again as it was, on no disk
                    self.assertEqual(self.checkpoints(name), ["before", "after"])
                    self.assertIn("vm %s: 2 of its 2 checkpoints defined again as they were"
                                  % vm_uuid, log)
                else:
                    self.assertEqual(self.checkpoints(name), ["before"])
                    self.assertIn("vm %s: checkpoint after not kept: the image %s of disk vda "
                                  "holds no bitmap after" % (vm_uuid, disk), log)
                    self.assertIn("<disk name='vda' checkpoint='bitmap' bitmap='before'/>",
                                  virsh("checkpoint-dumpxml", name, "before"))
                self.assert_no_scratch()
                remove_domain(name)
                if os.path.exists(disk):
                    os.unlink(disk)
                virsh("pool-refresh", pool.name)
