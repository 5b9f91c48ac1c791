"""Whole-VM recovery (control code 6) proven by backup-then-restore round trips: a VM is
backed up through the agent (code 12 for its XML, code 14 for its chains), the test
keeps that as a backup point with the backup_vm_info.xml the server would write, and
plays the server again to restore it. Restored disks are compared with the source by
their guest content (qemu-img convert -O raw).

The VM: vda top.qcow2 -> mid.qcow2 -> base.img (raw), each layer with its own data;
vdb a 64 MiB raw file holding 1 MiB; a CD-ROM; a network interface with a MAC; a title.
"""

import base64
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import (MIB, OWN_NAMES, SHARED_BASE, SHARED_DATA, TwoPoolVm, mount_lun,
                            result_code, run, sha256_file, three_disk_domain_xml)
from zo_client import (DATA_RECORD, MAGIC, PACKET_HEADER, TRANS_FAILED, TRANSMITTED,
                       TRANSMITTING, PeerClosed)
from zo_harness import (SandboxTestCase, define_domain, libvirt_answers, remove_domain,
                        domain_defined, send_request, virsh, virsh_quiet)

LAN = 1
ORIGIN, REBUILD = 0, 1
BLOCK = 2 * MIB
KEEP_NVRAM = "--keep-nvram"


def quiet(argv):
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


class Pool:
    """A directory served as a transient dir pool; removed with its files."""

    def __init__(self, tag, parent=None):
        self.name = "zo-e2e-%s-%s" % (tag, uuid.uuid4().hex[:10])
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-%s-" % tag, dir=parent)
        os.chmod(self.dir, 0o755)
        self.started = False

    def start(self):
        virsh("pool-create-as", self.name, "dir", "--target", self.dir)
        self.started = True

    def path(self, name):
        return os.path.join(self.dir, name)

    def files(self):
        return sorted(os.listdir(self.dir))

    def close(self):
        if self.started:
            virsh_quiet("pool-destroy", self.name)
        shutil.rmtree(self.dir, ignore_errors=True)


class SourceVm:
    """The VM of the module text, in a pool of its own. Owns pool and domain."""

    def __init__(self, uefi=False, interface=True, spelling=None, virsh_on=None):
        self.name = "zo-e2e-src-" + uuid.uuid4().hex[:10]
        self.uuid = str(uuid.uuid4())
        self.pool = Pool("src")
        # How the definition and the headers name the files: "link", through a link to
        # the pool's directory (as a host whose image directory was moved elsewhere
        # does); "//", with a doubled '/' (libvirt keeps a path as written).
        self.spelling = spelling
        self.link = None
        if spelling == "link":
            self.link = tempfile.mkdtemp(prefix="zo-e2e-srclink-")
            os.chmod(self.link, 0o755)  # qemu's user reaches the files through it
            os.symlink(self.pool.dir, os.path.join(self.link, "images"))
        # Variables where libvirt keeps them: the only place a recovery copies them from.
        self.nvram = ("/var/lib/libvirt/qemu/nvram/%s_VARS.fd" % self.name) if uefi else None
        # A network that does not exist: such a VM is defined but cannot start.
        self.interface = ("<interface type='network'><mac address='52:54:00:e2:e0:01'/>"
                          "<source network='zo-e2e-none'/><model type='virtio'/></interface>"
                          if interface else "")
        # virsh of another libvirtd than the host's (a sandbox's own), which then holds the
        # pool and the domain; they go with that daemon.
        self.virsh_on = virsh_on
        self.defined = False
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def path(self, name):
        if self.link:
            return os.path.join(self.link, "images", name)
        if self.spelling == "//":
            return self.pool.dir + "//" + name
        return self.pool.path(name)

    @property
    def vda_chain(self):
        return [self.path("top.qcow2"), self.path("mid.qcow2"), self.path("base.img")]

    @property
    def vdb(self):
        return self.path("data.raw")

    def _build(self):
        run(["qemu-img", "create", "-q", "-f", "raw", self.path("base.img"), "16M"])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", "base.img", "-F", "raw",
             self.path("mid.qcow2")])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", self.path("mid.qcow2"),
             "-F", "qcow2", self.path("top.qcow2")])
        self.write("base.img", "raw", 0x11, 0, 4 * MIB)
        self.write("mid.qcow2", "qcow2", 0x22, MIB, 2 * MIB)
        self.write("top.qcow2", "qcow2", 0x33, 3 * MIB, 2 * MIB)
        run(["qemu-img", "create", "-q", "-f", "raw", self.vdb, "64M"])
        self.write("data.raw", "raw", 0x44, 8 * MIB, MIB)
        with open(self.path("cd.iso"), "wb") as f:
            f.write(b"\x55" * 65536)
        os_extra = features = ""
        if self.nvram:
            shutil.copy("/usr/share/OVMF/OVMF_VARS_4M.fd", self.nvram)
            os_extra = ("<loader readonly='yes' type='pflash'>/usr/share/OVMF/OVMF_CODE_4M.fd"
                        "</loader><nvram>%s</nvram>" % self.nvram)
            features = "<features><acpi/></features>"
        for name in os.listdir(self.pool.dir):
            os.chmod(self.path(name), 0o644)
        xml = three_disk_domain_xml(self.name, self.uuid, self.vda_chain[0],
                                    self.path("cd.iso"), self.vdb, title="source vm",
                                    os_extra=os_extra, features=features,
                                    interface=self.interface)
        if self.virsh_on is not None:
            self.virsh_on("pool-create-as", self.pool.name, "dir", "--target", self.pool.dir)
            xml_file = os.path.join(self.pool.dir, "domain.xml")
            with open(xml_file, "w") as f:
                f.write(xml)
            self.virsh_on("define", xml_file)
            os.unlink(xml_file)
            return
        self.pool.start()
        define_domain(xml)
        self.defined = True

    def write(self, name, fmt, pattern, offset, length):
        run(["qemu-io", "-f", fmt, "-c", "write -P 0x%x %d %d" % (pattern, offset, length),
             self.path(name)])

    def close(self):
        if self.defined:
            virsh_quiet("destroy", self.name)
            virsh_quiet("undefine", "--nvram", self.name)
            virsh_quiet("undefine", self.name)
        self.pool.close()
        if self.link:
            shutil.rmtree(self.link, True)


def guest_content(image, scratch):
    """What a guest sees in an image, its backing chain included."""
    out = os.path.join(scratch, "guest-%s.raw" % uuid.uuid4().hex[:8])
    run(["qemu-img", "convert", "-U", "-O", "raw", image, out])
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


class BackupPoint:
    """A backup point as the server keeps it: the description, the domain XML and the
    content of every chain file, top first per disk."""

    def __init__(self, description, domain_xml, chains):
        self.description = description
        self.domain_xml = domain_xml
        self.chains = chains  # [[(path, bytes)]]


def describe(vm_uuid, vm_name, chains_ack, bk_mode=1, extra=""):
    """backup_vm_info.xml for chains as the backup acknowledgement lists them."""
    disks = []
    for chain in chains_ack:
        top, rest = chain[0], chain[1:]
        text = ("<disk><path>%s</path><type>%s</type><capacity>%s</capacity>"
                "<allocation>%s</allocation><backing_store_name>%s</backing_store_name>"
                % (top["path"], top["format"], top["capacity"], top["allocation"],
                   top["backing_store"]))
        for f in rest:
            text += ("<backing_store><path>%s</path><type>%s</type><capacity>%s</capacity>"
                     "<allocation>%s</allocation></backing_store>"
                     % (f["path"], f["format"], f["capacity"], f["allocation"]))
        disks.append(text + "</disk>")
    return ("<virtual_machine><vm_uuid>%s</vm_uuid><vm_name>%s</vm_name><bk_mode>%d</bk_mode>"
            "<backup_flag>0</backup_flag>%s<backup_type>1</backup_type>"
            "<timepoint>t1</timepoint>%s</virtual_machine>"
            % (vm_uuid, vm_name, bk_mode, extra, "".join(disks))).encode()


