#!/usr/bin/env python3
"""Disk streaming rate of the agent beside a plain read+send of the same file.

Streams a 1 GiB file through control code 14, download type 2 (one file from offset
0, no acknowledgement) to a client on loopback, and the same file through a plain
loop of 2 MiB reads and sends to the same kind of client; prints both rates and their
ratio (medians of a few alternating rounds). Both runs start with the file in the page cache, or, with --cold, with the
file's pages dropped. Run by hand as root with a libvirtd answering (the agent opens
its libvirt connection before it reads a request):

    python3 bench/backup_stream_bench.py [--agent build/bin/d3odiv_agent] [--size-mib 1024]

Not a test: it asserts nothing but that the streamed bytes arrived complete.
"""

import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import zo_client  # noqa: E402
import zo_harness  # noqa: E402

BLOCK = 2 << 20
RECORD = struct.Struct("<QQI4x")

# The plain sender: accepts one connection, then reads and sends the file in 2 MiB
# blocks. Runs in its own process so that it does not share the receiver's GIL.
PLAIN_SENDER = r"""
import os, socket, sys
path, ready = sys.argv[1], sys.argv[2]
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
with open(ready, "w") as f:
    f.write(str(srv.getsockname()[1]))
conn, _ = srv.accept()
buf = bytearray(2 << 20)
view = memoryview(buf)
fd = os.open(path, os.O_RDONLY)
while True:
    n = os.readv(fd, [buf])
    if n == 0:
        break
    conn.sendall(view[:n])
conn.close()
"""


def make_file(path, size):
    chunk = os.urandom(BLOCK)
    with open(path, "wb") as f:
        for _ in range(size // BLOCK):
            f.write(chunk)
        f.flush()
        os.fsync(f.fileno())


def prepare_cache(path, cold):
    fd = os.open(path, os.O_RDONLY)
    try:
        if cold:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        else:
            buf = bytearray(BLOCK)
            while os.readv(fd, [buf]):
                pass
    finally:
        os.close(fd)


def recv_exact_into(sock, view):
    got = 0
    while got < len(view):
        n = sock.recv_into(view[got:])
        if n == 0:
            raise zo_client.PeerClosed("closed after %d of %d bytes" % (got, len(view)))
        got += n


def receive_records(sock):
    """Payload bytes of one file's record stream, up to its closing record."""
    header = bytearray(RECORD.size)
    payload = memoryview(bytearray(4 << 20))
    total = 0
    while True:
        recv_exact_into(sock, memoryview(header))
        offset, length, finish = RECORD.unpack(header)
        if finish != zo_client.TRANSMITTING:
            if finish != zo_client.TRANSMITTED:
                raise RuntimeError("stream ended with state %d" % finish)
            return total
        if offset != total or length > len(payload):
            raise RuntimeError("unexpected record %d+%d after %d bytes" % (offset, length, total))
        recv_exact_into(sock, payload[:length])
        total += length


def receive_plain(sock):
    buf = memoryview(bytearray(4 << 20))
    total = 0
    while True:
        n = sock.recv_into(buf)
        if n == 0:
            return total
        total += n


def run_agent(sandbox, path, size, task_id):
    conn = zo_client.Connection(sandbox.connect(), timeout=600)
    with conn:
        start = time.monotonic()
        conn.send_request({"ctl_code": 14, "task_id": task_id, "download_type": 2,
                           "disk_path": path, "offset": 0})
        got = receive_records(conn.sock)
        elapsed = time.monotonic() - start
    if got != size:
        raise RuntimeError("agent streamed %d of %d bytes" % (got, size))
    return elapsed


def run_plain(path, size, workdir):
    ready = os.path.join(workdir, "port")
    if os.path.exists(ready):
        os.unlink(ready)
    sender = subprocess.Popen([sys.executable, "-c", PLAIN_SENDER, path, ready])
    try:
        deadline = time.monotonic() + 30
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if time.monotonic() > deadline:
                raise RuntimeError("plain sender did not start")
            time.sleep(0.01)
        with open(ready) as f:
            port = int(f.read())
        sock = socket.create_connection(("127.0.0.1", port))
        with sock:
            start = time.monotonic()
            got = receive_plain(sock)
            elapsed = time.monotonic() - start
    finally:
        sender.wait(timeout=60)
    if got != size:
        raise RuntimeError("plain sender sent %d of %d bytes" % (got, size))
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", default=os.path.join(os.path.dirname(HERE), "build", "bin",
                                                        "d3odiv_agent"))
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--cold", action="store_true", help="drop the file's pages first")
    parser.add_argument("--rounds", type=int, default=5, help="runs of each, median kept")
    parser.add_argument("--dir", default="/var/tmp", help="where the test file is made")
    args = parser.parse_args()
    os.environ["ZO_AGENT_BIN"] = os.path.abspath(args.agent)
    if not zo_harness.libvirt_answers():
        sys.exit("libvirtd does not answer on qemu:///system (see scripts/services.sh)")

    size = args.size_mib << 20
    workdir = tempfile.mkdtemp(prefix="zo-bench-", dir=args.dir)
    path = os.path.join(workdir, "disk.raw")
    sandbox = None
    plain_times, agent_times = [], []
    try:
        make_file(path, size)
        sandbox = zo_harness.Sandbox()
        sandbox.start_agent()
        # Alternate the two, so that a noisy neighbour hits both alike.
        for task_id in range(1, args.rounds + 1):
            prepare_cache(path, args.cold)
            plain_times.append(run_plain(path, size, workdir))
            prepare_cache(path, args.cold)
            agent_times.append(run_agent(sandbox, path, size, task_id))
    finally:
        if sandbox is not None:
            sandbox.close()
        for name in os.listdir(workdir):
            os.unlink(os.path.join(workdir, name))
        os.rmdir(workdir)

    plain = statistics.median(plain_times)
    agent = statistics.median(agent_times)
    mib = size / float(1 << 20)
    print("file            %d MiB, %s cache, median of %d rounds"
          % (args.size_mib, "cold" if args.cold else "warm", args.rounds))
    print("plain read+send %8.1f MiB/s (%.2f s)" % (mib / plain, plain))
    print("agent code 14   %8.1f MiB/s (%.2f s)" % (mib / agent, agent))
    print("ratio           %8.1f %%" % (100.0 * plain / agent))


if __name__ == "__main__":
    main()
