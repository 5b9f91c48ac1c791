#!/usr/bin/env python3
"""Disk streaming rate and CPU of the agent beside a plain C server sending the same records.

Streams a 1 GiB file (a volume of a dir pool) through control code 14, download
type 2 (one file from offset 0, no acknowledgement) to a C client on loopback that
drops what it receives, and sends the same file as the same records with a plain C
loop of 2 MiB preads and sends (build/bin/record_stream_peer send) to the same kind of
client (record_stream_peer count). Prints both rates, the sender's CPU seconds per GiB
(the agent's whole process; the plain sender's own) and their ratios: medians of
alternating rounds. Both runs start with the file in the page cache, or, with --cold,
with the file's pages dropped. Run by hand as root with a libvirtd answering (the agent
opens its libvirt connection before it reads a request):

    python3 bench/backup_stream_bench.py [--agent build/bin/d3odiv_agent] [--size-mib 1024]

With --baseline-agent OTHER_BUILD/bin/d3odiv_agent another build takes its turn in each
round after the agent, and its figures and ratios are printed too.

With --burst N it instead starts N such streams at once, --burst-rounds times one after
the other, and prints their rate together, the agent's peak threads and memory, and its
memory once they have all ended; it exits with status 1 when that memory has not come
back to within --rss-slack-mib of what the agent held before the first burst:

    python3 bench/backup_stream_bench.py --burst 32

Not a test: it asserts nothing about speed, only that the streamed bytes arrived
complete (and, with --burst, the memory bound above).
"""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import zo_bench_agent as bench

import zo_client  # noqa: E402
import zo_harness  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def prepare_cache(path, cold):
    fd = os.open(path, os.O_RDONLY)
    try:
        if cold:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    if not cold:
        bench.warm(path)


def process_cpu(pid):
    """User and system CPU seconds of the process pid, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / float(TICK)


def process_status(pid):
    """(resident MiB, threads) of the process pid."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def count(tool, sock):
    """The payload bytes that the C peer in mode count received on sock."""
    sock.settimeout(None)
    out = subprocess.run([tool, "count", str(sock.fileno())], pass_fds=[sock.fileno()],
                         check=True, stdout=subprocess.PIPE, timeout=600).stdout
    return int(out)


def run_agent(tool, sandbox, agent_pid, path, size, task_id):
    """(seconds, agent CPU seconds) of one stream through the agent."""
    conn = zo_client.Connection(sandbox.connect(), timeout=600)
    with conn:
        cpu = process_cpu(agent_pid)
        start = time.monotonic()
        conn.send_request({"ctl_code": 14, "task_id": task_id, "download_type": 2,
                           "disk_path": path, "offset": 0})
        got = count(tool, conn.sock)
        elapsed = time.monotonic() - start
        cpu = process_cpu(agent_pid) - cpu
    if got != size:
        raise RuntimeError("agent streamed %d of %d bytes" % (got, size))
    return elapsed, cpu


def run_plain(tool, path, size):
    """(seconds, sender CPU seconds) of the plain C server sending the same records."""
    listener = socket.create_server(("127.0.0.1", 0))
    with listener, socket.create_connection(listener.getsockname()) as receiving:
        sending, _ = listener.accept()
        with sending:
            start = time.monotonic()
            sender = subprocess.Popen([tool, "send", str(sending.fileno()), path],
                                      pass_fds=[sending.fileno()])
            sending.close()  # the sender's copy is the last: its exit ends the stream
            got = count(tool, receiving)
            elapsed = time.monotonic() - start
            _, status, usage = os.wait4(sender.pid, 0)
            sender.returncode = os.waitstatus_to_exitcode(status)
            if sender.returncode != 0:
                raise RuntimeError("plain sender failed")
    if got != size:
        raise RuntimeError("plain sender sent %d of %d bytes" % (got, size))
    return elapsed, usage.ru_utime + usage.ru_stime


def rounds(args, tool, agents, path, size):
    """Alternating rounds, plain server first, then each agent ((label, sandbox, pid)
    in agents); prints each round and the medians."""
    plain = []
    kept = {label: [] for label, _, _ in agents}
    for round_no in range(1, args.rounds + 1):
        os.sync()
        prepare_cache(path, args.cold)
        plain.append(run_plain(tool, path, size))
        for label, sandbox, pid in agents:
            os.sync()
            prepare_cache(path, args.cold)
            kept[label].append(run_agent(tool, sandbox, pid, path, size, round_no))
        print("round %d: plain %.2f s (cpu %.2f s)%s"
              % (round_no, plain[-1][0], plain[-1][1],
                 "".join(", %s %.2f s (cpu %.2f s)" % (label, kept[label][-1][0],
                                                       kept[label][-1][1])
                         for label, _, _ in agents)))
        sys.stdout.flush()
    gib = size / float(1 << 30)
    mib = size / float(1 << 20)
    plain_time = statistics.median(t for t, _ in plain)
    plain_cpu = statistics.median(c for _, c in plain) / gib
    print("file            %d MiB, %s cache, median of %d rounds, load %s"
          % (args.size_mib, "cold" if args.cold else "warm", args.rounds,
             " ".join("%.2f" % x for x in os.getloadavg())))
    print("plain C server  %8.1f MiB/s (%.2f s), %.3f cpu s/GiB"
          % (mib / plain_time, plain_time, plain_cpu))
    for label, _, _ in agents:
        runs = kept[label]
        agent_time = statistics.median(t for t, _ in runs)
        agent_cpu = statistics.median(c for _, c in runs) / gib
        # Pair by pair, so that a round the neighbours slowed counts for both alike.
        ratios = sorted(p[0] / a[0] for p, a in zip(plain, runs))
        name = "agent code 14" if label == "agent" else label
        print("%-15s %8.1f MiB/s (%.2f s), %.3f cpu s/GiB"
              % (name, mib / agent_time, agent_time, agent_cpu))
        print("cpu ratio       %8.2f %s cpu per GiB / plain server's" % (agent_cpu / plain_cpu,
                                                                       label))
        print("stream ratio    %8.1f %% of the plain server (pairwise median %.1f %%)%s"
              % (100.0 * plain_time / agent_time, 100.0 * statistics.median(ratios),
                 "" if label == "agent" else ", " + label))