def raw_disk_point(vm_uuid, vm_name, path, content, capacity):
    """A point of one raw disk at `path` whose stream is `content` (no longer than the
    disk), with a small domain running on it."""
    chain = [{"path": path, "format": "raw", "capacity": str(capacity),
              "allocation": str(capacity), "backing_store": ""}]
    domain_xml = ("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                  "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                  "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                  "<disk type='file' device='disk'><driver name='qemu' type='raw'/>"
                  "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
                  "</devices></domain>" % (vm_name, vm_uuid, path)).encode()
    return BackupPoint(describe(vm_uuid, vm_name, [chain]), domain_xml, [[(path, content)]])


def send_stream(conn, data):
    """data: a file's bytes, or {offset: bytes} of a stream that leaves out the runs
    between (as a server skips zero blocks) and whatever follows the last."""
    for start, run_bytes in (sorted(data.items()) if isinstance(data, dict) else [(0, data)]):
        for at in range(0, len(run_bytes), BLOCK):
            chunk = run_bytes[at:at + BLOCK]
            conn.send(DATA_RECORD.pack(start + at, len(chunk), TRANSMITTING) + chunk)
    conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))


def copy_answer(conn):
    """Reads a LAN-free restore's records up to its last one, then its answer; returns
    (answer, last record). A restore refused before its first copy sends no record at
    all: (answer, None)."""
    head = conn.sock.recv(PACKET_HEADER.size, socket.MSG_PEEK | socket.MSG_WAITALL)
    if len(head) == PACKET_HEADER.size and PACKET_HEADER.unpack(head)[2] == MAGIC:
        return conn.read_ack().json(), None
    record = (0, 0, TRANSMITTING)
    while record[2] == TRANSMITTING:
        record = DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size))
    return conn.read_ack().json(), record


