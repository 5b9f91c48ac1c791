#!/usr/bin/env python3
"""Whole-VM restore rate of the agent beside a plain receiver of the same record stream.

Restores a VM with one raw disk of 1 GiB (random data, so no block is skipped as a
hole) through control code 6 as a new VM over loopback into a dir pool, and sends the
same record stream over the same kind of connection to a plain C receiver that writes
each payload at its offset (128 KiB pwrite calls) into a new file in the same pool
directory. Both streams come from the same C sender (build/bin/record_stream_peer), so
neither side is limited by the sender. Prints both rates and their ratio (medians of a
few alternating rounds, written data synced between runs and not timed). The agent's
time runs from the request to its acknowledgement, so it holds the volume creation, the
definition and the clean-up too. Run by hand as root with a libvirtd answering:

    python3 bench/recovery_restore_bench.py [--agent build/bin/d3odiv_agent] [--size-mib 1024]

Not a test: it asserts nothing but that every restore answered 0.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import uuid

import zo_bench_agent as bench

import test_whole_vm_recovery as rcv  # noqa: E402
import zo_client  # noqa: E402
import zo_harness  # noqa: E402


def peer(tool, mode, sock, path):
    """Starts the C peer on an inherited socket, which it needs blocking."""
    sock.settimeout(None)
    return subprocess.Popen([tool, mode, str(sock.fileno()), path], pass_fds=[sock.fileno()])


def finish(proc, what):
    if proc.wait(timeout=600) != 0:
        raise RuntimeError("%s exited with %d" % (what, proc.returncode))


def run_plain(tool, path, pool_dir):
    out = os.path.join(pool_dir, "plain-receiver.raw")
    listener = socket.create_server(("127.0.0.1", 0))
    with listener, socket.create_connection(listener.getsockname()) as sending:
        receiving, _ = listener.accept()
        with receiving:
            start = time.monotonic()
            receiver = peer(tool, "receive", receiving, out)
            sender = peer(tool, "send", sending, path)
            finish(sender, "sender")
            finish(receiver, "receiver")
            elapsed = time.monotonic() - start
    os.unlink(out)
    return elapsed


def run_agent(tool, sandbox, pool, path, size, vm_uuid, task_id):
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
            finish(peer(tool, "send", conn.sock, path), "sender")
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
    args = bench.parse_args(__doc__, "where the source file is made", rounds=3, extra=lambda p:
                            p.add_argument("--peer", help="the C sender/receiver "
                                           "(default: beside the agent)"))
    tool = args.peer or os.path.join(os.path.dirname(os.path.abspath(args.agent)),
                                     "record_stream_peer")
    size = args.size_mib << 20
    workdir = tempfile.mkdtemp(prefix="zo-bench-", dir=args.dir)
    path = os.path.join(workdir, "disk.raw")
    sandbox = pool = None
    try:
        bench.random_file(path, size)
        pool = rcv.Pool("bench")
        pool.start()
        sandbox = zo_harness.Sandbox()
        sandbox.write_settings("<info><temp_path>%s</temp_path></info>" % workdir)
        sandbox.start_agent()
        vm_uuid = str(uuid.uuid4())

        def plain(_):
            bench.warm(path)
            return run_plain(tool, path, pool.dir)

        def agent(task_id):
            bench.warm(path)
            return run_agent(tool, sandbox, pool, path, size, vm_uuid, task_id)

        plain_time, agent_time = bench.alternate(args.rounds, plain, agent)
    finally:
        if sandbox is not None:
            sandbox.close()
        if pool is not None:
            pool.close()
        shutil.rmtree(workdir, ignore_errors=True)

    mb = size / 1e6
    print("disk            %d MiB raw, median of %d rounds" % (args.size_mib, args.rounds))
    print("plain C receiver %7.1f MB/s (%.2f s)" % (mb / plain_time, plain_time))
    print("agent code 6     %7.1f MB/s (%.2f s)" % (mb / agent_time, agent_time))
    print("restore ratio    %7.1f %% of the plain receiver" % (100.0 * plain_time / agent_time))


if __name__ == "__main__":
    main()
