"""What the benchmarks that drive the real agent share: the command line, the test
file, the page-cache warm-up and the alternating rounds. Imported by bench/*_bench.py;
not a benchmark itself."""

import argparse
import os
import statistics
import subprocess
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import zo_harness  # noqa: E402

BLOCK = 2 << 20


def parse_args(doc, dir_help, rounds=5, extra=None):
    """--agent, --size-mib, --rounds and --dir (plus what `extra` adds to the parser);
    points the harness at the agent and stops when libvirtd does not answer."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("--agent", default=os.path.join(os.path.dirname(HERE), "build", "bin",
                                                        "d3odiv_agent"))
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=rounds, help="runs of each, median kept")
    parser.add_argument("--dir", default="/var/tmp", help=dir_help)
    if extra is not None:
        extra(parser)
    args = parser.parse_args()
    os.environ["ZO_AGENT_BIN"] = os.path.abspath(args.agent)
    if not zo_harness.libvirt_answers():
        sys.exit("libvirtd does not answer on qemu:///system (see scripts/services.sh)")
    return args


def random_file(path, size):
    """size bytes of random data (no block reads as zeros), on the disk."""
    with open(path, "wb") as f:
        for _ in range(size // BLOCK):
            f.write(os.urandom(BLOCK))
        f.flush()
        os.fsync(f.fileno())


def warm(path):
    """Reads the file into the page cache."""
    with open(path, "rb") as f:
        while f.read(BLOCK):
            pass


def busy_loops(count):
    """count processes that spin until killed (the caller kills them, by their Popen)."""
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]


def stop_loops(loops):
    for loop in loops:
        loop.kill()
        loop.wait()


def alternate(rounds, *runs, every=None):
    """Calls each run(round) in turn for every round, so that a noisy neighbour hits all
    alike, with the written data synced before each call; each round starts with the
    next run (a, b; b, a; ...), so that no run always follows the same one. Prints each
    round's seconds (in the runs' order) and returns the median of what each run
    returned; `every`, a list, gets each run's list of them."""
    times = [[] for _ in runs]
    for round_no in range(1, rounds + 1):
        first = (round_no - 1) % len(runs)
        for at in list(range(first, len(runs))) + list(range(first)):
            os.sync()
            times[at].append(runs[at](round_no))
        print("round %d: %s" % (round_no, ", ".join("%.2f s" % kept[-1] for kept in times)))
    if every is not None:
        every.extend(times)
    # On a shared machine the neighbours' load varies from run to run: the best runs
    # show what the code itself can do.
    print("best:    %s" % ", ".join("%.2f s" % min(kept) for kept in times))
    return [statistics.median(kept) for kept in times]


class PooledVm:
    """A transient dir pool on `directory` and a domain whose one disk, vda, is the qcow2
    file `top` in it; `prefix` starts both names. Made by the caller's images first."""

    def __init__(self, directory, top, prefix):
        tag = uuid.uuid4().hex[:10]
        self.name = self.pool = prefix + tag
        self.uuid = str(uuid.uuid4())
        self.pooled = self.defined = False
        zo_harness.virsh("pool-create-as", self.pool, "dir", "--target", directory)
        self.pooled = True
        zo_harness.define_domain(
            "<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
            "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
            "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
            "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
            "</devices></domain>" % (self.name, self.uuid, top))
        self.defined = True

    def close(self):
        if self.defined:
            zo_harness.remove_domain(self.name)
        if self.pooled:
            subprocess.run(["virsh", "-c", "qemu:///system", "pool-destroy", self.pool],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
