#!/usr/bin/env python3
"""Checks what a change adds, not the tree as it stands: commit subjects stay under 72
characters, and the lines a change adds to code (C++, proto, Python) stay within 100
columns. Older commits and lines are as they are.

  check-change.py subject <message file>  a commit's subject (the commit-msg hook)
  check-change.py staged                  the lines the index adds (the pre-commit hook)
  check-change.py range <base>            the commits base..HEAD made on a tree with these
                                          checks: their subjects and the lines they add
                                          (CI, base = the merge base)

Exit status 1 with one line per finding, 0 when there is none."""
import re
import subprocess
import sys

MAX_SUBJECT = 71
MAX_COLUMNS = 100
CODE = re.compile(r"\.(cpp|h|proto|py)$")


def git(*args):
    return subprocess.run(("git",) + args, check=True, stdout=subprocess.PIPE).stdout.decode(
        "utf-8", "replace")


def subject_findings(subject, where):
    if len(subject) > MAX_SUBJECT:
        return ["%s: the subject has %d characters; keep it under %d: %s"
                % (where, len(subject), MAX_SUBJECT + 1, subject)]
    return []


def added_line_findings(diff):
    """Lines longer than MAX_COLUMNS among those a unified diff (-U0) adds to code."""
    findings, path, line_no, in_header = [], None, 0, False
    for line in diff.splitlines():
        if line.startswith("diff --git "):
            in_header = True
        elif in_header and line.startswith("+++ "):
            path = line[6:] if line.startswith("+++ b/") else None
        elif line.startswith("@@ "):
            in_header = False
            line_no = int(re.match(r"@@ -\S+ \+(\d+)", line).group(1))
        elif not in_header and line.startswith("+") and path is not None:
            if CODE.search(path) and len(line) - 1 > MAX_COLUMNS:
                findings.append("%s:%d: %d columns; keep added lines within %d"
                                % (path, line_no, len(line) - 1, MAX_COLUMNS))
            line_no += 1
    return findings


def diff(*args):
    return git("diff", "-U0", "--no-color", "--no-ext-diff", "--src-prefix=a/",
               "--dst-prefix=b/", *args)


def has_checks(commit):
    return subprocess.run(("git", "cat-file", "-e", commit + ":scripts/check-change.py"),
                          stderr=subprocess.DEVNULL).returncode == 0


def main(argv):
    if len(argv) == 3 and argv[1] == "subject":
        with open(argv[2], encoding="utf-8", errors="replace") as f:
            lines = [l.rstrip("\n") for l in f if not l.startswith("#") and l.strip()]
        findings = subject_findings(lines[0] if lines else "", "commit-msg")
    elif len(argv) == 2 and argv[1] == "staged":
        findings = added_line_findings(diff("--cached"))
    elif len(argv) == 3 and argv[1] == "range":
        findings = []
        for entry in git("log", "--no-merges", "--format=%h %s", argv[2] + "..HEAD").splitlines():
            commit, _, subject = entry.partition(" ")
            # The rule holds for commits made where these checks were in the tree; one
            # made before (on an older branch) is as it is.
            if not has_checks(commit + "^"):
                continue
            findings += subject_findings(subject, commit)
            lines = added_line_findings(diff(commit + "^", commit))
            findings += ["%s: %s" % (commit, finding) for finding in lines]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for finding in findings:
        print(finding, file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
