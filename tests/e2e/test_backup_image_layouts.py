"""Every image layout a host has either backs up and restores with the guest content it
had, or is refused at the backup's acknowledgement with a line naming why: nothing is
acknowledged with 0 that a restore would not take.

Each layout is one VM in a pool of its own, backed up by the agent (code 14 over LAN,
and LAN-free onto a loop-mounted LUN where that applies) and restored by the agent as a
new VM (REBUILD) and over the original one (ORIGIN), the guest content compared with a
copy taken at the backup:

- a raw disk whose guest wrote a qcow2 header claiming 1 MiB at its start (libvirt's
  pool probes the content): reported, backed up and restored as 64 MiB raw;
- qcow2 overlays whose header names the backing file without its format (what qemu-img
  made before -F was required), over qcow2 and raw; where the VM runs, the format its
  running definition declares;
- a definition of more than 1 MiB (an operator's notes), and one just under the 3 MiB
  a backup takes (a restore adds to it, libvirt takes none over 4 MiB); one just over
  that is refused at backup, code 12 and LAN-free;
- refused at the acknowledgement: qed, vmdk, vdi and vpc disks, and a qcow2 whose data
  lies in an external data file, each with the format in the line and no point
  directory made on the LUN; the questions before a backup (sizes, code 2; chains,
  code 15) refuse them alike, while a plain qcow2 is counted and listed.

And a pool whose target directory is a link (dlink -> deep/d), whose overlay names its
base "../a/base.qcow2": the base reported and streamed is the file qemu opens
(deep/a/base.qcow2), not the one the text folds to beside the link; any disk of the pool
downloads through code 14 type 2 under either path.
"""

import os
import re
import shutil
import struct
import uuid

from backup_fixture import MIB, mount_lun, result_code, run, sha256_file
import test_benign_points
from test_benign_points import lan_free_backup, qemu_io, same_guest_content, vda_of
from test_whole_vm_recovery import ORIGIN, REBUILD, Pool, RecoveryTestCase
from zo_client import TRANS_FAILED, TRANSMITTED
from zo_harness import define_domain, remove_domain, send_request, virsh, virsh_quiet

SIZE = 16 * MIB
DISK_PROPERTY_FAILED = 1033
SAVE_CONF_FAILED = 1041
VM_CONF_INFO_FAILED = 1021
DEFINITION_BACKUP_BOUND = 3 * MIB
BACKING_FORMAT_EXT = 0xE2792ACA
IDENTICAL = (True, "Images are identical.\n")


def drop_backing_format(path):
    """Removes the backing-format extension from a qcow2 header, as qemu-img before 6.1
    wrote overlays made without -F (7.2 refuses to make one): the extension becomes the
    end marker."""
    with open(path, "r+b") as f:
        head = f.read(64 * 1024)
        version = struct.unpack(">I", head[4:8])[0]
        pos = struct.unpack(">I", head[100:104])[0] if version == 3 else 72
        while True:
            kind, length = struct.unpack(">II", head[pos:pos + 8])
            if kind == 0:
                raise AssertionError("no backing format extension in " + path)
            if kind == BACKING_FORMAT_EXT:
                f.seek(pos)
                f.write(b"\0" * 8)
                break
            pos += 8 + ((length + 7) & ~7)
    info = run(["qemu-img", "info", "-U", path])
    assert "backing file format" not in info, info


def overlay_without_format(base_format, base_pattern):
    """make(dir, top): base (of base_format, written whole) <- top.qcow2 naming it by a
    relative name without its format, written in part. Returns the chain's files."""
    def make(pool):
        base = pool.path("base." + ("img" if base_format == "raw" else "qcow2"))
        run(["qemu-img", "create", "-q", "-f", base_format, base, str(SIZE)])
        qemu_io(base_format, base, "write -P 0x%x 0 %d" % (base_pattern, SIZE))
        top = pool.path("top.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", os.path.basename(base),
             "-F", base_format, top])
        drop_backing_format(top)
        qemu_io("qcow2", top, "write -P 0x%x %d %d" % (base_pattern + 1, 2 * MIB, 3 * MIB))
        return top, "qcow2"
    return make


