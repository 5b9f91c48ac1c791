#!/usr/bin/env python3
"""Memory of the agent under request bodies that hold many values: peak and what it keeps.

Sends bodies of nearly the 4 MiB bound, each shape --concurrency at once (default 64),
--bursts times one after the other, and prints the agent's peak resident memory above
what it held idle before the burst (its high-water mark, reset before each burst) and
what it holds once every request of the burst has ended:

- "array": an array of about 2 million small numbers;
- "nesting": 900 nested arrays, repeated;
- "keys": an object of 300 000 keys;
- "at the bound": a request within the bounds on values and depth, its values as many
  as they allow (one list of short names): answered, the most a tree may cost.

With --hostile, the bodies within the bounds that cost most to hold, each nearly 4 MiB
(16 at once by default there): one long string, 2 000 keys of 2 KB, a string of
escapes, a string of surrogate pairs, numbers of 1 MiB each (beyond a double: refused as
not JSON), and 4 068 values 32 deep;
each but the numbers is answered, unless the frames of a burst are more than the agent's
intake holds (192 MiB, each body byte counted three times until its parse ends: 16
frames of 4 MiB and 60 bytes are 2 880 bytes more), where the intake closes one without
a reply as it says in its log ("does not fit beside the requests being received", or
the oldest incomplete one closed for a newer one): such a close is counted as one at
the intake's bound, any other as a fault. --settle waits that
many seconds after a burst before what the agent keeps is read (default 1). With
--baseline-agent OTHER_BUILD/bin/d3odiv_agent another build takes its turn after each
burst, its figures printed beside (the goal is checked on --agent alone).

The first three are refused (closed without a reply); a connection the agent closed for
a newer one while its frame was still arriving is counted apart. The goal: at the peak
no more above idle than the intake's bound (192 MiB: what bodies and their parses hold
from a frame's first byte to its request's end, the trees' nodes apart) and 1 MiB for
each request at once (a tree's nodes within the bounds, at most about 0.6 MiB, and its
thread), and after each burst back within --slack-mib (16) of what the agent held idle
at its start; exit status 1 when a burst misses either, or a request is answered
otherwise than its shape expects. Code 25 opens no libvirt connection, so no libvirtd is needed.
Run by hand as root:

    python3 bench/request_body_bench.py [--agent build/bin/d3odiv_agent] [--hostile]
        [--baseline-agent OTHER_BUILD/bin/d3odiv_agent]

Not a test: a benchmark of memory, run by scripts/bench.sh.
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import zo_client  # noqa: E402
import zo_harness  # noqa: E402

MIB = 1 << 20
MAX_BODY = 4 * MIB
# The agent's bounds on what a body holds (common/d3odiv_common.h), and what its intake
# counts for bodies at most (src/d3odiv_agent.h).
MAX_VALUES = 4096
INTAKE_MIB = 192
HEAD = '{"ctl_code": 25, "task_id": 7, "pad": '
# What the intake logs when the frames in flight reach its bound.
INTAKE_BOUND = re.compile(r"does not fit beside the requests being received|"
                          r"the oldest incomplete one is closed for each newer one|"
                          r"incomplete requests were closed for newer connections")
CLOSED = "closed without a reply"
AT_BOUND = "closed at the intake's bound"


def filled(unit, first=None):
    """A code 25 request whose "pad" array repeats `unit`, its body (NUL included) as
    close to the 4 MiB bound as whole units allow."""
    room = MAX_BODY - len(HEAD) - len("]}") - 2
    first = unit if first is None else first
    count = 1 + (room - len(first)) // (len(unit) + 1)
    text = HEAD + "[" + first + ("," + unit) * (count - 1) + "]}"
    return text.encode() + b"\0"


def many_keys():
    keys = []
    size = len('{"ctl_code": 25, "task_id": 7}') + 1
    i = 0
    while True:
        item = '"k%d": 0' % i
        if size + len(item) + 2 > MAX_BODY:
            break
        keys.append(item)
        size += len(item) + 2
        i += 1
    return ('{"ctl_code": 25, "task_id": 7, ' + ", ".join(keys) + "}").encode() + b"\0"


def at_the_bound():
    # The root, its three keys, two numbers and the array: the rest are names.
    names = ["sd%04d" % i for i in range(MAX_VALUES - 7)]
    return request_text({"ctl_code": 25, "task_id": 7, "pad": names})


def hostile():
    """Bodies within the bounds on values and depth, each nearly 4 MiB."""
    room = MAX_BODY - len(HEAD) - 64

    def padded(pad):
        return (HEAD + pad + "}").encode() + b"\0"

    keys = ", ".join('"%s": 0' % ("k%05d" % i).ljust(2000, "k") for i in range(2000))
    # The root object and 31 arrays around 32 lists of 125 strings: 32 deep, 4 068 values
    # (the root, its 3 keys, 2 numbers, 62 arrays and 4 000 strings).
    deep_leaf = '"' + "v" * 1040 + '"'
    per_array = 125
    deep = "[" * 30 + ",".join(["[" + ",".join([deep_leaf] * per_array) + "]"] * 32) + "]" * 30
    number = "1" * (1 << 20)
    return [
        ("long string", padded('"' + "x" * room + '"'), None),
        ("2 000 keys", ('{"ctl_code": 25, "task_id": 7, ' + keys + "}").encode() + b"\0", None),
        ("escapes", padded('"' + "\\n" * (room // 2) + '"'), None),
        ("surrogates", padded('"' + "\\ud83d\\ude00" * (room // 12) + '"'), None),
        # Beyond a double: not JSON, closed without a reply.
        ("1 MiB numbers", padded("[" + ",".join([number] * 3) + "]"), False),
        ("32 deep", padded(deep), None),
    ]


def request_text(request):
    return json.dumps(request).encode() + b"\0"


def shapes():
    nest = "[" * 900 + "]" * 900
    return [("array", filled("1"), False), ("nesting", filled(nest), False),
            ("keys", many_keys(), False), ("at the bound", at_the_bound(), True)]


def status(pid):
    """{field: kB} of the agent's VmRSS, VmHWM and Threads."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                fields[key] = int(value.split()[0])
    return fields


