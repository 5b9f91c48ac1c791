"""Requests the agent refuses: each gets no reply and a close, leaves one result
line with a failure code, and the agent goes on serving."""

import time
import unittest

import zo_client
from zo_client import Connection, build_frame, request_body
from zo_harness import SandboxTestCase, send_request, result_line_text

NOT_RECEIVED = 25
NOT_UNDERSTOOD = 6047
# Parsed, with a code (0 when there is none) that has no operation.
NO_OPERATION = None
MAX_BODY = 4 * 1024 * 1024

GOOD = request_body({"ctl_code": 25, "task_id": 9})


def nested(depth):
    return ('{"ctl_code": 25, "deep": ' + "[" * depth + "]" * depth + "}").encode() + b"\0"


# name -> (bytes sent before the client stops writing, result code, control code)
REFUSALS = {
    "connect and close": (b"", NOT_RECEIVED, 0),
    "half a packet header": (build_frame(GOOD)[:30], NOT_RECEIVED, 0),
    "wrong magic number": (build_frame(GOOD, magic=881005), NOT_RECEIVED, 0),
    "zero magic number": (build_frame(GOOD, magic=0), NOT_RECEIVED, 0),
    "packet length zero": (build_frame(GOOD, packet_len=0), NOT_RECEIVED, 0),
    "packet length negative": (build_frame(GOOD, packet_len=-5), NOT_RECEIVED, 0),
    "module length zero": (build_frame(GOOD, module_len=0), NOT_RECEIVED, 0),
    "message length zero": (build_frame(GOOD, msg_len=0), NOT_RECEIVED, 0),
    "message length negative": (build_frame(GOOD, msg_len=-1), NOT_RECEIVED, 0),
    "stated length just above the limit": (
        build_frame(GOOD, msg_len=MAX_BODY + 1), NOT_RECEIVED, 0),
    "stated length of 2 GiB": (build_frame(GOOD, msg_len=0x7FFFFFFF), NOT_RECEIVED, 0),
    "body shorter than stated": (build_frame(GOOD, msg_len=len(GOOD) + 50), NOT_RECEIVED, 0),
    "body starting with NUL": (build_frame(b"\0" + GOOD), NOT_RECEIVED, 0),
    "body not JSON": (build_frame(b"ctl_code=25\0"), NOT_UNDERSTOOD, 0),
    "body cut inside JSON": (build_frame(b'{"ctl_code": 25\0'), NOT_UNDERSTOOD, 0),
    "ctl_code as text": (build_frame(b'{"ctl_code": "25"}\0'), NOT_UNDERSTOOD, 0),
    "ctl_code as object": (build_frame(b'{"ctl_code": {"v": 25}}\0'), NOT_UNDERSTOOD, 0),
    "ctl_code out of range": (build_frame(b'{"ctl_code": 4294967321}\0'), NOT_UNDERSTOOD, 0),
    "task_id as text": (build_frame(b'{"ctl_code": 25, "task_id": "7"}\0'), NOT_UNDERSTOOD, 25),
    "top level array": (build_frame(b'[{"ctl_code": 25}]\0'), NOT_UNDERSTOOD, 0),
    "top level number": (build_frame(b"25\0"), NOT_UNDERSTOOD, 0),
    "nesting of 1000 levels": (build_frame(nested(1000)), NOT_UNDERSTOOD, 0),
    "no ctl_code": (build_frame(b'{"task_id": 4}\0'), NO_OPERATION, 0),
    "null text": (build_frame(b"null\0"), NO_OPERATION, 0),
}

def unknown_code_line(ctl_code):
    """The result line of a request closed without a reply for its code: the peer got no
    code, and the line names none."""
    return "ctl code %d closed without a reply: unknown control code" % (ctl_code & 0xFFFFFFFF)


UNKNOWN_CODES = [0, 1, 3, 4, 5, 8, 10, 11, 21, 24, 26, 1000, -1, 2147483647, -2147483648]


class RefusalTest(SandboxTestCase):

    def assert_refused(self, conn):
        self.assertTrue(conn.closed_without_data(), "the agent must close without a reply")

    def test_malformed_requests(self):
        self.sandbox.start_agent()
        for count, (name, (data, code, ctl_code)) in enumerate(REFUSALS.items(), start=1):
            with self.subTest(request=name):
                # Each from an address of its own: a peer's frames that fail beyond the
                # first few in a minute are counted, without lines of their own.
                source = "127.0.1.%d" % count
                with Connection(self.sandbox.connect(source=source)) as conn:
                    conn.send(data)
                    # Refused on its header, the connection may be gone already.
                    conn.finish_sending()
                    self.assert_refused(conn)
                self.sandbox.wait_for_log(r"\] request: ", count=count)
                self.assertEqual(self.sandbox.result_lines()[-1][1],
                                 unknown_code_line(ctl_code) if code is NO_OPERATION
                                 else result_line_text(ctl_code, code))
        self.assert_serving()

    def test_unknown_control_codes(self):
        self.sandbox.start_agent()
        for count, code in enumerate(UNKNOWN_CODES, start=1):
            with self.subTest(ctl_code=code):
                with send_request(self.sandbox, {"ctl_code": code, "task_id": 77}) as conn:
                    self.assert_refused(conn)
                self.sandbox.wait_for_log(r"Unknown control code : %d$" % code)
                self.sandbox.wait_for_log(r"\] request: ", count=count)
                self.assertEqual(self.sandbox.result_lines()[-1], ("77", unknown_code_line(code)))
        self.assert_serving()

    def test_refused_before_reading_the_stated_body(self):
        # Nothing is allocated or read for a stated length above the limit: the
        # agent closes at once although the client keeps its side open.
        self.sandbox.start_agent()
        with Connection(self.sandbox.connect()) as conn:
            conn.send(build_frame(b"", msg_len=MAX_BODY + 1))
            self.assert_refused(conn)
        self.sandbox.wait_for_log(r"body len 4194305 is above the limit")

    def test_largest_body_accepted(self):
        self.sandbox.start_agent()
        padding = MAX_BODY - len(b'{"ctl_code": 25, "pad": ""}') - 1
        body = ('{"ctl_code": 25, "pad": "%s"}' % ("x" * padding)).encode() + b"\0"
        self.assertEqual(len(body), MAX_BODY)
        with Connection(self.sandbox.connect()) as conn:
            conn.send(build_frame(body))
            self.assertEqual(conn.read_ack().json()["error_code"], 0)

    def test_stalled_client_does_not_block_another(self):
        self.sandbox.start_agent()
        stalled = Connection(self.sandbox.connect())
        stalled.send(build_frame(GOOD)[:70])  # packet header and part of the module header
        started = time.monotonic()
        self.assert_serving()
        self.assertLess(time.monotonic() - started, 20)
        stalled.close()
        self.sandbox.wait_for_log(r"\] request: " + r"ctl code 0 execution failed, \[error_code:25\]")


if __name__ == "__main__":
    unittest.main()
