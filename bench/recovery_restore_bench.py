#!/usr/bin/env python3
"""Whole-VM restore rate and CPU per GiB of the agent beside a plain receiver of the same
record stream.

Restores a VM with one raw disk of 1 GiB (random data, so no block is skipped as a
hole) through control code 6 as a new VM over loopback into a dir pool, and sends the
same record stream over the same kind of connection to a plain C receiver that writes
each payload at its offset (128 KiB pwrite calls) into a new file in the same pool
directory. Both streams come from the same C sender (build/bin/record_stream_peer
send-file), which hands each payload from the page cache to the socket without a copy
of its own, so that neither side waits for the sender (a sender that copies each block
twice is as slow as the receiver, and a receiver that wrote nothing took as long).
Source file and pool lie in --dir, which must be a disk file system (ext4, not tmpfs):
the source is read into the page cache before every run and what was written before is
synced, so both sides start alike. The two
take turns for every round (7 by default), each round starting with the next of them.
With --load N, N busy loops of the benchmark's own run beside the rounds (a busy host).
With --sparse every other 4 KiB page of the
disk is zeros (a disk partly used): the agent leaves such pages as holes, the plain
receiver writes them. With --baseline-agent another build of the
agent, in a sandbox of its own, takes its turn too (the same build before a change, say).

Prints both rates and their ratio (medians; and the lowest to highest of the rounds'
own ratios), and the user and system CPU seconds per GiB
of each side, median and spread (lowest to highest), with the load average seen: the
agent's from a cpuacct group of its own (in nanoseconds; where the host has none, its
process's own counters in /proc, in ticks of 10 ms: all its threads, those ended
included, and the children it reaped) around each restore, the receiver's from its
resource usage. The agent's time and CPU run from the request to its acknowledgement,
so they hold the volume creation, the definition and the clean-up too. Run by hand as
root with a libvirtd answering:

    python3 bench/recovery_restore_bench.py [--agent build/bin/d3odiv_agent] [--size-mib 1024]
        [--rounds 7] [--dir /var/tmp] [--sparse] [--load 8]
        [--baseline-agent OTHER_BUILD/bin/d3odiv_agent]

Not a test: it asserts nothing but that every restore answered 0.
"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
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
    # A wait with a time-out polls every 50 ms at the most, a step as long as a sixth of
    # a round: a blocking one returns when the child ends.
    if proc.wait() != 0:
        raise RuntimeError("%s exited with %d" % (what, proc.returncode))


def finish_counted(proc, what):
    """finish() for a child whose CPU seconds are wanted: reaped here; its (user, system)
    seconds."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s exited with %d" % (what, proc.returncode))
    return (usage.ru_utime, usage.ru_stime)


