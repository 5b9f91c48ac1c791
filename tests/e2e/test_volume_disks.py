"""A VM whose disk names a pool volume (<disk type='volume'>, as `virsh attach-disk
--type volume` and management tools write it) is backed up and restored as the same
disk named as a file: its chain queries (codes 15, 2, 14) answer what they answer for
a twin domain that names the volume's file, and a backup of it restores by REBUILD, by
ORIGIN and LAN-free with the guest's data. Over the original VM a disk restored onto
the very volume it names stays a volume disk, also when the next start completes the
restore. A reference that names no VM disk (no such
pool or volume, a volume that is a link out of its pool) is answered with its cause and
nothing is read.

The VM: in a dir pool of its own, vda a volume reference to top.qcow2 -> base.qcow2
(named relatively), each file holding its own data, and vdb one to data.raw.
"""

import os
import re
import shutil
import tempfile
import unittest
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, mount_lun, result_code, run, sha256_file
from test_whole_vm_recovery import (LAN, ORIGIN, REBUILD, BackupPoint, Pool, RecoveryTestCase,
                                    describe, guest_content, send_stream)
from test_restore_crash import records_replayed, restore_killed_at
from zo_client import DATA_RECORD, TRANSMITTED, TRANSMITTING, PeerClosed
from zo_harness import define_domain, remove_domain, send_request, virsh

LAN_FREE = 4


def domain_xml(name, vm_uuid, source, vdb=None):
    """A small shut-off domain whose vda (qcow2) and, when given, vdb (raw) are disks of
    the given type and source attributes."""
    def disk(kind_attrs, dev, fmt):
        kind, attrs = kind_attrs
        return ("<disk type='%s' device='disk'><driver name='qemu' type='%s'/>"
                "<source %s/><target dev='%s' bus='virtio'/></disk>"
                % (kind, fmt, " ".join("%s='%s'" % a for a in attrs), dev))
    return ("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
            "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
            "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>%s%s"
            "</devices></domain>" % (name, vm_uuid, disk(source, "vda", "qcow2"),
                                     disk(vdb, "vdb", "raw") if vdb else ""))


class VolumeVm:
    """The VM of the module text in a pool of its own; owns pool and domains."""

    def __init__(self, test):
        self.pool = Pool("vol")
        test.addCleanup(self.pool.close)
        run(["qemu-img", "create", "-q", "-f", "qcow2", self.path("base.qcow2"), "16M"])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2",
             self.path("top.qcow2")])
        self.write("base.qcow2", 0x11, 0, 3 * MIB)
        self.write("top.qcow2", 0x22, 2 * MIB, 2 * MIB)
        run(["qemu-img", "create", "-q", "-f", "raw", self.path("data.raw"), "4M"])
        run(["qemu-io", "-f", "raw", "-c", "write -P 0x44 0 %d" % MIB, self.path("data.raw")])
        for name in os.listdir(self.pool.dir):
            os.chmod(self.path(name), 0o644)
        self.pool.start()
        self.test = test
        self.name, self.uuid = self.define(self.volume("top.qcow2"), self.volume("data.raw"))

    def volume(self, name):
        return ("volume", [("pool", self.pool.name), ("volume", name)])

    def define(self, source, vdb=None):
        name, vm_uuid = "zo-e2e-vol-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        define_domain(domain_xml(name, vm_uuid, source, vdb))
        self.test.addCleanup(remove_domain, name)
        return name, vm_uuid

    def path(self, name):
        return self.pool.path(name)

    @property
    def chain(self):
        return [self.path("top.qcow2"), self.path("base.qcow2")]

    def write(self, name, pattern, offset, length):
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x%x %d %d" % (pattern, offset, length),
             self.path(name)])


