"""Resources a peer can make the agent hold are bounded: requests in progress (a
setting, kept below what the descriptor limit affords), the time a request frame may
take to arrive, and the time a peer may stall a stream. Beyond the bound a connection
is closed at once; a stalled peer loses its worker within the send time-out; the
agent never dies of it and serves normally again once the peers are gone."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from backup_fixture import MIB, result_code
from zo_client import Connection, PeerClosed, TRANSMITTING, build_frame, request_body
from zo_harness import SandboxTestCase, send_request, virsh

ADDRESS_REQUEST = {"ctl_code": 25, "task_id": 5}


def ask_address(sandbox):
    """One address request: 'answered', or 'refused' when the agent closed the
    connection without a byte."""
    with Connection(sandbox.connect(timeout=60)) as conn:
        try:
            conn.send(build_frame(request_body(ADDRESS_REQUEST)))
            ack = conn.read_ack().json()
        except (PeerClosed, ConnectionResetError, BrokenPipeError):
            return "refused"
        if ack != {"agent_ip": "", "error_code": 0}:
            return "wrong answer %r" % ack
        return "answered" if conn.closed_without_data() else "answer followed by data"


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
            results = ask_concurrently(self.sandbox, 100)
            self.assertEqual(len(results), 100)
            self.assertEqual(set(results) - {"answered", "refused"}, set(), results)
            self.assertIsNone(agent.popen.poll(), agent.output())
        finally:
            for sock in idle:
                sock.close()
        self.sandbox.wait_for_log(r"requests in progress, connection refused")
        self.sandbox.wait_for_log(r"descriptor limit 256, at most 12 requests in progress")

        # Once the idle peers have gone their workers end, and requests are served again.
        self.sandbox.wait_for_log(r"request: ctl code 0 execution failed, \[error_code:25\]",
                                  count=12)
        self.assertEqual(wait_answered(self.sandbox), "answered")
        results = ask_concurrently(self.sandbox, 30)
        self.assertEqual(set(results) - {"answered", "refused"}, set(), results)
        self.assertIn("answered", results)
        self.assert_serving()
        self.assertIsNone(agent.popen.poll(), agent.output())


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

        # The one request in progress is the stalled one: another is closed at once.
        self.sandbox.wait_for_log(r"at most 1 requests in progress, send time-out 2 s")
        self.assertEqual(ask_address(self.sandbox), "refused")

        # The send gives up (send failure, 24) while the peer is still connected, and
        # its slot serves the next request.
        self.assertEqual(result_code(self.sandbox, 41, timeout=120), 24)
        self.assertEqual(wait_answered(self.sandbox), "answered")


if __name__ == "__main__":
    unittest.main()
