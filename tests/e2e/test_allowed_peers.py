"""AllowedPeers: with the setting, a connection from any other address is closed at
accept, before a byte is read, and logged with its address (at most once a minute
per address, however often it comes back); addresses and CIDR
prefixes of both families count, IPv4 peers reaching the IPv6 listener included.
Without it every peer is served and start-up warns about it; a list that does not
parse stops the start instead of trusting everyone; an entry that admits loopback (where
every guest with user-mode networking connects from) is named by a warning. The README's
firewall example, applied, keeps the host itself out, and its health check works with it."""

import os
import re
import shlex
import subprocess
import sys
import time
import unittest

from zo_harness import SandboxTestCase, ask_address

ALLOWED = "127.0.0.2, 127.0.1.0/24, fd00::5, fd00:1::/64"
# The sandbox's own loopback gets the IPv6 addresses; 127.0.0.0/8 is local already.
EXTRA_ADDRESSES = ("fd00::5/128", "fd00::6/128", "fd00:1::9/128")


def ask_from(sandbox, source, host, task_id):
    """An address request from `source` to the agent at `host`."""
    return ask_address(sandbox, task_id, host=host, source=source)


class AllowedPeersTest(SandboxTestCase):

    def start(self, conf, wait_listening=True):
        for cidr in EXTRA_ADDRESSES:
            self.sandbox.add_address(cidr)
        self.sandbox.write_agent_conf(conf)
        return self.sandbox.start_agent(wait_listening=wait_listening)

    def test_only_listed_addresses_and_prefixes_are_served(self):
        self.start("AllowedPeers = %s\n" % ALLOWED)
        self.sandbox.wait_for_log(r"serving only the peers of AllowedPeers: " + ALLOWED)
        cases = [
            # source, agent address, outcome
            ("127.0.0.2", "127.0.0.1", "answered"),
            ("127.0.1.7", "127.0.0.1", "answered"),    # inside the /24
            ("127.0.0.1", "127.0.0.1", "refused"),
            ("127.0.2.1", "127.0.0.1", "refused"),     # beside the /24
            ("fd00::5", "::1", "answered"),
            ("fd00:1::9", "fd00::5", "answered"),      # inside the /64
            ("fd00::6", "::1", "refused"),
            ("::1", "::1", "refused"),
        ]
        for task_id, (source, host, outcome) in enumerate(cases, start=301):
            with self.subTest(source=source):
                self.assertEqual(ask_from(self.sandbox, source, host, task_id), outcome)
        # The peer may see its connection closed before the refusal's line is written.
        for source, _, outcome in cases:
            if outcome == "refused":
                self.sandbox.wait_for_log(re.escape("connection from %s refused" % source),
                                          timeout=30)

        log = self.sandbox.log_text()
        for task_id, (source, _, outcome) in enumerate(cases, start=301):
            with self.subTest(source=source):
                refusal = "connection from %s refused: not in AllowedPeers" % source
                served = "[task_id = %d] request: " % task_id
                if outcome == "refused":
                    # One line with its address; its request was never read.
                    lines = re.findall(re.escape(refusal) + r"\r?$", log, re.M)
                    self.assertEqual(len(lines), 1, log[-3000:])
                    self.assertNotIn(served, log)
                    self.assertNotIn('"task_id": %d' % task_id, log)
                else:
                    self.assertNotIn(refusal, log)
                    self.assertIn(served, log)
        self.assertEqual(log.count("new NetAccept!"), 4)
        self.assertNotIn("every peer is trusted", log)
        self.assertEqual(re.findall(r"AllowedPeers entry (\S+) admits a loopback address: any "
                                    r"guest with user-mode networking on this host reaches the "
                                    r"agent as that peer$", log, re.M),
                         ["127.0.0.2", "127.0.1.0/24"])

    def test_a_burst_of_refused_peers_leaves_one_line_per_address(self):
        self.start("AllowedPeers = 127.0.0.2\n")
        self.sandbox.wait_for_log(r"serving only the peers of AllowedPeers")
        sources = ["127.0.0.1", "127.0.0.3", "fd00::6"]
        hosts = {"127.0.0.1": "127.0.0.1", "127.0.0.3": "127.0.0.1", "fd00::6": "::1"}
        for round_ in range(40):
            for source in sources:
                with self.subTest(source=source, round=round_):
                    self.assertEqual(ask_from(self.sandbox, source, hosts[source], 900), "refused")
        # Connections are accepted in order: once a later one is answered, every refusal
        # before it has been logged, or counted without a line.
        self.assertEqual(ask_from(self.sandbox, "127.0.0.2", "127.0.0.1", 901), "answered")
        log = self.sandbox.log_text()
        for source in sources:
            with self.subTest(source=source):
                refusal = "connection from %s refused: not in AllowedPeers" % source
                self.assertEqual(len(re.findall(re.escape(refusal), log)), 1, log[-3000:])
        self.assertEqual(log.count("refused"), len(sources), log[-3000:])

    def test_without_a_list_every_peer_is_served_with_a_warning(self):
        self.start("AllowedPeers =  \n")
        self.sandbox.wait_for_log(r"AllowedPeers is not set: every peer is trusted")
        for task_id, (source, host) in enumerate(
                [("127.0.0.3", "127.0.0.1"), ("::1", "::1"), ("fd00::6", "fd00::5")], start=401):
            with self.subTest(source=source):
                self.assertEqual(ask_from(self.sandbox, source, host, task_id), "answered")
        self.assertNotIn("refused", self.sandbox.log_text())

    def test_a_misspelt_key_is_named_at_start_up(self):
        self.start("AllowedPeer = 127.0.0.2\nallowedpeers = 127.0.0.2\nApiKeyy = x\nPasword = x\n")
        self.sandbox.wait_for_log(r"AllowedPeers is not set: every peer is trusted")
        for name in ("AllowedPeer", "allowedpeers"):
            self.sandbox.wait_for_log(
                r'unknown setting "%s" in /etc/zo_agent/cd_agent\.conf is ignored; the nearest '
                r"known one is AllowedPeers$" % name)
        # A name the log would hide (it holds "key") still leaves a line.
        self.sandbox.wait_for_log(r"an unknown setting in /etc/zo_agent/cd_agent\.conf whose name "
                                  r"the log hides is ignored$")
        # A name that holds no such word is said, though its nearest known one does.
        self.sandbox.wait_for_log(r'unknown setting "Pasword" in /etc/zo_agent/cd_agent\.conf is '
                                  r"ignored; the log hides the nearest known one's name$")
        log = self.sandbox.log_text()
        self.assertEqual(len(re.findall(r"unknown setting", log)), 4, log[-3000:])

    def test_a_list_that_does_not_parse_stops_the_start(self):
        agent = self.start("AllowedPeers = 127.0.0.2, 10.0.0.300/8\n", wait_listening=False)
        self.assertEqual(agent.wait(), 255, agent.output())
        self.assertFalse(self.sandbox.listening())
        self.sandbox.wait_for_log(
            r'AllowedPeers entry "10\.0\.0\.300/8" is no address or prefix, '
            r"the agent does not start$")
        self.assertNotIn("every peer is trusted", self.sandbox.log_text())

    def test_a_hosts_own_settings_are_not_what_a_tests_agent_reads(self):
        # The host as the README advises it: its own settings admit only the backup
        # server. A test's agent (a sandbox made under that host) reads its test's settings
        # (here none), so it serves the test's loopback client.
        etc = os.path.join(self.sandbox.workdir, "host-etc")
        os.makedirs(os.path.join(etc, "upper", "zo_agent"))
        os.mkdir(os.path.join(etc, "work"))
        with open(os.path.join(etc, "upper", "zo_agent", "cd_agent.conf"), "w") as f:
            f.write("AllowedPeers=192.0.2.10\n")
        probe = ("import zo_harness\n"
                 "sandbox = zo_harness.Sandbox()\n"
                 "try:\n"
                 "    sandbox.start_agent()\n"
                 "    print(zo_harness.ask_address(sandbox, 77))\n"
                 "    print(sandbox.log_text())\n"
                 "finally:\n"
                 "    sandbox.close()\n")
        script = ("set -e\n"
                  "mount -t overlay zo-e2e -o lowerdir=/etc,upperdir=%s,workdir=%s /etc\n"
                  "grep -qx AllowedPeers=192.0.2.10 /etc/zo_agent/cd_agent.conf\n"
                  "exec %s -c %s\n"
                  % (shlex.quote(os.path.join(etc, "upper")),
                     shlex.quote(os.path.join(etc, "work")),
                     shlex.quote(sys.executable), shlex.quote(probe)))
        done = subprocess.run(["unshare", "--mount", "--propagation", "private",
                               "sh", "-c", script],
                              cwd=os.path.dirname(os.path.abspath(__file__)), timeout=300,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, out)
        self.assertEqual(out.splitlines()[0], "answered", out)
        self.assertIn("AllowedPeers is not set: every peer is trusted", out)


