"""The stop of ctest's services fixture (tests/support/zo_services_fixture.sh), on
processes of the test's own instead of the host's daemons: it stops, by pid and start
time, what its state file names, and counts a process that exited as stopped though
no one reaped it yet (a zombie, as under an init that never reaps: ctest as PID 1 of
scripts/fresh-root.sh's namespace)."""

import os
import subprocess
import tempfile
import time
import unittest

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                       "zo_services_fixture.sh")


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command name: state first."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def wait_for_state(pid, state):
    deadline = time.monotonic() + 30
    while proc_stat(pid)[0] != state:
        if time.monotonic() > deadline:
            raise AssertionError("pid %d never reached state %s" % (pid, state))
        time.sleep(0.02)


class ServicesStopTest(unittest.TestCase):

    def child(self, argv):
        """A child the test reaps only at its end: until then, once it exits, a zombie."""
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def stop(self, lines):
        """Runs the fixture's stop on a state file of lines; returns the finished run."""
        fd, state = tempfile.mkstemp(prefix="zo-e2e-services-")
        self.addCleanup(lambda: os.path.exists(state) and os.unlink(state))
        with os.fdopen(fd, "w") as f:
            f.write("".join("%d %s\n" % line for line in lines))
        done = subprocess.run(["bash", FIXTURE, "stop", state], capture_output=True,
                              timeout=120)
        return done, os.path.exists(state)

    def test_an_exited_process_counts_as_stopped(self):
        # (label, the child, the state it is in when the stop runs)
        cases = (
            ("exited before the stop, never reaped", ["true"], "Z"),
            ("ended by the stop's signal, never reaped", ["sleep", "600"], "S"),
        )
        for label, argv, before in cases:
            with self.subTest(label):
                proc = self.child(argv)
                wait_for_state(proc.pid, before)
                done, state_left = self.stop([(proc.pid, proc_stat(proc.pid)[19])])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"stopped %d" % proc.pid, done.stdout)
                self.assertFalse(state_left)
                self.assertEqual(proc_stat(proc.pid)[0], "Z")

    def test_a_pid_taken_by_another_process_is_left_running(self):
        proc = self.child(["sleep", "600"])
        wait_for_state(proc.pid, "S")
        started = int(proc_stat(proc.pid)[19])
        done, state_left = self.stop([(proc.pid, started - 1)])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"stopped nothing", done.stdout)
        self.assertFalse(state_left)
        self.assertEqual(proc_stat(proc.pid)[0], "S")


if __name__ == "__main__":
    unittest.main()
