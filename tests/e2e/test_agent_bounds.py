"""Resources a peer can make the agent hold are bounded: requests in progress (a
setting, kept below what the descriptor limit affords), connections still sending their
request frame (read before they take a slot, the oldest incomplete one closed for a newer
one at their bound), the time a request frame may take to arrive (FrameTimeout), the time
a peer may stall a stream it sends (RecvTimeout) and the time it may stall one it reads
(SendTimeout), and what a request body may hold (values and depth, counted before a tree
is built). At the bound on requests the agent stops accepting: new connections wait
in the listen backlog until a request ends, and are then served. A stalled peer loses
its place within the time-out; the agent never dies of it."""

import json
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
from zo_client import (DATA_RECORD, TRANSMITTED, TRANSMITTING, Connection, build_frame,
                       request_body)
from zo_harness import (SandboxTestCase, ask_address, result_line_text, run_concurrently,
                        send_request, virsh)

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
    return run_concurrently(lambda: ask_address(sandbox), count)


class RequestBoundsTest(SandboxTestCase):

    def test_idle_peers_at_a_low_descriptor_limit_cannot_bring_the_agent_down(self):
        agent = self.sandbox.start_agent(prefix=["prlimit", "--nofile=256:256", "--"])
        self.sandbox.wait_for_log(r"descriptor limit 256, at most 9 requests in progress, .*"
                                  r"at most 48 connections sending theirs$")
        idle = []
        try:
            for _ in range(300):
                sock = self.sandbox.connect(timeout=30)
                sock.send(build_frame(request_body(ADDRESS_REQUEST))[:70])
                idle.append(sock)
            # At most 48 incomplete frames are held: each newer connection closed the
            # oldest one, and a whole request is served beside them.
            self.sandbox.wait_for_log(r"48 connections are sending requests: the oldest "
                                      r"incomplete one is closed for each newer one$")
            self.assertEqual(ask_address(self.sandbox, 6, source="127.0.0.2"), "answered")
            self.assertLess(len(os.listdir("/proc/%d/fd" % agent.pid)), 256)
            self.assertIsNone(agent.popen.poll(), agent.output())
            # Every idle peer is closed by the agent, without a reply: for a newer
            # connection, or at the frame time-out.
            for sock in idle:
                self.assertTrue(Connection(sock).closed_without_data(timeout=30))
        finally:
            for sock in idle:
                sock.close()
        self.sandbox.wait_for_log(r"request from peer 127\.0\.0\.1 not received within the "
                                  r"deadline$")

        # Requests are served as before.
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


MAX_BODY = 4 * MIB
# What a body may hold (common/d3odiv_common.h).
MAX_VALUES, MAX_DEPTH = 4096, 32


def padded(pad):
    """A code 25 request whose "pad" holds the JSON text `pad`; beside it the root, three
    keys and two numbers: seven values, one level."""
    return ('{"ctl_code": 25, "task_id": 31, "pad": %s}' % pad).encode() + b"\0"


def filled(unit):
    """A request whose "pad" array repeats `unit` up to the 4 MiB bound."""
    count = (MAX_BODY - len(padded("[]"))) // (len(unit) + 1)
    return padded("[" + ",".join([unit] * count) + "]")


def many_keys():
    keys = ['"k%d": 0' % i for i in range(300000)]
    return ('{"ctl_code": 25, "task_id": 31, %s}' % ", ".join(keys)).encode() + b"\0"


def nest(depth):
    return "[" * depth + "]" * depth


