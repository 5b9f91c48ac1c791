"""The agent process: command line, single instance, daemon mode, signals,
listener failures and the clean-up of backup-pool mounts at start-up."""

import os
import signal
import socket
import subprocess
import time
import unittest

from zo_client import Connection
from zo_harness import (AGENT_PORT, PID_FILE, RIR_BASE, Sandbox, SandboxTestCase, agent_binary,
                        ask_address, pid_alive, send_request, socket_in_netns, wait_gone)

ALREADY_RUNNING = 255
# What a command line asks for.
FOREGROUND, DETACH, HELP, VERSION, USAGE = "foreground", "detach", "help", "version", "usage"
OPTIONS = ("-d, --daemon", "-h, --help", "--version")


class ProcessTest(SandboxTestCase):

    def pid_file(self):
        return self.sandbox.read_file(PID_FILE)

    def start_daemon(self, args=("-d",)):
        """Starts a detaching agent; returns the daemon's pid from the pid file."""
        launcher = self.sandbox.start_agent(args, wait_listening=False)
        self.assertEqual(launcher.wait(), 0, launcher.output())
        self.sandbox.wait_listening()
        content = self.pid_file()
        self.assertRegex(content, rb"^\d+\n\0$")
        pid = int(content[:-2])
        self.sandbox.adopt_pid(pid)
        self.assertNotEqual(pid, launcher.pid)
        self.assertTrue(pid_alive(pid))
        return pid

    def stop_daemon(self, pid):
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_gone(pid, 30))

    def test_foreground_agent_holds_the_pid_file(self):
        agent = self.sandbox.start_agent()
        self.assertEqual(self.pid_file(), b"%d\n\0" % agent.pid)
        self.assertEqual(os.stat(self.sandbox.path(PID_FILE)).st_mode & 0o777, 0o644)

    def test_second_instance_exits_255_and_touches_nothing(self):
        first = self.sandbox.start_agent()
        # Left by nobody: a second start must not get as far as the mount clean-up.
        os.makedirs(self.sandbox.path(RIR_BASE + "/pool-left_1"))
        second = self.sandbox.start_agent(wait_listening=False)
        self.assertEqual(second.wait(), ALREADY_RUNNING, second.output())
        self.assertTrue(os.path.isdir(self.sandbox.path(RIR_BASE + "/pool-left_1")))
        self.assertEqual(self.pid_file(), b"%d\n\0" % first.pid)
        self.sandbox.wait_for_log(r"/var/run/zo/d3odiv_agent\.pid is held by another agent or "
                                  r"cannot be opened: this start is refused$")
        self.assert_serving()

    def test_daemon_takes_the_lock_and_names_itself(self):
        pid = self.start_daemon()
        self.assert_serving()
        second = self.sandbox.start_agent(wait_listening=False)
        self.assertEqual(second.wait(), ALREADY_RUNNING, second.output())
        self.assertEqual(self.pid_file(), b"%d\n\0" % pid)
        self.sandbox.wait_for_log(r"this start is refused$")
        self.stop_daemon(pid)
        self.sandbox.wait_for_log(r"set quit flag$")

    def test_command_lines(self):
        cases = [
            # argument words, what the agent does
            ([], FOREGROUND),
            (["-d"], DETACH),
            (["--daemon"], DETACH),
            (["--dae"], DETACH),
            (["-dd"], DETACH),
            (["-h"], HELP),
            (["--help"], HELP),
            (["--he"], HELP),
            (["-d", "--help"], HELP),
            (["-hd"], HELP),
            (["--version"], VERSION),
            # a command line it does not take: its first line says why
            (["foo", "-d"], USAGE, "unexpected argument 'foo'"),
            (["-d", "foo"], USAGE, "unexpected argument 'foo'"),
            (["-x"], USAGE, "invalid option -- x"),
            (["-dx"], USAGE, "invalid option -- x"),
            (["--daemon=1"], USAGE, "option '--daemon' doesn't allow an argument"),
            (["--help=1"], USAGE, "option '--help' doesn't allow an argument"),
            (["--verbose"], USAGE, "unrecognized option '--verbose'"),
            (["-V"], USAGE, "invalid option -- V"),
            (["-d", "--bogus"], USAGE, "unrecognized option '--bogus'"),
            (["--", "-d"], USAGE, "unexpected argument '-d'"),
            (["--"], USAGE, "unexpected argument '--'"),
            (["-d", "--"], USAGE, "unexpected argument '--'"),
        ]
        for args, outcome, *said in cases:
            with self.subTest(args=args):
                if outcome == DETACH:
                    self.stop_daemon(self.start_daemon(args))
                elif outcome == FOREGROUND:
                    agent = self.sandbox.start_agent(args)
                    self.assertIsNone(agent.popen.poll())
                    self.assertEqual(self.pid_file(), b"%d\n\0" % agent.pid)
                    agent.signal(signal.SIGTERM)
                    self.assertEqual(agent.wait(), 0)
                    self.assertNotIn("Usage", agent.output())
                else:
                    self.starts_nothing(args, outcome, *said)

    def starts_nothing(self, args, outcome, said=None):
        """The agent run with args answers on its standard output or error and exits;
        nothing listens, and the pid file is as it was."""
        pid_file = self.sandbox.path(PID_FILE)
        before = self.pid_file() if os.path.exists(pid_file) else None
        done = self.sandbox.run([agent_binary()] + args, check=False)
        out, err = done.stdout.decode(), done.stderr.decode()
        if outcome == USAGE:
            self.assertEqual((done.returncode, out), (2, ""))
            self.assertEqual(err.split("\n")[0], "d3odiv_agent: " + said)
            usage = err
        else:
            self.assertEqual((done.returncode, err), (0, ""))
            usage = out
        if outcome == VERSION:
            self.assertRegex(out, r"^d3odiv_agent \d+(\.\d+)+\n$")
        else:
            self.assertIn("Usage: d3odiv_agent", usage)
            for option in OPTIONS:
                self.assertIn(option, usage)
        self.assertFalse(self.sandbox.listening())
        with self.assertRaises(ConnectionRefusedError):
            self.sandbox.connect(timeout=5).close()
        self.assertEqual(self.pid_file() if os.path.exists(pid_file) else None, before)

    def test_run_script_answers_options_without_setting_anything_up(self):
        # An operator's first `run-agent.sh --help`: the built agent answers it, or the
        # script's own usage before the first build; no install, build or listener.
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "scripts", "run-agent.sh")
        absent = self.sandbox.path("/no-build/d3odiv_agent")
        cases = [
            # agent binary, argument words, exit status, what leads its answer
            (agent_binary(), ["--help"], 0, "Usage: d3odiv_agent"),
            (agent_binary(), ["-d", "--version"], 0, "d3odiv_agent "),
            (agent_binary(), ["--bogus"], 2, "d3odiv_agent: unrecognized option '--bogus'"),
            (absent, ["-h"], 0, "usage: bash scripts/run-agent.sh [-d]"),
            (absent, ["--version"], 0, "usage: bash scripts/run-agent.sh [-d]"),
            (absent, ["--bogus"], 2, "usage: bash scripts/run-agent.sh [-d]"),
            # A question beside an unknown word: refused, built or not.
            (agent_binary(), ["--help", "--bogus"], 2,
             "d3odiv_agent: unrecognized option '--bogus'"),
            (absent, ["--help", "--bogus"], 2, "usage: bash scripts/run-agent.sh [-d]"),
            (agent_binary(), ["--"], 2, "d3odiv_agent: unexpected argument '--'"),
            (absent, ["--"], 2, "usage: bash scripts/run-agent.sh [-d]"),
        ]
        for binary, args, status, leads in cases:
            with self.subTest(binary=binary, args=args):
                done = self.sandbox.run(["env", "ZO_AGENT_BIN=" + binary, "bash", script]
                                        + args, check=False)
                self.assertEqual(done.returncode, status, done.stderr)
                answer = (done.stdout if status == 0 else done.stderr).decode()
                self.assertTrue(answer.startswith(leads), answer)
                self.assertFalse(self.sandbox.listening())

    def test_stop_signals_end_with_status_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                agent = self.sandbox.start_agent()
                self.assert_serving()
                # A request in progress does not hold the stop up.
                accepted = self.sandbox.log_text().count("new NetAccept!")
                stalled = Connection(self.sandbox.connect())
                stalled.send(b"\x00" * 20)
                self.sandbox.wait_for_log(r"new NetAccept!$", count=accepted + 1)
                agent.signal(sig)
                self.assertEqual(agent.wait(), 0, agent.output())
                self.assertTrue(stalled.closed_without_data())
                stalled.close()
                self.assertFalse(self.sandbox.listening())
        self.sandbox.wait_for_log(r"set quit flag$", count=2)

    def test_ignored_and_foreign_signals(self):
        agent = self.sandbox.start_agent()
        for sig in (signal.SIGPIPE, signal.SIGALRM):
            agent.signal(sig)
        time.sleep(0.2)
        self.assert_serving()
        self.assertIsNone(agent.popen.poll())
        self.assertNotIn("wrong signal", self.sandbox.log_text())
        # Outside the waited set a signal keeps its default action.
        agent.signal(signal.SIGHUP)
        self.assertEqual(agent.wait(), -signal.SIGHUP)
        self.assertNotIn("set quit flag", self.sandbox.log_text())

    def test_port_in_use_fails_the_start(self):
        holder = socket_in_netns("/proc/%d/ns/net" % self.sandbox.keeper.pid)
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", AGENT_PORT))
        holder.listen(1)
        agent = self.sandbox.start_agent(wait_listening=False)
        self.assertNotEqual(agent.wait(), 0)
        self.assertIn("[NetInit] bind failed", agent.output())
        self.sandbox.wait_for_log(r"call rir umount all end$")


