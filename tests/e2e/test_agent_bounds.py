"""Resources a peer can make the agent hold are bounded: requests in progress (a
setting, kept below what the descriptor limit affords), the time a request frame may
take to arrive, the time a peer may stall a stream it sends (RecvTimeout) and the time
it may stall one it reads (SendTimeout). At the bound the agent stops accepting: new
connections wait in the listen backlog until a request ends, and are then served. A
stalled peer loses its request slot within the time-out; the agent never dies of it."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from backup_fixture import MIB, result_code
from zo_client import DATA_RECORD, TRANSMITTING, Connection, build_frame, request_body
from zo_harness import SandboxTestCase, ask_address, send_request, virsh

ADDRESS_REQUEST = {"ctl_code": 25, "task_id": 5}


def wait_answered(sandbox, timeout=60):
    """Asks until a request is answered: a worker counts itself out only after its result
    line, once its connections are closed."""
    deadline = time.monotonic() + timeout
    while True:
        outcome = ask_address(sandbox)
        if outcome != "refused" or time.monotonic() > deadline:
            return outcome
        time.sleep(0.2)


def ask_concurrently(sandbox, count):
    results = []
    lock = threading.Lock()

    def one():
        try:
            outcome = ask_address(sandbox)
        except Exception as exc:  # reported by the test, never swallowed
            outcome = "error %r" % exc
        with lock:
            results.append(outcome)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


class RequestBoundsTest(SandboxTestCase):

    def test_idle_peers_at_a_low_descriptor_limit_cannot_bring_the_agent_down(self):
        agent = self.sandbox.start_agent(prefix=["prlimit", "--nofile=256:256", "--"])
        idle = []
        try:
            for _ in range(300):
                sock = self.sandbox.connect(timeout=30)
                sock.send(build_frame(request_body(ADDRESS_REQUEST))[:70])
                idle.append(sock)
            self.sandbox.wait_for_log(r"descriptor limit 256, at most 12 requests in progress")
            self.sandbox.wait_for_log(
                r"12 requests in progress, new connections wait in the listen backlog")
            # Only the 12 it can serve were taken; the rest wait in the kernel's queue and
            # cost the agent no descriptor.
            self.assertEqual(self.sandbox.log_text().count("new NetAccept!"), 12)
            self.assertLess(len(os.listdir("/proc/%d/fd" % agent.pid)), 256)
            self.assertIsNone(agent.popen.poll(), agent.output())
        finally:
            for sock in idle:
                sock.close()

        # Every idle peer is taken in turn once it has gone, none is dropped, and
        # requests are served again.
        self.sandbox.wait_for_log(r"request: ctl code 0 execution failed, \[error_code:25\]",
                                  count=300)
        results = ask_concurrently(self.sandbox, 100)
        self.assertEqual(results, ["answered"] * 100)
        self.assertIsNone(agent.popen.poll(), agent.output())

    def test_a_burst_of_200_requests_is_answered_in_full(self):
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"at most 64 requests in progress")
        results = ask_concurrently(self.sandbox, 200)
        self.assertEqual(results, ["answered"] * 200)
        self.assertEqual(len(re.findall(r"\[task_id = 5\] request: .*successful",
                                        self.sandbox.log_text())), 200)


class StalledPeerTest(SandboxTestCase):
    """One request at a time and a send time-out of 2 s, set in the agent's settings."""

    def setUp(self):
        super().setUp()
        tag = uuid.uuid4().hex[:12]
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-stall-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.disk = os.path.join(self.dir, "big.raw")
        # Far more than the socket buffers of both ends hold.
        with open(self.disk, "wb") as f:
            for _ in range(64):
                f.write(b"\x37" * MIB)
        self.pool = "zo-e2e-stallpool-" + tag
        virsh("pool-create-as", self.pool, "dir", "--target", self.dir)
        self.addCleanup(subprocess.run, ["virsh", "-c", "qemu:///system", "pool-destroy",
                                         self.pool], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=120)
        self.sandbox.write_agent_conf("MaxRequests=1\nSendTimeout=2\n")
        self.sandbox.start_agent()

    def test_a_peer_that_stops_reading_frees_its_worker(self):
        stalled = Connection(self.sandbox.connect(timeout=60))
        self.addCleanup(stalled.close)
        stalled.send(build_frame(request_body(
            {"ctl_code": 14, "task_id": 41, "download_type": 2, "disk_path": self.disk,
             "offset": 0})))
        # The stream has started; from here on the peer reads nothing.
        self.assertEqual(stalled.read_record()[2], TRANSMITTING)

        # The one request in progress is the stalled one: another waits for its slot.
        self.sandbox.wait_for_log(r"at most 1 requests in progress, send time-out 2 s")
        self.assertEqual(ask_address(self.sandbox), "answered")

        # The send gave up (send failure, 24) while the peer was still connected, and
        # only then did its slot serve the waiting request.
        self.assertEqual(result_code(self.sandbox, 41, timeout=1), 24)
        tasks = [task for task, _ in self.sandbox.result_lines()]
        self.assertEqual(tasks, ["41", "5"])