def burst_once(args, tool, sandbox, agent_pid, path, size, round_no):
    """One burst of N streams at once: (seconds, peak MiB, peak threads, failures)."""
    base_threads = process_status(agent_pid)[1]
    peak = [0.0, 0]
    done = threading.Event()

    def sample():
        while not done.wait(0.05):
            rss, threads = process_status(agent_pid)
            peak[0] = max(peak[0], rss)
            peak[1] = max(peak[1], threads)

    sampler = threading.Thread(target=sample)
    sampler.start()
    results = [None] * args.burst

    def one(i):
        try:
            results[i] = run_agent(tool, sandbox, agent_pid, path, size,
                                   1000 * round_no + i)[0]
        except Exception as exc:  # reported by the caller, never swallowed
            results[i] = exc

    streams = [threading.Thread(target=one, args=(i,)) for i in range(args.burst)]
    start = time.monotonic()
    for t in streams:
        t.start()
    for t in streams:
        t.join(900)
    elapsed = time.monotonic() - start
    # The workers end after their peers have read the end record: their threads going
    # back to the count before is the end of the burst. Waited for with a bound.
    deadline = time.monotonic() + 60
    while process_status(agent_pid)[1] > base_threads and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(1)
    done.set()
    sampler.join()
    return elapsed, peak[0], peak[1], [r for r in results if not isinstance(r, float)]


def burst(args, tool, sandbox, agent_pid, path, size):
    """Bursts of N streams at once, one after the other; exit status 1 when the agent's
    memory does not come back after each. A second burst matters: the allocator serves
    the first one's buffers afresh and keeps what later ones free."""
    before, threads_before = process_status(agent_pid)
    print("burst           %d streams of %d MiB at once, %d times; before: %.1f MiB, "
          "%d threads" % (args.burst, args.size_mib, args.burst_rounds, before,
                          threads_before))
    total = args.burst * size / float(1 << 20)
    worst = before
    for round_no in range(1, args.burst_rounds + 1):
        prepare_cache(path, args.cold)
        elapsed, peak_rss, peak_threads, failed = burst_once(args, tool, sandbox, agent_pid,
                                                             path, size, round_no)
        after, threads_after = process_status(agent_pid)
        worst = max(worst, after)
        print("burst %d         %8.1f MiB/s together (%.2f s), load %s; peak %.1f MiB, "
              "%d threads; after %.1f MiB, %d threads"
              % (round_no, total / elapsed, elapsed,
                 " ".join("%.2f" % x for x in os.getloadavg()), peak_rss, peak_threads,
                 after, threads_after))
        sys.stdout.flush()
        if failed:
            sys.exit("streams failed: %r" % failed[:3])
    if worst > before + args.rss_slack_mib:
        sys.exit("memory after a burst: %.1f MiB, more than %.1f MiB before + %d MiB"
                 % (worst, before, args.rss_slack_mib))
    print("memory after every burst is back within %d MiB of before" % args.rss_slack_mib)


def main():
    def extra(parser):
        parser.add_argument("--cold", action="store_true", help="drop the file's pages first")
        parser.add_argument("--peer", help="the C client and server (default: beside the agent)")
        parser.add_argument("--baseline-agent", default="",
                            help="another build of the agent, taking its turn beside --agent")
        parser.add_argument("--burst", type=int, default=0,
                            help="streams at once instead of the rounds")
        parser.add_argument("--burst-rounds", type=int, default=3,
                            help="with --burst: bursts one after the other")
        parser.add_argument("--rss-slack-mib", type=int, default=16,
                            help="with --burst: the most the agent may hold after it above "
                                 "what it held before")

    args = bench.parse_args(__doc__, "where the test file is made", extra=extra)
    tool = args.peer or os.path.join(os.path.dirname(os.path.abspath(args.agent)),
                                     "record_stream_peer")
    size = args.size_mib << 20
    workdir = tempfile.mkdtemp(prefix="zo-bench-", dir=args.dir)
    os.chmod(workdir, 0o755)
    # The agent streams only VM disks: the file is a volume of a dir pool.
    pool = "zo-bench-stream-" + uuid.uuid4().hex[:10]
    path = os.path.join(workdir, "disk.raw")
    sandboxes = []
    try:
        bench.random_file(path, size)
        zo_harness.virsh("pool-create-as", pool, "dir", "--target", workdir)
        agents = []
        for label, binary in [("agent", args.agent)] + (
                [("baseline", args.baseline_agent)] if args.baseline_agent else []):
            os.environ["ZO_AGENT_BIN"] = os.path.abspath(binary)
            sandbox = zo_harness.Sandbox()
            sandboxes.append(sandbox)
            agents.append((label, sandbox, sandbox.start_agent().pid))
        if args.burst > 0:
            burst(args, tool, agents[0][1], agents[0][2], path, size)
        else:
            rounds(args, tool, agents, path, size)
    finally:
        for sandbox in sandboxes:
            sandbox.close()
        subprocess.run(["virsh", "-c", "qemu:///system", "pool-destroy", pool],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in os.listdir(workdir):
            os.unlink(os.path.join(workdir, name))
        os.rmdir(workdir)


if __name__ == "__main__":
    main()