def cpu_seconds(pid):
    """User and system CPU time that process pid has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class DescriptorExhaustionTest(SandboxTestCase):
    """Out of descriptors, the accept loop pauses instead of spinning.

    libvirt aborts the process when it runs out of descriptors half-way through
    opening a connection, so the agent runs without a reachable libvirtd here; the
    address requests sent need none."""

    hide_libvirt = True
    needs_libvirt = False

    # epoll_wait, epoll_pwait, epoll_pwait2 on x86-64: where the accept thread waits for
    # connections and for the frames it reads.
    EPOLL_WAITS = {"232", "281", "441"}

    def wait_in_intake(self, pid, timeout=60):
        """Until a thread of pid blocks in an epoll wait with the descriptors it holds
        unchanged for a second: start-up work that opens files of its own is over then.
        Listening comes before it, and a slow (sanitized, 2-core) start may not be there
        yet. Returns the lowest descriptor number it does not hold: a limit there refuses
        every new descriptor, whatever holes the start-up's threads left below the
        highest one."""
        deadline = time.monotonic() + timeout
        held, since = None, time.monotonic()
        while time.monotonic() < deadline:
            waiting = False
            for tid in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/syscall" % (pid, tid)) as f:
                        waiting = waiting or f.read().split()[0] in self.EPOLL_WAITS
                except (OSError, IndexError):
                    pass
            now = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
            if now != held or not waiting:
                held, since = now, time.monotonic()
            elif time.monotonic() - since >= 1:
                return min(set(range(len(held) + 1)) - held)
            time.sleep(0.05)
        self.fail("the agent never settled in its wait for connections")

    def test_out_of_descriptors_pauses_instead_of_spinning(self):
        agent = self.sandbox.start_agent()
        # One request first, while descriptors are free: what a first request sets up
        # once stays (the sanitizer runtime's type cache among it, whose first checks
        # need descriptors of their own).
        self.assertEqual(ask_address(self.sandbox), "answered")
        self.sandbox.wait_for_log(r"\] request: ", count=1)
        lowest_free = self.wait_in_intake(agent.pid)
        # Soft limit at the lowest free number: every further accept fails with EMFILE.
        subprocess.run(["prlimit", "--pid", str(agent.pid), "--nofile=%d:" % lowest_free],
                       check=True)
        waiting = send_request(self.sandbox, {"ctl_code": 25})
        self.addCleanup(waiting.close)
        time.sleep(0.5)
        before = cpu_seconds(agent.pid)
        time.sleep(2)
        self.assertLess(cpu_seconds(agent.pid) - before, 0.5, "the accept loop spins")
        self.assertEqual(len(self.sandbox.result_lines()), 1)
        subprocess.run(["prlimit", "--pid", str(agent.pid), "--nofile=1024:"], check=True)
        # The waiting connection is taken once descriptors are free again.
        self.assertEqual(waiting.read_ack().json(), {"agent_ip": "", "error_code": 0})
        self.sandbox.wait_for_log(r"\] request: ", count=2)
        self.assertIsNone(agent.popen.poll())


class StartupMountCleanupTest(SandboxTestCase):
    """Pool directories and mounts that an earlier run left are removed."""

    def setUp(self):
        from zo_harness import require_libvirt
        require_libvirt(self)
        base = RIR_BASE + "/"
        prelude = "\n".join([
            "mkdir -p %srir_log/P_7 %spool-plain_3 %spool-mounted_7" % (base, base, base),
            "echo log > %srir_log/P_7/daemon.log" % base,
            "echo data > %spool-plain_3/left.dat" % base,
            "mount -t tmpfs zo-e2e-pool %spool-mounted_7" % base,
            "echo data > %spool-mounted_7/backup.dat" % base,
        ])
        self.sandbox = self.own_sandbox(Sandbox(prelude=prelude))

    def test_left_pools_are_unmounted_and_deleted(self):
        mounts = "/proc/%d/mounts" % self.sandbox.keeper.pid
        with open(mounts) as f:
            self.assertIn("pool-mounted_7", f.read())
        self.sandbox.start_agent()
        self.assertEqual(os.listdir(self.sandbox.path(RIR_BASE)), [])
        with open(mounts) as f:
            self.assertNotIn("pool-mounted_7", f.read())
        self.sandbox.wait_for_log(r"call rir umount all$")


if __name__ == "__main__":
    unittest.main()
