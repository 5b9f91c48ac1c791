"""What is inside the image files a backup point delivers is checked by the agent before
any tool opens them (control code 6, every road): a qcow2 that names an external data
file, or a chain's base that names a backing file, is refused with 63 and nothing of the
request stays.

Each fault names a host canary. Without the check, the collapse's qemu-img commit would
write the point's bytes into the canary (data file), or the restored VM would be defined
on a disk whose header hands the canary to qemu (backing file). Every case checks the
canary's bytes, owner and mode, that no domain names it, and that no volume or domain of
the request is left.
"""

import os
import subprocess
import unittest
import uuid

from backup_fixture import MIB, mount_lun, run, sha256_file
from mount_fixture import unique
from test_restore_paths import domain_defined, one_disk_domain
from test_whole_vm_recovery import (LAN, ORIGIN, REBUILD, BackupPoint, RecoveryTestCase,
                                    describe, send_stream)
from zo_client import DATA_RECORD, TRANS_FAILED, TRANSMITTING
from zo_harness import send_request, virsh

SAN = 4
OPEN_FAILED = 63
CANARY = b"host canary, not a disk\n" * 200


def domains_naming(text):
    """Names of defined domains whose XML holds text (a domain undefined meanwhile by
    another test is passed over)."""
    names = subprocess.run(["virsh", "-c", "qemu:///system", "list", "--all", "--name"],
                           capture_output=True, text=True, timeout=120).stdout.split()
    found = []
    for name in names:
        xml = subprocess.run(["virsh", "-c", "qemu:///system", "dumpxml", name],
                             capture_output=True, text=True, timeout=120).stdout
        if text in xml:
            found.append(name)
    return found


