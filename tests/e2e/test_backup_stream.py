"""The disk backup request (control codes 13 and 14) on a real VM: chains in the
acknowledgement, the chain files streamed over the connection byte for byte, one
file from an offset, and the LAN-free branch's directory rules."""

import os
import shutil
import subprocess
import tempfile
import unittest
import uuid

from backup_fixture import BackupVmTestCase, mount_lun, result_code, sha256, sha256_file
from zo_client import DATA_RECORD, TRANSMITTED, TRANS_FAILED, TRANSMITTING
from zo_harness import SandboxTestCase, send_request, virsh

LAN, LAN_FREE = 1, 4
BOTH, CHAINS_ONLY, ONE_FILE = 0, 1, 2


class DiskBackupTest(BackupVmTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.start_agent()
        self.scratch = tempfile.mkdtemp(prefix="zo-e2e-bkdir-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.lun = None

    def on_lun(self, *names):
        """(the agent's path, the test's path) of a name on the sandbox's LUN, which is
        mounted on first use: LAN-free directories must lie on one."""
        if self.lun is None:
            self.lun = mount_lun(self.sandbox, 64)
        inner = os.path.join(self.lun, *names)
        return inner, self.sandbox.path(inner)

    def backup(self, task_id, ctl_code=14, **keys):
        body = {"ctl_code": ctl_code, "task_id": task_id, "vm_uuid": self.vm.uuid,
                "transport_mode": LAN, "download_type": BOTH}
        body.update(keys)
        return send_request(self.sandbox, body)

    def paths(self, disks):
        return [[f["path"] for f in chain] for chain in disks or []]

    # Streams over the connection ---------------------------------------------

    def test_streams_every_acknowledged_file_byte_for_byte(self):
        vm = self.vm
        cases = [
            # keys -> chains acknowledged and streamed in this order
            (dict(is_full=True), [vm.vda_chain, [vm.vdb]]),
            (dict(is_full=False), [vm.vda_chain[:1], [vm.vdb]]),
            (dict(is_full=True, external_snap=True, backup_disks=["vda"]), [vm.vda_chain[1:]]),
            (dict(is_full=False, external_snap=True, backup_disks=["vda"]), [vm.vda_chain[1:2]]),
            (dict(is_full=True, backup_disks=["vdb"]), [[vm.vdb]]),
        ]
        for task_id, (keys, chains) in enumerate(cases, start=1):
            with self.subTest(keys=keys):
                with self.backup(task_id, **keys) as conn:
                    ack = conn.read_ack().json()
                    self.assertEqual(ack["error_code"], 0)
                    self.assertEqual(self.paths(ack["disks"]), chains)
                    for path in [p for chain in chains for p in chain]:
                        content, finish = conn.read_file_stream()
                        self.assertEqual(finish, TRANSMITTED, path)
                        self.assertEqual(sha256(content), sha256_file(path), path)
                    self.assertTrue(conn.closed_without_data())
                self.assertEqual(result_code(self.sandbox, task_id), 0)

    def test_records_hold_at_most_two_mib(self):
        with self.backup(1, is_full=True, backup_disks=["vdb"]) as conn:
            conn.read_ack()
            offsets = []
            while True:
                offset, length, finish, payload = conn.read_record()
                if finish != TRANSMITTING:
                    break
                self.assertLessEqual(length, 2 << 20)
                self.assertEqual(len(payload), length)
                offsets.append(offset)
            self.assertEqual((offset, length, finish), (0, 0, TRANSMITTED))
        self.assertEqual(offsets, list(range(0, os.path.getsize(self.vm.vdb), 2 << 20)))

    def test_chains_only_for_both_control_codes(self):
        for task_id, ctl_code in ((1, 13), (2, 14)):
            with self.subTest(ctl_code=ctl_code):
                with self.backup(task_id, ctl_code, download_type=CHAINS_ONLY,
                                 is_full=True) as conn:
                    ack = conn.read_ack().json()
                    self.assertEqual(self.paths(ack["disks"]),
                                     [self.vm.vda_chain, [self.vm.vdb]])
                    self.assertTrue(conn.closed_without_data())
                self.assertEqual(result_code(self.sandbox, task_id), 0)

    def test_refusals(self):
        cases = [
            # keys -> acknowledged code and result
            (dict(vm_uuid=str(uuid.uuid4()), download_type=CHAINS_ONLY), 1033),
            (dict(vm_uuid=str(uuid.uuid4())), 1033),
            (dict(is_full="yes"), 6047),
            # A refused message counts as download type 0 whatever it named.
            (dict(download_type=ONE_FILE, offset=-1, disk_path=self.vm.vdb), 6047),
            # Chains that fail half way are sent as far as they went: none here.
            (dict(external_snap=True, backup_disks=["vdb"], is_full=True), 1033),
        ]
        for task_id, (keys, expected) in enumerate(cases, start=1):
            with self.subTest(keys=keys):
                with self.backup(task_id, **keys) as conn:
                    self.assertEqual(conn.read_ack().json(),
                                     {"error_code": expected, "disks": None})
                    self.assertTrue(conn.closed_without_data())
                self.assertEqual(result_code(self.sandbox, task_id), expected)

    # One file from an offset ----------------------------------------------------

    def test_one_file_from_an_offset_without_acknowledgement(self):
        path = self.vm.vda_chain[0]
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            data = f.read()
        cases = [0, size - 1000, size - 1, size, size + 4096]
        for task_id, offset in enumerate(cases, start=1):
            with self.subTest(offset=offset):
                with self.backup(task_id, download_type=ONE_FILE, disk_path=path,
                                 offset=offset) as conn:
                    received = bytearray()
                    while True:
                        # The very first bytes are a record, never an acknowledgement.
                        rec_offset, length, finish, payload = conn.read_record()
                        if finish != TRANSMITTING:
                            break
                        self.assertEqual(rec_offset, offset + len(received))
                        received += payload
                    self.assertEqual((rec_offset, length, finish), (0, 0, TRANSMITTED))
                    self.assertEqual(bytes(received), data[offset:])
                    self.assertTrue(conn.closed_without_data())
                self.assertEqual(result_code(self.sandbox, task_id), 0)

    def test_a_missing_file_is_refused_and_not_created(self):
        path = os.path.join(self.scratch, "missing.qcow2")
        with self.backup(1, download_type=ONE_FILE, disk_path=path, offset=0) as conn:
            self.assertEqual(conn.read_record(), (0, 0, TRANS_FAILED, b""))
            self.assertTrue(conn.closed_without_data())
        self.assertEqual(result_code(self.sandbox, 1), 63)
        self.assertFalse(os.path.lexists(path))

    # The LAN-free directory ----------------------------------------------------

    def test_a_failed_lan_request_leaves_the_named_directory(self):
        marker = os.path.join(self.scratch, "kept")
        open(marker, "w").close()
        with self.backup(1, vm_uuid=str(uuid.uuid4()), lanfree_backup_dir=self.scratch) as conn:
            self.assertEqual(conn.read_ack().json()["error_code"], 1033)
            self.assertTrue(conn.closed_without_data())
        self.assertEqual(result_code(self.sandbox, 1), 1033)
        self.assertTrue(os.path.exists(marker))

    def test_lan_free_without_a_usable_directory_fails_after_the_acknowledgement(self):
        a_file, a_file_seen = self.on_lun("a-file")
        with open(a_file_seen, "w") as f:
            f.write("kept")
        for task_id, directory in enumerate(["", a_file], start=1):
            with self.subTest(lanfree_backup_dir=directory):
                with self.backup(task_id, transport_mode=LAN_FREE, lanfree_backup_dir=directory,
                                 backup_disks=["vdb"], is_full=True) as conn:
                    self.assertEqual(conn.read_ack().json()["error_code"], 0)
                    self.assertEqual(conn.read_record(), (0, 0, TRANS_FAILED, b""))
                    self.assertTrue(conn.closed_without_data())
                self.assertEqual(result_code(self.sandbox, task_id), 1041)
        with open(a_file_seen) as f:
            self.assertEqual(f.read(), "kept")

    def lan_free(self, task_id, directory, chain, **keys):
        """A LAN-free backup acknowledging `chain`; returns the closing state and result."""
        with self.backup(task_id, transport_mode=LAN_FREE, lanfree_backup_dir=directory,
                         is_full=True, **keys) as conn:
            self.assertEqual(self.paths(conn.read_ack().json()["disks"]), [chain])
            while True:
                _, _, finish, _ = conn.read_record()
                if finish != TRANSMITTING:
                    break
            self.assertTrue(conn.closed_without_data())
        return finish, result_code(self.sandbox, task_id, timeout=120)

    def test_lan_free_copy_lands_in_a_new_directory(self):
        inner, directory = self.on_lun("new", "point")
        chain = self.vm.vda_chain[1:]
        finish, code = self.lan_free(1, inner, chain, backup_disks=["vda"],
                                     external_snap=True)
        self.assertEqual((finish, code), (TRANSMITTED, 0))
        names = [os.path.basename(p) for p in chain]
        self.assertEqual(sorted(os.listdir(directory)), sorted(names + [self.vm.uuid + ".xml"]))
        for path in chain:
            self.assertEqual(sha256_file(os.path.join(directory, os.path.basename(path))),
                             sha256_file(path))
        with open(os.path.join(directory, self.vm.uuid + ".xml")) as f:
            self.assertEqual(self.vm.domain_disks(f.read()), self.vm.disks_kept(["vda"]))

    def test_failed_lan_free_request_removes_only_a_directory_it_created(self):
        # The qcow2 disk has no internal snapshot of that name to revert to: the copy fails.
        inner, created = self.on_lun("created")
        finish, code = self.lan_free(1, inner, self.vm.vda_chain, backup_disks=["vda"],
                                     snapshot_name="zo-no-such-snapshot")
        self.assertEqual(finish, TRANS_FAILED)
        self.assertNotEqual(code, 0)
        self.assertFalse(os.path.lexists(created))

        inner, existing = self.on_lun("existing")
        os.mkdir(existing)
        open(os.path.join(existing, "kept"), "w").close()
        finish, code = self.lan_free(2, inner, self.vm.vda_chain, backup_disks=["vda"],
                                     snapshot_name="zo-no-such-snapshot")
        self.assertEqual(finish, TRANS_FAILED)
        self.assertNotEqual(code, 0)
        self.assertTrue(os.path.exists(os.path.join(existing, "kept")))

    # An exception in the data phase ---------------------------------------------

    def test_an_exception_in_the_data_phase_fails_the_backup_alone(self):
        # The agent's test fault: std::bad_alloc at the first step that commits of work
        # on vda's newest file (the stream's first record; the LAN-free definition). The
        # backup ends with its failure record and code, the log names the exception, no
        # directory is left, and a backup of vdb alone then streams whole.
        self.sandbox.agents[-1].stop()
        self.sandbox.start_agent(prefix=["env", "ZO_TEST_WORK_THROWS=" + self.vm.vda_chain[0]])
        inner, directory = self.on_lun("thrown")
        cases = (("LAN", {}),
                 ("LAN-free", dict(transport_mode=LAN_FREE, lanfree_backup_dir=inner)))
        for task_id, (label, keys) in enumerate(cases, start=1):
            with self.subTest(label):
                with self.backup(task_id, is_full=True, backup_disks=["vda"], **keys) as conn:
                    self.assertEqual(conn.read_ack().json()["error_code"], 0)
                    self.assertEqual(conn.read_record(), (0, 0, TRANS_FAILED, b""))
                    self.assertTrue(conn.closed_without_data())
                self.assertEqual(result_code(self.sandbox, task_id), 65)
                self.assertIn("work on %s ended by exception: std::bad_alloc"
                              % self.vm.vda_chain[0], self.sandbox.log_text())
                self.assertFalse(os.path.lexists(directory))
        with self.backup(3, is_full=True, backup_disks=["vdb"]) as conn:
            self.assertEqual(self.paths(conn.read_ack().json()["disks"]), [[self.vm.vdb]])
            content, finish = conn.read_file_stream()
            self.assertEqual((finish, sha256(content)), (TRANSMITTED, sha256_file(self.vm.vdb)))
        self.assertEqual(result_code(self.sandbox, 3), 0)


BLOCK = 2 << 20


class StreamedWireTest(SandboxTestCase):
    """One disk file from an offset (download type 2) as the bytes on the connection: a
    24-byte record (reserved bytes zero) before each 2 MiB block, the last one shorter,
    then the end record and nothing more, for volumes of every shape a dir pool holds."""

    SHAPES = {
        # name -> size, (offset, length) of the data written; the rest are holes
        "empty.raw": (0, []),
        "odd.raw": (3 * BLOCK + 12345, [(0, 3 * BLOCK + 12345)]),
        "sparse.raw": (5 * BLOCK + 777, [(BLOCK // 2, 100), (4 * BLOCK + 5, 3000)]),
    }

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-wire-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for name, (size, pieces) in self.SHAPES.items():
            with open(os.path.join(self.dir, name), "wb") as f:
                f.truncate(size)
                for at, length in pieces:
                    f.seek(at)
                    f.write(os.urandom(length))
        pool = "zo-e2e-wirepool-" + uuid.uuid4().hex[:12]
        virsh("pool-create-as", pool, "dir", "--target", self.dir)
        self.addCleanup(subprocess.run, ["virsh", "-c", "qemu:///system", "pool-destroy", pool],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.sandbox.start_agent()

    def test_each_block_follows_its_record_byte_for_byte(self):
        cases = [("empty.raw", 0), ("odd.raw", 0), ("odd.raw", 999), ("odd.raw", BLOCK),
                 ("sparse.raw", 0), ("sparse.raw", 4096)]
        for task_id, (name, offset) in enumerate(cases, start=1):
            with self.subTest(file=name, offset=offset):
                path = os.path.join(self.dir, name)
                with open(path, "rb") as f:
                    content = f.read()
                expected = b"".join(
                    DATA_RECORD.pack(at, len(content[at:at + BLOCK]), TRANSMITTING)
                    + content[at:at + BLOCK] for at in range(offset, len(content), BLOCK))
                expected += DATA_RECORD.pack(0, 0, TRANSMITTED)
                with send_request(self.sandbox, {"ctl_code": 14, "task_id": task_id,
                                                 "download_type": ONE_FILE, "disk_path": path,
                                                 "offset": offset}) as conn:
                    wire = conn.recv_exact(len(expected))
                    self.assertTrue(conn.closed_without_data())
                first_difference = next((i for i, (a, b) in enumerate(zip(wire, expected))
                                         if a != b), None)
                self.assertIsNone(first_difference)
                self.assertEqual(result_code(self.sandbox, task_id), 0)


if __name__ == "__main__":
    unittest.main()
