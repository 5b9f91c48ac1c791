"""The chains of a running VM: qemu holds locks on every image of the chain, and the
backing files must still be reported (and backed up), not silently dropped."""

import unittest

from backup_fixture import BackupVm, result_code, sha256, sha256_file
from zo_client import TRANSMITTED
from zo_harness import SandboxTestCase, send_request


class RunningVmTest(SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.vm = BackupVm()
        self.addCleanup(self.vm.close)
        self.vm.start()  # type='qemu': TCG, no KVM needed
        self.sandbox.start_agent()

    def test_running_vm_keeps_its_backing_files(self):
        vm = self.vm
        with send_request(self.sandbox, {"ctl_code": 15, "task_id": 1, "vm_uuid": vm.uuid,
                                         "backup_disks": ["vda"]}) as conn:
            ack = conn.read_ack().json()
        self.assertEqual(ack["error_code"], 0)
        self.assertEqual([f["path"] for f in ack["disks"][0]], vm.vda_chain)
        self.assertEqual([f["backing_store"] for f in ack["disks"][0]],
                         ["/mid.qcow2", "/base.qcow2", ""])
        self.assertEqual(result_code(self.sandbox, 1), 0)

        # The full backup streams all three; the backing files do not change while
        # the VM runs, since it writes only to the top overlay.
        with send_request(self.sandbox, {"ctl_code": 14, "task_id": 2, "vm_uuid": vm.uuid,
                                         "backup_disks": ["vda"], "is_full": True,
                                         "transport_mode": 1, "download_type": 0}) as conn:
            ack = conn.read_ack().json()
            self.assertEqual([f["path"] for f in ack["disks"][0]], vm.vda_chain)
            for path in vm.vda_chain:
                content, finish = conn.read_file_stream()
                self.assertEqual(finish, TRANSMITTED)
                if path != vm.vda_chain[0]:
                    self.assertEqual(sha256(content), sha256_file(path), path)
        self.assertEqual(result_code(self.sandbox, 2), 0)


if __name__ == "__main__":
    unittest.main()
