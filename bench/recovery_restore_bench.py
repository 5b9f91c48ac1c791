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
definition and the clean-up too. Also prints the CPU time each side spent per GiB: the
agent process's (all its threads, from /proc) against the plain receiver's (its resource
usage). Run by hand as root with a libvirtd answering:

    python3 bench/recovery_restore_bench.py [--agent build/bin/d3odiv_agent] [--size-mib 1024]

Not a test: it asserts nothing but that every restore answered 0.
"""

import os
import shutil
import socket
import statistics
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


def finish_counted(proc, what):
    """finish() for a child whose CPU seconds are wanted: reaped here, with its usage."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s exited with %d" % (what, proc.returncode))
    return usage.ru_utime + usage.ru_stime


def process_cpu(pid):
    """User and system seconds of a process, its ended threads included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_plain(tool, path, pool_dir, cpu):
    out = os.path.join(pool_dir, "plain-receiver.raw")
    listener = socket.create_server(("127.0.0.1", 0))
    with listener, socket.create_connection(listener.getsockname()) as sending:
        receiving, _ = listener.accept()
        with receiving:
            start = time.monotonic()
            receiver = peer(tool, "receive", receiving, out)
            sender = peer(tool, "send", sending, path)
            finish(sender, "sender")
            cpu.append(finish_counted(receiver, "receiver"))
            elapsed = time.monotonic() - start
    os.unlink(out)
    return elapsed


def run_agent(tool, sandbox, pool, path, size, vm_uuid, task_id, cpu):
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
        agent_pid = sandbox.agents[0].pid
        conn = zo_client.Connection(sandbox.connect(), timeout=600)
        with conn:
            spent = process_cpu(agent_pid)
            start = time.monotonic()
            conn.send_request(body)
            rcv.send_stream(conn, description)
            rcv.send_stream(conn, domain_xml)
            finish(peer(tool, "send", conn.sock, path), "sender")
            ack = conn.read_ack().json()
            elapsed = time.monotonic() - start
            cpu.append(process_cpu(agent_pid) - spent)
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
        plain_cpu, agent_cpu = [], []

        def plain(_):
            bench.warm(path)
            return run_plain(tool, path, pool.dir, plain_cpu)

        def agent(task_id):
            bench.warm(path)
            return run_agent(tool, sandbox, pool, path, size, vm_uuid, task_id, agent_cpu)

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
    gib = size / float(1 << 30)
    plain_per_gib = statistics.median(plain_cpu) / gib
    agent_per_gib = statistics.median(agent_cpu) / gib
    print("CPU s per GiB    plain %.2f, agent %.2f (median)" % (plain_per_gib, agent_per_gib))
    print("CPU ratio        %7.1f %% of the plain receiver's CPU per GiB"
          % (100.0 * agent_per_gib / plain_per_gib))
    print("restore ratio    %7.1f %% of the plain receiver" % (100.0 * plain_time / agent_time))


if __name__ == "__main__":
    main()