class RecoveryTestCase(SandboxTestCase):

    def setUp(self):
        super().setUp()
        self.scratch = tempfile.mkdtemp(prefix="zo-e2e-rcv-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        # The agent's scratch directories go here, where the test can watch them.
        self.temp = os.path.join(self.scratch, "temp")
        os.mkdir(self.temp)
        self.sandbox.write_settings("<info><temp_path>%s</temp_path></info>" % self.temp)
        self.sandbox.start_agent()
        self.target = Pool("dst")
        self.addCleanup(self.target.close)
        self.target.start()
        self.new_domains = []
        self.addCleanup(self.remove_new_domains)
        self.task = 100

    def remove_new_domains(self):
        for name in self.new_domains:
            remove_domain(name)

    def next_task(self):
        self.task += 1
        return self.task

    def source_vm(self, **kw):
        vm = SourceVm(**kw)
        self.addCleanup(vm.close)
        return vm

    def back_up(self, vm, disks=()):
        """A full LAN backup of vm through the agent."""
        task = self.next_task()
        with send_request(self.sandbox, {"ctl_code": 12, "task_id": task, "vm_uuid": vm.uuid,
                                         "backup_disks": list(disks)}) as conn:
            self.assertEqual(conn.read_ack().json()["error_code"], 0)
            domain_xml, finish = conn.read_file_stream()
            self.assertEqual(finish, TRANSMITTED)
        task = self.next_task()
        with send_request(self.sandbox, {"ctl_code": 14, "task_id": task, "vm_uuid": vm.uuid,
                                         "transport_mode": LAN, "download_type": 0,
                                         "is_full": True, "backup_disks": list(disks)}) as conn:
            ack = conn.read_ack().json()
            self.assertEqual(ack["error_code"], 0)
            chains = []
            for chain in ack["disks"]:
                files = []
                for f in chain:
                    content, finish = conn.read_file_stream()
                    self.assertEqual(finish, TRANSMITTED)
                    files.append((f["path"], content))
                chains.append(files)
        return BackupPoint(describe(vm.uuid, vm.name, ack["disks"]), domain_xml, chains)

    def restore(self, point, mode, pool=None, name=None, cut=False, description=None,
                bkpoint="/backup/vm/t1", vswitch="br-zo", uuid_text=None, before_disks=None):
        """Plays the server of a LAN restore; returns (ack or None, task id). uuid_text:
        the VM's UUID as the request spells it (the point's by default); before_disks is
        called once the description and definition are sent, before any disk's stream."""
        task = self.next_task()
        body = {"ctl_code": 6, "task_id": task, "uuid": uuid_text or ET.fromstring(
                    point.description).findtext("vm_uuid"),
                "bkpoint_storage_path": bkpoint, "recovery_mode": mode,
                "transport_mode": LAN, "is_external_snapshot": False,
                "storage_pool": pool or self.target.name, "vswitch": vswitch}
        if mode == ORIGIN:
            body["origin"] = {"vm_name": name or "origin"}
        else:
            body["rebuild"] = {"new_vmname": name}
            if name:
                self.new_domains.append(name)
        with send_request(self.sandbox, body) as conn:
            try:
                send_stream(conn, description or point.description)
                send_stream(conn, point.domain_xml)
                if before_disks is not None:
                    before_disks()
                for chain in point.chains:
                    for path, content in chain:
                        if cut:
                            conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) + content[:BLOCK // 2])
                            conn.sock.shutdown(socket.SHUT_WR)
                            break
                        send_stream(conn, content)
                    if cut:
                        break
            except (BrokenPipeError, ConnectionResetError):
                pass  # the agent answered early
            try:
                ack = conn.read_ack().json()
            except (PeerClosed, ConnectionResetError):
                ack = None
        return ack, task

    def answer_before_data(self, point, mode, pool=None, name=None, bkpoint="/backup/vm/t1"):
        """Plays the server of a LAN restore up to the point's domain XML and reads the
        answer without sending a byte of disk data: what can be refused before the
        data is refused before it."""
        body = {"ctl_code": 6, "task_id": self.next_task(),
                "uuid": ET.fromstring(point.description).findtext("vm_uuid"),
                "bkpoint_storage_path": bkpoint, "recovery_mode": mode, "transport_mode": LAN,
                "is_external_snapshot": False, "storage_pool": pool or self.target.name,
                "vswitch": ""}
        if mode == ORIGIN:
            body["origin"] = {"vm_name": name or "origin"}
        else:
            body["rebuild"] = {"new_vmname": name}
        with send_request(self.sandbox, body) as conn:
            send_stream(conn, point.description)
            send_stream(conn, point.domain_xml)
            return conn.read_ack().json()

    def domain_xml(self, name):
        return ET.fromstring(virsh("dumpxml", name))

    def assert_no_scratch(self):
        self.assertEqual(os.listdir(self.temp), [])
        records = self.sandbox.path("/var/lib/zo/records")
        self.assertEqual(os.listdir(records) if os.path.isdir(records) else [], [])


class WholeVmRecoveryTest(RecoveryTestCase):

    def test_rebuild_round_trip_gives_the_guest_data_back(self):
        vm = self.source_vm()
        before = {p: sha256_file(p) for p in vm.vda_chain + [vm.vdb]}
        want = {"vda": guest_content(vm.vda_chain[0], self.scratch),
                "vdb": guest_content(vm.vdb, self.scratch)}
        point = self.back_up(vm)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, task = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(result_code(self.sandbox, task), 0)

        self.assertEqual(virsh("domstate", name).strip(), "shut off")
        root = self.domain_xml(name)
        self.assertNotEqual(root.findtext("uuid"), vm.uuid)
        self.assertEqual(root.findtext("title"), base64.b64encode(name.encode()).decode())
        devices = root.find("devices")
        self.assertEqual([d.get("device") for d in devices.findall("disk")], ["disk", "disk"])
        ifaces = devices.findall("interface")
        self.assertEqual([(i.get("type"), i.find("source").attrib) for i in ifaces],
                         [("bridge", {"bridge": "br-zo"})])
        self.assertNotEqual(ifaces[0].find("mac").get("address"), "52:54:00:e2:e0:01")
        disks = {d.find("target").get("dev"): d for d in devices.findall("disk")}
        vda = disks["vda"].find("source").get("file")
        vdb = disks["vdb"].find("source").get("file")
        self.assertEqual((vda, vdb), (self.target.path(name + "_base.img"),
                                      self.target.path(name + "_data.raw")))
        # The collapsed vda is its raw base volume, and says so.
        self.assertEqual(disks["vda"].find("driver").get("type"), "raw")
        self.assertEqual(guest_content(vda, self.scratch), want["vda"])
        self.assertEqual(guest_content(vdb, self.scratch), want["vdb"])
        # Only the two flat volumes remain; the source is untouched.
        self.assertEqual(self.target.files(), sorted([name + "_base.img", name + "_data.raw"]))
        self.assertEqual({p: sha256_file(p) for p in before}, before)
        self.assert_no_scratch()
        # A sparse disk stays sparse: 1 MiB of data in 64 MiB.
        self.assertLess(os.stat(vdb).st_blocks * 512, 4 * MIB)
        # libvirt starts it (TCG): the formats are right. No bridge exists here, so the
        # interface goes first.
        virsh("detach-interface", name, "bridge", "--config")
        virsh("start", name)
        virsh("destroy", name)

    def test_rebuild_after_the_source_files_are_gone(self):
        vm = self.source_vm()
        want = guest_content(vm.vda_chain[0], self.scratch)
        point = self.back_up(vm, ["vda"])
        away = os.path.join(self.scratch, "away")
        os.rename(vm.pool.dir, away)
        try:
            name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
            ack, _ = self.restore(point, REBUILD, name=name)
        finally:
            os.rename(away, vm.pool.dir)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.target.path(name + "_base.img"), self.scratch), want)

    def test_raw_disk_streamed_short_of_its_capacity_keeps_its_size_and_holes(self):
        vm_uuid = str(uuid.uuid4())
        capacity = 12 * MIB
        # Data, a zero block, data: the stream ends 7 MiB before the disk does.
        content = b"\x5a" * BLOCK + bytes(BLOCK) + b"\xa5" * MIB
        point = raw_disk_point(vm_uuid, "zo-e2e-short", "/vms/disk.raw", content, capacity)
        # A sparse point's file: what its data holds is allocated (3 MiB).
        point.description = point.description.replace(
            b"<allocation>%d</allocation>" % capacity, b"<allocation>%d</allocation>" % (3 * MIB))
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        volume = self.target.path(name + "_disk.raw")
        with open(volume, "rb") as f:
            self.assertEqual(f.read(), content + bytes(capacity - len(content)))
        # Zero blocks stay holes.
        self.assertLessEqual(os.stat(volume).st_blocks * 512, 3 * MIB + 64 * 1024)

    def test_origin_restores_in_place_and_keeps_the_disks_the_point_lacks(self):
        # Also for a VM whose definition and headers name its files otherwise (see
        # SourceVm): the same volumes, restored in place.
        for spelling in (None, "link", "//"):
            with self.subTest(spelling=spelling):
                vm = self.source_vm(interface=False, spelling=spelling)
                want = guest_content(vm.vda_chain[0], self.scratch)
                vdb_before = sha256_file(vm.vdb)
                # Backed up while it runs: the saved XML holds the chain as nested
                # backingStore.
                virsh("start", vm.name)
                point = self.back_up(vm, ["vda"])
                self.assertIn(b"<backingStore", point.domain_xml)
                virsh("destroy", vm.name)
                vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)  # changed after the backup
                virsh("start", vm.name)  # and running when the restore comes
                ack, task = self.restore(point, ORIGIN)
                self.assertEqual(ack, {"error_code": 0})
                self.assertEqual(result_code(self.sandbox, task), 0)
                root = self.domain_xml(vm.name)
                self.assertEqual(root.findtext("uuid"), vm.uuid)
                disks = {d.find("target").get("dev"): d.find("source").get("file")
                         for d in root.find("devices").findall("disk")}
                self.assertEqual(os.path.realpath(disks["vda"]),
                                 os.path.realpath(vm.path("base.img")))
                self.assertEqual(disks["vdb"], vm.vdb)
                self.assertEqual(guest_content(vm.path("base.img"), self.scratch), want)
                self.assertEqual(sha256_file(vm.vdb), vdb_before)
                self.assertFalse(os.path.exists(vm.path("top.qcow2")))
                # Started at the end, whatever its state before.
                self.assertEqual(virsh("domstate", vm.name).strip(), "running")
                self.assert_no_scratch()

    def test_origin_beside_a_domain_on_pools_not_started(self):
        # An operator's domain names volumes of pools that are not started (an ISO pool, a
        # disk not plugged in, a volume group not active): the files of those names below
        # their targets are what it would use, looked at as any file a definition names.
        # The ORIGIN of another VM is not held up by them and leaves them as they are.
        idle, fs = Pool("idle"), Pool("idlefs")
        self.addCleanup(idle.close)
        self.addCleanup(fs.close)
        run(["qemu-img", "create", "-q", "-f", "raw", idle.path("cd.iso"), "1M"])
        run(["qemu-img", "create", "-q", "-f", "raw", fs.path("data.img"), "1M"])
        vg = "zo-e2e-vg-" + uuid.uuid4().hex[:8]
        pools = ((idle.name, ["dir", "--target", idle.dir], ("cd.iso", "none.img")),
                 (fs.name, ["fs", "--source-dev", "/dev/zo-e2e-absent", "--target", fs.dir],
                  ("data.img",)),
                 (vg, ["logical", "--source-name", vg, "--target", "/dev/" + vg], ("lv0",)))
        disks, devs = "", iter("abcdefgh")
        for pool, how, volumes in pools:
            virsh("pool-define-as", pool, *how)
            self.addCleanup(virsh_quiet, "pool-undefine", pool)
            for volume in volumes:
                disks += ("<disk type='volume' device='disk'><driver name='qemu' type='raw'/>"
                          "<source pool='%s' volume='%s'/><target dev='vd%s' bus='virtio'/>"
                          "</disk>" % (pool, volume, next(devs)))
        name = "zo-e2e-idleref-" + uuid.uuid4().hex[:10]
        define_domain("<domain type='qemu'><name>%s</name><memory unit='MiB'>64</memory>"
                      "<os><type arch='x86_64'>hvm</type></os><devices>%s</devices></domain>"
                      % (name, disks))
        self.new_domains.append(name)
        before = [(p.files(), sha256_file(p.path(f))) for p, f in ((idle, "cd.iso"),
                                                                   (fs, "data.img"))]
        vm = self.source_vm(interface=False)
        want = guest_content(vm.vda_chain[0], self.scratch)
        point = self.back_up(vm, ["vda"])
        vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)
        ack, _ = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(guest_content(vm.path("base.img"), self.scratch), want)
        self.assertNotIn("is unknown", self.sandbox.log_text())
        self.assertEqual([(p.files(), sha256_file(p.path(f))) for p, f in ((idle, "cd.iso"),
                                                                           (fs, "data.img"))],
                         before)

    def test_origin_of_a_vm_whose_definition_is_gone_says_what_restores_it(self):
        # Its disk stayed where the point names it: refused with nothing changed and a
        # line that names what works; each of the two ways then restores it.
        pool = Pool("gone")
        self.addCleanup(pool.close)
        disk = pool.path("disk.raw")
        with open(disk, "wb") as f:
            f.write(b"left by the vm")
        pool.start()
        vm_uuid, name = str(uuid.uuid4()), "zo-e2e-gone-" + uuid.uuid4().hex[:10]
        self.new_domains.append(name)
        content = b"\x5a" * MIB
        point = raw_disk_point(vm_uuid, name, disk, content, 2 * MIB)
        ack, _ = self.restore(point, ORIGIN, name=name)
        self.assertEqual(ack, {"error_code": 1040})
        self.assertFalse(domain_defined(name))
        self.assertEqual(pool.files(), ["disk.raw"])
        with open(disk, "rb") as f:
            self.assertEqual(f.read(), b"left by the vm")
        self.sandbox.wait_for_log(re.escape(
            "vm %s is not defined on this host, and its file %s is still there: nothing was "
            "changed; a restore as a new vm (REBUILD) under a new name, or removing the files "
            "it left first, restores it" % (vm_uuid, os.path.realpath(disk))))
        self.assert_no_scratch()
        # A new VM under a new name.
        new = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(point, REBUILD, name=new)
        self.assertEqual(ack, {"error_code": 0})
        with open(self.target.path(new + "_disk.raw"), "rb") as f:
            self.assertEqual(f.read(), content + bytes(MIB))
        # Or the files it left removed: the VM again, where it was.
        os.unlink(disk)
        virsh("pool-refresh", pool.name)
        ack, _ = self.restore(point, ORIGIN, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(self.domain_xml(name).findtext("uuid"), vm_uuid)
        with open(disk, "rb") as f:
            self.assertEqual(f.read(), content + bytes(MIB))

    def test_nvram_in_place_and_as_a_new_vm(self):
        vm = self.source_vm(uefi=True, interface=False)
        point = self.back_up(vm, ["vdb"])
        ack, _ = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": 0})
        # It was shut off: nothing failed to stop.
        self.assertNotIn("shutdown vm failed", self.sandbox.log_text())
        self.assertEqual(self.domain_xml(vm.name).find("os").findtext("nvram"), vm.nvram)
        self.assertTrue(os.path.exists(vm.nvram))
        virsh_quiet("destroy", vm.name)

        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        nvram = self.domain_xml(name).find("os").findtext("nvram")
        self.assertNotEqual(nvram, vm.nvram)
        self.assertTrue(os.path.isfile(nvram))
        self.addCleanup(lambda: os.path.exists(nvram) and os.unlink(nvram))


class OriginSnapshotTest(RecoveryTestCase):
    """Code 6 over the original VM forgets its snapshot list with its definition, while
    the images keep the snapshots: each one the restored image holds is defined again,
    with its place in the tree; one taken after the backup, which the image lacks, is
    logged and left out."""

    def test_snapshots_the_restored_image_holds_are_listed_and_revert(self):
        vm, disk = snapshot_vm(self)
        point = self.back_up(vm)
        # Taken after the backup: the restored image does not hold it.
        virsh("snapshot-create-as", vm.name, "too-late")
        ack, task = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(result_code(self.sandbox, task), 0)
        self.assertEqual(virsh("snapshot-list", "--name", "--topological", vm.name).split(),
                         ["before-upgrade", "after-upgrade"])
        self.assertEqual(virsh("snapshot-parent", vm.name, "after-upgrade").strip(),
                         "before-upgrade")
        self.assertIn("the first", virsh("snapshot-dumpxml", vm.name, "before-upgrade"))
        log = self.sandbox.log_text()
        self.assertIn("vm %s: snapshot too-late not kept: the restored image %s of disk vda "
                      "does not hold it" % (vm.uuid, disk), log)
        self.assertIn("vm %s: 2 of its 3 snapshots kept" % vm.uuid, log)
        self.assertNotIn("snapshot before-upgrade not kept", log)
        # Restarted after the restore; a revert stops it and gives the saved data back.
        self.assertEqual(virsh("domstate", vm.name).strip(), "running")
        virsh("destroy", vm.name)
        virsh("snapshot-revert", vm.name, "before-upgrade")
        self.assertEqual(virsh("snapshot-current", "--name", vm.name).strip(), "before-upgrade")
        self.assertEqual(guest_content(disk, self.scratch)[:MIB], b"\x11" * MIB)


    def test_the_current_snapshot_stays_current(self):
        vm, _ = snapshot_vm(self)
        virsh("snapshot-revert", vm.name, "before-upgrade")
        point = self.back_up(vm)
        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(virsh("snapshot-list", "--name", "--topological", vm.name).split(),
                         ["before-upgrade", "after-upgrade"])
        self.assertEqual(virsh("snapshot-current", "--name", vm.name).strip(), "before-upgrade")

    def test_a_current_snapshot_taken_after_the_point_leaves_its_nearest_kept_ancestor(self):
        # The current one then is dropped with the others the image lacks: the VM stands
        # where the point left it, and the nearest snapshot above it that is kept is
        # current (libvirt makes the next one its child). Before: after a revert to the
        # first, a branch of two from there; or two more on the last one.
        for revert, late, current in (("", ["late-1", "late-2"], "after-upgrade"),
                                      ("before-upgrade", ["branch"], "before-upgrade")):
            with self.subTest(revert=revert):
                vm, _ = snapshot_vm(self)
                point = self.back_up(vm)
                if revert:
                    virsh("snapshot-revert", vm.name, revert)
                for name in late:
                    virsh("snapshot-create-as", vm.name, name)
                ack, _ = self.restore(point, ORIGIN, name=vm.name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertEqual(virsh("snapshot-list", "--name", "--topological",
                                       vm.name).split(), ["before-upgrade", "after-upgrade"])
                self.assertEqual(virsh("snapshot-current", "--name", vm.name).strip(), current)
                self.assertIn("vm %s: snapshot %s current in place of %s, which is not kept"
                              % (vm.uuid, current, late[-1]), self.sandbox.log_text())
                virsh_quiet("destroy", vm.name)

    def test_snapshots_past_the_bound_leave_the_nearest_kept_one_current(self):
        # Two more below after-upgrade, each described in 2.5 MiB: the second passes the
        # 4 MiB the descriptions may hold together and goes, though the image holds it;
        # it was current, so its parent is.
        vm, _ = snapshot_vm(self)
        parent = "after-upgrade"
        for name in ("big-1", "big-2"):
            xml = os.path.join(self.scratch, name + ".xml")
            with open(xml, "w") as f:
                f.write("<domainsnapshot><name>%s</name><description>%s</description>"
                        "</domainsnapshot>" % (name, "d" * (5 * MIB // 2)))
            virsh("snapshot-create", vm.name, xml)
            self.assertEqual(virsh("snapshot-parent", vm.name, name).strip(), parent)
            parent = name
        point = self.back_up(vm)
        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(virsh("snapshot-list", "--name", "--topological", vm.name).split(),
                         ["before-upgrade", "after-upgrade", "big-1"])
        self.assertEqual(virsh("snapshot-current", "--name", vm.name).strip(), "big-1")
        log = self.sandbox.log_text()
        self.assertIn("vm %s: snapshots not kept, their descriptions past %d bytes with those "
                      "before them: big-2" % (vm.uuid, 4 * MIB), log)
        self.assertIn("vm %s: snapshot big-1 current in place of big-2, which is not kept"
                      % vm.uuid, log)
        virsh_quiet("destroy", vm.name)


class SimpleVm:
    """What back_up needs of a VM: its uuid and name."""

    def __init__(self, vm_uuid, name):
        self.uuid = vm_uuid
        self.name = name


def snapshot_vm(test):
    """A VM of one qcow2 disk in a pool of its own with two internal snapshots,
    before-upgrade (described "the first") and after-upgrade, each over data of its own;
    returns (the VM, its disk). Removed when test ends."""
    pool = Pool("snap")
    test.addCleanup(pool.close)
    disk = pool.path("disk.qcow2")
    run(["qemu-img", "create", "-q", "-f", "qcow2", disk, "16M"])
    os.chmod(disk, 0o644)
    pool.start()
    vm = SimpleVm(str(uuid.uuid4()), "zo-e2e-snap-" + uuid.uuid4().hex[:10])
    test.new_domains.append(vm.name)
    define_domain("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                  "<memory unit='MiB'>64</memory><vcpu>1</vcpu>"
                  "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                  "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                  "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
                  "</devices></domain>" % (vm.name, vm.uuid, disk))
    run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x11 0 1M", disk])
    virsh("snapshot-create-as", vm.name, "before-upgrade", "the first")
    run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x22 0 1M", disk])
    virsh("snapshot-create-as", vm.name, "after-upgrade")
    return vm, disk


class RebuildRetryTest(RecoveryTestCase):
    """The server sends a REBUILD again when it never got the first answer. That answer
    is given again only while the VM is still what the first restore made; otherwise the
    request is one more REBUILD under a name that is taken, refused before any disk data
    and with nothing changed."""

    VM_CREATE_FAILED = 1031

    def setUp(self):
        super().setUp()
        self.content = bytes(range(256)) * (4 * MIB // 256)

    def rebuilt(self):
        """A new VM made by a REBUILD of a point of one raw disk: (point, name, volume)."""
        point = raw_disk_point(str(uuid.uuid4()), "zo-e2e-src", "/vms/disk.img", self.content,
                               len(self.content))
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        return point, name, self.target.path(name + "_disk.img")

    def volumes_of(self, name):
        return [f for f in self.target.files() if f.startswith(name + "_")]

    def test_a_repeated_rebuild_is_answered_by_its_vm_only_while_that_is_unchanged(self):
        point, name, volume = self.rebuilt()
        made = virsh("domuuid", name).strip()
        before = os.stat(volume)
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertIn("backup point /backup/vm/t1 was restored before as vm %s (%s)"
                      % (made, name), self.sandbox.log_text())
        self.assertEqual(virsh("domuuid", name).strip(), made)
        after = os.stat(volume)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assert_no_scratch()

        def written(volume, name):
            with open(volume, "r+b") as f:
                f.seek(MIB)
                f.write(b"\xee" * 4096)

        def started(volume, name):
            virsh("start", name)
            virsh("destroy", name)

        def replaced(volume, name):  # the same bytes in another file
            shutil.copyfile(volume, volume + ".copy")
            os.rename(volume + ".copy", volume)

        for what, change, why in (("written", written, "its volumes changed since"),
                                  ("started", started, "it was started since"),
                                  ("replaced", replaced, "its volumes changed since")):
            with self.subTest(what):
                point, name, volume = self.rebuilt()
                made = virsh("domuuid", name).strip()
                change(volume, name)
                with open(volume, "rb") as f:
                    changed = f.read()
                self.assertEqual(self.answer_before_data(point, REBUILD, name=name),
                                 {"error_code": self.VM_CREATE_FAILED})
                self.assertRegex(self.sandbox.log_text(),
                                 r"vm %s \(%s\) was made of backup point /backup/vm/t1, but "
                                 r"%s: not the answer to this request" % (made, name, why))
                self.assertIn("a domain named %s exists already: nothing was changed" % name,
                              self.sandbox.log_text())
                with open(volume, "rb") as f:
                    self.assertEqual(f.read(), changed)
                self.assertEqual(virsh("domuuid", name).strip(), made)
                self.assertEqual(self.volumes_of(name), [name + "_disk.img"])
                self.assert_no_scratch()

    def test_a_rebuild_under_a_name_another_domain_holds_is_refused_before_its_data(self):
        other = "zo-e2e-other-" + uuid.uuid4().hex[:10]
        define_domain(raw_disk_point(str(uuid.uuid4()), other, "/vms/other.img", b"",
                                     MIB).domain_xml.decode())
        self.addCleanup(remove_domain, other)
        definition = virsh("dumpxml", "--inactive", other)
        point = raw_disk_point(str(uuid.uuid4()), "zo-e2e-src", "/vms/disk.img", self.content,
                               len(self.content))
        self.assertEqual(self.answer_before_data(point, REBUILD, name=other),
                         {"error_code": self.VM_CREATE_FAILED})
        self.assertIn("a domain named %s exists already: nothing was changed" % other,
                      self.sandbox.log_text())
        self.assertEqual(virsh("dumpxml", "--inactive", other), definition)
        self.assertEqual(self.target.files(), [])
        self.assert_no_scratch()
        # Under a free name the same point restores.
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        with open(self.target.path(name + "_disk.img"), "rb") as f:
            self.assertEqual(f.read(), self.content)


class RecoveryRefusalTest(RecoveryTestCase):

    def setUp(self):
        super().setUp()
        self.vm = self.source_vm()
        self.point = self.back_up(self.vm)

    def test_failures_leave_nothing_of_the_request(self):
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        # The second volume's name is taken by a file that is not this request's.
        with open(self.target.path(name + "_mid.qcow2"), "wb") as f:
            f.write(b"not ours")
        virsh("pool-refresh", self.target.name)
        # Defined, not started: nothing could be made in it, so nothing is begun.
        idle = Pool("idle")
        self.addCleanup(idle.close)
        virsh("pool-define-as", idle.name, "dir", "--target", idle.dir)
        self.addCleanup(virsh_quiet, "pool-undefine", idle.name)
        cases = [
            ("pool that does not exist", dict(pool="nope"), 434, [name + "_mid.qcow2"]),
            ("pool that is not active", dict(pool=idle.name), 434, [name + "_mid.qcow2"]),
            ("second volume name taken", dict(), 1040, [name + "_mid.qcow2"]),
            ("stream cut half way", dict(cut=True), 25, []),
        ]
        for what, kw, code, files in cases:
            with self.subTest(what):
                if what == "stream cut half way":
                    os.unlink(self.target.path(name + "_mid.qcow2"))
                    virsh("pool-refresh", self.target.name)
                ack, task = self.restore(self.point, REBUILD, name=name, **kw)
                self.assertEqual(ack, {"error_code": code})
                self.assertEqual(result_code(self.sandbox, task), code)
                self.assertEqual(self.target.files(), files)
                self.assertFalse(domain_defined(name))
                self.assert_no_scratch()
                if what == "pool that is not active":
                    self.assertEqual(os.listdir(idle.dir), [])
                    self.sandbox.wait_for_log(
                        r"storage pool %s is defined but not active: start it \(virsh "
                        r"pool-start %s\) or restore into an active pool" % (idle.name, idle.name))
        with self.subTest("a name libvirt still lists, gone from the directory"):
            # The agent makes its volumes' files itself: a stale listing takes nothing.
            with open(self.target.path(name + "_top.qcow2"), "wb") as f:
                f.write(b"not ours")
            virsh("pool-refresh", self.target.name)
            os.unlink(self.target.path(name + "_top.qcow2"))
            ack, task = self.restore(self.point, REBUILD, name=name)
            self.assertEqual(ack, {"error_code": 0})
            # The chain collapsed into its base.
            self.assertEqual(self.target.files(), [name + "_base.img", name + "_data.raw"])
            self.assertTrue(domain_defined(name))

    def test_empty_backup_chain_is_refused_before_anything_is_deleted(self):
        before = sorted(os.listdir(self.vm.pool.dir))
        description = describe(self.vm.uuid, self.vm.name, [], bk_mode=2)
        ack, _ = self.restore(self.point, ORIGIN, description=description)
        self.assertEqual(ack, {"error_code": 1033})
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), before)
        self.assertEqual(self.domain_xml(self.vm.name).findtext("uuid"), self.vm.uuid)

    def test_lan_free_directory_off_the_lun_is_refused(self):
        # The description would have the agent copy a host file into a new volume: from
        # a path that climbs out, and from a plain directory of the root file system.
        secret = os.path.join(self.scratch, "secret")
        with open(secret, "wb") as f:
            f.write(b"not a backup")
        chain = [{"path": "/vms/secret", "format": "raw", "capacity": "12",
                  "allocation": "12", "backing_store": ""}]
        for directory in (os.path.join(self.scratch, "lun", ".."), self.scratch):
            with self.subTest(directory=directory):
                description = describe(self.vm.uuid, self.vm.name, [chain], bk_mode=2,
                                       extra="<lun_backup_chain>%s</lun_backup_chain>" % directory)
                name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
                ack, _ = self.restore(self.point, REBUILD, name=name, description=description)
                self.assertEqual(ack, {"error_code": 1033})
                self.assertEqual(self.target.files(), [])
                self.assert_no_scratch()

    def test_scratch_names_someone_else_made_neither_stop_nor_share_a_recovery(self):
        # VM uuids are on world-readable command lines: a local user (or another
        # recovery) may hold every "<uuid>#<seconds>" of the coming minutes. The request
        # still runs at once, in a directory of its own, and leaves theirs as they are.
        import time
        now = int(time.time())
        taken = ["%s#%d" % (self.vm.uuid, now + s) for s in range(120)]
        for name in taken:
            path = os.path.join(self.temp, name)
            os.mkdir(path)
            with open(os.path.join(path, "backup_vm_info.xml"), "w") as f:
                f.write("theirs")
            os.chmod(path, 0o777)
            os.chown(path, 65534, 65534)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, task = self.restore(self.point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(result_code(self.sandbox, task), 0)
        self.assertEqual(sorted(os.listdir(self.temp)), sorted(taken))
        for name in taken:
            path = os.path.join(self.temp, name)
            st = os.lstat(path)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (65534, 0o777))
            with open(os.path.join(path, "backup_vm_info.xml")) as f:
                self.assertEqual(f.read(), "theirs")
            shutil.rmtree(path)
        self.assert_no_scratch()

    def test_unknown_mode_and_hostile_uuid_get_no_reply(self):
        hostile = [{"uuid": "../../etc"}, {"uuid": "/etc"}, {"uuid": ".."},
                   {"uuid": "a\nb"}, {"uuid": "u" * 5000}]
        # A new VM's name prefixes its volumes' file names.
        hostile += [{"rebuild": {"new_vmname": name}}
                    for name in ("../../etc/x", "/tmp/x", "a/b", "..", ".", "", "n\nx",
                                 "n" * 1024)]
        cases = [{"recovery_mode": 2}] + [dict(body, recovery_mode=1) for body in hostile]
        for task, body in enumerate(cases, 1):
            with self.subTest(body=body):
                request = {"ctl_code": 6, "task_id": task, "uuid": self.vm.uuid,
                           "bkpoint_storage_path": "/b", "rebuild": {"new_vmname": "x"}}
                request.update(body)
                with send_request(self.sandbox, request) as conn:
                    self.assertTrue(conn.closed_without_data())
                self.assertEqual(result_code(self.sandbox, task), 6047)
                self.assert_no_scratch()
                self.assertEqual(self.target.files(), [])


class ExternalSnapshotRecoveryTest(RecoveryTestCase):
    """Two external-snapshot points: point 0 the chain mid.qcow2 -> base.img (raw), point
    1 the overlay ov1.qcow2 taken on mid. Restored as a new VM from the server's streams
    and from point directories on the host (LAN-free)."""

    def setUp(self):
        super().setUp()
        self.src = os.path.join(self.scratch, "src")
        os.mkdir(self.src)
        src = lambda name: os.path.join(self.src, name)
        run(["qemu-img", "create", "-q", "-f", "raw", src("base.img"), "8M"])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", src("base.img"), "-F", "raw",
             src("mid.qcow2")])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", src("mid.qcow2"), "-F", "qcow2",
             src("ov1.qcow2")])
        for name, fmt, pattern, offset in (("base.img", "raw", 0x11, 0),
                                           ("mid.qcow2", "qcow2", 0x22, MIB),
                                           ("ov1.qcow2", "qcow2", 0x33, 3 * MIB)):
            run(["qemu-io", "-f", fmt, "-c", "write -P 0x%x %d %d" % (pattern, offset, 2 * MIB),
                 src(name)])
        self.want = guest_content(src("ov1.qcow2"), self.scratch)
        self.vm_uuid = str(uuid.uuid4())
        # Point directories on a LUN that only the sandbox sees (self.points holds the
        # agent's paths); point 1 also holds the domain XML.
        lun = mount_lun(self.sandbox, 64)
        self.points = [os.path.join(lun, "points", t) for t in ("t0", "t1")]
        self.files = [["mid.qcow2", "base.img"], ["ov1.qcow2"]]
        for point, names in zip(self.points, self.files):
            os.makedirs(self.sandbox.path(point))
            for name in names:
                shutil.copy(src(name), self.sandbox.path(point))
        self.saved_xml = ("<domain type='qemu'><name>zo-e2e-ext</name><uuid>%s</uuid>"
                           "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                           "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                           "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                           "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
                           "</devices></domain>" % (self.vm_uuid, src("ov1.qcow2"))).encode()
        with open(self.sandbox.path(os.path.join(self.points[1], self.vm_uuid + ".xml")), "wb") as f:
            f.write(self.saved_xml)

    def description(self, k):
        chain = external_chain([os.path.join(self.src, name) for name in self.files[k]])
        return describe(self.vm_uuid, "zo-e2e-ext", [chain],
                        extra="<lun_backup_chain>%s</lun_backup_chain>" % self.points[k])

    def external_request(self, copy, count):
        """(new VM name, task id, request body) of a rebuild from the two points."""
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        self.new_domains.append(name)
        task = self.next_task()
        body = {"ctl_code": 6, "task_id": task, "uuid": self.vm_uuid,
                "bkpoint_storage_path": self.points[1], "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": 4 if copy else LAN,
                "is_external_snapshot": True, "bkpoint_storage_num": count,
                "storage_pool": self.target.name, "vswitch": "br-zo"}
        return name, task, body

    def restore_external(self, copy):
        name, _, body = self.external_request(copy, 2)
        records = []
        with send_request(self.sandbox, body) as conn:
            for k in (0, 1):
                send_stream(conn, self.description(k))
                if not copy:
                    for file_name in self.files[k]:
                        with open(self.sandbox.path(os.path.join(self.points[k], file_name)),
                                  "rb") as f:
                            send_stream(conn, f.read())
            # A LAN-free success ends its records with {0, 0, TRANSMITTED}; a copy that
            # fails sends {0, 0, TRANS_FAILED} instead.
            if copy:
                while not records or records[-1][2] == TRANSMITTING:
                    records.append(DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size)))
            else:
                send_stream(conn, self.saved_xml)
            ack = conn.read_ack().json()
        return name, ack, records

    def test_points_flatten_into_one_volume_with_the_guest_content(self):
        for copy in (False, True):
            with self.subTest(copy=copy):
                name, ack, records = self.restore_external(copy)
                self.assertEqual(ack, {"error_code": 0})
                if copy:
                    self.assertEqual(records[-1], (0, 0, TRANSMITTED))
                volume = self.target.path(name + "_base.img")
                self.assertIn(name + "_base.img", self.target.files())
                self.assertEqual(guest_content(volume, self.scratch), self.want)
                disk = self.domain_xml(name).find("devices").find("disk")
                self.assertEqual(disk.find("source").get("file"), volume)
                self.assertEqual(disk.find("driver").get("type"), "raw")
                self.assert_no_scratch()

    def test_a_link_renamed_over_the_base_volume_while_it_is_filled_fails_the_restore(self):
        # A symlink to root's own file, a hard link to a disk of another VM (the source
        # chain's base), renamed over the new base volume at its first record: nothing
        # goes through it, not the stream nor the commit of point 1, and no VM is made.
        host_file = os.path.join(self.scratch, "root-only.key")
        with open(host_file, "wb") as f:
            f.write(b"\x5c" * MIB)
        os.chmod(host_file, 0o600)
        other = os.path.join(self.src, "base.img")
        for kind, victim in (("symlink", host_file), ("hardlink", other)):
            with self.subTest(kind=kind):
                kept = {p: sha256_file(p) for p in (host_file, other)}
                name, _, body = self.external_request(False, 2)
                volume = self.target.path(name + "_base.img")
                with open(self.sandbox.path(os.path.join(self.points[0], "base.img")),
                          "rb") as f:
                    base = f.read()
                ack = None
                with send_request(self.sandbox, body) as conn:
                    try:
                        send_stream(conn, self.description(0))
                        with open(self.sandbox.path(os.path.join(self.points[0], "mid.qcow2")),
                                  "rb") as f:
                            send_stream(conn, f.read())
                        conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) + base[:BLOCK])
                        self.sandbox.wait_for_log(r"Receive file file_path = %s\s*$" %
                                                  re.escape(volume))
                        temp = volume + ".swap"
                        (os.symlink if kind == "symlink" else os.link)(victim, temp)
                        os.rename(temp, volume)
                        for at in range(BLOCK, len(base), BLOCK):
                            chunk = base[at:at + BLOCK]
                            conn.send(DATA_RECORD.pack(at, len(chunk), TRANSMITTING) + chunk)
                        conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
                        send_stream(conn, self.description(1))
                        with open(self.sandbox.path(os.path.join(self.points[1], "ov1.qcow2")),
                                  "rb") as f:
                            send_stream(conn, f.read())
                        send_stream(conn, self.saved_xml)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the agent answered early
                    try:
                        ack = conn.read_ack().json()
                    except (PeerClosed, ConnectionResetError):
                        pass
                self.assertNotEqual(ack, {"error_code": 0})
                self.assertEqual({p: sha256_file(p) for p in kept}, kept)
                self.assertNotIn(name, virsh("list", "--all", "--name").split())

    def test_a_file_renamed_over_the_base_volume_at_its_birth_gets_nothing(self):
        # The local user's racer of test_volume_birth, on the LAN-free copy of point 0.
        from test_volume_birth import Racer, assert_untouched, race_victim
        os.chmod(self.target.dir, 0o777)
        for how in ("rename", "rename+link", "own", "own+link"):
            with self.subTest(how=how):
                victim, kept = race_victim(self.target.dir, how)
                name, task, body = self.external_request(True, 2)
                volume = self.target.path(name + "_base.img")
                racer = Racer(self, self.target.dir, os.path.basename(volume), victim, how)
                with send_request(self.sandbox, body) as conn:
                    send_stream(conn, self.description(0))
                    send_stream(conn, self.description(1))
                    ack, _ = copy_answer(conn)
                racer.wait_done()
                assert_untouched(self, ack, volume, victim, how, kept)
                self.assertFalse(domain_defined(name))
                os.unlink(volume)

    def test_download_over_the_original_vm(self):
        # The source VM's vda is top -> mid -> base.img: point 0 is [mid, base], point 1
        # the overlay top; vdb is in no point and stays as it is.
        vm = self.source_vm(interface=False)
        want = guest_content(vm.vda_chain[0], self.scratch)
        vdb_before = sha256_file(vm.vdb)
        saved = {p: read_bytes(p) for p in vm.vda_chain}
        self.src, self.vm_uuid = vm.pool.dir, vm.uuid
        self.files = [["mid.qcow2", "base.img"], ["top.qcow2"]]
        descriptions = [self.description(0), self.description(1)]
        task = self.next_task()
        body = {"ctl_code": 6, "task_id": task, "uuid": vm.uuid,
                "bkpoint_storage_path": "/b/t1", "recovery_mode": ORIGIN,
                "origin": {"vm_name": vm.name}, "transport_mode": LAN,
                "is_external_snapshot": True, "bkpoint_storage_num": 2}
        domain_xml = virsh("dumpxml", vm.name).encode()
        with send_request(self.sandbox, body) as conn:
            for k in (0, 1):
                send_stream(conn, descriptions[k])
                for name in self.files[k]:
                    send_stream(conn, saved[vm.path(name)])
            send_stream(conn, domain_xml)
            ack = conn.read_ack().json()
        self.assertEqual(ack, {"error_code": 0})
        disks = {d.find("target").get("dev"): d for d in
                 self.domain_xml(vm.name).find("devices").findall("disk")}
        self.assertEqual(disks["vda"].find("source").get("file"), vm.path("base.img"))
        self.assertEqual(disks["vda"].find("driver").get("type"), "raw")
        self.assertEqual(disks["vdb"].find("source").get("file"), vm.vdb)
        self.assertEqual(guest_content(vm.path("base.img"), self.scratch), want)
        self.assertFalse(os.path.exists(vm.path("top.qcow2")))
        self.assertFalse(os.path.exists(vm.path("mid.qcow2")))
        self.assertEqual(sha256_file(vm.vdb), vdb_before)
        self.assert_no_scratch()

    def test_point_counts_the_request_cannot_hold_are_refused_before_any_read(self):
        # No stream is sent: a refusal must come without waiting for one. LAN-free, the
        # point directories beside the named one are t0 and t1: three is one too many.
        cases = [(False, 0), (False, -1), (True, 0), (True, 3)]
        for copy, count in cases:
            with self.subTest(copy=copy, count=count):
                _, task, body = self.external_request(copy, count)
                with send_request(self.sandbox, body) as conn:
                    conn.sock.settimeout(30)
                    ack = conn.read_ack().json()
                self.assertEqual(ack, {"error_code": 1033})
                self.assertEqual(result_code(self.sandbox, task), 1033)
                self.assertEqual(self.target.files(), [])
                self.assert_no_scratch()

    def test_a_point_without_its_domain_xml_leaves_no_volume(self):
        saved = self.sandbox.path(os.path.join(self.points[1], self.vm_uuid + ".xml"))
        os.unlink(saved)
        name, ack, records = self.restore_external(True)
        self.assertEqual(records[-1], (0, 0, TRANSMITTED))
        self.assertEqual(ack, {"error_code": 261})
        self.assertEqual(self.target.files(), [])
        self.assertFalse(os.path.lexists(saved))  # nothing made on the LUN
        self.assert_no_scratch()

    def test_missing_overlay_on_the_lun_fails_and_leaves_no_volume(self):
        os.unlink(self.sandbox.path(os.path.join(self.points[1], "ov1.qcow2")))
        name, ack, records = self.restore_external(True)
        self.assertEqual(records[-1], (0, 0, TRANS_FAILED))
        self.assertEqual(ack, {"error_code": 63})
        self.assertEqual(self.target.files(), [])
        self.assert_no_scratch()


