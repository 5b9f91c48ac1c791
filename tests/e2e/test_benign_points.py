"""Backup points as real ones are made restore whole (control code 6): disks made by
qemu-img with its defaults and options, backed up through the agent itself (LAN and
LAN-free), restored as a new VM and over the original one, each compared with its
guest content. Also the space a restore needs: a thin disk counts what it holds, an
ORIGIN restore in a pool too small for a second copy deletes the old chain first (and,
cut short anywhere on that road, leaves the VM defined again as it was for the server's
retry to restore; it deletes only the VM's own files), and a restore that met a full
file system succeeds once space is back.

Small pools are ext4 images loop-mounted on the host before the sandbox is made, so
that libvirtd and the agent see the same file system.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, mount_lun, result_code, run, sha256_file
from test_whole_vm_recovery import (BLOCK, ORIGIN, REBUILD, BackupPoint, Pool,
                                    RecoveryTestCase, describe, external_chain, quiet,
                                    raw_disk_point, read_bytes, send_stream)
from test_restore_crash import (CLEANED, CONNECT_TO_HOST_FAILED, LATE_DEFINE, RECORDS,
                                PrivateLibvirtRecoveryTestCase, cut_libvirt_clients,
                                domain_defined, hold_calls, hold_defines, killed_while_held,
                                records_replayed, restart_agent, wait_until)
from zo_client import DATA_RECORD, TRANS_FAILED, TRANSMITTED, TRANSMITTING, PeerClosed
from zo_harness import define_domain, remove_domain, send_request, virsh, virsh_quiet

GIB = 1024 * MIB
KVM = "/usr/bin/kvm"  # the emulator under a second name
UNDONE = "/var/lib/zo/undone"
TOKEN_NS = "http://d3odiv.zo/xmlns/restore/1"
LATE_ORIGIN = ("vm %s was defined by an interrupted restore after its undo: defined again "
               "as it was")


def same_guest_content(a, fmt_a, b, fmt_b):
    """qemu-img compare of what a guest sees in both images (sizes may differ only by
    zeros)."""
    done = subprocess.run(["qemu-img", "compare", "-U", "-f", fmt_a, "-F", fmt_b, a, b],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    return done.returncode == 0, done.stdout.decode(errors="replace")


class OneDiskVm:
    """A defined VM (never started) whose vda is one file, made in pool by make(path)."""

    def __init__(self, pool, fmt, make, file_name=None):
        self.pool = pool
        self.fmt = fmt
        self.name = "zo-e2e-bp-" + uuid.uuid4().hex[:10]
        self.uuid = str(uuid.uuid4())
        self.disk = pool.path(file_name or ("disk.qcow2" if fmt == "qcow2" else "disk.img"))
        make(self.disk)
        os.chmod(self.disk, 0o644)
        if not pool.started:
            pool.start()
        else:
            virsh("pool-refresh", pool.name)
        define_domain("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                      "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                      "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                      "<disk type='file' device='disk'><driver name='qemu' type='%s'/>"
                      "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
                      "</devices></domain>" % (self.name, self.uuid, fmt, self.disk))

    def close(self):
        remove_domain(self.name)


def qemu_io(fmt, path, *commands):
    argv = ["qemu-io", "-f", fmt]
    for c in commands:
        argv += ["-c", c]
    run(argv + [path])


def qcow2(size, options="", then=()):
    """make(path): qemu-img create with options, then the qemu-io/qemu-img steps."""
    def make(path):
        argv = ["qemu-img", "create", "-q", "-f", "qcow2"]
        if options:
            argv += ["-o", options]
        run(argv + [path, str(size)])
        for step in then:
            step(path)
    return make


def write(pattern, offset, length, compressed=False):
    return lambda path: qemu_io("qcow2", path, "write %s-P 0x%x %d %d"
                                % ("-c " if compressed else "", pattern, offset, length))


def whole(pattern, size):
    return write(pattern, 0, size)


def overlay_on_raw(size, pattern):
    """make(path): a qcow2 overlay over base.img beside it, a raw disk written whole."""
    def make(path):
        base = os.path.join(os.path.dirname(path), "base.img")
        run(["qemu-img", "create", "-q", "-f", "raw", base, str(size)])
        qemu_io("raw", base, "write -P 0x%x 0 %d" % (pattern, size))
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "raw", path])
        os.chmod(base, 0o644)
    return make


def snapshot(name):
    return lambda path: run(["qemu-img", "snapshot", "-c", name, path])


def bitmap(name):
    return lambda path: run(["qemu-img", "bitmap", "--add", path, name])


SIZE = 8 * MIB

# (what, format, make): each disk as qemu-img makes it, with guest data on it.
QEMU_IMG_POINTS = [
    ("qcow2 defaults, written whole", "qcow2", qcow2(SIZE, then=[whole(0x11, SIZE)])),
    ("qcow2 compat 0.10, written whole", "qcow2",
     qcow2(SIZE, "compat=0.10", then=[whole(0x12, SIZE)])),
    ("64 KiB clusters, lazy refcounts", "qcow2",
     qcow2(SIZE, "cluster_size=64k,lazy_refcounts=on",
           then=[write(0x13, 0, MIB), write(0x14, 5 * MIB, 3 * MIB)])),
    ("2 MiB clusters, written whole", "qcow2",
     qcow2(SIZE, "cluster_size=2M", then=[whole(0x15, SIZE)])),
    ("extended L2, written whole", "qcow2",
     qcow2(SIZE, "extended_l2=on,cluster_size=128k", then=[whole(0x16, SIZE)])),
    ("zstd, compressed clusters", "qcow2",
     qcow2(SIZE, "compression_type=zstd",
           then=[write(0x17, 0, 2 * MIB, compressed=True), write(0x18, 4 * MIB, MIB)])),
    ("persistent bitmaps", "qcow2",
     qcow2(SIZE, then=[bitmap("b0"), write(0x19, 0, 2 * MIB), bitmap("b1"),
                       write(0x1a, 3 * MIB, 2 * MIB)])),
    ("internal snapshot, written whole after it", "qcow2",
     qcow2(SIZE, then=[whole(0x1b, SIZE), snapshot("s1"), whole(0x1c, SIZE)])),
    ("400 GiB thin", "qcow2",
     qcow2(400 * GIB, then=[write(0x1d, 0, MIB), write(0x1e, 300 * GIB, MIB)])),
    ("raw, written whole", "raw",
     lambda path: (run(["qemu-img", "create", "-q", "-f", "raw", path, str(SIZE)]),
                   qemu_io("raw", path, "write -P 0x1f 0 %d" % SIZE))),
]


class BenignPointsTest(RecoveryTestCase):
    """Each point of the table, backed up over LAN by the agent, comes back as a new VM
    and over its original VM with the guest content it had."""

    def back_up_one(self, vm):
        point = self.back_up_vm(vm.uuid, vm.name)
        # Kept aside with holes: the ORIGIN restore replaces the file.
        saved = os.path.join(self.scratch, "saved-" + uuid.uuid4().hex[:8])
        run(["cp", "--sparse=always", vm.disk, saved])
        self.addCleanup(lambda: os.path.exists(saved) and os.unlink(saved))
        return point, saved

    def back_up_vm(self, vm_uuid, vm_name):
        # The helper of the round-trip tests takes a VM object with uuid and name.
        return self.back_up(type("Vm", (), {"uuid": vm_uuid, "name": vm_name})(), ["vda"])

    def test_points_made_by_qemu_img_restore_whole(self):
        for what, fmt, make in QEMU_IMG_POINTS:
            with self.subTest(what):
                pool = Pool("bp")
                self.addCleanup(pool.close)
                vm = OneDiskVm(pool, fmt, make)
                self.addCleanup(vm.close)
                point, saved = self.back_up_one(vm)

                name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
                ack, _ = self.restore(point, REBUILD, name=name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                restored = self.target.path(name + "_" + os.path.basename(vm.disk))
                self.assertEqual(same_guest_content(saved, fmt, restored, fmt), (True, "Images are identical.\n"))

                ack, _ = self.restore(point, ORIGIN, name=vm.name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertEqual(same_guest_content(saved, fmt, vm.disk, fmt), (True, "Images are identical.\n"))
                self.assertEqual(pool.files(), [os.path.basename(vm.disk)])
                virsh_quiet("destroy", vm.name)
                self.assert_no_scratch()


def read_closing_record(conn):
    """Reads a LAN-free request's progress records; returns the closing one."""
    while True:
        record = DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size))
        if record[2] != TRANSMITTING:
            return record