def recovery_request(task):
    """A whole-VM recovery over a VM that does not exist; its streams never finish here,
    so it fails in the receive of the backup point's description, before any VM is
    touched."""
    return {"ctl_code": 6, "task_id": task, "uuid": str(uuid.uuid4()),
            "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": 0,
            "origin": {"vm_name": "zo-e2e-absent"}, "transport_mode": 1,
            "is_external_snapshot": False, "storage_pool": "default", "vswitch": "br-zo"}


class ReceiveTimeoutTest(SandboxTestCase):
    """A peer that streams data to the agent (a recovery's description, here) keeps its
    request while bytes keep coming and loses it RecvTimeout seconds after the last."""

    def test_a_trickling_peer_keeps_its_request_and_a_stalled_one_loses_it(self):
        self.sandbox.write_agent_conf("MaxRequests=1\nRecvTimeout=2\n")
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"at most 1 requests in progress, .* receive time-out 2 s")
        conn = send_request(self.sandbox, recovery_request(61))
        self.addCleanup(conn.close)
        # Eight seconds of a trickle, four times the time-out, never 2 s without a byte.
        stream = DATA_RECORD.pack(0, 40, TRANSMITTING) + b"<backup_vm_info>" + b" " * 24
        for at in range(0, len(stream), 8):
            conn.send(stream[at:at + 8])
            time.sleep(1)
        self.assertNotIn("61", [task for task, _ in self.sandbox.result_lines()])

        # Then the peer stops, still connected: the request fails as a failed receive,
        # and says so to the peer.
        self.assertEqual(conn.read_ack().json()["error_code"], 25)
        self.assertTrue(conn.closed_without_data())
        self.assertEqual(result_code(self.sandbox, 61), 25)
        self.sandbox.wait_for_log(r"no data from peer 127\.0\.0\.1 for 2 s, receive given up")
        # Its slot serves the next request.
        self.assertEqual(ask_address(self.sandbox), "answered")

    def test_64_stalled_peers_hold_the_slots_until_the_time_out_frees_them(self):
        self.sandbox.write_agent_conf("RecvTimeout=4\n")
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"at most 64 requests in progress, .* receive time-out 4 s")
        stalled = []
        try:
            for i in range(64):
                conn = send_request(self.sandbox, recovery_request(100 + i))
                stalled.append(conn)
                # A record that announces 100 bytes, and 10 of them.
                conn.send(DATA_RECORD.pack(0, 100, TRANSMITTING) + b"x" * 10)
            self.sandbox.wait_for_log(
                r"64 requests in progress, new connections wait in the listen backlog")

            # The 65th waits for a slot, and is answered once a stalled one has lost its.
            self.assertEqual(ask_address(self.sandbox), "answered")
            tasks = [int(task) for task, _ in self.sandbox.result_lines()]
            self.assertIn(5, tasks)
            before = tasks[:tasks.index(5)]
            self.assertNotEqual(before, [])
            self.assertTrue(set(before) <= set(range(100, 164)), tasks)
            for conn in stalled:
                self.assertEqual(conn.read_ack().json()["error_code"], 25)
        finally:
            for conn in stalled:
                conn.close()
        for task in range(100, 164):
            self.assertEqual(result_code(self.sandbox, task), 25)
        self.sandbox.wait_for_log(r"no data from peer 127\.0\.0\.1 for 4 s", count=64)


if __name__ == "__main__":
    unittest.main()
