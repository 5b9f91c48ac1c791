"""Every answer of a whole-VM recovery (code 6) reaches a server that streams its point
right after its request, whichever road the answer takes: the agent reads and drops
what the server still sends, so the server gets to the answer and a clean close, never
a reset that throws the answer away. Here the answers given before any work: 1813
(libvirt unreachable) and the failure after an exception (the agent's test fault
ZO_TEST_WORK_THROWS="request 6", std::bad_alloc before the request is dispatched). The
twin of each: a server that sends nothing more reads the same answer."""

import threading
import unittest
import uuid

from backup_fixture import MIB
from test_whole_vm_recovery import LAN, REBUILD, send_stream
from zo_harness import SandboxTestCase, send_request

CONNECT_TO_HOST_FAILED = 1813
FAILURE = 1
# Far more than the kernel's socket buffers hold on either side: the server's last
# records can only go once the agent reads.
STREAM = 32 * MIB


def code6(task_id):
    return {"ctl_code": 6, "task_id": task_id, "uuid": str(uuid.uuid4()),
            "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": REBUILD,
            "transport_mode": LAN, "is_external_snapshot": False, "storage_pool": "default",
            "vswitch": "", "rebuild": {"new_vmname": "zo-e2e-drain"}}


class AnswerDrainCase(SandboxTestCase):

    def answer_to(self, streams, task_id):
        """Sends a code 6 and, with streams, a point's stream right after it from a thread
        of its own, as a server that writes before it reads; then reads the answer and
        the end. Returns (answer, how the connection ended, what the send met)."""
        sent = []
        with send_request(self.sandbox, code6(task_id)) as conn:
            sender = None
            if streams:
                def stream():
                    try:
                        send_stream(conn, b"\x5a" * STREAM)
                        sent.append("all sent")
                    except OSError as exc:
                        sent.append(type(exc).__name__)
                sender = threading.Thread(target=stream, daemon=True)
                sender.start()
                sender.join(timeout=120)
                self.assertFalse(sender.is_alive(), "the stream never went")
            try:
                ack = conn.read_ack().json()
                end = "closed" if conn.sock.recv(1) == b"" else "data after the answer"
            except ConnectionResetError:
                ack, end = None, "reset"
        return ack, end, sent

    def assert_answered_whole(self, want, prefix=()):
        """Each case on an agent of its own, started with prefix: the answer want, then
        a clean close, for a server that streams and one that does not."""
        for task_id, streams in enumerate((True, False), 1):
            with self.subTest(streams=streams):
                if self.sandbox.agents:
                    self.sandbox.agents[-1].stop()
                self.sandbox.start_agent(prefix=prefix)
                ack, end, sent = self.answer_to(streams, task_id)
                self.assertEqual(ack, {"error_code": want})
                self.assertEqual(end, "closed")
                self.assertEqual(sent, ["all sent"] if streams else [])
                self.assert_serving()


class LibvirtUnreachableAnswerTest(AnswerDrainCase):
    hide_libvirt = True  # tmpfs over /run/libvirt: no daemon socket to connect to
    needs_libvirt = False

    def test_the_1813_answer_reaches_a_streaming_server(self):
        self.assert_answered_whole(CONNECT_TO_HOST_FAILED)


class ExceptionAnswerTest(AnswerDrainCase):

    def test_the_answer_after_an_exception_reaches_a_streaming_server(self):
        self.assert_answered_whole(FAILURE, ["env", "ZO_TEST_WORK_THROWS=request 6"])
        self.assertEqual(self.sandbox.log_text().count(
            "request ended by exception: std::bad_alloc"), 2)


if __name__ == "__main__":
    unittest.main()