def three_deep_without_formats(pool):
    """base.qcow2 <- mid.qcow2 (no format for base) <- top.qcow2 (with one for mid): an
    external-snapshot point of top carries mid, which names base without its format."""
    base, mid, top = (pool.path(n) for n in ("base.qcow2", "mid.qcow2", "top.qcow2"))
    run(["qemu-img", "create", "-q", "-f", "qcow2", base, str(SIZE)])
    qemu_io("qcow2", base, "write -P 0x41 0 %d" % SIZE)
    run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", mid])
    drop_backing_format(mid)
    qemu_io("qcow2", mid, "write -P 0x42 %d %d" % (4 * MIB, 4 * MIB))
    run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", mid, "-F", "qcow2", top])
    return top, "qcow2"


def raw_with_qcow2_header(pool):
    """A 64 MiB raw disk whose guest wrote a qcow2 header of a 1 MiB image at its start
    and its own data further on."""
    disk = pool.path("disk.img")
    header = pool.path("header.tmp")
    run(["qemu-img", "create", "-q", "-f", "qcow2", header, str(MIB)])
    run(["qemu-img", "create", "-q", "-f", "raw", disk, str(64 * MIB)])
    qemu_io("raw", disk, "write -P 0x5a %d %d" % (8 * MIB, 2 * MIB))
    with open(header, "rb") as f, open(disk, "r+b") as out:
        out.write(f.read())
    os.unlink(header)
    return disk, "raw"


def one_raw(pool):
    disk = pool.path("disk.img")
    run(["qemu-img", "create", "-q", "-f", "raw", disk, str(SIZE)])
    qemu_io("raw", disk, "write -P 0x61 0 %d" % SIZE)
    return disk, "raw"


def image_of(fmt, options=""):
    """make(pool): one disk of format fmt, made by qemu-img, with data written by qemu-io."""
    def make(pool):
        disk = pool.path("disk." + fmt)
        argv = ["qemu-img", "create", "-q", "-f", fmt]
        if options:
            argv += ["-o", options]
        run(argv + [disk, str(SIZE)])
        qemu_io(fmt, disk, "write -P 0x71 %d %d" % (MIB, MIB))
        return disk, fmt
    return make


def qcow2_with_data_file(pool):
    disk = pool.path("disk.qcow2")
    run(["qemu-img", "create", "-q", "-f", "qcow2", "-o",
         "data_file=%s" % pool.path("disk.data"), disk, str(SIZE)])
    qemu_io("qcow2", disk, "write -P 0x72 0 %d" % MIB)
    return disk, "qcow2"


def domain_xml(name, vm_uuid, disk, fmt, notes=0):
    description = "<description>%s</description>" % ("n" * notes) if notes else ""
    return ("<domain type='qemu'><name>%s</name><uuid>%s</uuid>%s"
            "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
            "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='%s'/>"
            "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
            "</devices></domain>" % (name, vm_uuid, description, fmt, disk))


class LayoutVm:
    """A defined VM whose vda is what make(pool) makes, in a pool of its own."""

    def __init__(self, make, notes=0):
        self.pool = Pool("lay")
        self.name = "zo-e2e-lay-" + uuid.uuid4().hex[:10]
        self.uuid = str(uuid.uuid4())
        self.defined = False
        try:
            self.disk, self.fmt = make(self.pool)
            for name in os.listdir(self.pool.dir):
                os.chmod(self.pool.path(name), 0o644)
            self.pool.start()
            define_domain(domain_xml(self.name, self.uuid, self.disk, self.fmt, notes))
            self.defined = True
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.defined:
            virsh_quiet("destroy", self.name)
            remove_domain(self.name)
        self.pool.close()