def send_one(sandbox, frame, answered):
    """'refused' (closed without a reply after the whole frame), 'answered', or
    'closed early' (the agent closed it while the frame was still being sent)."""
    try:
        with zo_client.Connection(sandbox.connect(timeout=120), timeout=120) as conn:
            conn.send(frame)
            if not conn.finish_sending():
                return "closed early"
            if answered is None:
                code = conn.read_ack().json().get("error_code")
                return "answered" if code == 0 else "answered %r" % code
            if answered:
                ack = conn.read_ack().json()
                return "answered" if ack.get("error_code") == 0 else "wrong answer %r" % ack
            return "refused" if conn.closed_without_data() else "a reply"
    except (ConnectionResetError, BrokenPipeError):
        return "closed early"
    except zo_client.PeerClosed:
        return CLOSED if answered is None else "refused"


def burst(sandbox, pid, body, answered, concurrency, settle=1.0):
    """One burst: (idle MiB, peak MiB, after MiB, outcomes)."""
    frame = zo_client.build_frame(body)
    base_threads = status(pid)["Threads"]
    idle = status(pid)["VmRSS"] / 1024.0
    # Resets the high-water mark to what is resident now.
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    log_before = len(sandbox.log_text())
    outcomes = zo_harness.run_concurrently(lambda: send_one(sandbox, frame, answered),
                                           concurrency, timeout=600)
    # A body that should be answered and was closed: the intake's bound when its log says
    # so in this burst (its lines are few under a flood), a fault otherwise.
    closed = {CLOSED, "closed early"}
    if (answered is None and closed & set(outcomes)
            and INTAKE_BOUND.search(sandbox.log_text()[log_before:])):
        outcomes = [AT_BOUND if o in closed else o for o in outcomes]
    # A worker ends after it closed its connection: its thread gone marks the end.
    deadline = time.monotonic() + 60
    while status(pid)["Threads"] > base_threads and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(settle)
    now = status(pid)
    return idle, now["VmHWM"] / 1024.0, now["VmRSS"] / 1024.0, outcomes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", default=os.path.join(os.path.dirname(HERE), "build", "bin",
                                                        "d3odiv_agent"))
    parser.add_argument("--baseline-agent", default="",
                        help="another build that takes its turn after each burst")
    parser.add_argument("--concurrency", type=int, default=None,
                        help="requests at once (64; 16 with --hostile)")
    parser.add_argument("--hostile", action="store_true",
                        help="the bodies within the bounds that cost most to hold")
    parser.add_argument("--settle", type=float, default=1.0,
                        help="seconds after a burst before what is kept is read")
    parser.add_argument("--bursts", type=int, default=3, help="bursts of each shape")
    parser.add_argument("--slack-mib", type=int, default=16,
                        help="the most the agent may keep after a burst above idle")
    args = parser.parse_args()
    if args.concurrency is None:
        args.concurrency = 16 if args.hostile else 64
    builds = [("agent", args.agent)]
    if args.baseline_agent:
        builds.append(("baseline", args.baseline_agent))
    sandboxes = []
    missed = []
    # The highest share of the goal at a peak, the most kept after a burst (--agent's).
    worst_peak, worst_after = 0.0, 0.0
    try:
        agents = []
        for label, binary in builds:
            os.environ["ZO_AGENT_BIN"] = os.path.abspath(binary)
            sandbox = zo_harness.Sandbox()
            sandboxes.append(sandbox)
            pid = sandbox.start_agent().pid
            sandbox.wait_for_log(r"at most \d+ requests in progress")
            start = status(pid)["VmRSS"] / 1024.0
            agents.append((label, sandbox, pid, start))
            print("%s idle at start: %.1f MiB; %d requests at once"
                  % (label, start, args.concurrency))
        for name, body, answered in (hostile() if args.hostile else shapes()):
            bodies = args.concurrency * len(body) / float(MIB)
            peaks = {label: [] for label, _ in builds}
            for n in range(1, args.bursts + 1):
                for label, sandbox, pid, start in agents:
                    began = time.monotonic()
                    idle, peak, after, outcomes = burst(sandbox, pid, body, answered,
                                                        args.concurrency, args.settle)
                    counts = {o: outcomes.count(o) for o in sorted(set(outcomes))}
                    print("%-13s %-8s burst %d: body %.2f MiB (%.0f MiB in all); idle %.1f MiB, "
                          "peak %+.1f MiB, after %+.1f MiB (%+.1f since start); %.1f s; %s"
                          % (name, label, n, len(body) / float(MIB), bodies, idle, peak - idle,
                             after - idle, after - start, time.monotonic() - began,
                             ", ".join("%d %s" % (c, o) for o, c in counts.items())))
                    sys.stdout.flush()
                    peaks[label].append(peak - idle)
                    if label != "agent":
                        continue
                    goal = INTAKE_MIB + args.concurrency
                    worst_peak = max(worst_peak, (peak - idle) / goal)
                    worst_after = max(worst_after, after - start)
                    expected = ({"answered"} if answered else {"refused", "closed early"}
                                if answered is not None else {"answered", AT_BOUND})
                    if not set(outcomes) <= expected:
                        missed.append("%s: outcomes %r" % (name, counts))
                    if peak - idle > goal:
                        missed.append("%s: peak %.1f MiB above idle" % (name, peak - idle))
                    if after - start > args.slack_mib:
                        missed.append("%s: %.1f MiB kept after a burst" % (name, after - start))
            if args.baseline_agent:
                print("%-13s peak above idle, medians: agent %.1f MiB, baseline %.1f MiB (%.2f)"
                      % (name, statistics.median(peaks["agent"]),
                         statistics.median(peaks["baseline"]),
                         statistics.median(peaks["agent"]) / statistics.median(peaks["baseline"])))
        for label, sandbox, _, _ in agents:
            if sandbox.agents[0].popen.poll() is not None:
                missed.append("the %s ended: %s" % (label, sandbox.agents[0].output()))
    finally:
        for sandbox in sandboxes:
            sandbox.close()
    print("load average: %.1f %.1f %.1f" % os.getloadavg())
    print("peak above idle: at most %.0f %% of the goal (the intake's %d MiB and 1 MiB a "
          "request); "
          "kept after a burst: at most %.1f MiB above idle at the start"
          % (100 * worst_peak, INTAKE_MIB, worst_after))
    if missed:
        sys.exit("goal missed: " + "; ".join(missed))


if __name__ == "__main__":
    main()
