#!/usr/bin/env python3
"""Disk streaming rate of the agent beside a plain read+send of the same file.

Streams a 1 GiB file (a volume of a dir pool) through control code 14, download
type 2 (one file from offset 0, no acknowledgement) to a client on loopback, and the
same file through a plain loop of 2 MiB reads and sends to the same kind of client;
prints both rates and their ratio (medians of a few alternating rounds). Both runs
start with the file in the page cache, or, with --cold, with the file's pages dropped.
Run by hand as root with a libvirtd answering (the agent opens its libvirt connection
before it reads a request):

    python3 bench/backup_stream_bench.py [--agent build/bin/d3odiv_agent] [--size-mib 1024]

Not a test: it asserts nothing but that the streamed bytes arrived complete.
"""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

import zo_bench_agent as bench

import zo_client  # noqa: E402
import zo_harness  # noqa: E402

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


def prepare_cache(path, cold):
    fd = os.open(path, os.O_RDONLY)
    try:
        if cold:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    if not cold:
        bench.warm(path)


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
    args = bench.parse_args(__doc__, "where the test file is made", extra=lambda p:
                            p.add_argument("--cold", action="store_true",
                                           help="drop the file's pages first"))
    size = args.size_mib << 20
    workdir = tempfile.mkdtemp(prefix="zo-bench-", dir=args.dir)
    os.chmod(workdir, 0o755)
    # The agent streams only VM disks: the file is a volume of a dir pool.
    pool = "zo-bench-stream-" + uuid.uuid4().hex[:10]
    path = os.path.join(workdir, "disk.raw")
    sandbox = None
    try:
        bench.random_file(path, size)
        zo_harness.virsh("pool-create-as", pool, "dir", "--target", workdir)
        sandbox = zo_harness.Sandbox()
        sandbox.start_agent()

        def plain(_):
            prepare_cache(path, args.cold)
            return run_plain(path, size, workdir)

        def agent(task_id):
            prepare_cache(path, args.cold)
            return run_agent(sandbox, path, size, task_id)

        plain_time, agent_time = bench.alternate(args.rounds, plain, agent)
    finally:
        if sandbox is not None:
            sandbox.close()
        subprocess.run(["virsh", "-c", "qemu:///system", "pool-destroy", pool],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in os.listdir(workdir):
            os.unlink(os.path.join(workdir, name))
        os.rmdir(workdir)

    mib = size / float(1 << 20)
    print("file            %d MiB, %s cache, median of %d rounds"
          % (args.size_mib, "cold" if args.cold else "warm", args.rounds))
    print("plain read+send %8.1f MiB/s (%.2f s)" % (mib / plain_time, plain_time))
    print("agent code 14   %8.1f MiB/s (%.2f s)" % (mib / agent_time, agent_time))
    print("ratio           %8.1f %%" % (100.0 * plain_time / agent_time))


if __name__ == "__main__":
    main()
