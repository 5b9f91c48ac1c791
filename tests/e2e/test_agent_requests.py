"""Requests that the agent answers: the agent address (control code 25), the
variants of a frame that are still served, and the operations this build does
not carry yet, which must answer with a failure. Text a request carries is logged
as data: it never makes a line of the agent's log of its own."""

import re
import socket
import unittest
import uuid

import zo_client
from backup_fixture import BackupVmTestCase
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


# A line as the agent writes a request's result, for a request that never ran.
FORGED_LINE = ("22:00:00|info|(1)z3orar_ide:59|RqRtRecord:||[task_id = 777] request: "
               "FORGED execution successful")
# A VM that is not there: the recoveries (codes 6, 7, 9) name no VM of the host.
GONE = str(uuid.uuid4())
NOWHERE = "/var/lib/zo-e2e-nowhere/" + GONE


def text_requests(vm):
    """Requests that take text, on the VM with uuid vm: control code, a body, and the keys
    of every text in it ("a.b" a key inside "a", "a.0" the first of a list)."""
    return [
        (2, {"uuid": vm, "backup_disks": ["vda"]}, ["uuid", "backup_disks.0"]),
        (6, {"recovery_mode": 0, "origin": {"vm_name": "zo-vm"}, "uuid": GONE,
             "ip": "127.0.0.1", "bkpoint_storage_path": NOWHERE, "is_external_snapshot": False,
             "transport_mode": 1, "vswitch": "br0", "storage_pool": "default"},
         ["origin.vm_name", "uuid", "ip", "bkpoint_storage_path", "vswitch", "storage_pool"]),
        (6, {"recovery_mode": 1, "rebuild": {"new_vmname": "zo-vm"}, "uuid": GONE,
             "ip": "127.0.0.1", "bkpoint_storage_path": NOWHERE, "is_external_snapshot": True,
             "bkpoint_storage_num": 1, "transport_mode": 4, "vswitch": "br0",
             "storage_pool": "default"},
         ["rebuild.new_vmname", "bkpoint_storage_path"]),
        (7, {"local_nfs_root_path": NOWHERE, "uuid": GONE, "timestamp": "1700000000",
             "new_vm_name": "zo-vm", "vswitch": "br0", "power_on_flag": False},
         ["local_nfs_root_path", "uuid", "timestamp", "new_vm_name", "vswitch"]),
        (9, {"local_nfs_root_path": NOWHERE, "uuid": GONE, "timestamp": "1700000000",
             "new_vm_name": "zo-vm", "vswitch": "br0"},
         ["local_nfs_root_path", "uuid", "timestamp", "new_vm_name", "vswitch"]),
        (12, {"vm_uuid": vm, "backup_disks": ["vda"]}, ["vm_uuid", "backup_disks.0"]),
        (13, {"vm_uuid": vm, "snapshot_name": "s1"}, ["vm_uuid", "snapshot_name"]),
        (14, {"vm_uuid": vm, "snapshot_name": "s1", "transport_mode": 4,
              "lanfree_backup_dir": NOWHERE, "prev_full_backup_dir": NOWHERE,
              "external_snap": False, "download_type": 0, "is_full": True,
              "backup_disks": ["vda"]},
         ["vm_uuid", "snapshot_name", "lanfree_backup_dir", "prev_full_backup_dir",
          "backup_disks.0"]),
        (14, {"vm_uuid": vm, "snapshot_name": "", "transport_mode": 1, "lanfree_backup_dir": "",
              "prev_full_backup_dir": "", "external_snap": False, "download_type": 2,
              "is_full": True, "disk_path": NOWHERE, "offset": 0},
         ["disk_path"]),
        (15, {"vm_uuid": vm, "backup_disks": ["vda"]}, ["vm_uuid", "backup_disks.0"]),
        (16, {"vm_uuid": vm, "server_ip": "127.0.0.1", "pool_uuid": str(uuid.uuid4()),
              "server_data_port": 1, "server_type": 0, "task_start_time": "1700000000",
              "task_mode": 0, "full_backup_timepoint": "1690000000", "snapshot_name": "s1",
              "is_external": False, "backup_disks": ["vda"]},
         ["vm_uuid", "server_ip", "pool_uuid", "task_start_time", "full_backup_timepoint",
          "snapshot_name", "backup_disks.0"]),
        (18, {"mount_dir": NOWHERE, "target": "500a0980000000ff", "lun_num": 1,
              "need_format": False},
         ["mount_dir", "target"]),
        (19, {"mount_dir": NOWHERE}, ["mount_dir"]),
        (20, {"mount_dir": NOWHERE}, ["mount_dir"]),
        (21, {"lanfree_backup_dir": NOWHERE}, ["lanfree_backup_dir"]),
        (22, {"backup_dir": NOWHERE, "api_type": 0}, ["backup_dir"]),
        (23, {"backup_point": NOWHERE}, ["backup_point"]),
    ]


