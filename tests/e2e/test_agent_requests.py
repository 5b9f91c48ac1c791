"""Requests that the agent answers: the agent address (control code 25), the
variants of a frame that are still served, and the operations this build does
not carry yet, which must answer with a failure."""

import unittest

import zo_client
from zo_client import MT_ACK, MT_CONTROL, MT_HANDSHAKE
from zo_harness import SandboxTestCase, send_request, result_line_text

AGENT_IP_ACK = b'{\n\t"agent_ip" : "%s",\n\t"error_code" : 0\n}\n\0'


class AgentAddressTest(SandboxTestCase):

    def ask_address(self, task_id):
        with send_request(self.sandbox, {"ctl_code": 25, "task_id": task_id}) as conn:
            frame = conn.read_ack()
            self.assertTrue(conn.closed_without_data(), "one reply, then the close")
        return frame

    def test_address_from_settings_file(self):
        cases = [
            # settings file content (None: no file) -> address in the reply
            (None, ""),
            ("<info><agent_ip>10.1.2.3</agent_ip></info>", "10.1.2.3"),
            ("<info><agent_ip>0.0.0.0</agent_ip></info>", ""),
            ("<info><temp_path>/data</temp_path></info>", ""),
            ("<info><agent_ip></agent_ip></info>", ""),
            ('<?xml version="1.0"?>\n<info>\n  <temp_path>/t</temp_path>\n'
             '  <agent_ip>192.168.7.9</agent_ip>\n</info>\n', "192.168.7.9"),
            ("this is no XML", ""),
        ]
        self.sandbox.start_agent()
        for task_id, (settings, address) in enumerate(cases, start=1):
            with self.subTest(settings=settings):
                if settings is not None:
                    self.sandbox.write_settings(settings)
                frame = self.ask_address(task_id)
                self.assertEqual(frame.body, AGENT_IP_ACK % address.encode())
                self.sandbox.wait_for_log(r"\[task_id = %d\] request: " % task_id)
        self.assertEqual(
            self.sandbox.result_lines(),
            [(str(t), result_line_text(25, 0)) for t in range(1, len(cases) + 1)])
        self.sandbox.wait_for_log(r"Found agent ip, 10\.1\.2\.3$")

    def test_frame_variants_that_are_served(self):
        body = zo_client.request_body({"ctl_code": 25, "task_id": 5})
        variants = {
            "handshake type": zo_client.build_frame(body, msg_type=MT_HANDSHAKE),
            "acknowledgement type": zo_client.build_frame(body, msg_type=MT_ACK),
            "lengths that disagree": zo_client.build_frame(body, packet_len=1, module_len=7),
            "text after the NUL": zo_client.build_frame(body + b"junk that is not JSON"),
            "body without NUL": zo_client.build_frame(body[:-1]),
            "comment before the object": zo_client.build_frame(
                b'// server\n/* note */ {"ctl_code": 25}\0'),
            "fractional code": zo_client.build_frame(b'{"ctl_code": 25.9}\0'),
        }
        self.sandbox.start_agent()
        for name, frame in variants.items():
            with self.subTest(variant=name):
                with zo_client.Connection(self.sandbox.connect()) as conn:
                    conn.send(frame)
                    self.assertEqual(conn.read_ack().json(), {"agent_ip": "", "error_code": 0})
                    self.assertTrue(conn.closed_without_data())

    def test_requests_in_parallel(self):
        self.sandbox.start_agent()
        conns = [send_request(self.sandbox, {"ctl_code": 25, "task_id": i}) for i in range(16)]
        for conn in conns:
            with conn:
                self.assertEqual(conn.read_ack().json()["error_code"], 0)
        self.sandbox.wait_for_log(r"execution successful", count=16)

    def test_closed_standard_descriptors_at_start(self):
        agent = self.sandbox.start_agent(close_stdio=True)
        # Log output never reaches a descriptor the agent opens later (a peer's socket).
        for fd in ("1", "2"):
            self.assertEqual(self.sandbox_fd_target(agent.pid, fd), "/dev/null")
        # Standard input is /dev/null too, unless a library that the loader started
        # before the agent's own code (the remote file service's, where the linker keeps
        # it) took descriptor 0 first; it is never left closed and never a socket.
        stdin = self.sandbox_fd_target(agent.pid, "0")
        self.assertFalse(stdin.startswith("socket:"), stdin)
        with send_request(self.sandbox, {"ctl_code": 25}) as conn:
            self.assertEqual(conn.read_ack().body, AGENT_IP_ACK % b"")
            self.assertTrue(conn.closed_without_data())

    def sandbox_fd_target(self, pid, fd):
        import os
        return os.readlink("/proc/%d/fd/%s" % (pid, fd))


if __name__ == "__main__":
    unittest.main()