# Bodies within the 4 MiB bound that hold more than a request: each refused as one that
# is not JSON, without a tree built for it (2 million values cost the tree some 400 MiB).
BEYOND_BOUNDS = {
    "2 million numbers": filled("1"),
    "900 nested arrays, repeated": filled(nest(900)),
    "300 000 keys": many_keys(),
    "one value more than the bound": padded(json.dumps(["sd"] * (MAX_VALUES - 6))),
    "one level more than the bound": padded(nest(MAX_DEPTH)),
}
# Texts filling a body to the byte: decoded over the body's own bytes.
TEXT_ROOM = MAX_BODY - len(padded('""'))
LONG_TEXTS = {
    "one text": padded('"' + "x" * TEXT_ROOM + '"'),
    "escapes and surrogate pairs": padded(
        '"' + "\\n\\ud83d\\ude00" * (TEXT_ROOM // 14) + "x" * (TEXT_ROOM % 14) + '"'),
    "2 000 keys of 2 KB": ('{"ctl_code": 25, "task_id": 31, %s}' % ", ".join(
        '"%s": 0' % ("k%04d" % i).ljust(2000, "k") for i in range(2000))).encode() + b"\0",
}
WITHIN_BOUNDS = dict({
    "values at the bound": padded(json.dumps(["sd"] * (MAX_VALUES - 7))),
    "depth at the bound": padded(nest(MAX_DEPTH - 1)),
}, **LONG_TEXTS)


def resident_mib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no %s for process %d" % (field, pid))


class RequestBodyBoundsTest(SandboxTestCase):

    def test_bodies_beyond_the_bounds_are_closed_as_not_json(self):
        agent = self.sandbox.start_agent()
        for count, (name, body) in enumerate(BEYOND_BOUNDS.items(), start=1):
            with self.subTest(body=name):
                self.assertLessEqual(len(body), MAX_BODY)
                before = resident_mib(agent.pid, "VmRSS")
                # The peak is measured from here on.
                with open("/proc/%d/clear_refs" % agent.pid, "w") as f:
                    f.write("5")
                with Connection(self.sandbox.connect()) as conn:
                    conn.send(build_frame(body))
                    self.assertTrue(conn.closed_without_data(), "no reply, a close")
                self.sandbox.wait_for_log(r"ParseCtlCode failed$", count=count)
                self.sandbox.wait_for_log(r"\] request: ", count=2 * count - 1)
                self.assertEqual(self.sandbox.result_lines()[-1][1],
                                 result_line_text(0, 6047))
                # The body was received and held; nothing was built for what it holds.
                self.assertLess(resident_mib(agent.pid, "VmHWM") - before, 32)
                self.assertEqual(ask_address(self.sandbox), "answered")
        self.assertIsNone(agent.popen.poll(), agent.output())

    def test_bodies_at_the_bounds_are_served(self):
        self.sandbox.start_agent()
        for name, body in WITHIN_BOUNDS.items():
            with self.subTest(body=name):
                with Connection(self.sandbox.connect()) as conn:
                    conn.send(build_frame(body))
                    self.assertEqual(conn.read_ack().json(), {"agent_ip": "", "error_code": 0})
                    self.assertTrue(conn.closed_without_data())

    def test_a_burst_of_long_texts_is_answered_as_one_is(self):
        # 15 frames of 4 MiB fit beside one another in the intake's 192 MiB (each byte
        # counted three times until its body is parsed).
        self.sandbox.start_agent()

        def ask(body):
            with Connection(self.sandbox.connect(timeout=120), timeout=120) as conn:
                conn.send(build_frame(body))
                return conn.read_ack().json()

        for name, body in LONG_TEXTS.items():
            with self.subTest(body=name):
                self.assertLessEqual(len(body), MAX_BODY)
                answers = run_concurrently(lambda: ask(body), 15, timeout=300)
                self.assertEqual(answers, [{"agent_ip": "", "error_code": 0}] * 15)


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


class Tricklers:
    """Peers that each send one byte of a request frame every 2 s and connect again when
    the agent closes them, from a thread of their own until stop()."""

    def __init__(self, sandbox, count):
        self.sandbox = sandbox
        self.frame = build_frame(request_body(ADDRESS_REQUEST))
        self.socks = [self.connect() for _ in range(count)]
        self.sent = [1] * count
        self.closed = 0
        self.replies = 0
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def connect(self):
        sock = self.sandbox.connect(timeout=30)
        sock.send(self.frame[:1])
        sock.setblocking(False)
        return sock

    def run(self):
        try:
            while not self.stopping.wait(2):
                for i, sock in enumerate(self.socks):
                    if self.still_open(sock):
                        try:
                            # Never the whole frame.
                            sock.send(self.frame[self.sent[i]:self.sent[i] + 1])
                            self.sent[i] = min(self.sent[i] + 1, len(self.frame) - 1)
                            continue
                        except (BrokenPipeError, ConnectionResetError):
                            pass
                    self.closed += 1
                    sock.close()
                    self.socks[i] = self.connect()
                    self.sent[i] = 1
        except Exception as exc:  # reported by the test, never swallowed
            self.error = exc

    def still_open(self, sock):
        """False once the agent has closed the connection; a reply is counted."""
        try:
            data = sock.recv(1)
        except BlockingIOError:
            return True
        except ConnectionResetError:
            return False
        if data:
            self.replies += 1
        return False

    def stop(self):
        self.stopping.set()
        self.thread.join(60)
        for sock in self.socks:
            sock.close()


def slow_download(sandbox, task_id, path, results):
    """Reads a one-file download of path a MiB at a time with pauses; stores the content's
    length and whether it matched, or the error."""
    try:
        with send_request(sandbox, {"ctl_code": 14, "task_id": task_id, "download_type": 2,
                                    "disk_path": path, "offset": 0}) as conn:
            received = bytearray()
            while True:
                offset, _, finish, payload = conn.read_record()
                if finish != TRANSMITTING:
                    break
                received += payload
                time.sleep(0.3)
            with open(path, "rb") as f:
                results[task_id] = (finish, bytes(received) == f.read())
    except Exception as exc:  # reported by the test, never swallowed
        results[task_id] = exc


class TricklingPeersTest(SandboxTestCase):
    """A request frame is read before its request takes a slot and must be whole within
    FrameTimeout of the connect: peers that trickle bytes hold no slot and are closed
    without a reply, while a server's requests and streams go on."""

    def test_trickling_peers_keep_no_server_out(self):
        tag = uuid.uuid4().hex[:12]
        pool_dir = tempfile.mkdtemp(prefix="zo-e2e-trickle-")
        self.addCleanup(shutil.rmtree, pool_dir, True)
        disk = os.path.join(pool_dir, "disk.raw")
        with open(disk, "wb") as f:
            for i in range(48):
                f.write(bytes([i]) * MIB)
        pool = "zo-e2e-tricklepool-" + tag
        virsh("pool-create-as", pool, "dir", "--target", pool_dir)
        self.addCleanup(subprocess.run, ["virsh", "-c", "qemu:///system", "pool-destroy", pool],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"at most 64 requests in progress, .* request frames within "
                                  r"5 s of the connect, at most 256 connections sending theirs$")

        trickle = Tricklers(self.sandbox, 100)
        self.addCleanup(trickle.stop)
        # All of them are taken at once: none waits for a request slot.
        self.sandbox.wait_for_log(r"new NetAccept!$", count=100, timeout=10)
        # Streams that outlast the frame time-out: the deadline is the frame's alone.
        streams = {}
        readers = [threading.Thread(target=slow_download, args=(self.sandbox, 70 + i, disk,
                                                                streams))
                   for i in range(3)]
        for reader in readers:
            reader.start()

        # A request from another address, and a server's burst, while the peers trickle.
        started = time.monotonic()
        with Connection(self.sandbox.connect(timeout=10, source="127.0.0.2"), timeout=10) as conn:
            conn.send(build_frame(request_body({"ctl_code": 25, "task_id": 6})))
            self.assertEqual(conn.read_ack().json(), {"agent_ip": "", "error_code": 0})
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(ask_concurrently(self.sandbox, 60), ["answered"] * 60)

        for reader in readers:
            reader.join(120)
        self.assertEqual(streams, {70 + i: (TRANSMITTED, True) for i in range(3)})
        for i in range(3):
            self.assertEqual(result_code(self.sandbox, 70 + i), 0)
        # Every trickling peer was closed at its frame's time-out, none got a reply, and
        # none of them took a request slot. All come from one address: the first few have
        # their lines, the rest are counted for the minute's line.
        self.sandbox.wait_for_log(r"request from peer 127\.0\.0\.1 not received within the "
                                  r"deadline$", count=5)
        self.sandbox.wait_for_log(r"connections from peer 127\.0\.0\.1 keep closing without a "
                                  r"whole request frame")
        deadline = time.monotonic() + 60
        while trickle.closed < 100 and time.monotonic() < deadline:
            time.sleep(0.5)
        trickle.stop()
        self.assertIsNone(trickle.error)
        self.assertGreaterEqual(trickle.closed, 100)
        self.assertEqual(trickle.replies, 0)
        log = self.sandbox.log_text()
        self.assertNotIn("requests in progress, new connections wait", log)
        self.assertEqual(len(re.findall(r"\[task_id = 5\] request: .*successful", log)), 60)

    def test_a_frame_is_served_only_when_whole_within_the_frame_time_out(self):
        self.sandbox.write_agent_conf("FrameTimeout=3\n")
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"request frames within 3 s of the connect")
        frame = build_frame(request_body({"ctl_code": 25, "task_id": 8}))
        cases = [
            # name, pieces as (seconds to wait before, bytes), answered
            ("at once", [(0, frame)], True),
            ("four pieces over 1.2 s", [(0, frame[:56]), (0.4, frame[56:112]),
                                        (0.4, frame[112:130]), (0.4, frame[130:])], True),
            ("the whole frame after 1.5 s", [(1.5, frame)], True),
            ("all but its last byte", [(0, frame[:-1])], False),
            ("a byte every 0.5 s", [(0.5, frame[i:i + 1]) for i in range(len(frame))], False),
            ("nothing", [], False),
        ]
        for count, (name, pieces, answered) in enumerate(cases, start=1):
            with self.subTest(frame=name):
                with Connection(self.sandbox.connect(timeout=10), timeout=10) as conn:
                    try:
                        for pause, data in pieces:
                            time.sleep(pause)
                            conn.send(data)
                    except (BrokenPipeError, ConnectionResetError):
                        self.assertFalse(answered)
                    if answered:
                        self.assertEqual(conn.read_ack().json(),
                                         {"agent_ip": "", "error_code": 0})
                    else:
                        # Closed without a reply, although the peer is still connected.
                        self.assertTrue(conn.closed_without_data(timeout=10))
                self.sandbox.wait_for_log(r"\] request: ", count=count)
                outcomes = [line for _, line in self.sandbox.result_lines()]
                self.assertEqual(outcomes[-1], "ctl code 25 execution successful" if answered
                                 else "ctl code 0 execution failed, [error_code:25]")
        self.sandbox.wait_for_log(r"not received within the deadline$", count=3)


class FloodLogTest(SandboxTestCase):
    """Connections that end without a whole frame are logged per peer address and minute:
    the first five with their lines and result line, the rest counted in one line when the
    minute is over. Whole frames are logged and served as ever."""

    FAILED = r"\] request: ctl code 0 execution failed, \[error_code:25\]$"
    COUNT = (r"^.*\|(\d+) connections from peer 127\.0\.0\.1 closed without a whole request "
             r"frame since its last line$")

    def incomplete_frame_from_another_address(self, count):
        """The count-th frame cut short from 127.0.0.2, held until its time-out: its
        lines."""
        with Connection(self.sandbox.connect(timeout=10, source="127.0.0.2")) as conn:
            conn.send(build_frame(request_body(ADDRESS_REQUEST))[:70])
            self.assertTrue(conn.closed_without_data(timeout=30))
        self.sandbox.wait_for_log(r"request from peer 127\.0\.0\.2 not received within the "
                                  r"deadline$", count=count)

    def test_1000_connect_and_close_give_a_bounded_number_of_lines(self):
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"at most 64 requests in progress")
        self.incomplete_frame_from_another_address(1)
        self.sandbox.wait_for_log(self.FAILED)
        before = self.sandbox.log_text().count("\n")

        for _ in range(1000):
            self.sandbox.connect(timeout=10).close()
        # A whole frame from the same address is served, with its lines.
        self.assertEqual(ask_address(self.sandbox), "answered")
        self.sandbox.wait_for_log(r"\[task_id = 5\] request: .*successful")
        log = self.sandbox.log_text()
        # 4000 lines before; now the first five failures' lines, the warning that the rest
        # are counted, the served request's, and some accept lines of connections taken
        # before their peer's close was seen.
        self.assertLess(log.count("\n") - before, 60, log[-6000:])
        self.assertEqual(len(re.findall(self.FAILED, log, re.M)), 1 + 5)
        self.assertEqual(len(re.findall(r"connections from peer 127\.0\.0\.1 keep closing without "
                                        r"a whole request frame", log)), 1)

        # Another address's single failure keeps its lines during the flood's minute.
        self.incomplete_frame_from_another_address(2)
        # When the minute is over, one line counts the rest: every connection is accounted.
        (counted,) = self.sandbox.wait_for_log(self.COUNT, timeout=90)
        self.assertEqual(5 + int(counted), 1000)
        self.assertEqual(len(re.findall(self.FAILED, self.sandbox.log_text(), re.M)), 2 + 5)
        self.assertEqual(ask_address(self.sandbox, 6), "answered")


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