# The agent's result line of a request (task id: a regular expression).
RESULT_LINE = (r"(?m)^\d\d:\d\d:\d\d\|\w+\|\(\d+\)z3orar_ide:\d+\|RqRtRecord:\|\|"
               r"\[task_id = %s\] request: ")

# Texts that the agent logs whether the request goes on or is refused for them: each
# must show, escaped or as it was sent. (Others are refused before a line names them,
# or logged only when refused.)
LOGGED = {(2, "uuid"), (7, "new_vm_name"), (9, "new_vm_name"), (12, "vm_uuid"),
          (13, "vm_uuid"), (14, "vm_uuid"), (14, "lanfree_backup_dir"), (14, "disk_path"),
          (15, "vm_uuid"), (16, "vm_uuid"), (18, "mount_dir"), (22, "backup_dir")}


def with_text(body, key, text):
    """A copy of body with the text at key replaced (appended to what it held)."""
    body = {k: (dict(v) if isinstance(v, dict) else list(v) if isinstance(v, list) else v)
            for k, v in body.items()}
    holder, parts = body, key.split(".")
    for part in parts[:-1]:
        holder = holder[part]
    last = int(parts[-1]) if isinstance(holder, list) else parts[-1]
    holder[last] = holder[last] + text
    return body


class LogForgingTest(BackupVmTestCase):
    """Every text of every request that takes one, holding a line of the agent's own: the
    log and the agent's output get one line per line the agent writes, the peer's line
    shown escaped inside it; the same text without its line breaks (a character outside
    ASCII in it) is logged as it was sent."""

    def send(self, code, body):
        self.task_id += 1
        with send_request(self.sandbox, dict(body, ctl_code=code, task_id=self.task_id)) as conn:
            # A request that waits for the server's data ends when the connection goes.
            conn.sock.settimeout(10)
            try:
                conn.read_ack()
            except (socket.timeout, zo_client.PeerClosed, ConnectionResetError, ValueError):
                pass
        self.sandbox.wait_for_log(RESULT_LINE % self.task_id, timeout=180)

    def test_a_text_never_makes_a_line_of_its_own(self):
        agent = self.sandbox.start_agent()
        self.task_id = 0
        cases = []
        texts = [(code, body, key) for code, body, keys in text_requests(self.vm.uuid)
                 for key in keys]
        for n, (code, body, key) in enumerate(texts):
            forged = "-zo-forged-%d" % n
            plain = "-zo-plain-%d-\u00e9t\u00e9 \u4e2d" % n
            self.send(code, with_text(body, key, forged + "\n" + FORGED_LINE + "\r\n"))
            self.send(code, with_text(body, key, plain))
            cases.append((code, key, forged, plain))

        log, output = self.sandbox.log_text(), agent.output()
        for name, text in (("log", log), ("output", output)):
            for line in text.splitlines():
                self.assertNotRegex(line, r"^\d\d:\d\d:\d\d\|info\|\(1\)", name)
                # Inside a value, after its line break written out (twice over where
                # the value is shown inside the request's JSON text).
                if "FORGED" in line:
                    self.assertRegex(line, r"\\+n" + re.escape(FORGED_LINE), name)
            # One result line per request, each the agent's.
            self.assertEqual(sorted(int(t) for t in re.findall(RESULT_LINE % r"(\d+)", text)),
                             list(range(1, self.task_id + 1)), name)
        self.assertLessEqual(LOGGED, {(code, key) for code, key, _, _ in cases})
        for code, key, forged, plain in cases:
            if (code, key) not in LOGGED:
                continue
            with self.subTest(code=code, key=key):
                self.assertIn(forged + "\\n" + FORGED_LINE, log)
                self.assertIn(plain, log)
                self.assertIn(plain, output)


if __name__ == "__main__":
    unittest.main()