class ImageHeaderRefusalTest(RecoveryTestCase):

    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.scratch, "images")
        os.mkdir(self.files)
        self.canary = os.path.join(self.scratch, "canary")
        self.lun = None

    # Faults: a chain (top first) of (name, format, bytes), each naming the canary.

    def data_file_chain(self):
        """top.qcow2 with data over base.qcow2, whose header names the canary as its raw
        external data file: a commit of top writes into the canary."""
        top, base = os.path.join(self.files, "top.qcow2"), os.path.join(self.files, "base.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2",
             "-o", "data_file=%s,data_file_raw=on" % self.canary, base, "1M"])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", base, "-F", "qcow2", top, "1M"])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 256k", top])
        return [("top.qcow2", "qcow2", read(top)), ("base.qcow2", "qcow2", read(base))]

    def backing_file_chain(self):
        """One qcow2 whose header names the canary as its raw backing file."""
        image = os.path.join(self.files, "disk.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", self.canary, "-F", "raw",
             image, "1M"])
        return [("disk.qcow2", "qcow2", read(image))]

    def make_canary(self):
        # Made after the images: qemu-img create makes a data file it is given.
        with open(self.canary, "wb") as f:
            f.write(CANARY)
        os.chown(self.canary, 0, 0)
        os.chmod(self.canary, 0o640)
        st = os.stat(self.canary)
        return (sha256_file(self.canary), st.st_uid, st.st_gid, st.st_mode)

    def canary_state(self):
        st = os.stat(self.canary)
        return (sha256_file(self.canary), st.st_uid, st.st_gid, st.st_mode)

    # Roads: each plays the server with the chain and returns (ack, last record or None).

    def chain_ack(self, chain, directory):
        return [{"path": os.path.join(directory, name), "format": fmt,
                 "capacity": str(MIB), "allocation": str(len(data)),
                 "backing_store": "/" + chain[i + 1][0] if i + 1 < len(chain) else ""}
                for i, (name, fmt, data) in enumerate(chain)]

    def on_lun(self, chain):
        if self.lun is None:
            self.lun = mount_lun(self.sandbox, 64)
        point_dir = os.path.join(self.lun, "points", uuid.uuid4().hex[:8])
        os.makedirs(self.sandbox.path(point_dir))
        for name, _, data in chain:
            with open(self.sandbox.path(os.path.join(point_dir, name)), "wb") as f:
                f.write(data)
        return point_dir

    def read_records(self, conn):
        records = []
        conn.sock.settimeout(120)
        while not records or records[-1][2] == TRANSMITTING:
            records.append(DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size)))
        return records

    def rebuild_lan(self, chain, name):
        vm_uuid = str(uuid.uuid4())
        description = describe(vm_uuid, "src", [self.chain_ack(chain, "/vms")])
        point = BackupPoint(description, one_disk_domain("src", vm_uuid, "/vms/" + chain[0][0]),
                            [[("/vms/" + n, data) for n, _, data in chain]])
        ack, _ = self.restore(point, REBUILD, name=name)
        return ack, None

    def rebuild_lanfree(self, chain, name):
        point_dir = self.on_lun(chain)
        vm_uuid = str(uuid.uuid4())
        description = describe(vm_uuid, "src", [self.chain_ack(chain, "/vms")], bk_mode=2,
                               extra="<lun_backup_chain>%s</lun_backup_chain>" % point_dir)
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
                "bkpoint_storage_path": point_dir, "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": SAN,
                "is_external_snapshot": False, "storage_pool": self.target.name,
                "vswitch": "br-zo"}
        self.new_domains.append(name)
        with send_request(self.sandbox, body) as conn:
            send_stream(conn, description)
            send_stream(conn, one_disk_domain("src", vm_uuid, "/vms/" + chain[0][0]))
            records = self.read_records(conn)
            return conn.read_ack().json(), records[-1]

    def origin_lan(self, chain, name):
        vm = self.source_vm(interface=False)
        self.origin_vm = vm
        self.origin_before = (virsh("dumpxml", vm.name), vm.pool.files())
        description = describe(vm.uuid, vm.name, [self.chain_ack(chain, vm.pool.dir)])
        point = BackupPoint(description, virsh("dumpxml", vm.name).encode(),
                            [[(vm.path(n), data) for n, _, data in chain]])
        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        return ack, None

    def external_body(self, name, copy, point_dir):
        self.new_domains.append(name)
        return {"ctl_code": 6, "task_id": self.next_task(), "uuid": str(uuid.uuid4()),
                "bkpoint_storage_path": point_dir, "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": SAN if copy else LAN,
                "is_external_snapshot": True, "bkpoint_storage_num": 1,
                "storage_pool": self.target.name, "vswitch": "br-zo"}

    def external_lan(self, chain, name):
        body = self.external_body(name, False, "/b/t1")
        description = describe(body["uuid"], "src", [self.chain_ack(chain, "/vms")])
        with send_request(self.sandbox, body) as conn:
            try:
                send_stream(conn, description)
                for _, _, data in chain:
                    send_stream(conn, data)
                send_stream(conn, one_disk_domain("src", body["uuid"], "/vms/" + chain[0][0]))
            except (BrokenPipeError, ConnectionResetError):
                pass  # the agent answered early
            return conn.read_ack().json(), None

    def external_lanfree(self, chain, name):
        point_dir = self.on_lun(chain)
        body = self.external_body(name, True, point_dir)
        with open(self.sandbox.path(os.path.join(point_dir, body["uuid"] + ".xml")), "wb") as f:
            f.write(one_disk_domain("src", body["uuid"], "/vms/" + chain[0][0]))
        description = describe(body["uuid"], "src", [self.chain_ack(chain, "/vms")],
                               extra="<lun_backup_chain>%s</lun_backup_chain>" % point_dir)
        with send_request(self.sandbox, body) as conn:
            send_stream(conn, description)
            records = self.read_records(conn)
            return conn.read_ack().json(), records[-1]

    def test_images_naming_host_files_are_refused_on_every_road(self):
        faults = [("external data file", self.data_file_chain),
                  ("backing file on the base", self.backing_file_chain)]
        roads = [("rebuild LAN", self.rebuild_lan, False),
                 ("rebuild LAN-free", self.rebuild_lanfree, True),
                 ("origin LAN", self.origin_lan, False),
                 ("external snapshot LAN", self.external_lan, False),
                 ("external snapshot LAN-free", self.external_lanfree, True)]
        for fault, make_chain in faults:
            for road, play, lanfree in roads:
                with self.subTest(fault=fault, road=road):
                    for entry in os.listdir(self.files):
                        os.unlink(os.path.join(self.files, entry))
                    if os.path.exists(self.canary):
                        os.unlink(self.canary)
                    chain = make_chain()
                    before = self.make_canary()
                    self.origin_vm = None
                    name = unique("zo-e2e-new")
                    ack, last = play(chain, name)

                    self.assertEqual(self.canary_state(), before)
                    self.assertEqual(domains_naming(self.canary), [])
                    self.assertEqual(ack, {"error_code": OPEN_FAILED})
                    if lanfree:
                        self.assertEqual(last, (0, 0, TRANS_FAILED))
                    self.assertEqual(self.target.files(), [])
                    if self.origin_vm is not None:
                        vm = self.origin_vm
                        self.assertEqual((virsh("dumpxml", vm.name), vm.pool.files()),
                                         self.origin_before)
                    else:
                        self.assertFalse(domain_defined(name))
                    self.assert_no_scratch()


def read(path):
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    unittest.main()