def process_cpu(pid):
    """(user, system) seconds of a process: its threads, ended ones included, and the
    children it has reaped; counted in clock ticks (10 ms)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = float(os.sysconf("SC_CLK_TCK"))
    return ((int(fields[11]) + int(fields[13])) / tick, (int(fields[12]) + int(fields[14])) / tick)


CPUACCT = "/sys/fs/cgroup/cpuacct"


class AgentCpu:
    """The agent's CPU seconds (user, system). In a cpuacct group of its own where the
    host has one (the total to the nanosecond, split as the ticks split it: a 1 GiB
    restore takes about 30 ticks, too few to tell a few per cent), else process_cpu."""

    def __init__(self, pid):
        self.pid = pid
        self.group = None
        if os.path.isdir(CPUACCT):
            group = os.path.join(CPUACCT, "zo-bench-" + uuid.uuid4().hex[:10])
            try:
                os.mkdir(group)
                self.group = group
                with open(os.path.join(group, "cgroup.procs"), "w") as f:
                    f.write(str(pid))
            except OSError:
                self.close()

    def read(self):
        if self.group is None:
            return process_cpu(self.pid)

        def value(name):
            with open(os.path.join(self.group, name)) as f:
                return int(f.read().split()[0])
        total = value("cpuacct.usage") / 1e9
        user, system = value("cpuacct.usage_user"), value("cpuacct.usage_sys")
        share = user / float(user + system) if user + system else 0.0
        return (total * share, total * (1 - share))

    def close(self):
        """Once the agent has ended: the group is removed."""
        if self.group is not None:
            try:
                os.rmdir(self.group)
            except OSError:
                pass
            self.group = None


def sparse_file(path, size):
    """size bytes whose every other 4 KiB page is zeros, the others random, on the disk."""
    zeros = bytes(4096)
    with open(path, "wb") as f:
        for _ in range(size // bench.BLOCK):
            block = bytearray(os.urandom(bench.BLOCK))
            for at in range(0, bench.BLOCK, 2 * len(zeros)):
                block[at:at + len(zeros)] = zeros
            f.write(block)
        f.flush()
        os.fsync(f.fileno())


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], stdout=subprocess.PIPE, check=True,
                          universal_newlines=True).stdout.strip()


def run_plain(tool, path, pool_dir, cpu):
    out = os.path.join(pool_dir, "plain-receiver.raw")
    listener = socket.create_server(("127.0.0.1", 0))
    with listener, socket.create_connection(listener.getsockname()) as sending:
        receiving, _ = listener.accept()
        with receiving:
            start = time.monotonic()
            receiver = peer(tool, "receive", receiving, out)
            sender = peer(tool, "send-file", sending, path)
            finish(sender, "sender")
            cpu.append(finish_counted(receiver, "receiver"))
            elapsed = time.monotonic() - start
    os.unlink(out)
    return elapsed


def run_agent(tool, sandbox, agent_cpu, pool, path, size, vm_uuid, task_id, cpu):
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
            before = agent_cpu.read()
            start = time.monotonic()
            conn.send_request(body)
            rcv.send_stream(conn, description)
            rcv.send_stream(conn, domain_xml)
            finish(peer(tool, "send-file", conn.sock, path), "sender")
            ack = conn.read_ack().json()
            elapsed = time.monotonic() - start
            after = agent_cpu.read()
            cpu.append((after[0] - before[0], after[1] - before[1]))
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
    def extra(parser):
        parser.add_argument("--peer", help="the C sender/receiver (default: beside the agent)")
        parser.add_argument("--baseline-agent", default="",
                            help="another build of the agent, taking its turn beside --agent")
        parser.add_argument("--sparse", action="store_true",
                            help="every other 4 KiB page of the disk zeros")
        parser.add_argument("--load", type=int, default=0,
                            help="busy loops run while the rounds are timed")

    args = bench.parse_args(__doc__, "where the source file and the pool are made (ext4)",
                            rounds=7, extra=extra)
    tool = args.peer or os.path.join(os.path.dirname(os.path.abspath(args.agent)),
                                     "record_stream_peer")
    size = args.size_mib << 20
    kind = fs_type(args.dir)
    if kind == "tmpfs":
        sys.exit("%s is on tmpfs: give a disk file system with --dir" % args.dir)
    workdir = tempfile.mkdtemp(prefix="zo-bench-", dir=args.dir)
    path = os.path.join(workdir, "disk.raw")
    pool = None
    sandboxes = []
    agent_cpus = []
    loops = []
    every = []
    loads = [os.getloadavg()[0]]
    sides = [("plain receiver", None)] + [("agent", args.agent)] + (
        [("baseline agent", args.baseline_agent)] if args.baseline_agent else [])
    cpu = {label: [] for label, _ in sides}
    try:
        (sparse_file if args.sparse else bench.random_file)(path, size)
        pool = rcv.Pool("bench", parent=args.dir)
        pool.start()
        vm_uuid = str(uuid.uuid4())

        def plain(_):
            bench.warm(path)
            return run_plain(tool, path, pool.dir, cpu["plain receiver"])

        def restorer(label, binary):
            os.environ["ZO_AGENT_BIN"] = os.path.abspath(binary)
            sandbox = zo_harness.Sandbox()
            sandboxes.append(sandbox)
            sandbox.write_settings("<info><temp_path>%s</temp_path></info>" % workdir)
            sandbox.start_agent()
            agent_cpu = AgentCpu(sandbox.agents[0].pid)
            agent_cpus.append(agent_cpu)

            def run(task_id):
                bench.warm(path)
                took = run_agent(tool, sandbox, agent_cpu, pool, path, size, vm_uuid, task_id,
                                 cpu[label])
                loads.append(os.getloadavg()[0])
                return took
            return run

        runs = [plain] + [restorer(label, binary) for label, binary in sides[1:]]
        loops = bench.busy_loops(args.load)
        times = bench.alternate(args.rounds, *runs, every=every)
    finally:
        bench.stop_loops(loops)
        for sandbox in sandboxes:
            sandbox.close()
        for agent_cpu in agent_cpus:
            agent_cpu.close()
        if pool is not None:
            pool.close()
        shutil.rmtree(workdir, ignore_errors=True)

    mb = size / 1e6
    print("disk             %d MiB raw%s on %s (%s), %d rounds, %d busy loops, load average "
          "%.1f to %.1f" % (args.size_mib, ", half zero pages" if args.sparse else "", args.dir,
                            kind, args.rounds, args.load, min(loads), max(loads)))
    for (label, _), took in zip(sides, times):
        print("%-16s %7.1f MB/s (%.2f s, median)" % (label, mb / took, took))
    gib = size / float(1 << 30)
    print("CPU s per GiB     user: median (lowest-highest)  system: median (lowest-highest)"
          "  both: median")
    medians = {}
    for label, _ in sides:
        user = [u / gib for u, _ in cpu[label]]
        system = [s / gib for _, s in cpu[label]]
        medians[label] = statistics.median([(u + s) / gib for u, s in cpu[label]])
        print("  %-15s %.3f (%.3f-%.3f)            %.3f (%.3f-%.3f)              %.3f"
              % (label, statistics.median(user), min(user), max(user), statistics.median(system),
                 min(system), max(system), medians[label]))
    for (label, _), took, rounds in zip(sides[1:], times[1:], every[1:]):
        ratios = [plain / own for plain, own in zip(every[0], rounds)]
        print("%-16s CPU per GiB %5.1f %% of the plain receiver's, rate %5.1f %% of its rate"
              " (rounds %.2f-%.2f, their median %.2f)"
              % (label, 100.0 * medians[label] / medians["plain receiver"],
                 100.0 * times[0] / took, min(ratios), max(ratios), statistics.median(ratios)))


if __name__ == "__main__":
    main()