class LanfreeDiffRoundTripTest(RecoveryTestCase):
    """A full LAN-free point and a diff point made by the agent's own LAN-free backup
    (internal snapshots, a LUN image mounted in the sandbox), restored LAN-free."""

    def lan_free_backup(self, vm, point, snapshot, prev=None):
        body = {"ctl_code": 14, "task_id": self.next_task(), "vm_uuid": vm.uuid,
                "transport_mode": 4, "download_type": 0, "snapshot_name": snapshot,
                "backup_disks": ["vda"],
                "lanfree_backup_dir": os.path.join(self.lun, point),
                "prev_full_backup_dir": os.path.join(self.lun, prev) if prev else ""}
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
            self.assertEqual(ack["error_code"], 0, ack)
            while True:
                record = DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size))
                if record[2] != TRANSMITTING:
                    break
            self.assertEqual(record, (0, 0, TRANSMITTED))
        return ack["disks"]

    def one_disk_vm(self):
        """A VM whose vda is one qcow2 file (internal snapshots revert whole files)."""
        pool = Pool("lf")
        self.addCleanup(pool.close)
        top = pool.path("disk.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", top, "24M"])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x11 0 %d" % (6 * MIB), top])
        os.chmod(top, 0o644)
        pool.start()
        vm = type("Vm", (), {})()
        vm.name, vm.uuid = "zo-e2e-lf-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        define_domain("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                      "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                      "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                      "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                      "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
                      "</devices></domain>" % (vm.name, vm.uuid, top))
        self.addCleanup(remove_domain, vm.name)
        return vm, top

    def test_full_then_diff_point_gives_the_data_of_the_second_backup(self):
        self.lun = mount_lun(self.sandbox)
        vm, top = self.one_disk_vm()
        run(["qemu-img", "snapshot", "-c", "zo-bk-a", top])
        chains = self.lan_free_backup(vm, "a", "zo-bk-a")
        # Changed blocks, then the second point's snapshot, then writes it must not hold.
        vm_write = lambda pattern, offset, length: run(
            ["qemu-io", "-f", "qcow2", "-c", "write -P 0x%x %d %d" % (pattern, offset, length), top])
        vm_write(0x66, 5 * MIB, 3 * MIB)
        run(["qemu-img", "snapshot", "-c", "zo-bk-b", top])
        want = guest_content(top, self.scratch)
        vm_write(0x88, 0, 8 * MIB)
        self.lan_free_backup(vm, "b", "zo-bk-b", prev="a")
        self.assertIn("disk.qcow2.bit", os.listdir(self.sandbox.path(os.path.join(self.lun, "b"))))

        # Sizes as the backup acknowledged them; the points in the order they apply.
        extra = "".join("<lun_backup_chain>%s</lun_backup_chain>" % os.path.join(self.lun, p)
                        for p in ("a", "b"))
        description = describe(vm.uuid, vm.name, chains, bk_mode=2, extra=extra)
        with open(self.sandbox.path(os.path.join(self.lun, "b", vm.uuid + ".xml")), "rb") as f:
            domain_xml = f.read()
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        self.new_domains.append(name)
        task = self.next_task()
        body = {"ctl_code": 6, "task_id": task, "uuid": vm.uuid,
                "bkpoint_storage_path": os.path.join(self.lun, "b"), "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": 4,
                "is_external_snapshot": False, "storage_pool": self.target.name,
                "vswitch": "br-zo"}
        with send_request(self.sandbox, body) as conn:
            send_stream(conn, description)
            send_stream(conn, domain_xml)
            records = []
            while not records or records[-1][2] == TRANSMITTING:
                records.append(DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size)))
            ack = conn.read_ack().json()
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(records[-1], (0, 0, TRANSMITTED))
        self.assertEqual(result_code(self.sandbox, task), 0)
        restored = self.target.path(name + "_disk.qcow2")
        self.assertEqual(self.target.files(), [name + "_disk.qcow2"])
        self.assertEqual(guest_content(restored, self.scratch), want)
        self.assert_no_scratch()