def lan_free_backup(sandbox, task, point_dir, vm_uuid, **keys):
    """Code 14, transport 4, of vda into point_dir; returns (acknowledgement, closing
    record), the closing record None when the acknowledgement says no."""
    body = {"ctl_code": 14, "task_id": task, "vm_uuid": vm_uuid, "transport_mode": 4,
            "download_type": 0, "backup_disks": ["vda"], "lanfree_backup_dir": point_dir,
            "prev_full_backup_dir": ""}
    body.update(keys)
    with send_request(sandbox, body) as conn:
        ack = conn.read_ack().json()
        return ack, read_closing_record(conn) if ack["error_code"] == 0 else None


def lan_free_restore(sandbox, task, body, description, domain_xml=None, copies=True):
    """Plays the server of a LAN-free restore (code 6, transport 4) whose other keys are
    in body: the description, then the domain XML unless the point is an external one
    (read from the LUN). With copies, the agent's progress records come before its
    acknowledgement. Returns (acknowledgement, closing record or None)."""
    body = dict(body, ctl_code=6, task_id=task, transport_mode=4)
    with send_request(sandbox, body) as conn:
        try:
            send_stream(conn, description)
            if domain_xml is not None:
                send_stream(conn, domain_xml)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before it read them all
        closing = read_closing_record(conn) if copies else None
        return conn.read_ack().json(), closing


def vda_of(name):
    """(file, format) of the vda of the defined domain name."""
    disk = [d for d in ET.fromstring(virsh("dumpxml", name)).find("devices").findall("disk")
            if d.find("target").get("dev") == "vda"][0]
    return disk.find("source").get("file"), disk.find("driver").get("type")


class LanfreeOwnPointsTest(RecoveryTestCase):
    """The agent's own LAN-free backups restored LAN-free as a new VM and over the
    original one: through an internal snapshot (a qcow2 disk written whole after it, and
    a raw disk, which has none and is copied as it is) and through an external snapshot
    (the chain below the overlay the VM writes to)."""

    def lan_free_backup(self, vm, point, snapshot_name):
        ack, closing = lan_free_backup(self.sandbox, self.next_task(),
                                       os.path.join(self.lun, point), vm.uuid,
                                       snapshot_name=snapshot_name)
        self.assertEqual((ack["error_code"], closing), (0, (0, 0, TRANSMITTED)), ack)
        return ack["disks"]

    def lan_free_restore(self, vm, point, chains, mode, name=None, external=False):
        point_dir = os.path.join(self.lun, point)
        # A LAN-free full point: the one directory the description names.
        description = describe(vm.uuid, vm.name, chains, bk_mode=2, extra="<lun_backup_chain>%s"
                               "</lun_backup_chain>" % point_dir)
        domain_xml = None
        if not external:
            with open(self.sandbox.path(os.path.join(point_dir, vm.uuid + ".xml")), "rb") as f:
                domain_xml = f.read()
        body = {"uuid": vm.uuid, "bkpoint_storage_path": point_dir, "recovery_mode": mode,
                "is_external_snapshot": external, "storage_pool": self.target.name,
                "vswitch": "br-zo"}
        if external:
            body["bkpoint_storage_num"] = 1
        if mode == ORIGIN:
            body["origin"] = {"vm_name": vm.name}
        else:
            body["rebuild"] = {"new_vmname": name}
            self.new_domains.append(name)
        return lan_free_restore(self.sandbox, self.next_task(), body, description, domain_xml)

    def test_internal_snapshot_point_of_a_disk_written_whole_after_it(self):
        self.lun = mount_lun(self.sandbox)
        pool = Pool("lf")
        self.addCleanup(pool.close)
        size = 24 * MIB
        vm = OneDiskVm(pool, "qcow2", qcow2(size, then=[whole(0x21, size), snapshot("zo-bk"),
                                                         whole(0x22, size)]))
        self.addCleanup(vm.close)
        want = os.path.join(self.scratch, "want.raw")
        run(["qemu-img", "convert", "-U", "-l", "zo-bk", "-O", "raw", vm.disk, want])
        chains = self.lan_free_backup(vm, "a", "zo-bk")

        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, last = self.lan_free_restore(vm, "a", chains, REBUILD, name)
        self.assertEqual((ack, last), ({"error_code": 0}, (0, 0, TRANSMITTED)),
                         self.sandbox.log_text()[-3000:])
        restored = self.target.path(name + "_disk.qcow2")
        self.assertEqual(same_guest_content(want, "raw", restored, "qcow2"),
                         (True, "Images are identical.\n"))

        ack, last = self.lan_free_restore(vm, "a", chains, ORIGIN)
        self.assertEqual((ack, last), ({"error_code": 0}, (0, 0, TRANSMITTED)),
                         self.sandbox.log_text()[-3000:])
        self.assertEqual(same_guest_content(want, "raw", vm.disk, "qcow2"),
                         (True, "Images are identical.\n"))
        self.assert_no_scratch()

    def test_raw_and_external_snapshot_points_restore_whole(self):
        self.lun = mount_lun(self.sandbox)
        size = 16 * MIB

        def raw(path):
            run(["qemu-img", "create", "-q", "-f", "raw", path, str(size)])
            qemu_io("raw", path, "write -P 0x23 0 %d" % size)

        def overlay_on_a_chain(path):
            # base <- mid <- the overlay the VM writes to since its external snapshot.
            base, mid = (os.path.join(os.path.dirname(path), n) for n in ("base.qcow2", "mid.qcow2"))
            qcow2(size, then=[whole(0x24, size)])(base)
            run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", mid])
            qemu_io("qcow2", mid, "write -P 0x25 %d %d" % (4 * MIB, 8 * MIB))
            run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", mid, "-F", "qcow2", path])
            for name in (base, mid):
                os.chmod(name, 0o644)

        rows = [
            # what, format, make, backup keys, the VM's writes after the backup
            ("raw through an internal snapshot", "raw", raw, {"snapshot_name": "zo-bk"},
             lambda vm: qemu_io("raw", vm.disk, "write -P 0x26 0 %d" % MIB)),
            ("external snapshot", "qcow2", overlay_on_a_chain,
             {"snapshot_name": "", "external_snap": True, "is_full": True},
             lambda vm: qemu_io("qcow2", vm.disk, "write -P 0x27 0 %d" % size)),
        ]
        for n, (what, fmt, make, keys, later) in enumerate(rows):
            with self.subTest(what):
                pool = Pool("lf")
                self.addCleanup(pool.close)
                vm = OneDiskVm(pool, fmt, make)
                self.addCleanup(vm.close)
                want = os.path.join(self.scratch, "want.raw")
                run(["qemu-img", "convert", "-U", "-O", "raw", vm.disk, want])
                point = "p%d" % n
                ack, closing = lan_free_backup(self.sandbox, self.next_task(),
                                               os.path.join(self.lun, point), vm.uuid, **keys)
                self.assertEqual((ack["error_code"], closing), (0, (0, 0, TRANSMITTED)), ack)
                chains = ack["disks"]
                external = keys.get("external_snap", False)
                if external:
                    # The overlay is left out: the point is the chain below it.
                    self.assertEqual([[os.path.basename(f["path"]) for f in chain]
                                      for chain in chains], [["mid.qcow2", "base.qcow2"]])
                later(vm)

                name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
                for mode, restored_vm in ((REBUILD, name), (ORIGIN, vm.name)):
                    ack, last = self.lan_free_restore(vm, point, chains, mode, name,
                                                      external)
                    self.assertEqual((ack, last), ({"error_code": 0}, (0, 0, TRANSMITTED)),
                                     self.sandbox.log_text()[-3000:])
                    restored, restored_fmt = vda_of(restored_vm)
                    self.assertEqual(same_guest_content(want, "raw", restored, restored_fmt),
                                     (True, "Images are identical.\n"), mode)
                os.unlink(want)
                self.assert_no_scratch()


class SmallPool:
    """A dir pool on its own small ext4 file system (a loop-mounted image on the host);
    unmounted and removed on close."""

    def __init__(self, size_mib, root_reserve=False):
        self.image = tempfile.mktemp(prefix="zo-e2e-small-", suffix=".img")
        with open(self.image, "wb") as f:
            f.truncate(size_mib * MIB)
        # With root_reserve, mkfs's default share of blocks only root may use.
        run(["mkfs.ext4", "-q", "-F"] + ([] if root_reserve else ["-m", "0"]) + [self.image])
        self.pool = Pool("small")
        run(["mount", "-o", "loop", self.image, self.pool.dir])
        self.mounted = True
        os.chmod(self.pool.dir, 0o755)
        shutil.rmtree(self.pool.path("lost+found"), ignore_errors=True)

    def free(self):
        st = os.statvfs(self.pool.dir)
        return st.f_bavail * st.f_frsize

    def close(self):
        if self.pool.started:
            virsh_quiet("pool-destroy", self.pool.name)
            self.pool.started = False
        if self.mounted:
            quiet(["umount", self.pool.dir])
            self.mounted = False
        shutil.rmtree(self.pool.dir, ignore_errors=True)
        os.unlink(self.image)


