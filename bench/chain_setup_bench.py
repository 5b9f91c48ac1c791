#!/usr/bin/env python3
"""Set-up of a LAN-free backup: the time from the request to its acknowledgement.

Before it acknowledges a disk backup (control code 14), the agent opens its libvirt
connection, parses the request, lists the VM's disks and walks each disk's backing
chain. The VM here has one disk, a two-file chain: top.qcow2 over base.qcow2 (16 MiB
each, mostly unallocated), so the walk reads two image headers. Each round sends one
LAN-free full backup (transport mode 4) and times, with a monotonic clock, to the
acknowledgement from three points: before the client makes its socket ("socket": a
thread of the benchmark's that enters the sandbox's network namespace, the client's own
cost), from the connect() call on that socket ("connect"), and from the request's last
byte ("request"); the copy that follows (reverted to the internal snapshot the request
names) is read to its closing record and removed, outside the timing.

With --baseline-agent (another build of the agent, for example the previous release)
both agents run side by side, each in a sandbox of its own on the same VM, their
requests alternating, so that the two figures meet the same load. With --load N, N
busy loops of the benchmark's own run on the host while the rounds are timed (a busy
host the set-up meets). Prints the median and the best of each. Run by hand as root
with a libvirtd answering:

    python3 bench/chain_setup_bench.py [--agent build/bin/d3odiv_agent]
        [--baseline-agent OTHER_BUILD/bin/d3odiv_agent] [--rounds 40] [--load 8]

Not a test: it asserts nothing but that every backup succeeded.
"""

import os
import shutil
import statistics
import subprocess
import tempfile
import time

import zo_bench_agent as bench

import backup_fixture  # noqa: E402
import zo_client  # noqa: E402
import zo_harness  # noqa: E402

LAN_FREE = 4
SNAPSHOT = "zo-bench"


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Vm(bench.PooledVm):
    """A dir pool holding base.qcow2 and top.qcow2 over it, and a domain on top.qcow2."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "vm")
        os.mkdir(self.dir, 0o755)
        base = os.path.join(self.dir, "base.qcow2")
        top = os.path.join(self.dir, "top.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", base, "16M"])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x11 0 1M", base])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", top])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x22 1M 1M", top])
        # The backup's internal snapshot, which each copy of top.qcow2 is reverted to.
        run(["qemu-img", "snapshot", "-c", SNAPSHOT, top])
        super().__init__(self.dir, top, "zo-bench-cs-")


class Agent:
    """One agent build in a sandbox of its own, with a LUN at /marlowen/lun in it."""

    def __init__(self, binary, label):
        self.label = label
        self.sandbox = zo_harness.Sandbox()
        self.lun = backup_fixture.mount_lun(self.sandbox, 256)
        os.environ["ZO_AGENT_BIN"] = os.path.abspath(binary)
        self.sandbox.start_agent()
        self.task_id = 0
        self.socket_to_ack = []
        self.connect_to_ack = []
        self.request_to_ack = []

    def backup(self, vm):
        self.task_id += 1
        point = os.path.join(self.lun, "point-%d" % self.task_id)
        made = time.monotonic()
        # The socket is the client's own cost (a thread that enters the sandbox's network
        # namespace): made before the clock of the connect starts.
        sock = zo_harness.socket_in_netns("/proc/%d/ns/net" % self.sandbox.keeper.pid)
        conn = zo_client.Connection(sock, timeout=600)
        with conn:
            start = time.monotonic()
            sock.connect(("127.0.0.1", zo_harness.AGENT_PORT))
            conn.send_request({"ctl_code": 14, "task_id": self.task_id, "vm_uuid": vm.uuid,
                               "transport_mode": LAN_FREE, "download_type": 0,
                               "is_full": True, "external_snap": False,
                               "snapshot_name": SNAPSHOT,
                               "backup_disks": ["vda"], "lanfree_backup_dir": point,
                               "prev_full_backup_dir": ""})
            sent = time.monotonic()
            ack = conn.read_ack().json()
            acked = time.monotonic()
            if ack.get("error_code") != 0 or len(ack["disks"][0]) != 2:
                raise RuntimeError("%s: backup answered %r" % (self.label, ack))
            while True:
                record = zo_client.DATA_RECORD.unpack(
                    conn.recv_exact(zo_client.DATA_RECORD.size))
                if record[2] != zo_client.TRANSMITTING:
                    break
        if record[2] != zo_client.TRANSMITTED:
            raise RuntimeError("%s: the copy ended with %r" % (self.label, record))
        shutil.rmtree(self.sandbox.path(point))
        self.socket_to_ack.append(acked - made)
        self.connect_to_ack.append(acked - start)
        self.request_to_ack.append(acked - sent)

    def report(self):
        figures = []
        for what, times in (("socket", self.socket_to_ack), ("connect", self.connect_to_ack),
                            ("request", self.request_to_ack)):
            ms = [1000 * t for t in times]
            figures.append("%s to ack: median %5.1f ms, best %5.1f ms"
                           % (what, statistics.median(ms), min(ms)))
        print("%-9s %s" % (self.label, "; ".join(figures)))

    def close(self):
        self.sandbox.close()


def main():
    def extra(parser):
        parser.add_argument("--baseline-agent", default="",
                            help="another build of the agent, timed beside --agent")
        parser.add_argument("--load", type=int, default=0,
                            help="busy loops run while the rounds are timed")

    args = bench.parse_args(__doc__, "where the VM and the LUN images go", rounds=40,
                            extra=extra)
    workdir = tempfile.mkdtemp(prefix="zo-bench-", dir=args.dir)
    os.chmod(workdir, 0o755)
    vm = None
    agents = []
    loops = []
    try:
        vm = Vm(workdir)
        agents.append(Agent(args.agent, "agent"))
        if args.baseline_agent:
            agents.append(Agent(args.baseline_agent, "baseline"))
        for agent in agents:
            agent.backup(vm)  # warm-up: first libvirt connection, page cache
            agent.socket_to_ack.clear()
            agent.connect_to_ack.clear()
            agent.request_to_ack.clear()
        loops = bench.busy_loops(args.load)
        for _ in range(args.rounds):
            for agent in agents:
                agent.backup(vm)
        load = os.getloadavg()[0]
    finally:
        bench.stop_loops(loops)
        for agent in agents:
            agent.close()
        if vm is not None:
            vm.close()
        shutil.rmtree(workdir, ignore_errors=True)

    print("LAN-free full backup of a two-file qcow2 chain, %d rounds, %d busy loops "
          "(load average %.1f at the end)" % (args.rounds, args.load, load))
    for agent in agents:
        agent.report()
    if len(agents) == 2:
        print("set-up ratio: baseline takes %.1f times as long (request to ack, medians)"
              % (statistics.median(agents[1].request_to_ack)
                 / statistics.median(agents[0].request_to_ack)))
    else:
        print("set-up ratio: none: it compares with a build given by --baseline-agent")


if __name__ == "__main__":
    main()