class ImageLayoutTest(RecoveryTestCase):

    def layout(self, make, notes=0):
        vm = LayoutVm(make, notes)
        self.addCleanup(vm.close)
        want = os.path.join(self.scratch, "want-" + uuid.uuid4().hex[:8])
        run(["qemu-img", "convert", "-U", "-f", vm.fmt, "-O", "raw", vm.disk, want])
        self.addCleanup(lambda: os.path.exists(want) and os.unlink(want))
        return vm, want

    def ask(self, body):
        body = dict(body, task_id=self.next_task())
        with send_request(self.sandbox, body) as conn:
            return conn.read_ack().json()

    def restores_over_lan(self, vm, want, point=None):
        """Backed up over LAN (unless point is given), restored as a new VM and over the
        original one."""
        point = point or self.back_up(vm, ["vda"])
        for mode in (REBUILD, ORIGIN):
            name = "zo-e2e-new-" + uuid.uuid4().hex[:10] if mode == REBUILD else vm.name
            ack, _ = self.restore(point, mode, name=name)
            self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
            self.assertEqual(same_guest_content(want, "raw", *vda_of(name)), IDENTICAL, mode)
        self.assert_no_scratch()
        return point

    def backed_up_lan_free(self, vm, **keys):
        """Backed up onto the LUN; returns (point directory, chains, external)."""
        if getattr(self, "lun", None) is None:
            self.lun = mount_lun(self.sandbox)
        point = "p-" + uuid.uuid4().hex[:8]
        keys.setdefault("snapshot_name", "")
        ack, closing = lan_free_backup(self.sandbox, self.next_task(),
                                       os.path.join(self.lun, point), vm.uuid, **keys)
        self.assertEqual((ack["error_code"], closing), (0, (0, 0, TRANSMITTED)),
                         self.sandbox.log_text()[-3000:])
        return point, ack["disks"], keys.get("external_snap", False)

    def restores_lan_free(self, vm, want, made=None, **keys):
        """Backed up onto the LUN (unless made, backed_up_lan_free's result, is given),
        restored from it as a new VM and over the original one."""
        point, chains, external = made or self.backed_up_lan_free(vm, **keys)
        for mode in (REBUILD, ORIGIN):
            name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
            ack, last = test_benign_points.LanfreeOwnPointsTest.lan_free_restore(
                self, vm, point, chains, mode, name, external)
            self.assertEqual((ack, last), ({"error_code": 0}, (0, 0, TRANSMITTED)),
                             self.sandbox.log_text()[-3000:])
            restored = name if mode == REBUILD else vm.name
            self.assertEqual(same_guest_content(want, "raw", *vda_of(restored)), IDENTICAL, mode)
        self.assert_no_scratch()

    def test_raw_disk_holding_a_qcow2_header_is_its_own_size_and_round_trips(self):
        vm, want = self.layout(raw_with_qcow2_header)
        # The fault's premise: libvirt's pool takes the content for a 1 MiB qcow2 image.
        self.assertRegex(virsh("vol-info", "--bytes", vm.disk), r"Capacity:\s+1048576 bytes")
        ack = self.ask({"ctl_code": 15, "vm_uuid": vm.uuid, "backup_disks": []})
        self.assertEqual([(f["format"], f["capacity"]) for f in ack["disks"][0]],
                         [("raw", str(64 * MIB))])
        ack = self.ask({"ctl_code": 2, "uuid": vm.uuid, "backup_disks": []})
        self.assertEqual((ack["error_code"], ack["total_size"]), (0, str(64 * MIB)))
        saved = os.path.join(self.scratch, "disk-as-backed-up")
        shutil.copy(vm.disk, saved)
        self.restores_over_lan(vm, want)
        self.assertEqual(sha256_file(vm.disk), sha256_file(saved))  # byte-identical, header too
        self.restores_lan_free(vm, want)
        self.assertEqual(sha256_file(vm.disk), sha256_file(saved))

    def test_overlays_without_a_backing_format_round_trip(self):
        rows = [
            # what, make, the formats reported top first
            ("over qcow2", overlay_without_format("qcow2", 0x31), ["qcow2", "qcow2"]),
            ("over raw", overlay_without_format("raw", 0x33), ["qcow2", "raw"]),
        ]
        for what, make, formats in rows:
            with self.subTest(what):
                vm, want = self.layout(make)
                ack = self.ask({"ctl_code": 15, "vm_uuid": vm.uuid, "backup_disks": []})
                self.assertEqual([f["format"] for f in ack["disks"][0]], formats, ack)
                self.assertRegex(self.sandbox.log_text(),
                                 r"%s names backing file %s without its format: taken as %s "
                                 r"from its header" % (re.escape(vm.disk),
                                                       re.escape(ack["disks"][0][1]["path"]),
                                                       formats[1]))
                self.restores_over_lan(vm, want)

    def test_a_point_below_an_overlay_without_backing_format_restores_lan_free(self):
        vm, want = self.layout(three_deep_without_formats)
        mid = os.path.join(os.path.dirname(vm.disk), "mid.qcow2")
        want_mid = os.path.join(self.scratch, "want-mid")
        run(["qemu-img", "convert", "-U", "-O", "raw", mid, want_mid])
        self.restores_lan_free(vm, want_mid, external_snap=True, is_full=True)

    def test_running_vm_takes_the_backing_format_its_definition_declares(self):
        vm, want = self.layout(overlay_without_format("qcow2", 0x35))
        virsh("start", vm.name)
        live = virsh("dumpxml", vm.name)
        self.assertIn("<backingStore type='file'", live)
        ack = self.ask({"ctl_code": 15, "vm_uuid": vm.uuid, "backup_disks": []})
        self.assertEqual([f["format"] for f in ack["disks"][0]], ["qcow2", "qcow2"], ack)
        self.assertIn("%s names backing file %s without its format: qcow2, as the VM's "
                      "definition declares" % (vm.disk, ack["disks"][0][1]["path"]),
                      self.sandbox.log_text())
        point = self.back_up(vm, ["vda"])
        virsh("destroy", vm.name)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(same_guest_content(want, "raw", *vda_of(name)), IDENTICAL)

    def test_definition_over_one_mib_round_trips(self):
        vm, want = self.layout(one_raw, notes=2 * MIB)
        point = self.restores_over_lan(vm, want)
        self.assertGreater(len(point.domain_xml), 2 * MIB)
        self.assertIn("n" * 1000, virsh("dumpxml", vm.name))
        self.restores_lan_free(vm, want)

    def test_definition_just_under_the_backup_bound_round_trips_one_over_is_refused(self):
        # A restore adds to the definition it defines, and libvirt takes none over 4 MiB:
        # a backup takes one of at most 3 MiB (as libvirt returns it), and that one
        # restores on every road.
        probe = LayoutVm(one_raw, notes=1000)
        try:
            overhead = len(virsh("dumpxml", probe.name).encode()) - 1000
        finally:
            probe.close()
        vm, want = self.layout(one_raw, notes=DEFINITION_BACKUP_BOUND - overhead - 16)
        size = len(virsh("dumpxml", vm.name).encode())
        self.assertTrue(DEFINITION_BACKUP_BOUND - 64 < size <= DEFINITION_BACKUP_BOUND, size)
        # Both points first: the definition a restore leaves may be larger.
        point, made = self.back_up(vm, ["vda"]), self.backed_up_lan_free(vm)
        self.assertGreater(len(point.domain_xml), DEFINITION_BACKUP_BOUND - 64)
        self.restores_over_lan(vm, want, point)
        self.restores_lan_free(vm, want, made)

        over, _ = self.layout(one_raw, notes=DEFINITION_BACKUP_BOUND - overhead + 16)
        size = len(virsh("dumpxml", over.name).encode())
        self.assertTrue(DEFINITION_BACKUP_BOUND < size < DEFINITION_BACKUP_BOUND + 64, size)
        # libvirt's own text, without the line break virsh ends it with.
        line = (r"domain definition of vm %s holds %d bytes: definition over 3 MiB, not "
                r"backed up" % (over.uuid, size - 1))
        with send_request(self.sandbox, {"ctl_code": 12, "task_id": self.next_task(),
                                         "vm_uuid": over.uuid, "backup_disks": []}) as conn:
            self.assertEqual(conn.read_ack().json()["error_code"], SAVE_CONF_FAILED)
            self.assertEqual(conn.read_file_stream(), (b"", TRANSMITTED))
        self.sandbox.wait_for_log(line)
        # A disk backup of it is refused in its acknowledgement, on either road: no point
        # is begun that no restore could define again.
        refused = (r"backup of vm %s refused: its domain definition holds %d bytes: "
                   r"definition over 3 MiB" % (over.uuid, size - 1))
        ack = self.ask({"ctl_code": 14, "vm_uuid": over.uuid, "transport_mode": 1,
                        "download_type": 0, "is_full": True, "backup_disks": []})
        self.assertEqual(ack, {"error_code": VM_CONF_INFO_FAILED, "disks": None})
        self.sandbox.wait_for_log(refused)
        point = os.path.join(self.lun, "p-" + uuid.uuid4().hex[:8])  # the LUN from above
        ack, closing = lan_free_backup(self.sandbox, self.next_task(), point, over.uuid,
                                       snapshot_name="")
        self.assertEqual((ack["error_code"], closing), (VM_CONF_INFO_FAILED, None))
        self.sandbox.wait_for_log(refused, count=2)
        self.assertEqual(result_code(self.sandbox, self.task), VM_CONF_INFO_FAILED)
        self.assertFalse(os.path.exists(self.sandbox.path(point)))

    def test_layouts_no_restore_takes_are_refused_at_the_acknowledgement(self):
        self.lun = mount_lun(self.sandbox)
        rows = [
            # what, make, the reason in the refusal line
            ("qed", image_of("qed"), "image format 'qed' is not accepted"),
            ("vmdk monolithic sparse", image_of("vmdk"), "image format 'vmdk' is not accepted"),
            ("vmdk stream-optimised", image_of("vmdk", "subformat=streamOptimized"),
             "image format 'vmdk' is not accepted"),
            ("vdi", image_of("vdi"), "image format 'vdi' is not accepted"),
            ("vpc dynamic", image_of("vpc"), "image format 'vpc' is not accepted"),
            ("vpc fixed", image_of("vpc", "subformat=fixed"), "image format 'vpc' is not accepted"),
            ("qcow2 with an external data file", qcow2_with_data_file,
             "the image has an external data file"),
        ]
        for what, make, why in rows:
            with self.subTest(what):
                vm, _ = self.layout(make)
                line = (r"backup of vm %s refused: disk file %s \(format \w+\) could not be "
                        r"restored: %s" % (vm.uuid, re.escape(vm.disk), re.escape(why)))
                ack = self.ask({"ctl_code": 14, "vm_uuid": vm.uuid, "transport_mode": 1,
                                "download_type": 0, "is_full": True, "backup_disks": []})
                self.assertEqual(ack, {"error_code": DISK_PROPERTY_FAILED, "disks": None})
                self.sandbox.wait_for_log(line)
                point = os.path.join(self.lun, "p-" + uuid.uuid4().hex[:8])
                ack, closing = lan_free_backup(self.sandbox, self.next_task(), point, vm.uuid,
                                               snapshot_name="")
                self.assertEqual((ack["error_code"], closing), (DISK_PROPERTY_FAILED, None))
                self.sandbox.wait_for_log(line, count=2)
                self.assertFalse(os.path.exists(self.sandbox.path(point)))
                # The questions before a backup say so too, with the same line.
                self.assertEqual(self.ask({"ctl_code": 2, "uuid": vm.uuid, "backup_disks": []}),
                                 {"error_code": DISK_PROPERTY_FAILED, "total_size": "0",
                                  "raw_format": False, "real_total_size": "0"})
                self.sandbox.wait_for_log(line, count=3)
                self.assertEqual(self.ask({"ctl_code": 15, "vm_uuid": vm.uuid,
                                           "backup_disks": []}),
                                 {"error_code": DISK_PROPERTY_FAILED, "disks": None})
                self.sandbox.wait_for_log(line, count=4)

    def test_questions_before_a_backup_count_and_list_a_plain_qcow2(self):
        # The benign twin of the data-file qcow2 above: made by the same qemu-img without
        # the option, written alike.
        vm, _ = self.layout(image_of("qcow2"))
        ack = self.ask({"ctl_code": 15, "vm_uuid": vm.uuid, "backup_disks": []})
        self.assertEqual(ack["error_code"], 0)
        self.assertEqual([[(f["path"], f["format"], f["capacity"]) for f in c]
                          for c in ack["disks"]], [[(vm.disk, "qcow2", str(SIZE))]])
        allocation = ack["disks"][0][0]["allocation"]
        self.assertGreater(int(allocation), MIB)  # the data written, not the header alone
        self.assertEqual(self.ask({"ctl_code": 2, "uuid": vm.uuid, "backup_disks": []}),
                         {"error_code": 0, "total_size": str(SIZE), "raw_format": False,
                          "real_total_size": allocation})
        self.assertNotIn("backup of vm %s refused" % vm.uuid, self.sandbox.log_text())


