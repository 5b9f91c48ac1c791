"""The backup server's side of the control protocol, as much as the tests need.

Written from the wire format alone and on purpose sharing nothing with the
agent's message classes: a frame is three packed little-endian headers
(56 + 56 + 8 bytes) and a body holding JSON text and one NUL byte; data records
that follow a frame are 24-byte headers, each followed by its payload.

Run as a program it sends one request and prints the acknowledgement's JSON:
    python3 tests/e2e/zo_client.py --host 127.0.0.1 --code 25
    python3 tests/e2e/zo_client.py --code 15 '{"task_id": 1, "vm_uuid": "..."}'
"""

import argparse
import errno
import json
import socket
import struct
import sys
import time

MAGIC = 881004

# uuid[40], sequence_num u64, magic_num u32, body_len i32
PACKET_HEADER = struct.Struct("<40sQIi")
# module_version u32, module_type u8, source u8, destination u8, reserved i8,
# uuid[40], reserved i32, body_len i32
MODULE_HEADER = struct.Struct("<IBBBb40sii")
# type i32, len i32
MSG_HEADER = struct.Struct("<ii")
# offset u64, len u64, finish u32, 4 bytes padding
DATA_RECORD = struct.Struct("<QQI4x")
HEADERS_SIZE = PACKET_HEADER.size + MODULE_HEADER.size + MSG_HEADER.size

assert PACKET_HEADER.size == 56 and MODULE_HEADER.size == 56
assert MSG_HEADER.size == 8 and DATA_RECORD.size == 24 and HEADERS_SIZE == 120

MT_HANDSHAKE, MT_CONTROL, MT_ACK = 0, 1, 2
TRANSMITTING, TRANSMITTED, TRANS_FAILED = 0, 1, 2


def request_body(request):
    """JSON text of a request (a dict, or text taken as is) plus its NUL byte."""
    if isinstance(request, (bytes, bytearray)):
        return bytes(request)
    if not isinstance(request, str):
        request = json.dumps(request)
    return request.encode() + b"\0"


def build_frame(body, msg_type=MT_CONTROL, magic=MAGIC,
                packet_len=None, module_len=None, msg_len=None):
    """One frame around `body`; the length fields may be forced for bad cases."""
    if packet_len is None:
        packet_len = len(body) + 64
    if module_len is None:
        module_len = len(body) + 8
    if msg_len is None:
        msg_len = len(body)
    return (PACKET_HEADER.pack(b"", 0, magic, packet_len)
            + MODULE_HEADER.pack(0, 0, 0, 0, 0, b"", 0, module_len)
            + MSG_HEADER.pack(msg_type, msg_len)
            + body)


class Frame:
    """A received frame: its header fields and body."""

    def __init__(self, magic, packet_len, module_len, msg_type, body):
        self.magic = magic
        self.packet_len = packet_len
        self.module_len = module_len
        self.msg_type = msg_type
        self.body = body

    @property
    def text(self):
        """The body's text, which ends at its first NUL byte."""
        return self.body.split(b"\0", 1)[0].decode()

    def json(self):
        return json.loads(self.text)


class PeerClosed(Exception):
    """The agent closed the connection before the expected bytes arrived."""


class Connection:
    """One control connection to the agent; owns the socket."""

    def __init__(self, sock, timeout=120.0):
        self.sock = sock
        self.sock.settimeout(timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def finish_sending(self):
        """Shuts the sending side; False when the agent has closed the connection already
        (refused on a header, or closed for a newer one while its frame arrived)."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError as e:
            if e.errno != errno.ENOTCONN:
                raise
            return False
        return True

    def send_request(self, request, msg_type=MT_CONTROL):
        self.send(build_frame(request_body(request), msg_type=msg_type))

    def recv_exact(self, size):
        chunks = []
        left = size
        while left:
            chunk = self.sock.recv(min(left, 1 << 20))
            if not chunk:
                raise PeerClosed("closed after %d of %d bytes" % (size - left, size))
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def read_frame(self):
        _, _, magic, packet_len = PACKET_HEADER.unpack(self.recv_exact(PACKET_HEADER.size))
        module = MODULE_HEADER.unpack(self.recv_exact(MODULE_HEADER.size))
        msg_type, msg_len = MSG_HEADER.unpack(self.recv_exact(MSG_HEADER.size))
        if msg_len < 0 or msg_len > 64 << 20:
            raise ValueError("implausible body length %d" % msg_len)
        body = self.recv_exact(msg_len)
        return Frame(magic, packet_len, module[-1], msg_type, body)

    def read_ack(self):
        """The acknowledgement frame, checked for the framing rules."""
        frame = self.read_frame()
        if frame.magic != MAGIC or frame.msg_type != MT_ACK:
            raise ValueError("not an acknowledgement: magic %d type %d"
                             % (frame.magic, frame.msg_type))
        body_len = len(frame.body)
        if frame.packet_len != body_len + 64 or frame.module_len != body_len + 8:
            raise ValueError("inconsistent lengths %d/%d for body %d"
                             % (frame.packet_len, frame.module_len, body_len))
        return frame

    def read_record(self):
        """One data record: (offset, length, finish, payload)."""
        offset, length, finish = DATA_RECORD.unpack(self.recv_exact(DATA_RECORD.size))
        payload = b""
        if finish == TRANSMITTING and length:
            if length > 4 << 20:
                raise ValueError("oversized data record %d" % length)
            payload = self.recv_exact(length)
        return offset, length, finish, payload

    def read_file_stream(self):
        """Records up to the closing one; returns (content, closing finish state)."""
        content = bytearray()
        while True:
            offset, _, finish, payload = self.read_record()
            if finish != TRANSMITTING:
                return bytes(content), finish
            if offset + len(payload) > len(content):
                content.extend(b"\0" * (offset + len(payload) - len(content)))
            content[offset:offset + len(payload)] = payload

    def closed_without_data(self, timeout=120.0):
        """True when the peer closes the connection without sending a byte."""
        deadline = time.monotonic() + timeout
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1)
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
        return data == b""


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Send one request to the agent and print its acknowledgement (JSON). "
                    "Data records that follow it are not read.")
    parser.add_argument("--host", default="127.0.0.1", help="the agent's address")
    parser.add_argument("--port", type=int, default=12467)
    parser.add_argument("--code", type=int, required=True, help="the control code (ctl_code)")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for the reply")
    parser.add_argument("body", nargs="?", default="{}",
                        help="further keys of the request as a JSON object, e.g. '{\"task_id\": 1}'")
    args = parser.parse_args(argv)
    try:
        request = json.loads(args.body)
    except ValueError as exc:
        parser.error("the request body is no JSON: %s" % exc)
    if not isinstance(request, dict):
        parser.error("the request body must be a JSON object")
    request["ctl_code"] = args.code
    try:
        sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    except OSError as exc:
        print("zo_client: cannot connect to %s port %d: %s" % (args.host, args.port, exc),
              file=sys.stderr)
        return 2
    with Connection(sock, timeout=args.timeout) as conn:
        try:
            conn.send_request(request)
            ack = conn.read_ack()
        except (PeerClosed, ConnectionResetError, BrokenPipeError):
            print("zo_client: the agent closed the connection without a reply (an unknown "
                  "control code, an unreadable request, or a peer not in AllowedPeers)",
                  file=sys.stderr)
            return 1
        except (socket.timeout, ValueError) as exc:
            print("zo_client: no valid reply: %s" % exc, file=sys.stderr)
            return 1
    text = ack.text
    sys.stdout.write(text if text.endswith("\n") else text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