README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "README.md")
SERVER, HOST = "192.0.2.10", "192.0.2.20"  # as the README names them


# Where the README's examples stand: its own page and the operating details it links.
DOCS = [README, os.path.join(os.path.dirname(README), "docs", "operations.md")]


def readme_commands(prefix):
    """The example command lines (indented code) of the README and of the operating
    details it links that start with `prefix`."""
    lines = []
    for doc in DOCS:
        with open(doc) as f:
            lines += [line.strip() for line in f if line.startswith("    " + prefix)]
    return lines


class ReadmeFirewallTest(SandboxTestCase):
    """The README's nftables example in the sandbox's network namespace, with the backup
    server in a namespace of its own behind a veth pair: the server is served, the host
    itself (loopback and its own address) never reaches the port, and the README's
    health check works."""

    needs_libvirt = False

    def setUp(self):
        super().setUp()
        self.nft = readme_commands("nft ")
        self.assertGreaterEqual(len(self.nft), 4, "the README's firewall example")
        # The server's namespace: a process of its own, stopped when the test ends.
        server = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        # Until unshare has made it, the process is still in the test's own namespace.
        while (os.readlink("/proc/%d/ns/net" % server.pid) == os.readlink("/proc/self/ns/net")
               and server.poll() is None):
            time.sleep(0.01)
        self.assertIsNone(server.poll(), "unshare --net failed")
        self.server_pid = server.pid
        self.sandbox.run(["ip", "link", "add", "zo-agent", "type", "veth", "peer", "name",
                          "zo-server"])
        self.sandbox.run(["ip", "link", "set", "zo-server", "netns", str(server.pid)])
        self.sandbox.run(["ip", "addr", "add", HOST + "/24", "dev", "zo-agent"])
        self.sandbox.run(["ip", "link", "set", "zo-agent", "up"])
        for argv in (["ip", "link", "set", "lo", "up"],
                     ["ip", "addr", "add", SERVER + "/24", "dev", "zo-server"],
                     ["ip", "link", "set", "zo-server", "up"]):
            self.in_server(argv, check=True)
        self.sandbox.write_settings("<info><agent_ip>%s</agent_ip></info>" % HOST)
        self.sandbox.write_agent_conf("AllowedPeers=%s\n" % SERVER)
        self.sandbox.start_agent()

    def in_server(self, argv, check=False):
        return subprocess.run(["nsenter", "-t", str(self.server_pid), "-n", "--"] + argv,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=check, timeout=60,
                              cwd=os.path.dirname(README))

    def client(self, host, in_server):
        """The README's client line aimed at host: (exit status, output)."""
        (line,) = readme_commands("python3 tests/e2e/zo_client.py")
        argv = shlex.split(line.replace(HOST, host)) + ["--timeout", "3"]
        argv[0] = sys.executable
        if in_server:
            done = self.in_server(argv)
        else:
            argv[1] = os.path.join(os.path.dirname(README), argv[1])
            done = self.sandbox.run(argv, check=False)
        return done.returncode, done.stdout.decode()

    def test_the_server_is_served_and_the_host_itself_never_reaches_the_port(self):
        for line in self.nft:
            self.sandbox.run(shlex.split(line))
        (check,) = readme_commands("ss ")
        listening = self.sandbox.run(shlex.split(check)).stdout.decode()
        self.assertIn(":12467", listening)
        status, out = self.client(HOST, in_server=True)
        self.assertEqual(status, 0, out)
        self.assertEqual(re.sub(r"\s", "", out), '{"agent_ip":"%s","error_code":0}' % HOST)
        # Dropped before the agent sees them: no refusal line, no request.
        for host in ("127.0.0.1", "::1", HOST):
            with self.subTest(host=host):
                self.assertEqual(self.client(host, in_server=False)[0], 2)
        log = self.sandbox.log_text()
        self.assertNotIn("refused", log)
        self.assertEqual(log.count("new NetAccept!"), 1)
        self.assertNotIn("admits a loopback address", log)


if __name__ == "__main__":
    unittest.main()
