#!/usr/bin/env python3
"""Whole-VM restore rate of the agent beside a plain receive-and-write of the same bytes.

Restores a VM with one raw disk of 1 GiB (random data, so no block is skipped as a
hole) through control code 6 as a new VM over loopback, and sends the same record
stream over the same kind of connection to a plain receiver that writes each payload
at its offset; prints both rates and their ratio (medians of a few alternating
rounds). The agent's time runs from the request to its acknowledgement, so it holds
the volume creation, the definition and the clean-up too. Run by hand as root with a
libvirtd answering:

    python3 bench/recovery_restore_bench.py [--agent build/bin/d3odiv_agent] [--size-mib 1024]

Not a test: it asserts nothing but that every restore answered 0.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import test_whole_vm_recovery as rcv  # noqa: E402
import zo_client  # noqa: E402
import zo_harness  # noqa: E402

BLOCK = 2 << 20

# The plain receiver: accepts one connection and writes each record's payload at its
# offset until the closing record. Its own process, so it shares no GIL with the sender.
PLAIN_RECEIVER = r"""
import os, socket, struct, sys
path, ready = sys.argv[1], sys.argv[2]
rec = struct.Struct("<QQI4x")
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(1)
with open(ready, "w") as f:
    f.write(str(srv.getsockname()[1]))
conn, _ = srv.accept()
buf = memoryview(bytearray(2 << 20))
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
def exact(view):
    got = 0
    while got < len(view):
        n = conn.recv_into(view[got:])
        if n == 0:
            sys.exit("peer closed")
        got += n
header = memoryview(bytearray(rec.size))
while True:
    exact(header)
    offset, length, finish = rec.unpack(header)
    if finish != 0:
        break
    exact(buf[:length])
    os.pwrite(fd, buf[:length], offset)
os.close(fd)
conn.sendall(b"done")
conn.close()
"""


def send_file(conn, path):
    with open(path, "rb") as f:
        at = 0
        while True:
            chunk = f.read(BLOCK)
            if not chunk:
                break
            conn.send(zo_client.DATA_RECORD.pack(at, len(chunk), zo_client.TRANSMITTING) + chunk)
            at += len(chunk)
    conn.send(zo_client.DATA_RECORD.pack(0, 0, zo_client.TRANSMITTED))


def run_plain(path, workdir):
    ready = os.path.join(workdir, "port")
    if os.path.exists(ready):
        os.unlink(ready)
    out = os.path.join(workdir, "plain.out")
    receiver = subprocess.Popen([sys.executable, "-c", PLAIN_RECEIVER, out, ready])
    try:
        deadline = time.monotonic() + 30
        while not (os.path.exists(ready) and os.path.getsize(ready) > 0):
            if time.monotonic() > deadline:
                raise RuntimeError("plain receiver did not start")
            time.sleep(0.01)
        with open(ready) as f:
            port = int(f.read())
        conn = zo_client.Connection(socket.create_connection(("127.0.0.1", port)), timeout=600)
        with conn:
            start = time.monotonic()
            send_file(conn, path)
            conn.recv_exact(4)
            elapsed = time.monotonic() - start
    finally:
        receiver.wait(timeout=60)
        if os.path.exists(out):
            os.unlink(out)
    return elapsed


def run_agent(sandbox, pool, path, size, vm_uuid, task_id):
    name = "zo-bench-rcv-" + uuid.uuid4().hex[:10]
    chain = [{"path": "/vms/disk.raw", "format": "raw", "capacity": str(size),
              "allocation": str(size), "backing_store": ""}]
    description = rcv.describe(vm_uuid, "zo-bench-src", [chain])
    domain_xml = ("<domain type='qemu'><name>zo-bench-src</name><uuid>%s</uuid>"
                  "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                  "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                  "<disk type='file' device='disk'><driver name='qemu' type='raw'/>"
                  "<source file='/vms/disk.raw'/><target dev='vda' bus='virtio'/></disk>"
                  "</devices></domain>" % vm_uuid).encode()
    body = {"ctl_code": 6, "task_id": task_id, "uuid": vm_uuid, "bkpoint_storage_path": "/b/t1",
            "recovery_mode": 1, "rebuild": {"new_vmname": name}, "transport_mode": 1,
            "is_external_snapshot": False, "storage_pool": pool.name, "vswitch": "br0"}
    try:
        conn = zo_client.Connection(sandbox.connect(), timeout=600)
        with conn:
            start = time.monotonic()
            conn.send_request(body)
            rcv.send_stream(conn, description)
            rcv.send_stream(conn, domain_xml)
            send_file(conn, path)
            ack = conn.read_ack().json()
            elapsed = time.monotonic() - start
        if ack != {"error_code": 0}:
            raise RuntimeError("restore answered %r" % ack)
        return elapsed
    finally:
        zo_harness.remove_domain(name)
        volume = pool.path(name + "_disk.raw")
        if os.path.exists(volume):
            subprocess.run(["virsh", "-c", "qemu:///system", "vol-delete", volume],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", default=os.path.join(os.path.dirname(HERE), "build", "bin",
                                                        "d3odiv_agent"))
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3, help="runs of each, median kept")
    parser.add_argument("--dir", default="/var/tmp", help="where the source file is made")
    args = parser.parse_args()
    os.environ["ZO_AGENT_BIN"] = os.path.abspath(args.agent)
    if not zo_harness.libvirt_answers():
        sys.exit("libvirtd does not answer on qemu:///system (see scripts/services.sh)")

    size = args.size_mib << 20
    workdir = tempfile.mkdtemp(prefix="zo-bench-", dir=args.dir)
    path = os.path.join(workdir, "disk.raw")
    sandbox = pool = None
    plain_times, agent_times = [], []
    try:
        with open(path, "wb") as f:
            for _ in range(size // BLOCK):
                f.write(os.urandom(BLOCK))
        pool = rcv.Pool("bench")
        pool.start()
        sandbox = zo_harness.Sandbox()
        sandbox.write_settings("<info><temp_path>%s</temp_path></info>" % workdir)
        sandbox.start_agent()
        vm_uuid = str(uuid.uuid4())
        # Alternate the two, so that a noisy neighbour hits both alike.
        for task_id in range(1, args.rounds + 1):
            plain_times.append(run_plain(path, workdir))
            agent_times.append(run_agent(sandbox, pool, path, size, vm_uuid, task_id))
    finally:
        if sandbox is not None:
            sandbox.close()
        if pool is not None:
            pool.close()
        shutil.rmtree(workdir, ignore_errors=True)

    plain = statistics.median(plain_times)
    agent = statistics.median(agent_times)
    mb = size / 1e6
    print("disk            %d MiB raw, median of %d rounds" % (args.size_mib, args.rounds))
    print("plain recv+write %7.1f MB/s (%.2f s)" % (mb / plain, plain))
    print("agent code 6     %7.1f MB/s (%.2f s)" % (mb / agent, agent))
    print("ratio            %7.1f %%" % (100.0 * plain / agent))


if __name__ == "__main__":
    main()
