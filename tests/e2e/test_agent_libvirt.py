"""The agent beside a libvirtd it cannot use, and beside disk files that would block a
read: it listens and answers what needs nothing of libvirt at once, a request that
needs libvirt answers 1813, and a chain file that is no regular file or block device
is refused before anything reads it."""

import os
import re
import shutil
import signal
import tempfile
import unittest
import uuid

from backup_fixture import result_code
from mount_fixture import PrivateLibvirtTestCase
from zo_harness import SandboxTestCase, send_request

CONNECT_TO_HOST_FAILED = 1813
ADDRESS_ACK = {"agent_ip": "", "error_code": 0}
OPEN_FAILED = r"virConnectOpen connect host failed,err: .+$"
# A connection's open gives up after 30 s, a call after about 30 s of unanswered
# probes: far above both, for a loaded CI host.
BOUND = 240


class LibvirtUnreachableTest(SandboxTestCase):
    hide_libvirt = True  # tmpfs over /run/libvirt: no daemon socket to connect to
    needs_libvirt = False

    def test_only_requests_that_need_libvirt_fail_and_say_so(self):
        self.sandbox.start_agent()
        # The replay at start-up tries its own connection once.
        self.sandbox.wait_for_log(OPEN_FAILED)
        rows = ((25, ADDRESS_ACK, 0),
                (15, {"error_code": CONNECT_TO_HOST_FAILED}, CONNECT_TO_HOST_FAILED),
                (14, {"error_code": CONNECT_TO_HOST_FAILED}, CONNECT_TO_HOST_FAILED))
        for task_id, (code, ack, result) in enumerate(rows, start=1):
            with self.subTest(ctl_code=code):
                body = {"ctl_code": code, "task_id": task_id, "vm_uuid": str(uuid.uuid4())}
                with send_request(self.sandbox, body) as conn:
                    self.assertEqual(conn.read_ack().json(), ack)
                    self.assertTrue(conn.closed_without_data())
                self.assertEqual(result_code(self.sandbox, task_id), result)
        # Once per request that needed the connection, none for the address.
        self.assertEqual(len(self.sandbox.wait_for_log(OPEN_FAILED, count=3)), 3)


class FrozenLibvirtdTest(PrivateLibvirtTestCase):
    """The sandbox's own libvirtd, stopped with SIGSTOP as a hung daemon would be: it
    accepts connections and answers nothing."""

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-frozen-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.virsh_in("pool-create-as", "zo-e2e-frozen", "dir", "--target", self.dir)
        self.task = 0

    def define_vm(self, disk, fmt="raw"):
        """A VM of the sandbox's libvirtd on the one disk file `disk`; its UUID."""
        vm_uuid = str(uuid.uuid4())
        xml = ("<domain type='qemu'><name>zo-e2e-%s</name><uuid>%s</uuid>"
               "<memory unit='MiB'>64</memory><vcpu>1</vcpu>"
               "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
               "<disk type='file' device='disk'><driver name='qemu' type='%s'/>"
               "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
               "</devices></domain>" % (vm_uuid[:8], vm_uuid, fmt, disk))
        path = os.path.join(self.dir, "zo-e2e-%s.xml" % vm_uuid[:8])
        with open(path, "w") as f:
            f.write(xml)
        self.virsh_in("define", path)
        os.unlink(path)
        return vm_uuid

    def raw_vm(self):
        disk = os.path.join(self.dir, "disk-%s.img" % uuid.uuid4().hex[:8])
        with open(disk, "wb") as f:
            f.truncate(1 << 20)
        self.virsh_in("pool-refresh", "zo-e2e-frozen")
        return self.define_vm(disk), disk

    def disk_info(self, vm_uuid):
        """Sends a code 15 for vm_uuid; the open connection and its task id."""
        self.task += 1
        conn = send_request(self.sandbox, {"ctl_code": 15, "task_id": self.task,
                                           "vm_uuid": vm_uuid})
        conn.sock.settimeout(BOUND)
        return conn, self.task

    def assert_disk_reported(self, vm_uuid, disk):
        conn, task = self.disk_info(vm_uuid)
        with conn:
            ack = conn.read_ack().json()
        self.assertEqual(ack["error_code"], 0)
        self.assertEqual([f["path"] for f in ack["disks"][0]], [disk])
        self.assertEqual(result_code(self.sandbox, task), 0)

    def freeze(self):
        os.kill(self.libvirtd_pid, signal.SIGSTOP)
        self.addCleanup(self.thaw)

    def thaw(self):
        try:
            os.kill(self.libvirtd_pid, signal.SIGCONT)
        except ProcessLookupError:
            pass

    def assert_answers_while_frozen(self, vm_uuid):
        """A code 15 waits on the frozen daemon; six address requests sent meanwhile are
        all answered; the code 15 then answers 1813."""
        pending, task = self.disk_info(vm_uuid)
        addresses = [send_request(self.sandbox, {"ctl_code": 25}) for _ in range(6)]
        for conn in addresses:
            with conn:
                conn.sock.settimeout(BOUND)
                self.assertEqual(conn.read_ack().json(), ADDRESS_ACK)
        with pending:
            # Met at the open of a connection, or at a call on one kept from an earlier
            # request (its acknowledgement then carries its keys): 1813 either way.
            self.assertEqual(pending.read_ack().json()["error_code"], CONNECT_TO_HOST_FAILED)
        self.assertEqual(result_code(self.sandbox, task), CONNECT_TO_HOST_FAILED)

    def test_requests_while_libvirtd_is_frozen(self):
        vm_uuid, disk = self.raw_vm()
        self.assert_disk_reported(vm_uuid, disk)
        self.freeze()
        self.assert_answers_while_frozen(vm_uuid)
        self.thaw()
        self.assert_disk_reported(vm_uuid, disk)

    def test_agent_started_while_libvirtd_is_frozen(self):
        vm_uuid, disk = self.raw_vm()
        self.sandbox.agents[-1].stop()
        self.freeze()
        # Listening does not wait for libvirtd (the harness waits up to 30 s).
        self.sandbox.start_agent()
        self.assert_answers_while_frozen(vm_uuid)
        self.thaw()
        self.assert_disk_reported(vm_uuid, disk)

    def test_a_fifo_in_place_of_a_disk_is_refused_unread(self):
        for fmt in ("raw", "qcow2", "vmdk"):
            with self.subTest(format=fmt):
                fifo = os.path.join(tempfile.mkdtemp(dir=self.dir), "disk.%s" % fmt)
                os.mkfifo(fifo)
                vm_uuid = self.define_vm(fifo, fmt)
                conn, task = self.disk_info(vm_uuid)
                with conn:
                    ack = conn.read_ack().json()
                self.assertNotEqual(ack["error_code"], 0)
                self.assertIsNone(ack["disks"])
                self.assertNotEqual(result_code(self.sandbox, task), 0)
                self.sandbox.wait_for_log(
                    r"chain file %s refused: it is neither a regular file nor a block "
                    r"device$" % re.escape(fifo))
                with send_request(self.sandbox, {"ctl_code": 25}) as address:
                    self.assertEqual(address.read_ack().json(), ADDRESS_ACK)
        # A regular file in the same place is read as ever.
        vm_uuid, disk = self.raw_vm()
        self.assert_disk_reported(vm_uuid, disk)


if __name__ == "__main__":
    unittest.main()
