#!/usr/bin/env python3
"""Prints, for each test the last ctest run of a build directory failed, the lines that
say why: assertion failures, tracebacks' last lines, sanitizer findings and the end of
the agent's log. CI keeps only the end of its output, where ctest's own output of a
failure (printed when it happened) is long gone.

Usage: failure-digest.py <build dir> [<build dir> ...]
"""

import os
import re
import sys

PER_TEST = 60  # lines at most for one test
WHY = re.compile(r"Failure$|\[  FAILED  \]|^(FAIL|ERROR): |Error\b|Exception\b|^E +|"
                 r"Sanitizer|runtime error|^SUMMARY|Timeout|assert|Expected|Which is|"
                 r"Value of|Actual")
LOG_HEAD = re.compile(r"-{4} .* \((last \d+ lines|its first \d+ warnings)\) of ")


def outputs(log_path):
    """(test name, its output lines, its closing status line) for each test in the log."""
    name, lines, inside, status = None, [], False, ""
    with open(log_path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"\d+/\d+ Test: (.*)$", line)
            if m:
                name, lines, inside, status = m.group(1), [], False, ""
            elif line == "Output:" and name is not None:
                inside = None  # the separator line comes next
            elif inside is None:
                inside = True
            elif line == "<end of output>":
                inside = False
            elif inside:
                lines.append(line)
            elif name is not None and line.startswith("Test ") and "time" not in line:
                status = line
            elif name is not None and re.match(r'".*" time elapsed: ', line):
                yield name, lines, status
                name = None


def digest(lines):
    """The lines that say why, with a little context, then the log's end when the test
    printed one."""
    picked = []
    for i, line in enumerate(lines):
        if WHY.search(line):
            for j in range(max(0, i - 1), min(len(lines), i + 4)):
                if j not in picked:
                    picked.append(j)
    # The last lines of each agent log the test printed: where the agent said what it did.
    heads = [i for i, line in enumerate(lines) if LOG_HEAD.match(line)]
    for h in heads:
        end = next((i for i in range(h + 1, len(lines))
                    if LOG_HEAD.match(lines[i]) or re.match(r"={20,}$", lines[i])), len(lines))
        # Of the warnings printed before a log's end, the first ones.
        body = (range(h + 1, min(end, h + 7)) if "warnings) of " in lines[h]
                else range(max(h + 1, end - 12), end))
        picked += [j for j in [h] + list(body) if j not in picked]
    if not picked:
        picked = list(range(max(0, len(lines) - 20), len(lines)))
    shown = [lines[j][:300] for j in sorted(picked)]
    if len(shown) > PER_TEST:
        shown = shown[:PER_TEST - 15] + ["[...]"] + shown[-14:]
    return shown


def main():
    for build in sys.argv[1:]:
        failed_path = os.path.join(build, "Testing", "Temporary", "LastTestsFailed.log")
        log_path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        if not os.path.exists(failed_path) or not os.path.exists(log_path):
            continue
        with open(failed_path) as f:
            failed = {line.strip().split(":", 1)[-1] for line in f if line.strip()}
        if not failed:
            continue
        print("==== why tests failed in %s" % build)
        for name, lines, status in outputs(log_path):
            if name in failed:
                print("---- %s: %s" % (name, status or "failed"))
                print("\n".join(digest(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