class LinkedPoolTest(RecoveryTestCase):
    """A pool whose target directory is a link, its overlay naming "../a/base.qcow2"."""

    def test_relative_backing_name_through_a_link_is_the_file_qemu_opens(self):
        root = os.path.join(self.scratch, "pools")
        for d in ("deep/d", "deep/a", "a"):
            os.makedirs(os.path.join(root, d))
        os.symlink("deep/d", os.path.join(root, "dlink"))
        for d in (root, os.path.join(root, "deep")):
            os.chmod(d, 0o755)
        os.chmod(self.scratch, 0o755)
        base = os.path.join(root, "deep/a/base.qcow2")
        decoy = os.path.join(root, "a/base.qcow2")  # where ".." folded as text leads
        for path, pattern in ((base, 0x51), (decoy, 0x5e)):
            run(["qemu-img", "create", "-q", "-f", "qcow2", path, str(SIZE)])
            qemu_io("qcow2", path, "write -P 0x%x 0 %d" % (pattern, SIZE))
        top = os.path.join(root, "dlink/top.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", "../a/base.qcow2", "-F", "qcow2",
             top])
        qemu_io("qcow2", top, "write -P 0x52 %d %d" % (MIB, MIB))
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                os.chmod(os.path.join(dirpath, name), 0o755 if name in dirnames else 0o644)
        pools = []
        for d in ("dlink", "deep/a", "a"):
            pool = "zo-e2e-lnk-" + uuid.uuid4().hex[:10]
            virsh("pool-create-as", pool, "dir", "--target", os.path.join(root, d))
            pools.append(pool)
            self.addCleanup(virsh_quiet, "pool-destroy", pool)
        name, vm_uuid = "zo-e2e-lnk-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        define_domain(domain_xml(name, vm_uuid, top, "qcow2"))
        self.addCleanup(remove_domain, name)
        want = os.path.join(self.scratch, "want")
        run(["qemu-img", "convert", "-U", "-O", "raw", top, want])

        ack = self.ask({"ctl_code": 15, "vm_uuid": vm_uuid, "backup_disks": []})
        self.assertEqual([f["path"] for f in ack["disks"][0]], [top, base], ack)

        # Any disk of the linked pool downloads, under the link's path and the resolved one.
        for path, content in ((top, top), (os.path.join(root, "deep/d/top.qcow2"), top),
                              (base, base)):
            with self.subTest(download=path):
                body = {"ctl_code": 14, "task_id": self.next_task(), "vm_uuid": vm_uuid,
                        "transport_mode": 1, "download_type": 2, "disk_path": path,
                        "offset": 0, "backup_disks": []}
                with send_request(self.sandbox, body) as conn:
                    data, finish = conn.read_file_stream()
                self.assertEqual(finish, TRANSMITTED)
                with open(content, "rb") as f:
                    self.assertEqual(data, f.read())

        vm = type("Vm", (), {"uuid": vm_uuid, "name": name})()
        point = self.back_up(vm, ["vda"])
        with open(base, "rb") as f:
            self.assertEqual(point.chains[0][1], (base, f.read()))
        for mode in (REBUILD, ORIGIN):
            restored = "zo-e2e-new-" + uuid.uuid4().hex[:10] if mode == REBUILD else name
            ack, _ = self.restore(point, mode, name=restored)
            self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
            self.assertEqual(same_guest_content(want, "raw", *vda_of(restored)), IDENTICAL, mode)
        self.assert_no_scratch()

    def ask(self, body):
        body = dict(body, task_id=self.next_task())
        with send_request(self.sandbox, body) as conn:
            return conn.read_ack().json()


if __name__ == "__main__":
    import unittest
    unittest.main()