class VolumeDiskTest(RecoveryTestCase):

    def setUp(self):
        super().setUp()
        self.vm = VolumeVm(self)

    def ask(self, body):
        """One request without data after its acknowledgement: (ack, result code)."""
        task = self.next_task()
        with send_request(self.sandbox, dict(body, task_id=task)) as conn:
            ack = conn.read_ack().json()
            self.assertTrue(conn.closed_without_data())
        return ack, result_code(self.sandbox, task)

    def queries(self, vm_uuid):
        return [self.ask({"ctl_code": 15, "vm_uuid": vm_uuid, "backup_disks": []}),
                self.ask({"ctl_code": 2, "uuid": vm_uuid, "backup_disks": ["vda"]}),
                self.ask({"ctl_code": 14, "vm_uuid": vm_uuid, "transport_mode": LAN,
                          "download_type": 1, "is_full": True, "backup_disks": ["vda"]})]

    def test_chain_queries_answer_as_for_the_file_named_twin(self):
        _, twin = self.vm.define(("file", [("file", self.vm.path("top.qcow2"))]),
                                 ("file", [("file", self.vm.path("data.raw"))]))
        answers = self.queries(self.vm.uuid)
        self.assertEqual(answers, self.queries(twin))
        for ack, code in answers:
            self.assertEqual((ack["error_code"], code), (0, 0))
        disks = answers[0][0]["disks"]
        self.assertEqual([[f["path"] for f in chain] for chain in disks],
                         [self.vm.chain, [self.vm.path("data.raw")]])
        self.assertEqual([[f["format"] for f in chain] for chain in disks],
                         [["qcow2", "qcow2"], ["raw"]])
        # The saved definition names the volume's file: every restore road takes it so.
        task = self.next_task()
        with send_request(self.sandbox, {"ctl_code": 12, "task_id": task,
                                         "vm_uuid": self.vm.uuid}) as conn:
            self.assertEqual(conn.read_ack().json(), {"error_code": 0})
            saved, finish = conn.read_file_stream()
        self.assertEqual(finish, TRANSMITTED)
        self.assertEqual([(d.get("type"), d.find("source").attrib)
                          for d in ET.fromstring(saved).findall("devices/disk")],
                         [("file", {"file": self.vm.path("top.qcow2")}),
                          ("file", {"file": self.vm.path("data.raw")})])

    def test_backup_restores_by_rebuild_and_over_the_original_vm(self):
        vm = self.vm
        want = guest_content(vm.chain[0], self.scratch)
        vdb_before = sha256_file(vm.path("data.raw"))
        point = self.back_up(vm, ["vda"])
        self.assertEqual([[p for p, _ in chain] for chain in point.chains], [vm.chain])

        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, task = self.restore(point, REBUILD, name=name)
        self.assertEqual((ack, result_code(self.sandbox, task)), ({"error_code": 0}, 0))
        source = self.domain_xml(name).find("devices/disk/source").get("file")
        self.assertEqual(source, self.target.path(name + "_base.qcow2"))
        self.assertEqual(guest_content(source, self.scratch), want)

        # Changed after the backup; ORIGIN puts the point's data back onto its volume.
        vm.write("top.qcow2", 0x77, 0, MIB)
        self.assertNotEqual(guest_content(vm.chain[0], self.scratch), want)
        ack, task = self.restore(point, ORIGIN)
        self.assertEqual((ack, result_code(self.sandbox, task)), ({"error_code": 0}, 0))
        # vda names the restored file, the chain's base (its volume was the top); vdb,
        # which the point lacks, stays the volume disk it was.
        self.assertEqual(self.disks(vm.name),
                         [("file", {"file": vm.path("base.qcow2")}),
                          ("volume", {"pool": vm.pool.name, "volume": "data.raw"})])
        self.assertEqual(sha256_file(vm.path("data.raw")), vdb_before)
        self.assertEqual(guest_content(vm.path("base.qcow2"), self.scratch), want)
        self.assertEqual(self.domain_xml(vm.name).findtext("uuid"), vm.uuid)
        self.assertFalse(os.path.exists(vm.path("top.qcow2")))
        self.assert_no_scratch()

    def disks(self, name):
        """(type, source attributes) of each disk of the domain's stored definition."""
        return [(d.get("type"), dict(d.find("source").attrib))
                for d in ET.fromstring(virsh("dumpxml", "--inactive", name))
                .findall("devices/disk")]

    def test_a_volume_disk_restored_onto_its_volume_stays_one(self):
        # Both disks restored: vdb's restored file is the volume it names, and it stays a
        # volume disk of the same pool and volume; vda's is the base of the chain its
        # volume was the top of: it names that file. Also when the agent is killed where
        # vdb's restored file takes its place (the VM undefined): the next start
        # completes the swap and defines the VM so.
        for killed in (False, True):
            with self.subTest(killed=killed):
                vm = VolumeVm(self)
                want = [guest_content(vm.chain[0], self.scratch),
                        guest_content(vm.path("data.raw"), self.scratch)]
                point = self.back_up(vm)
                vm.write("top.qcow2", 0x77, 0, MIB)
                run(["qemu-io", "-f", "raw", "-c", "write -P 0x78 0 %d" % MIB,
                     vm.path("data.raw")])
                if killed:
                    def restore():
                        try:
                            self.restore(point, ORIGIN, name=vm.name)
                        except (ConnectionError, PeerClosed):  # the agent is killed under it
                            pass
                    restore_killed_at(self, "renameat2",
                                      os.path.realpath(vm.path("data.raw")) + ".zo-rcv",
                                      restore, "vdb's placement held")
                    self.sandbox.start_agent()
                    records_replayed(self.sandbox)
                else:
                    ack, task = self.restore(point, ORIGIN, name=vm.name)
                    self.assertEqual((ack, result_code(self.sandbox, task)),
                                     ({"error_code": 0}, 0))
                self.assertEqual(self.disks(vm.name),
                                 [("file", {"file": vm.path("base.qcow2")}),
                                  ("volume", {"pool": vm.pool.name, "volume": "data.raw"})])
                self.assertEqual([guest_content(vm.path("base.qcow2"), self.scratch),
                                  guest_content(vm.path("data.raw"), self.scratch)], want)
                self.assert_no_scratch()

    def test_lan_free_backup_restores_lan_free(self):
        vm = self.vm
        lun = mount_lun(self.sandbox)
        # The point holds the top file's internal snapshot, not what was written after.
        run(["qemu-img", "snapshot", "-c", "zo-bk-v", vm.chain[0]])
        want = guest_content(vm.chain[0], self.scratch)
        vm.write("top.qcow2", 0x66, 0, MIB)
        task = self.next_task()
        with send_request(self.sandbox, {
                "ctl_code": 14, "task_id": task, "vm_uuid": vm.uuid,
                "transport_mode": LAN_FREE, "download_type": 0, "is_full": True,
                "snapshot_name": "zo-bk-v", "backup_disks": ["vda"],
                "lanfree_backup_dir": os.path.join(lun, "p"), "prev_full_backup_dir": ""}) as conn:
            ack = conn.read_ack().json()
            self.assertEqual(ack["error_code"], 0, ack)
            record = (0, 0, TRANSMITTING)
            while record[2] == TRANSMITTING:
                record = DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size))
        self.assertEqual((record, result_code(self.sandbox, task)), ((0, 0, TRANSMITTED), 0))
        point_dir = self.sandbox.path(os.path.join(lun, "p"))
        self.assertEqual(sorted(os.listdir(point_dir)),
                         sorted(["top.qcow2", "base.qcow2", vm.uuid + ".xml"]))
        with open(os.path.join(point_dir, vm.uuid + ".xml"), "rb") as f:
            saved = f.read()
        self.assertEqual(ET.fromstring(saved).find("devices/disk").get("type"), "file")

        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        self.new_domains.append(name)
        task = self.next_task()
        description = describe(vm.uuid, vm.name, ack["disks"], bk_mode=2,
                               extra="<lun_backup_chain>%s</lun_backup_chain>"
                               % os.path.join(lun, "p"))
        with send_request(self.sandbox, {
                "ctl_code": 6, "task_id": task, "uuid": vm.uuid,
                "bkpoint_storage_path": os.path.join(lun, "p"), "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": LAN_FREE,
                "is_external_snapshot": False, "storage_pool": self.target.name,
                "vswitch": "br-zo"}) as conn:
            send_stream(conn, description)
            send_stream(conn, saved)
            record = (0, 0, TRANSMITTING)
            while record[2] == TRANSMITTING:
                record = DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size))
            ack = conn.read_ack().json()
        self.assertEqual((ack, record, result_code(self.sandbox, task)),
                         ({"error_code": 0}, (0, 0, TRANSMITTED), 0))
        source = self.domain_xml(name).find("devices/disk/source").get("file")
        self.assertEqual(guest_content(source, self.scratch), want)
        self.assert_no_scratch()

    def test_a_reference_to_no_vm_disk_is_answered_with_its_cause(self):
        vm = self.vm
        # A volume of the VM's pool that is a link to a file outside every pool.
        outside = tempfile.mkdtemp(prefix="zo-e2e-host-")
        self.addCleanup(shutil.rmtree, outside, True)
        host_file = os.path.join(outside, "host.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", host_file, "1M"])
        os.symlink(host_file, vm.path("link.qcow2"))
        virsh("pool-refresh", vm.pool.name)
        missing_pool = "zo-e2e-nopool-" + uuid.uuid4().hex[:8]

        def unresolved(pool, volume, why):
            return lambda vm_uuid: (
                "disk vda of vm %s names volume %s of pool %s, which is no VM disk here: .*%s"
                % (vm_uuid, re.escape(volume), pool, why))

        cases = [
            # disk type and source -> the line that names the cause, for the vm's uuid
            (("volume", [("pool", missing_pool), ("volume", "top.qcow2")]),
             unresolved(missing_pool, "top.qcow2", "no pool " + missing_pool)),
            (("volume", [("pool", vm.pool.name), ("volume", "none.qcow2")]),
             unresolved(vm.pool.name, "none.qcow2", "pool %s has no such volume" % vm.pool.name)),
            (("volume", [("pool", vm.pool.name), ("volume", "link.qcow2")]),
             unresolved(vm.pool.name, "link.qcow2", "lies outside the pool's directory")),
            # No pool volume at all. libvirt's definition holds words the log keeps out
            # (its keyboard): the line names the disk, never the whole definition.
            (("network", [("protocol", "nbd"), ("name", "zo")]),
             lambda vm_uuid: r"disk\._path is null: disk vda \(type 'network'\) of vm "
                             r"zo-e2e-vol-\w+ names no file or block device"),
        ]
        for source, line in cases:
            with self.subTest(source=source):
                _, vm_uuid = vm.define(source)
                for ack, code in self.queries(vm_uuid):
                    self.assertEqual((ack["error_code"], code), (1033, 1033))
                    self.assertIn(ack.get("disks"), (None, []))
                self.sandbox.wait_for_log(line(vm_uuid), count=3)
        # Its benign twin: the VM's own volume.
        self.assertEqual([code for _, code in self.queries(vm.uuid)], [0, 0, 0])


if __name__ == "__main__":
    unittest.main()
