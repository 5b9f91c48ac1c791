"""The commands the README gives an operator, run as written against the sandboxed
agent: asking the agent through the client's command line, and stopping a detached
agent by its pid file."""

import os
import subprocess
import unittest

from zo_harness import PID_FILE, SandboxTestCase, pid_alive, wait_gone

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zo_client.py")


class OperatorCommandTest(SandboxTestCase):
    needs_libvirt = False

    def client(self, *args):
        """Runs the client's command line inside the sandbox's network."""
        return self.sandbox.run(["python3", CLIENT] + list(args), check=False)

    def test_the_client_prints_the_reply_to_a_request(self):
        self.sandbox.write_settings("<info><agent_ip>192.0.2.20</agent_ip></info>")
        self.sandbox.start_agent()
        cases = [
            # arguments, exit status, standard output, text in standard error
            (["--host", "127.0.0.1", "--code", "25"], 0,
             b'{\n\t"agent_ip" : "192.0.2.20",\n\t"error_code" : 0\n}\n', b""),
            (["--host", "::1", "--code", "25", '{"task_id": 4}'], 0,
             b'{\n\t"agent_ip" : "192.0.2.20",\n\t"error_code" : 0\n}\n', b""),
            (["--code", "3"], 1, b"", b"closed the connection without a reply"),
            (["--code", "25", "[1]"], 2, b"", b"must be a JSON object"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                done = self.client(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout, out)
                self.assertIn(err, done.stderr)
        # The keys given on the command line reach the agent (task id 4).
        self.assertEqual(self.sandbox.result_lines(), [
            ("0", "ctl code 25 execution successful"),
            ("4", "ctl code 25 execution successful"),
            ("0", "ctl code 3 closed without a reply: unknown control code"),
        ])

    def test_the_client_says_when_no_agent_listens(self):
        done = self.client("--code", "25")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"")
        self.assertIn(b"cannot connect to 127.0.0.1 port 12467", done.stderr)

    def test_the_documented_stop_command_stops_a_detached_agent(self):
        launcher = self.sandbox.start_agent(["-d"], wait_listening=False)
        self.assertEqual(launcher.wait(), 0, launcher.output())
        self.sandbox.wait_listening()
        content = self.sandbox.read_file(PID_FILE)
        self.assertTrue(content.endswith(b"\0"), content)
        pid = int(content.rstrip(b"\0\n"))
        self.sandbox.adopt_pid(pid)
        # Exactly the README's line; bash must not warn about the pid file's NUL byte.
        done = self.sandbox.run(
            ["bash", "-c", "kill -TERM \"$(tr -d '\\0' </var/run/zo/d3odiv_agent.pid)\""],
            check=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(wait_gone(pid, 30))
        self.assertFalse(pid_alive(pid))
        self.assertFalse(self.sandbox.listening())


if __name__ == "__main__":
    unittest.main()