class SpaceTest(RecoveryTestCase):
    """What a restore needs of a pool."""

    def setUp(self):
        # Mounted before the sandbox is made: the agent sees it as libvirtd does.
        self.small = SmallPool(100)
        self.addCleanup(self.small.close)
        super().setUp()

    def raw_vm_backed_up(self, pattern):
        """A VM on a 64 MiB raw disk written whole in the small pool, backed up by the
        agent and changed since; returns (vm, point, a copy of the disk as backed up).
        The pool has no room for a second copy."""
        size = 64 * MIB
        vm = OneDiskVm(self.small.pool, "raw",
                       lambda path: (run(["qemu-img", "create", "-q", "-f", "raw", path,
                                          str(size)]),
                                     qemu_io("raw", path, "write -P 0x%x 0 %d" % (pattern, size))))
        self.addCleanup(vm.close)
        point = self.back_up(type("Vm", (), {"uuid": vm.uuid, "name": vm.name})(), ["vda"])
        want = os.path.join(self.scratch, "want.raw")
        shutil.copy(vm.disk, want)
        qemu_io("raw", vm.disk, "write -P 0x%x 0 %d" % (pattern + 1, MIB))  # changed since
        self.assertLess(self.small.free(), size)
        return vm, point, want

    def killed_deleting_first(self, vm, point):
        """An ORIGIN of point over vm (its disk in the small pool) killed once the first
        block of its disk is written (the VM undefined, its old disk deleted), and the
        agent started again until its record is replayed."""
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm.uuid,
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": ORIGIN,
                "origin": {"vm_name": vm.name}, "transport_mode": 1,
                "is_external_snapshot": False, "storage_pool": self.small.pool.name,
                "vswitch": "br-zo"}
        conn = send_request(self.sandbox, body)
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) + point.chains[0][0][1][:BLOCK])
        self.sandbox.wait_for_log(r"Receive file file_path = %s\s*$" % re.escape(vm.disk))
        wait_until(lambda: os.path.exists(vm.disk) and os.stat(vm.disk).st_blocks > 0,
                   "the first block written")
        self.assertFalse(domain_defined(vm.name))
        restart_agent(self.sandbox)
        conn.close()
        records_replayed(self.sandbox)

    def test_origin_deletes_the_old_chain_first_where_only_that_fits(self):
        vm, point, want = self.raw_vm_backed_up(0x31)

        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(same_guest_content(want, "raw", vm.disk, "raw"),
                         (True, "Images are identical.\n"))
        self.assertEqual(self.small.pool.files(), ["disk.img"])
        self.assertEqual(len([line for line in self.sandbox.log_text().splitlines()
                              if "no room to restore beside the disks it replaces" in line]), 1)
        self.assertNotIn("|error|", self.sandbox.log_text(), "a request that succeeds")
        self.assert_no_scratch()

    def test_origin_deleting_the_old_chain_first_killed_mid_stream_is_restored_by_a_retry(self):
        # On this road the VM and its disk go before the data comes. The next start
        # removes the half volume and defines the VM again; the server's retry of the
        # same request restores the VM whole.
        vm, point, want = self.raw_vm_backed_up(0x34)
        definition = virsh("dumpxml", "--inactive", vm.name)

        self.killed_deleting_first(vm, point)
        self.sandbox.wait_for_log(CLEANED)
        self.assertEqual(self.small.pool.files(), [])  # the half volume went
        # Defined again as it was, on no disk: the operator sees it, it cannot start.
        self.assertEqual(virsh("dumpxml", "--inactive", vm.name), definition)
        self.assert_no_scratch()

        ack, _ = self.restore(point, ORIGIN, pool=self.small.pool.name, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertTrue(domain_defined(vm.name))
        self.assertEqual(vda_of(vm.name), (vm.disk, "raw"))
        self.assertEqual(same_guest_content(want, "raw", vm.disk, "raw"),
                         (True, "Images are identical.\n"))
        self.assertEqual(self.small.pool.files(), ["disk.img"])
        self.assert_no_scratch()

    def test_origin_deleting_the_old_chain_first_killed_keeps_the_vm_snapshots(self):
        # A qcow2 disk with two internal snapshots, filling more than half the pool, and a
        # third snapshot taken after the point, current. Killed mid-stream (the VM
        # undefined, its disk deleted), the next start defines the VM again as it was,
        # its snapshot list and current one with it. The retry restores it and keeps
        # those the restored image holds: the late one is dropped, its parent current.
        size = 56 * MIB
        vm = OneDiskVm(self.small.pool, "qcow2", qcow2(size, then=[whole(0x41, size)]))
        self.addCleanup(vm.close)
        virsh("snapshot-create-as", vm.name, "s1", "the first")
        qemu_io("qcow2", vm.disk, "write -P 0x42 0 %d" % MIB)
        virsh("snapshot-create-as", vm.name, "s2")
        point = self.back_up(type("Vm", (), {"uuid": vm.uuid, "name": vm.name})(), ["vda"])
        virsh("snapshot-create-as", vm.name, "late")
        self.assertLess(self.small.free(), os.stat(vm.disk).st_size)

        def snapshots():
            return (virsh("snapshot-list", "--name", "--topological", vm.name).split(),
                    virsh("snapshot-current", "--name", vm.name).strip())
        self.killed_deleting_first(vm, point)
        self.assertFalse(os.path.exists(vm.disk))
        self.assertEqual(snapshots(), (["s1", "s2", "late"], "late"))
        self.assertIn("the first", virsh("snapshot-dumpxml", vm.name, "s1"))
        self.assert_no_scratch()

        ack, _ = self.restore(point, ORIGIN, pool=self.small.pool.name, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(snapshots(), (["s1", "s2"], "s2"))
        self.assertIn("the first", virsh("snapshot-dumpxml", vm.name, "s1"))
        self.assertEqual(self.small.pool.files(), ["disk.qcow2"])
        self.assert_no_scratch()
        virsh_quiet("destroy", vm.name)

    def test_origin_whose_old_disk_will_not_go_on_that_road_keeps_the_vm_for_a_retry(self):
        # The old disk is immutable: the VM is undefined, but its disk stays. Defined
        # again as it was, the VM is there for the server's retry once the file can go.
        vm, point, want = self.raw_vm_backed_up(0x36)
        definition = virsh("dumpxml", "--inactive", vm.name)
        disk = sha256_file(vm.disk)
        run(["chattr", "+i", vm.disk])
        self.addCleanup(subprocess.run, ["chattr", "-i", vm.disk])

        ack, _ = self.restore(point, ORIGIN, pool=self.small.pool.name, name=vm.name)
        self.assertEqual(ack, {"error_code": 1032})
        self.assertEqual(virsh("dumpxml", "--inactive", vm.name), definition)
        self.assertEqual(sha256_file(vm.disk), disk)
        self.assertEqual(self.small.pool.files(), ["disk.img"])
        self.assert_no_scratch()

        run(["chattr", "-i", vm.disk])
        ack, _ = self.restore(point, ORIGIN, pool=self.small.pool.name, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(same_guest_content(want, "raw", vm.disk, "raw"),
                         (True, "Images are identical.\n"))
        self.assertEqual(self.small.pool.files(), ["disk.img"])
        self.assert_no_scratch()

    def test_external_point_over_the_vm_whose_domain_xml_is_too_large_leaves_the_vm(self):
        # The agent's own LAN-free backup of a VM on an overlay over a raw disk written
        # whole: restored over the VM, the old chain goes first. A domain XML on the LUN
        # past the bound is refused before that; as backed up, it restores.
        size = 64 * MIB
        vm = OneDiskVm(self.small.pool, "qcow2", overlay_on_raw(size, 0x38))
        self.addCleanup(vm.close)
        want = os.path.join(self.scratch, "want.raw")
        run(["qemu-img", "convert", "-U", "-O", "raw", vm.disk, want])
        lun = mount_lun(self.sandbox)
        point = os.path.join(lun, "p")
        ack, closing = lan_free_backup(self.sandbox, self.next_task(), point, vm.uuid,
                                       snapshot_name="", external_snap=True, is_full=True)
        self.assertEqual((ack["error_code"], closing), (0, (0, 0, TRANSMITTED)), ack)
        qemu_io("qcow2", vm.disk, "write -P 0x39 0 %d" % MIB)  # changed since
        self.assertLess(self.small.free(), size)
        description = describe(vm.uuid, vm.name, ack["disks"],
                               extra="<lun_backup_chain>%s</lun_backup_chain>" % point)
        body = {"uuid": vm.uuid, "bkpoint_storage_path": point, "recovery_mode": ORIGIN,
                "origin": {"vm_name": vm.name}, "is_external_snapshot": True,
                "bkpoint_storage_num": 1, "storage_pool": "", "vswitch": ""}
        saved = self.sandbox.path(os.path.join(point, vm.uuid + ".xml"))
        with open(saved, "rb") as f:
            domain_xml = f.read()
        definition = virsh("dumpxml", "--inactive", vm.name)
        files = {name: sha256_file(self.small.pool.path(name)) for name in self.small.pool.files()}
        with open(saved, "ab") as f:
            f.write(b"\n" * (1 + (4 << 20) - len(domain_xml)))

        ack, _ = lan_free_restore(self.sandbox, self.next_task(), body, description,
                                  copies=False)
        self.assertEqual(ack, {"error_code": 261})
        self.assertIn("no room to restore beside the disks it replaces", self.sandbox.log_text())
        self.assertEqual(virsh("dumpxml", "--inactive", vm.name), definition)
        self.assertEqual({name: sha256_file(self.small.pool.path(name))
                          for name in self.small.pool.files()}, files)
        self.assert_no_scratch()

        with open(saved, "wb") as f:
            f.write(domain_xml)
        ack, closing = lan_free_restore(self.sandbox, self.next_task(), body, description)
        self.assertEqual((ack, closing), ({"error_code": 0}, (0, 0, TRANSMITTED)),
                         self.sandbox.log_text()[-3000:])
        self.assertEqual(same_guest_content(want, "raw", *vda_of(vm.name)),
                         (True, "Images are identical.\n"))
        self.assertEqual(self.small.pool.files(), ["base.img"])
        self.assert_no_scratch()

    def test_external_origin_keeps_the_vm_snapshots_until_it_succeeds(self):
        # An overlay with a snapshot over a raw disk written whole, restored from a point
        # of external snapshots: staged beside it in a pool with room, or, in the small
        # pool, the VM gone before the data comes. Cut off mid-stream, it is there as it
        # was, its snapshot with it; restored, vda is flattened into base.img, which holds
        # none: the snapshot is dropped with its line.
        size = 64 * MIB
        roomy = Pool("ext")
        self.addCleanup(roomy.close)
        for pool, first in ((roomy, False), (self.small.pool, True)):
            with self.subTest(deleted_first=first):
                vm = OneDiskVm(pool, "qcow2", overlay_on_raw(size, 0x3a))
                self.addCleanup(vm.close)
                virsh("snapshot-create-as", vm.name, "s1", "the first")
                want = os.path.join(self.scratch, "want.raw")
                run(["qemu-img", "convert", "-U", "-O", "raw", vm.disk, want])
                files = [vm.disk, pool.path("base.img")]
                saved = [read_bytes(path) for path in files]
                chain = external_chain(files)
                for f in chain:
                    f["allocation"] = str(os.stat(f["path"]).st_blocks * 512)
                description = describe(vm.uuid, vm.name, [chain])
                definition = virsh("dumpxml", "--inactive", vm.name)

                def restore(cut):
                    task = self.next_task()
                    body = {"ctl_code": 6, "task_id": task, "uuid": vm.uuid,
                            "bkpoint_storage_path": "/b/t1", "recovery_mode": ORIGIN,
                            "origin": {"vm_name": vm.name}, "transport_mode": 1,
                            "is_external_snapshot": True, "bkpoint_storage_num": 1}
                    with send_request(self.sandbox, body) as conn:
                        send_stream(conn, description)
                        send_stream(conn, saved[0])
                        if cut:
                            conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) +
                                      saved[1][:BLOCK // 2])
                            conn.sock.shutdown(socket.SHUT_WR)
                        else:
                            send_stream(conn, saved[1])
                            send_stream(conn, definition.encode())
                        try:
                            conn.read_ack()
                        except (PeerClosed, ConnectionResetError):
                            pass
                    return result_code(self.sandbox, task)

                self.assertNotEqual(restore(cut=True), 0)
                self.assertEqual("no room to restore beside the disks it replaces" in
                                 self.sandbox.log_text(), first)
                self.assertEqual(virsh("dumpxml", "--inactive", vm.name), definition)
                self.assertEqual(virsh("snapshot-list", "--name", vm.name).split(), ["s1"])
                self.assertIn("the first", virsh("snapshot-dumpxml", vm.name, "s1"))
                self.assert_no_scratch()

                self.assertEqual(restore(cut=False), 0, self.sandbox.log_text()[-3000:])
                self.assertEqual(vda_of(vm.name), (files[1], "raw"))
                self.assertEqual(same_guest_content(want, "raw", files[1], "raw"),
                                 (True, "Images are identical.\n"))
                self.assertEqual(virsh("snapshot-list", "--name", vm.name).split(), [])
                log = self.sandbox.log_text()
                self.assertIn("vm %s: snapshot s1 not kept: " % vm.uuid, log)
                self.assertIn("vm %s: 0 of its 1 snapshots kept" % vm.uuid, log)
                self.assert_no_scratch()
                vm.close()

    def test_thin_disk_needs_room_for_its_data_only(self):
        pool = Pool("thin")
        self.addCleanup(pool.close)
        vm = OneDiskVm(pool, "qcow2", qcow2(400 * GIB, then=[write(0x33, 0, 2 * MIB)]))
        self.addCleanup(vm.close)
        point = self.back_up(type("Vm", (), {"uuid": vm.uuid, "name": vm.name})(), ["vda"])
        self.small.pool.start()
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(point, REBUILD, pool=self.small.pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(same_guest_content(vm.disk, "qcow2",
                                            self.small.pool.path(name + "_disk.qcow2"), "qcow2"),
                         (True, "Images are identical.\n"))

    def rebuild_in_small_pool(self, vm_uuid, name):
        """The request of a LAN REBUILD of vm_uuid as name into the small pool."""
        self.new_domains.append(name)
        return {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": 1,
                "is_external_snapshot": False, "storage_pool": self.small.pool.name,
                "vswitch": ""}

    def test_a_retry_after_the_file_system_filled_mid_stream_succeeds(self):
        self.small.pool.start()
        vm_uuid, size = str(uuid.uuid4()), 32 * MIB
        content = bytes(range(256)) * (size // 256)
        point = raw_disk_point(vm_uuid, "zo-e2e-full", "/vms/disk.img", content, size)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        volume = self.small.pool.path(name + "_disk.img")
        filler = self.small.pool.path("filler")
        body = self.rebuild_in_small_pool(vm_uuid, name)
        with send_request(self.sandbox, body) as conn:
            send_stream(conn, point.description)
            send_stream(conn, point.domain_xml)
            # Past the space check, with what the volume held on creation dropped: the
            # file system fills before the data comes.
            self.sandbox.wait_for_log(r"Receive file file_path = %s" % re.escape(volume))
            deadline = time.monotonic() + 60
            while os.stat(volume).st_blocks * 512 >= MIB:
                self.assertLess(time.monotonic(), deadline, "the volume kept its blocks")
                time.sleep(0.05)
            run(["fallocate", "-l", str(self.small.free() - 4 * MIB), filler])
            try:
                send_stream(conn, content)
            except (BrokenPipeError, ConnectionResetError):
                pass
            ack = conn.read_ack().json()
        # Stopped before the last of the space went, which the disks beside it keep.
        self.assertEqual(ack, {"error_code": 200})
        self.assertIn("restore stopped: ", self.sandbox.log_text())
        self.assertFalse(os.path.exists(volume))

        os.unlink(filler)
        ack, _ = self.restore(point, REBUILD, pool=self.small.pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        with open(volume, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assert_no_scratch()


    def reserve(self):
        st = os.statvfs(self.small.pool.dir)
        return min(256 * MIB, st.f_blocks * st.f_frsize // 100)

    def test_a_point_that_brings_more_than_it_claimed_stops_above_the_reserve(self):
        # A raw disk described with allocation 0 passes the space check; its data (more
        # than the pool holds) would fill the file system the pool's other disks live
        # on. The restore stops above the reserve, fails with 200 and leaves nothing; the
        # same description with data that fits restores byte for byte, on both roads.
        self.small.pool.start()
        lun = mount_lun(self.sandbox, 256)
        free = self.small.free()
        capacity = 256 * MIB
        roads = {"LAN": self.stream_restore, "LAN-free": self.copy_restore}
        for size, fits in ((160 * MIB, False), (32 * MIB, True)):
            content = bytes(range(1, 256)) * (size // 255) + b"\x01" * (size % 255)
            for road, restore in roads.items():
                with self.subTest(road=road, size=size):
                    name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
                    volume = self.small.pool.path(name + "_disk.img")
                    ack, closing, least = restore(lun, name, capacity, content)
                    if not fits:
                        self.assertEqual(ack, {"error_code": 200})
                        self.assertIn(closing, (None, (0, 0, TRANS_FAILED)))
                        self.assertGreaterEqual(least, self.reserve())
                        self.assertEqual(self.small.pool.files(), [])
                        wait_until(lambda: self.small.free() == free, "the space given back")
                        self.assertFalse(domain_defined(name))
                    else:
                        self.assertEqual((ack, closing[2] if closing else TRANSMITTED),
                                         ({"error_code": 0}, TRANSMITTED),
                                         self.sandbox.log_text()[-3000:])
                        self.assertEqual(os.path.getsize(volume), capacity)
                        with open(volume, "rb") as f:
                            self.assertEqual(f.read(size), content)
                            self.assertEqual(f.read(), bytes(capacity - size))
                        remove_domain(name)
                        os.unlink(volume)
                        virsh("pool-refresh", self.small.pool.name)
                    self.assert_no_scratch()
        self.assertEqual(len([line for line in self.sandbox.log_text().splitlines()
                              if "restore stopped: " in line]), 2)

    def claims_nothing(self, vm_uuid, vm_name, capacity, extra=""):
        chain = [{"path": "/vms/disk.img", "format": "raw", "capacity": str(capacity),
                  "allocation": "0", "backing_store": ""}]
        bk_mode = 2 if extra else 1
        return (describe(vm_uuid, vm_name, [chain], bk_mode=bk_mode, extra=extra),
                raw_disk_point(vm_uuid, vm_name, "/vms/disk.img", b"", capacity).domain_xml)

    def stream_restore(self, lun, name, capacity, content):
        """A LAN REBUILD of content; returns (ack, None, least free space seen)."""
        vm_uuid = str(uuid.uuid4())
        description, domain_xml = self.claims_nothing(vm_uuid, "zo-e2e-src", capacity)
        body = self.rebuild_in_small_pool(vm_uuid, name)
        least = self.small.free()
        with send_request(self.sandbox, body) as conn:
            send_stream(conn, description)
            send_stream(conn, domain_xml)
            try:
                for at in range(0, len(content), BLOCK):
                    chunk = content[at:at + BLOCK]
                    conn.send(DATA_RECORD.pack(at, len(chunk), TRANSMITTING) + chunk)
                    least = min(least, self.small.free())
                conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
            except (BrokenPipeError, ConnectionResetError):
                pass
            return conn.read_ack().json(), None, least

    def copy_restore(self, lun, name, capacity, content):
        """A LAN-free REBUILD of content from a point on the LUN; returns (ack, closing
        record, free space afterwards)."""
        vm_uuid = str(uuid.uuid4())
        point = os.path.join(lun, "p-" + name)
        os.makedirs(self.sandbox.path(point))
        with open(self.sandbox.path(os.path.join(point, "disk.img")), "wb") as f:
            f.write(content)
        description, domain_xml = self.claims_nothing(
            vm_uuid, "zo-e2e-src", capacity, "<lun_backup_chain>%s</lun_backup_chain>" % point)
        self.new_domains.append(name)
        body = {"uuid": vm_uuid, "bkpoint_storage_path": point, "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "is_external_snapshot": False,
                "storage_pool": self.small.pool.name, "vswitch": ""}
        ack, closing = lan_free_restore(self.sandbox, self.next_task(), body, description,
                                        domain_xml)
        return ack, closing, self.small.free()


class DeleteFirstInterruptedTest(PrivateLibvirtRecoveryTestCase):
    """The road that deletes the old chain first, cut short at each of its steps (held
    there by a tracer on the sandbox's own libvirtd): the VM (vda a qcow2 over a raw
    base, vdc a disk the point does not hold) is defined again as it was, and the
    server's retry restores it as an uninterrupted request would. Also which old files
    go: never one another domain uses."""
    SIZE = 64 * MIB

    def setUp(self):
        # Mounted before the sandbox is made: the agent sees it as its libvirtd does.
        self.small = SmallPool(100)
        self.addCleanup(self.small.close)
        super().setUp()
        self.pool = self.small.pool
        self.virsh_in("pool-create-as", self.pool.name, "dir", "--target", self.pool.dir)
        self.top, self.base = self.pool.path("disk.qcow2"), self.pool.path("base.img")
        self.vdc = self.pool.path("vdc.qcow2")
        self.point, self.want = self.chain_point()

    def chain_point(self):
        """The point of vda (top over base, written whole) and the guest's view of it."""
        work = os.path.join(self.scratch, "point")
        os.mkdir(work)
        base, top = os.path.join(work, "base.img"), os.path.join(work, "disk.qcow2")
        run(["qemu-img", "create", "-q", "-f", "raw", base, str(self.SIZE)])
        qemu_io("raw", base, "write -P 0x61 0 %d" % self.SIZE)
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "raw", top])
        qemu_io("qcow2", top, "write -P 0x62 0 %d" % MIB)
        want = os.path.join(self.scratch, "want.raw")
        run(["qemu-img", "convert", "-O", "raw", top, want])
        with open(top, "rb") as f:
            top_bytes = f.read()
        with open(base, "rb") as f:
            base_bytes = f.read()
        chain = [{"path": self.top, "format": "qcow2", "capacity": str(self.SIZE),
                  "allocation": str(len(top_bytes)), "backing_store": "/base.img"},
                 {"path": self.base, "format": "raw", "capacity": str(self.SIZE),
                  "allocation": str(self.SIZE), "backing_store": ""}]
        self.vm_uuid, self.name = str(uuid.uuid4()), "zo-e2e-df-" + uuid.uuid4().hex[:10]
        domain_xml = self.domain_xml(with_vdc=False).encode()
        point = BackupPoint(describe(self.vm_uuid, self.name, [chain]), domain_xml,
                            [[(self.top, top_bytes), (self.base, base_bytes)]])
        shutil.rmtree(work)
        return point, want

    def domain_xml(self, with_vdc, name=None, uuid_=None, disk=None, emulator=None):
        vdc = ("<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
               "<source file='%s'/><target dev='vdc' bus='virtio'/></disk>" % self.vdc)
        return ("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>%s"
                "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                "<source file='%s'/><target dev='vda' bus='virtio'/></disk>%s"
                "</devices></domain>" % (name or self.name, uuid_ or self.vm_uuid,
                                         "<emulator>%s</emulator>" % emulator if emulator
                                         else "", disk or self.top, vdc if with_vdc else ""))

    def define(self, xml):
        xml_file = os.path.join(self.scratch, "domain.xml")
        with open(xml_file, "w") as f:
            f.write(xml)
        self.virsh_in("define", xml_file)

    def make_vm(self, emulator=None):
        """The VM as it is before the restore, with other content than the point's;
        returns its definition. The pool has no room for a second copy of vda."""
        for path in (self.top, self.base, self.vdc):
            if os.path.exists(path):
                os.unlink(path)
        run(["qemu-img", "create", "-q", "-f", "raw", self.base, str(self.SIZE)])
        qemu_io("raw", self.base, "write -P 0x71 0 %d" % self.SIZE)
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", self.base, "-F", "raw",
             self.top])
        run(["qemu-img", "create", "-q", "-f", "qcow2", self.vdc, str(MIB)])
        qemu_io("qcow2", self.vdc, "write -P 0x73 0 %d" % MIB)
        for path in (self.top, self.base, self.vdc):
            os.chmod(path, 0o644)
        self.virsh_in("pool-refresh", self.pool.name)
        self.define(self.domain_xml(with_vdc=True, emulator=emulator))
        self.assertLess(self.small.free(), self.SIZE)
        self.vdc_sha = sha256_file(self.vdc)
        return self.virsh_in("dumpxml", "--inactive", self.vm_uuid)

    def open_restore(self):
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": self.vm_uuid,
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": ORIGIN,
                "origin": {"vm_name": self.name}, "transport_mode": 1,
                "is_external_snapshot": False, "storage_pool": self.pool.name,
                "vswitch": ""}
        conn = send_request(self.sandbox, body)
        send_stream(conn, self.point.description)
        send_stream(conn, self.point.domain_xml)
        return conn

    def held_in_its_define(self):
        """The restore of a VM that names the emulator by another name (so that only the
        restore's define is held, not an undo's) held in libvirtd's define; returns (the
        VM's definition before, tracer holding the define, connection)."""
        definition = self.make_vm(emulator=KVM)
        conn = self.open_restore()
        return definition, self.streamed_with_its_define_held(conn), conn

    def release_and_see_it_put_right(self, tracer, definition, watch):
        """Lets the held define land after the undo: the watch defines the VM again as
        it was, with its line, and ends."""
        tracer.kill()
        tracer.wait()
        self.sandbox.wait_for_log(re.escape(LATE_ORIGIN % self.vm_uuid) + "$", timeout=120)
        self.assert_defined_as_before(definition)
        self.assertFalse(os.path.exists(watch))
        self.assertEqual(self.pool.files(), ["vdc.qcow2"])

    def hold_deletion_of(self, path):
        """Holds the agent right after its deletion of path (through the held pool
        directory): a kill then comes once that file is gone."""
        return hold_calls(self, self.sandbox.agents[-1], "unlink,unlinkat", path=path,
                          at="exit")

    def streamed_with_its_define_held(self, conn):
        """Sends the chain's data with libvirtd held in the restore's define. The hold
        stands only once the agent receives the data: what it asks libvirt before (the
        pool, the emulator against the capabilities) runs unheld."""
        self.sandbox.wait_for_log(r"Receive file file_path = %s\s*$" % re.escape(self.top))
        tracer, held = hold_defines(self, self.libvirtd_pid)
        for _, content in self.point.chains[0]:
            send_stream(conn, content)
        wait_until(held, "the define held", timeout=120)
        return tracer

    def kill_agent(self, conn, tracer=None):
        """kill -9 of the agent (held by tracer in a call, where one is given)."""
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        if tracer:
            killed_while_held(self.sandbox.agents[-1], tracer, conn)
            return
        self.sandbox.agents[-1].stop()
        conn.close()

    def assert_defined_as_before(self, definition):
        self.assertEqual(self.virsh_in("dumpxml", "--inactive", self.vm_uuid), definition)

    def assert_retry_restores(self):
        ack, _ = self.restore(self.point, ORIGIN, pool=self.pool.name, name=self.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        restored = ET.fromstring(self.virsh_in("dumpxml", "--inactive", self.vm_uuid))
        # The chain comes back collapsed into its base; vdc kept, in its place.
        self.assertEqual([d.find("source").get("file") for d in restored.iter("disk")],
                         [self.base, self.vdc])
        self.assertEqual(same_guest_content(self.want, "raw", self.base, "raw"),
                         (True, "Images are identical.\n"))
        self.assertEqual(sha256_file(self.vdc), self.vdc_sha)
        self.assertEqual(self.pool.files(), ["base.img", "vdc.qcow2"])
        self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))
        self.assert_no_scratch()

    def restored_token(self, other):
        """The one restore token the VM's definition carries, not other; the point's
        other metadata kept beside it."""
        restored = ET.fromstring(self.virsh_in("dumpxml", "--inactive", self.vm_uuid))
        tokens = restored.findall("metadata/{%s}restore" % TOKEN_NS)
        self.assertEqual(len(tokens), 1)
        self.assertRegex(tokens[0].get("token"), "^[0-9a-f]{32}$")
        self.assertNotEqual(tokens[0].get("token"), other)
        self.assertEqual(restored.findtext("metadata/{http://example.org/app}info"), "x")
        return tokens[0].get("token")

    def test_killed_after_the_undefine_the_vm_is_defined_again_and_a_retry_restores_it(self):
        size = 64 * MIB
        name, vm_uuid = "zo-e2e-sa-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        disk = self.pool.path("disk.img")
        run(["qemu-img", "create", "-q", "-f", "raw", disk, str(size)])
        qemu_io("raw", disk, "write -P 0x51 0 %d" % size)
        os.chmod(disk, 0o644)
        self.virsh_in("pool-refresh", self.pool.name)
        point = raw_disk_point(vm_uuid, name, disk, bytes([0x52]) * size, size)
        xml_file = os.path.join(self.scratch, "domain.xml")
        with open(xml_file, "wb") as f:
            f.write(point.domain_xml)
        self.virsh_in("define", xml_file)
        definition = self.virsh_in("dumpxml", "--inactive", vm_uuid)
        old = sha256_file(disk)
        self.assertLess(self.small.free(), size)  # no room for a second copy

        # The agent held at its deletion of the disk (through the held pool directory),
        # killed there: the file is never deleted.
        tracer, held = hold_calls(self, self.sandbox.agents[-1], "unlink,unlinkat", path=disk)
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": ORIGIN,
                "origin": {"vm_name": name}, "transport_mode": 1,
                "is_external_snapshot": False, "storage_pool": self.pool.name,
                "vswitch": ""}
        conn = send_request(self.sandbox, body)
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        wait_until(held, "the old disk's deletion held")
        # The hold is the test's own set-up: a deletion that got past it says nothing of
        # the agent.
        if not os.path.exists(disk):
            raise AssertionError("set-up fault: the agent deleted %s before the hold on "
                                 "its deletion stood" % disk)
        self.assertNotIn(vm_uuid, self.virsh_in("list", "--all", "--uuid"))
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        # Killed in its held deletion, which never runs.
        killed_while_held(self.sandbox.agents[-1], tracer, conn)

        self.sandbox.start_agent()
        records_replayed(self.sandbox)
        self.sandbox.wait_for_log(CLEANED)
        self.assertIn("vm %s defined again as it was" % vm_uuid, self.sandbox.log_text())
        self.assertEqual(self.virsh_in("dumpxml", "--inactive", vm_uuid), definition)
        self.assertEqual(sha256_file(disk), old)
        self.assertEqual(self.pool.files(), ["disk.img"])
        self.assert_no_scratch()

        ack, _ = self.restore(point, ORIGIN, pool=self.pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(self.virsh_in("domuuid", name).strip(), vm_uuid)
        with open(disk, "rb") as f:
            self.assertEqual(f.read(), point.chains[0][0][1])
        self.assertEqual(self.pool.files(), ["disk.img"])
        self.assert_no_scratch()

    def test_killed_at_each_step_the_vm_is_defined_again_and_a_retry_restores_it(self):
        # The old chain goes base first: what a cut leaves is still the definition's.
        for done, (step, held, left) in enumerate((
                ("deleting the first old file", "base", ["disk.qcow2"]),
                ("deleting the second old file", "top", []),
                ("receiving the data", None, []))):
            with self.subTest(step):
                definition = self.make_vm()
                tracer, is_held = (self.hold_deletion_of(getattr(self, held)) if held
                                   else (None, None))
                conn = self.open_restore()
                if held:
                    wait_until(is_held, "the deletion held")
                else:
                    conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) +
                              self.point.chains[0][0][1][:BLOCK])
                    self.sandbox.wait_for_log(r"Receive file file_path = %s\s*$" %
                                              re.escape(self.top))
                self.assertNotIn(self.vm_uuid, self.virsh_in("list", "--all", "--uuid"))
                self.kill_agent(conn, tracer)
                if held:
                    # Held right after it, the deletion was done.
                    self.assertFalse(os.path.exists(getattr(self, held)))
                self.sandbox.start_agent()
                records_replayed(self.sandbox)
                self.assert_defined_as_before(definition)
                self.assertEqual(self.sandbox.log_text().count(
                    "vm %s defined again as it was, on what is left of its old disks"
                    % self.vm_uuid), done + 1)
                self.assertEqual(self.pool.files(), sorted(left + ["vdc.qcow2"]))
                self.assert_no_scratch()

                self.assert_retry_restores()

    def test_a_define_libvirtd_ends_after_the_kill_completes_the_restore(self):
        # Killed while libvirtd runs the define of the restored VM, which it finishes
        # while the replay runs: the replay never defines the VM again from what it set
        # aside (a define on its way would replace that) nor removes the new volumes.
        self.make_vm()
        conn = self.open_restore()
        tracer = self.streamed_with_its_define_held(conn)
        self.assertNotIn(self.vm_uuid, self.virsh_in("list", "--all", "--uuid"))
        self.kill_agent(conn)
        self.sandbox.start_agent()
        wait_until(lambda: re.search(LATE_DEFINE % self.vm_uuid + "|" + CLEANED,
                                     self.sandbox.log_text()), "the record replayed", 120)
        tracer.kill()
        tracer.wait()
        records_replayed(self.sandbox)
        wait_until(lambda: self.vm_uuid in self.virsh_in("list", "--all", "--uuid"),
                   "the define done")
        restored = ET.fromstring(self.virsh_in("dumpxml", "--inactive", self.vm_uuid))
        self.assertEqual([d.find("source").get("file") for d in restored.iter("disk")],
                         [self.base, self.vdc])
        self.assertEqual(self.pool.files(), ["base.img", "vdc.qcow2"])
        self.assertEqual(same_guest_content(self.want, "raw", self.base, "raw"),
                         (True, "Images are identical.\n"))
        self.assertEqual(sha256_file(self.vdc), self.vdc_sha)
        self.assertIn("cleaned: completed", self.sandbox.log_text())
        self.assert_no_scratch()

        self.assert_retry_restores()

    def test_a_define_landing_after_the_undo_leaves_the_vm_as_it_was(self):
        # Held past the replay's wait, the restored VM's define lands after the undo
        # removed its volumes and defined the VM again: the watch the undo left defines
        # it again as it was. The VM names the emulator by another name, so that the
        # hold keeps only the restore's define, not the undo's.
        definition, tracer, conn = self.held_in_its_define()
        self.kill_agent(conn)
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"interrupted restore .* cleaned: undone", timeout=120)
        self.assertIn("vm %s defined again as it was" % self.vm_uuid, self.sandbox.log_text())
        self.assert_defined_as_before(definition)
        self.assertEqual(self.pool.files(), ["vdc.qcow2"])

        # The undo's own define carries no token of the restore: a pass of the watch
        # (every 10 s) leaves it alone.
        watch = self.sandbox.path(os.path.join(UNDONE, self.vm_uuid))
        self.assertTrue(os.path.exists(watch))
        time.sleep(12)
        self.assert_defined_as_before(definition)
        self.assertNotIn(LATE_ORIGIN % self.vm_uuid, self.sandbox.log_text())

        self.release_and_see_it_put_right(tracer, definition, watch)
        records_replayed(self.sandbox)
        self.assert_no_scratch()

        # The retry restores it, from a point whose definition carries another
        # restore's token beside metadata of its own: one token is defined, the new one.
        stale = "a" * 32
        self.point.domain_xml = self.point.domain_xml.replace(
            b"<devices>", ("<metadata><app:info xmlns:app='http://example.org/app'>x</app:info>"
                           "<zo:restore xmlns:zo='%s' token='%s'/></metadata><devices>"
                           % (TOKEN_NS, stale)).encode(), 1)
        self.assert_retry_restores()
        token = self.restored_token(stale)
        self.assertEqual(self.sandbox.log_text().count(LATE_ORIGIN % self.vm_uuid), 1)

        # The agent's own backup of that definition (code 12) keeps the token, and a
        # restore of it replaces it again.
        with send_request(self.sandbox, {"ctl_code": 12, "task_id": self.next_task(),
                                         "vm_uuid": self.vm_uuid, "backup_disks": []}) as conn:
            self.assertEqual(conn.read_ack().json()["error_code"], 0)
            self.point.domain_xml, finish = conn.read_file_stream()
            self.assertEqual(finish, TRANSMITTED)
        self.assertIn(token.encode(), self.point.domain_xml)
        self.assert_retry_restores()
        self.restored_token(token)

    def test_a_define_cut_off_from_its_request_and_landing_late_is_put_right(self):
        # The request's connection is cut while libvirtd runs its define: the request
        # undoes its restore itself (the VM defined again as it was) and answers; the
        # define that lands afterwards is put right by the watch the undo left.
        definition, tracer, conn = self.held_in_its_define()
        cut_libvirt_clients(self.sandbox)
        self.assertEqual(conn.read_ack().json(), {"error_code": CONNECT_TO_HOST_FAILED},
                         self.sandbox.log_text()[-3000:])
        conn.close()
        self.assert_defined_as_before(definition)
        self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))
        watch = self.sandbox.path(os.path.join(UNDONE, self.vm_uuid))
        self.assertTrue(os.path.exists(watch))

        self.release_and_see_it_put_right(tracer, definition, watch)
        self.assert_no_scratch()

        # The retry's define is answered: nothing is left watched.
        self.assert_retry_restores()
        self.assertEqual(os.listdir(self.sandbox.path(UNDONE)), [])

    def test_an_old_file_that_will_not_go_leaves_the_vm_defined_for_a_retry(self):
        definition = self.make_vm()
        run(["chattr", "+i", self.top])
        self.addCleanup(subprocess.run, ["chattr", "-i", self.top], stderr=subprocess.DEVNULL)

        ack, _ = self.restore(self.point, ORIGIN, pool=self.pool.name, name=self.name)
        self.assertEqual(ack, {"error_code": 1032})
        self.assert_defined_as_before(definition)
        self.assertEqual(self.pool.files(), ["disk.qcow2", "vdc.qcow2"])  # the base went
        self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))
        self.assert_no_scratch()

        run(["chattr", "-i", self.top])
        self.assert_retry_restores()

    def test_the_vm_is_not_defined_again_on_a_disk_another_domain_took_meanwhile(self):
        definition = self.make_vm()
        tracer, is_held = self.hold_deletion_of(self.base)
        conn = self.open_restore()
        wait_until(is_held, "the deletion held")
        self.kill_agent(conn, tracer)
        self.assertFalse(os.path.exists(self.base))
        # While the agent is down, an operator defines a new VM on the old disk.
        other = "zo-e2e-other-" + uuid.uuid4().hex[:10]
        self.define(self.domain_xml(with_vdc=False, name=other, uuid_=str(uuid.uuid4())))

        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"kept for a later retry: vm %s is undefined and its disk %s "
                                  r"is another domain's now" % (self.vm_uuid, re.escape(self.top)))
        self.assertNotIn(self.vm_uuid, self.virsh_in("list", "--all", "--uuid"))
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))

        # Once that VM is gone, the pending record defines it again.
        self.virsh_in("undefine", other)
        records_replayed(self.sandbox)
        self.assert_defined_as_before(definition)

    def agent_logging_qemu_img(self):
        """Starts the agent again with a qemu-img on its PATH that appends its arguments,
        one run a line, to the file whose path it returns."""
        bin_dir = os.path.join(self.scratch, "bin")
        os.mkdir(bin_dir)
        runs = os.path.join(bin_dir, "runs")
        wrapper = os.path.join(bin_dir, "qemu-img")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s\nexec %s \"$@\"\n"
                    % (runs, shutil.which("qemu-img")))
        os.chmod(wrapper, 0o755)
        self.sandbox.agents[-1].stop()
        self.sandbox.start_agent(prefix=["env", "PATH=%s:%s" % (
            bin_dir, os.environ.get("PATH", "/usr/bin:/bin"))])
        return runs

    def test_origin_reads_a_backing_file_only_a_header_names_by_its_header_alone(self):
        # This VM's disk over a vmdk that only its header names: a volume of the pool no
        # other domain uses, deleted with the old chain. qemu-img reads its header only
        # once it carries the vmdk magic; a file that does not (raw content named as a
        # vmdk) is opened by no program, and what it may name is kept.
        runs = self.agent_logging_qemu_img()
        disk, work, point = self.single_disk_point(0x79)
        below = self.pool.path("below.vmdk")
        for made, read in (("vmdk", True), ("raw", False)):
            with self.subTest(made=made):
                run(["qemu-img", "create", "-q", "-f", made, below, str(MIB)])
                log, ran = self.origin_over(point, work, disk, below, "vmdk", runs)
                self.assertEqual(below in ran, read)
                self.assertEqual("backing files below %s are unknown" % below in log, not read)
                self.assertEqual(self.pool.files(), ["single.qcow2"])
                self.assertNotIn("|error|", log, "a request that succeeds logs no error")
                if os.path.exists(below):
                    os.unlink(below)

    def origin_over(self, point, work, disk, backing, backing_format, runs):
        """This VM defined on disk, a qcow2 over backing that only its header names, then
        the ORIGIN of point; returns (its log, the qemu-img runs it made)."""
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", backing, "-F",
             backing_format, disk, str(MIB)])
        for path in (disk, backing):
            os.chmod(path, 0o644)
        self.define(self.domain_xml(with_vdc=False, disk=disk))
        self.virsh_in("pool-refresh", self.pool.name)
        if os.path.exists(runs):
            os.unlink(runs)
        log = self.origin_restores(point, work, disk)
        with open(runs) as f:
            return log, f.read()

    def single_disk_point(self, pattern):
        """A point of this VM whose one disk is pool/single.qcow2, a qcow2 of its own
        written with pattern; returns (disk, the point's image as a file, point)."""
        disk = self.pool.path("single.qcow2")
        work = os.path.join(self.scratch, "single.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", work, str(MIB)])
        qemu_io("qcow2", work, "write -P 0x%x 0 %d" % (pattern, MIB))
        with open(work, "rb") as f:
            image = f.read()
        chain = [{"path": disk, "format": "qcow2", "capacity": str(MIB),
                  "allocation": str(len(image)), "backing_store": ""}]
        return disk, work, BackupPoint(describe(self.vm_uuid, self.name, [chain]),
                                       self.domain_xml(with_vdc=False, disk=disk).encode(),
                                       [[(disk, image)]])

    def origin_restores(self, point, work, disk):
        """An ORIGIN of point restores the guest content of work into disk; returns the
        lines it logged."""
        logged = len(self.sandbox.log_text())
        ack, _ = self.restore(point, ORIGIN, pool=self.pool.name, name=self.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(same_guest_content(work, "qcow2", disk, "qcow2"),
                         (True, "Images are identical.\n"))
        return self.sandbox.log_text()[logged:]

    def test_origin_deletes_only_what_is_its_own(self):
        # Another VM's volume, and a VM whose single qcow2 disk the point holds. Its
        # header rewritten (by a guest or an export) to name the other VM's volume: that
        # volume is no file of this VM's chain and stays.
        other_disk = self.pool.path("other.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", other_disk, str(MIB)])
        qemu_io("qcow2", other_disk, "write -P 0x75 0 %d" % MIB)
        other_uuid = str(uuid.uuid4())
        self.virsh_in("pool-refresh", self.pool.name)
        self.define(self.domain_xml(with_vdc=False, name="zo-e2e-other-" + other_uuid[:8],
                                    uuid_=other_uuid, disk=other_disk))
        other_sha = sha256_file(other_disk)
        disk, work, point = self.single_disk_point(0x76)
        # The benign twins: its own chain goes; a VM no longer there is defined anew.
        for case in ("attack", "own chain", "vm gone"):
            attack = case == "attack"
            with self.subTest(case):
                if os.path.exists(disk):
                    os.unlink(disk)
                if case == "vm gone":
                    self.virsh_in("undefine", self.vm_uuid)
                else:
                    run(["qemu-img", "create", "-q", "-f", "qcow2", disk, str(MIB)])
                    if attack:
                        run(["qemu-img", "rebase", "-u", "-f", "qcow2", "-b", other_disk,
                             "-F", "qcow2", disk])
                    os.chmod(disk, 0o644)
                    self.define(self.domain_xml(with_vdc=False, disk=disk))
                self.virsh_in("pool-refresh", self.pool.name)

                log = self.origin_restores(point, work, disk)
                self.assertEqual(sha256_file(other_disk), other_sha)
                self.assertIn(other_disk, self.virsh_in("domblklist", other_uuid))
                self.assertIn(disk, self.virsh_in("domblklist", self.vm_uuid))
                self.assertEqual("backing file %s that the header of %s names is another "
                                 "domain's" % (other_disk, disk) in log, attack)
                self.assertEqual(self.pool.files(), ["other.qcow2", "single.qcow2"])
                self.assertNotIn("|error|", log, "a request that succeeds logs no error")

    def other_domain(self, os_part="", devices=""):
        """Defines a shut-off domain of os_part and devices; returns its name."""
        name = "zo-e2e-other-" + uuid.uuid4().hex[:8]
        self.define("<domain type='qemu'><name>%s</name><memory unit='MiB'>32</memory>"
                    "<os><type arch='x86_64' machine='pc'>hvm</type>%s</os><features><acpi/></features>"
                    "<devices>%s</devices></domain>" % (name, os_part, devices))
        return name

    def test_origin_keeps_a_backing_file_another_domain_names_in_any_element(self):
        # This VM's header names below.qcow2, which another domain names as a volume of
        # the pool (not by its path) or in element text (kernel, initrd, nvram): kept.
        # The benign twin: a file no one names goes with the chain.
        disk, work, point = self.single_disk_point(0x7a)
        below = self.pool.path("below.qcow2")
        volume = ("<disk type='volume' device='disk'><driver name='qemu' type='qcow2'/>"
                  "<source pool='%s' volume='below.qcow2'/><target dev='vda' bus='virtio'/>"
                  "</disk>" % self.pool.name)
        loader = "<loader readonly='yes' type='pflash'>/usr/share/OVMF/OVMF_CODE_4M.fd</loader>"
        for case, os_part, devices in (
                ("volume disk", "", volume), ("kernel", "<kernel>%s</kernel>" % below, ""),
                ("initrd", "<kernel>/boot/none</kernel><initrd>%s</initrd>" % below, ""),
                ("nvram", "%s<nvram>%s</nvram>" % (loader, below), ""), ("no one", None, "")):
            with self.subTest(case):
                run(["qemu-img", "create", "-q", "-f", "qcow2", below, str(MIB)])
                os.chmod(below, 0o644)
                other = self.other_domain(os_part, devices) if os_part is not None else None
                run(["qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", below, "-F",
                     "qcow2", disk, str(MIB)])
                os.chmod(disk, 0o644)
                self.define(self.domain_xml(with_vdc=False, disk=disk))
                self.virsh_in("pool-refresh", self.pool.name)
                log = self.origin_restores(point, work, disk)
                self.assertEqual(os.path.exists(below), other is not None)
                self.assertEqual("backing file %s that the header of %s names is another "
                                 "domain's" % (below, disk) in log, other is not None)
                self.assertNotIn("|error|", log, "a request that succeeds logs no error")
                if other:
                    self.virsh_in("undefine", "--keep-nvram", other)
                if os.path.exists(below):
                    os.unlink(below)

    def test_origin_over_a_disk_another_domain_shares_is_refused_before_anything_changes(self):
        # A cluster disk: a second domain names this VM's disk itself (<shareable/>,
        # which libvirt takes for raw only).
        # Replacing it would leave that domain on a deleted file: refused before the VM
        # or its disk changes, the line naming that domain. Once that domain is gone,
        # the same request restores.
        disk, work, point = self.single_disk_point(0x7b)
        run(["qemu-img", "create", "-q", "-f", "qcow2", disk, str(MIB)])
        os.chmod(disk, 0o644)
        self.define(self.domain_xml(with_vdc=False, disk=disk))
        self.virsh_in("pool-refresh", self.pool.name)
        other = self.other_domain(devices="<disk type='file' device='disk'><driver name='qemu' "
                                  "type='raw'/><source file='%s'/><target dev='vdb' "
                                  "bus='virtio'/><shareable/></disk>" % disk)
        definition = self.virsh_in("dumpxml", "--inactive", self.vm_uuid)
        before = sha256_file(disk)
        logged = len(self.sandbox.log_text())
        ack, _ = self.restore(point, ORIGIN, pool=self.pool.name, name=self.name)
        self.assertEqual(ack, {"error_code": 1040})
        self.assertIn("disk %s of vm %s is used by domain %s too" % (disk, self.vm_uuid, other),
                      self.sandbox.log_text()[logged:])
        self.assert_defined_as_before(definition)
        self.assertEqual(sha256_file(disk), before)
        self.assertEqual(self.pool.files(), ["single.qcow2"])
        self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))
        self.virsh_in("undefine", other)
        self.origin_restores(point, work, disk)

    def test_origin_beside_a_domain_whose_chain_no_header_tells(self):
        # Another VM on an image of a format the agent reads no header of: qemu-img may
        # read a qed or vmdk header only once the image carries that format's magic (a
        # qemu-img on the agent's PATH logs every run); vdi and vpc name no backing file.
        # An image without the magic its definition declares leaves that chain unknown:
        # no program opens it, and no file found only in this VM's headers is deleted
        # for being no other domain's. The benign twin, another VM on a qcow2.
        runs = self.agent_logging_qemu_img()
        disk, work, point = self.single_disk_point(0x77)
        old_base = self.pool.path("old-base.qcow2")
        # (format made, its options, format declared, chain unknown, qemu-img reads it);
        # a qcow2 with an external data file is one the agent's reader refuses.
        for made, options, declared, unknown, read in (
                ("vmdk", "", "vmdk", False, True), ("qed", "", "qed", False, True),
                ("vdi", "", "vdi", False, False), ("raw", "", "vmdk", True, False),
                ("qcow2", "data_file=%s.data", "qcow2", False, True),
                ("qcow2", "", "qcow2", False, False)):
            with self.subTest(made=made, options=options, declared=declared):
                other_disk = self.pool.path("other." + made)
                run(["qemu-img", "create", "-q", "-f", made] +
                    (["-o", options % other_disk] if options else []) + [other_disk, str(MIB)])
                qemu_io(made, other_disk, "write -P 0x78 0 %d" % MIB)
                os.chmod(other_disk, 0o644)
                other_sha = sha256_file(other_disk)
                other_uuid = str(uuid.uuid4())
                self.define(self.domain_xml(with_vdc=False, name="zo-e2e-other-" + other_uuid[:8],
                                            uuid_=other_uuid, disk=other_disk)
                            .replace("type='qcow2'", "type='%s'" % declared))
                run(["qemu-img", "create", "-q", "-f", "qcow2", old_base, str(MIB)])
                log, ran = self.origin_over(point, work, disk, old_base, "qcow2", runs)
                self.assertTrue(ran, "the restore ran qemu-img")
                self.assertEqual(other_disk in ran, read)
                if read:
                    self.assertIn("-f %s" % declared, ran)
                self.assertEqual(sha256_file(other_disk), other_sha)
                self.assertIn(other_disk, self.virsh_in("domblklist", other_uuid))
                self.assertEqual("chain of disk %s of another domain is unknown" % other_disk
                                 in log, unknown)
                self.assertEqual("backing file %s that the header of %s names is not known to be "
                                 "no other domain's" % (old_base, disk) in log, unknown)
                self.assertEqual(os.path.exists(old_base), unknown)
                self.assertNotIn("|error|", log, "a request that succeeds logs no error")
                self.virsh_in("undefine", other_uuid)
                for path in (other_disk, other_disk + ".data", old_base):
                    if os.path.exists(path):
                        os.unlink(path)

if __name__ == "__main__":
    import unittest
    unittest.main()
