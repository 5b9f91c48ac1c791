"""What the benchmarks that drive the real agent share: the command line, the test
file, the page-cache warm-up and the alternating rounds. Imported by bench/*_bench.py;
not a benchmark itself."""

import argparse
import os
import statistics
import sys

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


def alternate(rounds, *runs):
    """Calls each run(round) in turn for every round, so that a noisy neighbour hits all
    alike, with the written data synced before each call; prints each round's seconds
    and returns the median of what each run returned."""
    times = [[] for _ in runs]
    for round_no in range(1, rounds + 1):
        for run, kept in zip(runs, times):
            os.sync()
            kept.append(run(round_no))
        print("round %d: %s" % (round_no, ", ".join("%.2f s" % kept[-1] for kept in times)))
    # On a shared machine the neighbours' load varies from run to run: the best runs
    # show what the code itself can do.
    print("best:    %s" % ", ".join("%.2f s" % min(kept) for kept in times))
    return [statistics.median(kept) for kept in times]
