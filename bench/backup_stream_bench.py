#!/usr/bin/env python3
"""Disk streaming rate of the agent beside a plain C server sending the same file.

Streams a 1 GiB file (a volume of a dir pool) through control code 14, download
type 2 (one file from offset 0, no acknowledgement) to a C client on loopback that
drops what it receives, and sends the same file with a plain C loop of 2 MiB reads and
sends (no records) to the same kind of client (build/bin/record_stream_peer, both
sides). Prints both rates and their ratio (medians of a few alternating rounds). Both
runs start with the file in the page cache, or, with --cold, with the file's pages
dropped. Run by hand as root with a libvirtd answering (the agent opens its libvirt
connection before it reads a request):

    python3 bench/backup_stream_bench.py [--agent build/bin/d3odiv_agent] [--size-mib 1024]

Not a test: it asserts nothing but that the streamed bytes arrived complete.
"""

import os
import socket
import subprocess
import tempfile
import time
import uuid

import zo_bench_agent as bench

import zo_client  # noqa: E402
import zo_harness  # noqa: E402


def prepare_cache(path, cold):
    fd = os.open(path, os.O_RDONLY)
    try:
        if cold:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    if not cold:
        bench.warm(path)


def count(tool, mode, sock):
    """The payload bytes that the C peer in mode count or count-raw received on sock."""
    sock.settimeout(None)
    out = subprocess.run([tool, mode, str(sock.fileno())], pass_fds=[sock.fileno()],
                         check=True, stdout=subprocess.PIPE, timeout=600).stdout
    return int(out)


def run_agent(tool, sandbox, path, size, task_id):
    conn = zo_client.Connection(sandbox.connect(), timeout=600)
    with conn:
        start = time.monotonic()
        conn.send_request({"ctl_code": 14, "task_id": task_id, "download_type": 2,
                           "disk_path": path, "offset": 0})
        got = count(tool, "count", conn.sock)
        elapsed = time.monotonic() - start
    if got != size:
        raise RuntimeError("agent streamed %d of %d bytes" % (got, size))
    return elapsed


def run_plain(tool, path, size):
    listener = socket.create_server(("127.0.0.1", 0))
    with listener, socket.create_connection(listener.getsockname()) as receiving:
        sending, _ = listener.accept()
        with sending:
            start = time.monotonic()
            sender = subprocess.Popen([tool, "send-raw", str(sending.fileno()), path],
                                      pass_fds=[sending.fileno()])
            sending.close()  # the sender's copy is the last: its exit ends the stream
            got = count(tool, "count-raw", receiving)
            elapsed = time.monotonic() - start
            if sender.wait(timeout=600) != 0:
                raise RuntimeError("plain sender failed")
    if got != size:
        raise RuntimeError("plain sender sent %d of %d bytes" % (got, size))
    return elapsed


def main():
    def extra(parser):
        parser.add_argument("--cold", action="store_true", help="drop the file's pages first")
        parser.add_argument("--peer", help="the C client and server (default: beside the agent)")

    args = bench.parse_args(__doc__, "where the test file is made", extra=extra)
    tool = args.peer or os.path.join(os.path.dirname(os.path.abspath(args.agent)),
                                     "record_stream_peer")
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
            return run_plain(tool, path, size)

        def agent(task_id):
            prepare_cache(path, args.cold)
            return run_agent(tool, sandbox, path, size, task_id)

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
    print("plain C server  %8.1f MiB/s (%.2f s)" % (mib / plain_time, plain_time))
    print("agent code 14   %8.1f MiB/s (%.2f s)" % (mib / agent_time, agent_time))
    print("stream ratio    %8.1f %% of the plain server" % (100.0 * plain_time / agent_time))


if __name__ == "__main__":
    main()