class SharedFileNameTest(RecoveryTestCase):
    """A VM whose two pools each hold a file of one name (each pool its own base.qcow2,
    as templates lay them out, or a data.qcow2 in each). A point keeps its files by name
    and could hold only one of them: one file's bytes would come back as both disks. Its
    backup is refused before a byte is streamed or written, on every road; a point that
    names two such files (crafted: the agent makes none) is refused by every restore
    road before the host changes. The twin, a name for each file, backs up and restores
    over the VM and as a new VM."""

    def two_pool_vm(self, layout):
        vm = TwoPoolVm(layout)
        self.addCleanup(vm.close)
        return vm

    def disks_of(self, name):
        """(target, guest content) of each disk of the defined domain name."""
        return [(d.find("target").get("dev"), guest_content(d.find("source").get("file"),
                                                            self.scratch))
                for d in self.domain_xml(name).find("devices").findall("disk")]

    def test_a_backup_of_two_files_of_one_name_is_refused_before_any_stream(self):
        lun = mount_lun(self.sandbox)
        full = {"transport_mode": LAN, "download_type": 0, "is_full": True}
        # An incremental point holds the tops alone: refused where they meet.
        incremental = dict(full, is_full=False)
        chains_alone = dict(full, download_type=1)
        lan_free = dict(full, transport_mode=4, snapshot_name="zo-bk", prev_full_backup_dir="")
        cases = [
            (SHARED_BASE, "base.qcow2", [full, chains_alone, lan_free]),
            (SHARED_DATA, "data.qcow2", [full, incremental, chains_alone, lan_free]),
        ]
        for layout, clash, roads in cases:
            vm = self.two_pool_vm(layout)
            files = vm.files()
            for keys in roads:
                with self.subTest(clash=clash, road=keys):
                    point = os.path.join(lun, "p-" + uuid.uuid4().hex[:8])
                    task = self.next_task()
                    body = dict(keys, ctl_code=14, task_id=task, vm_uuid=vm.uuid,
                                backup_disks=[], lanfree_backup_dir=point)
                    with send_request(self.sandbox, body) as conn:
                        self.assertEqual(conn.read_ack().json(), {"error_code": 68, "disks": None})
                        self.assertTrue(conn.closed_without_data())
                    self.assertEqual(result_code(self.sandbox, task), 68)
                    self.assertFalse(os.path.exists(self.sandbox.path(point)))
                    self.assertEqual(vm.files(), files)
            self.sandbox.wait_for_log(vm.refused_for_clash(clash), count=len(roads))

    def test_a_file_of_its_own_name_in_each_pool_backs_up_and_restores(self):
        vm = self.two_pool_vm(OWN_NAMES)
        want = [("vda", guest_content(vm.chains[0][0], self.scratch)),
                ("vdb", guest_content(vm.chains[1][0], self.scratch))]
        point = self.back_up(vm)
        self.assertEqual([[p for p, _ in chain] for chain in point.chains], vm.chains)

        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(self.disks_of(name), want)

        for chain in vm.chains:  # changed since the backup
            run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x99 0 %d" % MIB, chain[0]])
        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(self.disks_of(vm.name), want)
        self.assert_no_scratch()

    def test_a_point_naming_two_files_of_one_name_is_refused_before_anything_changes(self):
        vm = self.two_pool_vm(SHARED_BASE)
        lun = mount_lun(self.sandbox)
        lun_point = os.path.join(lun, "p")
        os.makedirs(self.sandbox.path(lun_point))
        # The point a backup of the VM would have made: each file by its path, on the LUN
        # under its name (one base.qcow2 there: vdb's, which would stand for both).
        acks = []
        for chain in vm.chains:
            acks.append([{"path": p, "format": "qcow2", "capacity": str(16 * MIB),
                          "allocation": str(os.path.getsize(p)),
                          "backing_store": "/" + os.path.basename(chain[i + 1])
                          if i + 1 < len(chain) else ""} for i, p in enumerate(chain)])
            for p in chain:
                shutil.copy(p, self.sandbox.path(os.path.join(lun_point, os.path.basename(p))))
        domain_xml = virsh("dumpxml", "--inactive", vm.name)
        with open(self.sandbox.path(os.path.join(lun_point, vm.uuid + ".xml")), "w") as f:
            f.write(domain_xml)
        lan = describe(vm.uuid, vm.name, acks)
        lan_free = describe(vm.uuid, vm.name, acks, bk_mode=2,
                            extra="<lun_backup_chain>%s</lun_backup_chain>" % lun_point)
        files = vm.files()
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        self.new_domains.append(name)
        roads = [
            # what, transport, external snapshot, mode, the streams the server sends first
            ("LAN", LAN, False, [lan, domain_xml.encode()]),
            ("LAN-free", 4, False, [lan_free, domain_xml.encode()]),
            ("external snapshot, LAN", LAN, True, [lan]),
            ("external snapshot, LAN-free", 4, True, [lan_free]),
        ]
        for what, transport, external, streams in roads:
            for mode in (ORIGIN, REBUILD):
                with self.subTest(road=what, mode=mode):
                    task = self.next_task()
                    body = {"ctl_code": 6, "task_id": task, "uuid": vm.uuid,
                            "bkpoint_storage_path": lun_point if transport == 4 else
                            "/backup/vm/t1", "recovery_mode": mode,
                            "transport_mode": transport, "is_external_snapshot": external,
                            "bkpoint_storage_num": 1, "storage_pool": self.target.name,
                            "vswitch": "br-zo"}
                    body.update({"origin": {"vm_name": vm.name}} if mode == ORIGIN
                                else {"rebuild": {"new_vmname": name}})
                    with send_request(self.sandbox, body) as conn:
                        try:
                            for data in streams:
                                send_stream(conn, data)
                        except (BrokenPipeError, ConnectionResetError):
                            pass  # refused before it read them all
                        self.assertEqual(conn.read_ack().json(), {"error_code": 1033})
                    self.assertEqual(result_code(self.sandbox, task), 1033)
                    self.assertEqual(virsh("dumpxml", "--inactive", vm.name), domain_xml)
                    self.assertEqual(vm.files(), files)
                    self.assertEqual(self.target.files(), [])
                    self.assertFalse(domain_defined(name))
                    self.assert_no_scratch()
        self.sandbox.wait_for_log(r"backup point refused: two files of its disks are both "
                                  r"named base\.qcow2$", count=2 * len(roads))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def qemu_info_json(path):
    import json
    return json.loads(run(["qemu-img", "info", "--output=json", path]))


def external_chain(paths):
    """A point's chain of the files at paths, top first, as its description lists it."""
    chain = []
    for path in paths:
        info = qemu_info_json(path)
        backing = info.get("backing-filename", "")
        chain.append({"path": path, "format": info["format"],
                      "capacity": str(info["virtual-size"]), "allocation": "0",
                      "backing_store": "/" + os.path.basename(backing) if backing else ""})
    return chain


if __name__ == "__main__":
    unittest.main()
