"""Where a whole-VM recovery (control code 6) may write and what it may read: over the
original VM a chain file of the description must lie directly in an active pool's
directory, a new VM takes only the file names, the VM is left whole until everything
that can be checked beforehand is, and LAN-free point files on the LUN are read only
when they are regular files of the LUN itself.

Each refusal checks what must not happen: the would-be target untouched, the VM
defined as before on unchanged disks, no volume or domain of the request.
"""

import os
import shutil
import unittest
import uuid

from backup_fixture import MIB, mount_lun, plant_home, result_code, run, sha256_file, tree_state
from mount_fixture import unique
from test_benign_points import lan_free_restore
from test_whole_vm_recovery import (BLOCK, ORIGIN, REBUILD, BackupPoint, RecoveryTestCase,
                                    describe, guest_content, send_stream)
from zo_client import DATA_RECORD, TRANS_FAILED, TRANSMITTED, TRANSMITTING
from zo_harness import domain_defined, send_request, virsh

SAN = 4
NO_POOL_HOLDS_IT = 1033
NAME_TAKEN = 1040
OPEN_FAILED = 63
NO_SPACE = 200


def raw_chain(path, size=MIB):
    return [{"path": path, "format": "raw", "capacity": str(size), "allocation": str(size),
             "backing_store": ""}]


def one_disk_domain(vm_name, vm_uuid, path):
    return ("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
            "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
            "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='raw'/>"
            "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
            "</devices></domain>" % (vm_name, vm_uuid, path)).encode()


class RestorePlaceTest(RecoveryTestCase):
    """Descriptions whose chain paths aim outside the pools, over a VM in its pool."""

    def setUp(self):
        super().setUp()
        self.vm = self.source_vm(interface=False)
        self.point = self.back_up(self.vm, ["vdb"])
        # A directory outside every pool, standing in for /etc; motd an existing file.
        self.outside = os.path.join(self.scratch, "outside")
        os.mkdir(self.outside)
        self.motd = os.path.join(self.outside, "motd")
        with open(self.motd, "wb") as f:
            f.write(b"host file\n")
        os.symlink(self.outside, self.vm.path("link"))

    def vm_state(self):
        return (virsh("dumpxml", self.vm.name),
                {name: sha256_file(self.vm.path(name))
                 for name in sorted(os.listdir(self.vm.pool.dir))
                 if os.path.isfile(self.vm.path(name))})

    def test_chain_paths_out_of_the_pool_are_refused_before_the_vm_is_touched(self):
        climb = os.path.join(self.vm.pool.dir, "..", "..", self.outside.lstrip("/"))
        cases = [("climbing", climb + "/x"),
                 ("climbing onto an existing file", climb + "/motd"),
                 ("through a link in the pool", self.vm.path("link") + "/x"),
                 ("below the pool's directory", self.vm.path("sub") + "/x"),
                 ("relative", "x.img")]
        os.mkdir(self.vm.path("sub"))
        before = self.vm_state()
        outside = sorted(os.listdir(self.outside))
        content = b"\x66" * MIB
        for what, path in cases:
            with self.subTest(what):
                description = describe(self.vm.uuid, self.vm.name, [raw_chain(path)])
                self.point.chains = [[(path, content)]]
                ack, task = self.restore(self.point, ORIGIN, description=description)
                self.assertEqual(ack, {"error_code": NO_POOL_HOLDS_IT})
                self.assertEqual(result_code(self.sandbox, task), NO_POOL_HOLDS_IT)
                self.assertEqual(sorted(os.listdir(self.outside)), outside)
                with open(self.motd, "rb") as f:
                    self.assertEqual(f.read(), b"host file\n")
                self.assertEqual(os.listdir(self.vm.path("sub")), [])
                self.assertEqual(self.vm_state(), before)
                self.assert_no_scratch()

    def test_external_point_out_of_the_pool_is_refused_before_the_vm_is_touched(self):
        before = self.vm_state()
        path = os.path.join(self.vm.pool.dir, "..", "..", self.outside.lstrip("/"), "motd")
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": self.vm.uuid,
                "bkpoint_storage_path": "/b/t1", "recovery_mode": ORIGIN,
                "origin": {"vm_name": self.vm.name}, "transport_mode": 1,
                "is_external_snapshot": True, "bkpoint_storage_num": 1}
        with send_request(self.sandbox, body) as conn:
            send_stream(conn, describe(self.vm.uuid, self.vm.name, [raw_chain(path)]))
            try:
                send_stream(conn, b"\x66" * MIB)
            except (BrokenPipeError, ConnectionResetError):
                pass
            ack = conn.read_ack().json()
        self.assertEqual(ack, {"error_code": NO_POOL_HOLDS_IT})
        with open(self.motd, "rb") as f:
            self.assertEqual(f.read(), b"host file\n")
        self.assertEqual(self.vm_state(), before)
        self.assert_no_scratch()

    def test_a_file_outside_the_pools_that_a_header_names_is_left_where_it_is(self):
        # vda's chain ends, by mid's header, in a file that no pool holds: no file of the
        # VM's own (its definition names top), it is not deleted with the old chain.
        base = os.path.join(self.outside, "base.img")
        shutil.move(self.vm.path("base.img"), base)
        run(["qemu-img", "rebase", "-u", "-b", base, "-F", "raw", self.vm.path("mid.qcow2")])
        virsh("pool-refresh", self.vm.pool.name)
        base_digest = sha256_file(base)
        top = self.vm.path("top.qcow2")
        self.point.chains = [[(top, b"\x66" * MIB)]]
        ack, task = self.restore(self.point, ORIGIN,
                                 description=describe(self.vm.uuid, self.vm.name, [raw_chain(top)]))
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertIn("backing file %s that the header of %s names is no volume of an active "
                      "pool: not deleted" % (base, self.vm.path("mid.qcow2")),
                      self.sandbox.log_text())
        with open(top, "rb") as f:
            self.assertEqual(f.read(), b"\x66" * MIB)
        self.assertFalse(os.path.exists(self.vm.path("mid.qcow2")))
        self.assertEqual(sha256_file(base), base_digest)
        self.assertEqual(sorted(os.listdir(self.outside)), ["base.img", "motd"])
        self.assert_no_scratch()

    def test_pool_without_the_space_asked_for_leaves_the_vm_whole(self):
        before = self.vm_state()
        huge = raw_chain(self.vm.vdb, 1 << 50)
        ack, _ = self.restore(self.point, ORIGIN,
                              description=describe(self.vm.uuid, self.vm.name, [huge]))
        self.assertEqual(ack, {"error_code": NO_SPACE})
        self.assertEqual(self.vm_state(), before)
        self.assert_no_scratch()

    def test_leftover_file_with_a_chain_file_name_leaves_the_vm_whole(self):
        # As after a block commit of top into mid: the VM runs on mid, top.qcow2 stays.
        vm = self.vm
        point = self.back_up(vm, ["vda"])
        xml = virsh("dumpxml", vm.name).replace(vm.path("top.qcow2"), vm.path("mid.qcow2"))
        path = os.path.join(self.scratch, "committed.xml")
        with open(path, "w") as f:
            f.write(xml)
        virsh("define", path)
        before = virsh("dumpxml", vm.name)
        files = {p: sha256_file(p) for p in vm.vda_chain + [vm.vdb]}
        ack, task = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": NAME_TAKEN})
        self.assertEqual(virsh("dumpxml", vm.name), before)
        self.assertEqual({p: sha256_file(p) for p in files}, files)
        self.assert_no_scratch()

    def test_new_vm_from_directories_this_host_lacks(self):
        gone = "/zo-e2e-gone-%s/images" % uuid.uuid4().hex[:8]
        content = bytes(range(256)) * (MIB // 256)
        description = describe(self.vm.uuid, self.vm.name, [raw_chain(gone + "/disk.img")])
        self.point.chains = [[(gone + "/disk.img", content)]]
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, _ = self.restore(self.point, REBUILD, name=name, description=description)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(self.target.files(), [name + "_disk.img"])
        self.assertEqual(guest_content(self.target.path(name + "_disk.img"), self.scratch), content)
        self.assertFalse(os.path.exists(gone))


class LunSourceTest(RecoveryTestCase):
    """LAN-free points whose file on the LUN is a link, a FIFO or missing."""

    def setUp(self):
        super().setUp()
        self.lun = mount_lun(self.sandbox, 64)
        self.point_dir = os.path.join(self.lun, "points", "t1")
        os.makedirs(self.sandbox.path(self.point_dir))
        # Beside the LUN, on the host's file system.
        self.secret = os.path.join(self.sandbox.workdir, "secret")
        with open(self.secret, "wb") as f:
            f.write(b"shadow" * 1000)
        self.host = lambda name: self.sandbox.path(os.path.join(self.point_dir, name))

    def lan_free_restore(self, vm_uuid, vm_name, mode, path, name=None, records=True):
        """A LAN-free restore of one raw file; returns (ack, records, seconds). Without
        records, the acknowledgement is expected at once (a point refused up front)."""
        import time
        description = describe(vm_uuid, vm_name, [raw_chain(path, 6000)], bk_mode=2,
                               extra="<lun_backup_chain>%s</lun_backup_chain>" % self.point_dir)
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
                "bkpoint_storage_path": self.point_dir, "recovery_mode": mode,
                "transport_mode": SAN, "is_external_snapshot": False,
                "storage_pool": self.target.name, "vswitch": "br-zo"}
        if mode == ORIGIN:
            body["origin"] = {"vm_name": vm_name}
        else:
            body["rebuild"] = {"new_vmname": name}
            self.new_domains.append(name)
        started = time.monotonic()
        want_records, records = records, []
        with send_request(self.sandbox, body) as conn:
            conn.sock.settimeout(60)
            send_stream(conn, description)
            send_stream(conn, one_disk_domain(vm_name, vm_uuid, path))
            while want_records and (not records or records[-1][2] == TRANSMITTING):
                records.append(DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size)))
            ack = conn.read_ack().json()
            self.assertTrue(conn.closed_without_data())
        return ack, records, time.monotonic() - started

    def test_link_and_fifo_in_place_of_a_point_file_are_not_read(self):
        def link(path):
            os.symlink(self.secret, path)

        for what, make in (("link to a host file", link), ("fifo", os.mkfifo)):
            with self.subTest(what):
                for name in os.listdir(self.host("")):
                    os.unlink(self.host(name))
                make(self.host("disk.img"))
                name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
                ack, records, seconds = self.lan_free_restore(
                    str(uuid.uuid4()), unique("zo-e2e-src"), REBUILD, "/vms/disk.img", name)
                self.assertEqual(ack, {"error_code": OPEN_FAILED})
                self.assertEqual(records[-1], (0, 0, TRANS_FAILED))
                self.assertLess(seconds, 30)
                self.assertEqual(self.target.files(), [])
                self.assertFalse(domain_defined(name))
                self.assert_no_scratch()

    def external_copy(self, vm_uuid, name):
        """A LAN-free restore of an external-snapshot point of one raw file."""
        self.new_domains.append(name)
        description = describe(vm_uuid, "src", [raw_chain("/vms/disk.img", 6000)],
                               extra="<lun_backup_chain>%s</lun_backup_chain>" % self.point_dir)
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
                "bkpoint_storage_path": self.point_dir, "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": SAN,
                "is_external_snapshot": True, "bkpoint_storage_num": 1,
                "storage_pool": self.target.name, "vswitch": "br-zo"}
        records = []
        with send_request(self.sandbox, body) as conn:
            conn.sock.settimeout(60)
            send_stream(conn, description)
            while not records or records[-1][2] == TRANSMITTING:
                records.append(DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size)))
            ack = conn.read_ack().json()
        return ack, records

    def test_external_point_file_or_domain_xml_through_a_link_is_not_read(self):
        vm_uuid = str(uuid.uuid4())
        xml = self.host(vm_uuid + ".xml")
        foreign = os.path.join(self.sandbox.workdir, "foreign.xml")
        with open(foreign, "wb") as f:
            f.write(one_disk_domain("zo-e2e-foreign", vm_uuid, "/vms/disk.img"))
        cases = [("point file", os.symlink, TRANS_FAILED),
                 ("domain xml", lambda src, dst: shutil.copy(src, dst), TRANSMITTED)]
        for what, make_disk, last in cases:
            with self.subTest(what):
                for entry in os.listdir(self.host("")):
                    os.unlink(self.host(entry))
                make_disk(self.secret, self.host("disk.img"))
                if what == "domain xml":
                    os.symlink(foreign, xml)
                name = unique("zo-e2e-new")
                ack, records = self.external_copy(vm_uuid, name)
                self.assertEqual(ack, {"error_code": OPEN_FAILED})
                self.assertEqual(records[-1], (0, 0, last))
                self.assertEqual(self.target.files(), [])
                self.assertFalse(domain_defined(name))
                self.assert_no_scratch()

    def test_missing_point_file_leaves_the_original_vm_whole(self):
        vm = self.source_vm(interface=False)
        before = virsh("dumpxml", vm.name)
        files = {p: sha256_file(p) for p in vm.vda_chain + [vm.vdb]}
        ack, records, _ = self.lan_free_restore(vm.uuid, vm.name, ORIGIN, vm.vdb)
        self.assertEqual(ack, {"error_code": OPEN_FAILED})
        self.assertEqual(records[-1], (0, 0, TRANS_FAILED))
        self.assertEqual(virsh("dumpxml", vm.name), before)
        self.assertEqual({p: sha256_file(p) for p in files}, files)
        self.assert_no_scratch()

    def test_a_point_on_a_partition_outside_the_roots_is_not_read(self):
        # A /home-like disk of the host (ext4, mounted outside LunMountRoots): a REBUILD
        # from a "point" there would put bob's files into a new volume.
        home = mount_lun(self.sandbox, 16, os.path.join(self.sandbox.workdir, "home"))
        plant_home(self.sandbox.path(home))
        canary = tree_state(self.sandbox.path(home))
        for point, file_name in ((home + "/bob", "disk.raw"), (home + "/bob/.ssh", "id_ed25519")):
            with self.subTest(point=point):
                self.point_dir = point
                name = unique("zo-e2e-new")
                ack, _, _ = self.lan_free_restore(
                    str(uuid.uuid4()), unique("zo-e2e-src"), REBUILD, "/vms/" + file_name, name,
                    records=False)
                # Refused with the description, before any volume or record.
                self.assertEqual(ack, {"error_code": 1033})
                self.assertEqual(self.target.files(), [])
                self.assertFalse(domain_defined(name))
                self.assert_no_scratch()
        self.assertEqual(tree_state(self.sandbox.path(home)), canary)
        with open("/proc/%d/mounts" % self.sandbox.keeper.pid) as f:
            self.assertIn(" %s ext4 " % home, f.read())

    def test_regular_point_file_is_restored(self):
        # Shorter than the disk's capacity (6000): the raw volume keeps its capacity.
        content = os.urandom(4000)
        with open(self.host("disk.img"), "wb") as f:
            f.write(content)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        ack, records, _ = self.lan_free_restore(str(uuid.uuid4()), unique("zo-e2e-src"), REBUILD,
                                                "/vms/disk.img", name)
        self.assertEqual(ack, {"error_code": 0})
        with open(self.target.path(name + "_disk.img"), "rb") as f:
            self.assertEqual(f.read(), content + b"\0" * 2000)


def chain_domain(vm_name, vm_uuid, top, fmt):
    return ("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
            "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
            "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='%s'/>"
            "<source file='%s'/><target dev='vda' bus='virtio'/></disk>"
            "</devices></domain>" % (vm_name, vm_uuid, fmt, top)).encode()


class WriteCapTest(RecoveryTestCase):
    """A point's records may fill a file only up to what its description allows: a raw
    file its capacity, a qcow2 file what a fully allocated one of that capacity takes."""

    def restore_with_record(self, mode, vm_uuid, vm_name, chain, offset, name=None):
        """A LAN restore of one file whose stream is one 2 MiB record at offset."""
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm_uuid,
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": mode,
                "transport_mode": 1, "is_external_snapshot": False,
                "storage_pool": self.target.name, "vswitch": ""}
        if mode == ORIGIN:
            body["origin"] = {"vm_name": vm_name}
        else:
            body["rebuild"] = {"new_vmname": name}
            self.new_domains.append(name)
        with send_request(self.sandbox, body) as conn:
            try:
                send_stream(conn, describe(vm_uuid, vm_name, [chain]))
                send_stream(conn, chain_domain(vm_name, vm_uuid, chain[0]["path"],
                                               chain[0]["format"]))
                conn.send(DATA_RECORD.pack(offset, BLOCK, TRANSMITTING) + b"\x66" * BLOCK)
                conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused early
            return conn.read_ack().json()

    def test_records_past_the_cap_are_refused_and_nothing_is_left(self):
        qcow2 = {"path": "/vms/disk.qcow2", "format": "qcow2", "capacity": str(16 * MIB),
                 "allocation": str(MIB), "backing_store": ""}
        cases = [("raw, 1 GiB past an 8 MiB capacity", raw_chain("/vms/disk.img", 8 * MIB), 1 << 30),
                 ("raw, the last block overlapping the end", raw_chain("/vms/disk.img", 8 * MIB),
                  7 * MIB),
                 ("qcow2 of 16 MiB, at 64 MiB", [qcow2], 64 * MIB)]
        for what, chain, offset in cases:
            with self.subTest(what):
                name = unique("zo-e2e-new")
                ack = self.restore_with_record(REBUILD, str(uuid.uuid4()), "src", chain, offset,
                                               name)
                self.assertEqual(ack, {"error_code": OPEN_FAILED})
                self.assertEqual(self.target.files(), [])
                self.assertFalse(domain_defined(name))
                self.assert_no_scratch()

    def test_a_raw_disk_filled_up_to_its_capacity_keeps_that_size(self):
        name = unique("zo-e2e-new")
        ack = self.restore_with_record(REBUILD, str(uuid.uuid4()), "src",
                                       raw_chain("/vms/disk.img", 8 * MIB), 6 * MIB, name)
        self.assertEqual(ack, {"error_code": 0})
        volume = self.target.path(name + "_disk.img")
        self.assertEqual(os.path.getsize(volume), 8 * MIB)
        with open(volume, "rb") as f:
            f.seek(6 * MIB)
            self.assertEqual(f.read(), b"\x66" * BLOCK)

    def test_a_record_past_the_cap_leaves_the_original_vm_whole(self):
        vm = self.source_vm(interface=False)
        before = virsh("dumpxml", vm.name)
        files = {name: sha256_file(vm.path(name)) for name in os.listdir(vm.pool.dir)}
        ack = self.restore_with_record(ORIGIN, vm.uuid, vm.name, raw_chain(vm.vdb, 64 * MIB),
                                       64 * MIB)
        self.assertEqual(ack, {"error_code": OPEN_FAILED})
        self.assertEqual(virsh("dumpxml", vm.name), before)
        self.assertEqual({name: sha256_file(vm.path(name)) for name in os.listdir(vm.pool.dir)},
                         files)
        self.assert_no_scratch()


DESCRIPTION_MAX = 1 << 20
# A domain definition: the largest string libvirt passes.
DEFINITION_MAX = 4 << 20


def description_of_size(vm_uuid, road, point_dir, size=None):
    """backup_vm_info.xml of one raw 1 MiB disk for the road (LAN, LAN-free, or an
    external-snapshot point copied from the LUN), grown to size bytes by the blank lines
    a writer may put between elements."""
    extra = "" if road == "LAN" else "<lun_backup_chain>%s</lun_backup_chain>" % point_dir
    text = describe(vm_uuid, "src", [raw_chain("/vms/disk.img")],
                    bk_mode=2 if road == "LAN-free" else 1, extra=extra)
    if size is None:
        return text
    at = text.rindex(b"</virtual_machine>")
    return text[:at] + b"\n" * (size - len(text)) + text[at:]


def domain_of_size(vm_uuid, size=None):
    """The domain XML of that disk, grown to size bytes by its description text (an
    operator's notes)."""
    text = one_disk_domain("src", vm_uuid, "/vms/disk.img")
    if size is None:
        return text
    head, tail = text.split(b"</name>", 1)
    notes = b"<description></description>"
    return (head + b"</name><description>" + b"n" * (size - len(text) - len(notes))
            + b"</description>" + tail)


class DescriptionBoundTest(RecoveryTestCase):
    """Description files hold at most 1 MiB, domain definitions 4 MiB, on every road of
    code 6 (received, or read from the LUN): one byte more is refused with nothing made;
    the largest description, and a definition just below its bound, restore."""

    def setUp(self):
        super().setUp()
        self.lun = mount_lun(self.sandbox, 64)
        self.point_dir = os.path.join(self.lun, "points", "t1")
        os.makedirs(self.sandbox.path(self.point_dir))
        self.content = bytes(range(256)) * (MIB // 256)
        with open(self.sandbox.path(os.path.join(self.point_dir, "disk.img")), "wb") as f:
            f.write(self.content)

    def restore_on(self, road, vm_uuid, description, domain_xml, mode, name, copies):
        """One restore of the point on the road; returns the acknowledgement."""
        if road == "LAN":
            point = BackupPoint(description, domain_xml, [[("/vms/disk.img", self.content)]])
            return self.restore(point, mode, name=name)[0]
        if road == "external":
            with open(self.sandbox.path(os.path.join(self.point_dir, vm_uuid + ".xml")),
                      "wb") as f:
                f.write(domain_xml)
        body = {"uuid": vm_uuid, "bkpoint_storage_path": self.point_dir, "recovery_mode": mode,
                "is_external_snapshot": road == "external", "storage_pool": self.target.name,
                "vswitch": ""}
        if road == "external":
            body["bkpoint_storage_num"] = 1
        if mode == ORIGIN:
            body["origin"] = {"vm_name": name}
        else:
            body["rebuild"] = {"new_vmname": name}
            self.new_domains.append(name)
        ack, _ = lan_free_restore(self.sandbox, self.next_task(), body, description,
                                  None if road == "external" else domain_xml, copies)
        return ack

    def test_one_byte_past_the_bound_is_refused_and_the_bound_itself_restores(self):
        big, most = DESCRIPTION_MAX + 1, DESCRIPTION_MAX
        # libvirt defines no text past its bound, and the filter adds a little (each
        # disk's <backingStore/>): the row below it restores.
        big_xml, most_xml = DEFINITION_MAX + 1, DEFINITION_MAX - 64 * 1024
        rows = [
            # road, description size, domain XML size, result
            ("LAN", big, None, 25),
            ("LAN", None, big_xml, OPEN_FAILED),
            ("LAN", most, most_xml, 0),
            ("LAN-free", big, None, 25),
            ("LAN-free", None, big_xml, OPEN_FAILED),
            ("LAN-free", most, most_xml, 0),
            ("external", big, None, 25),
            ("external", None, big_xml, 261),
            ("external", most, most_xml, 0),
        ]
        for road, description_size, domain_size, code in rows:
            with self.subTest(road=road, description=description_size, domain=domain_size):
                vm_uuid = str(uuid.uuid4())
                description = description_of_size(vm_uuid, road, self.point_dir,
                                                  description_size)
                domain_xml = domain_of_size(vm_uuid, domain_size)
                for text, size in ((description, description_size), (domain_xml, domain_size)):
                    if size is not None:
                        self.assertEqual(len(text), size)  # the fixture is as large as meant
                name = unique("zo-e2e-new")
                # A LAN-free copy reports its progress before the acknowledgement: from the
                # LUN, the domain XML is read only after the disk.
                copies = road != "LAN" and description_size != big and (
                    code == 0 or road == "external")
                ack = self.restore_on(road, vm_uuid, description, domain_xml, REBUILD, name,
                                      copies)
                self.assertEqual(ack, {"error_code": code}, self.sandbox.log_text()[-3000:])
                if code == 0:
                    volume = self.target.path(name + "_disk.img")
                    with open(volume, "rb") as f:
                        self.assertEqual(f.read(), self.content)
                    virsh("undefine", name)
                    os.unlink(volume)
                    virsh("pool-refresh", self.target.name)
                self.assertEqual(self.target.files(), [])
                self.assertFalse(domain_defined(name))
                self.assert_no_scratch()
                self.assertEqual(sorted(os.listdir(self.sandbox.path(self.point_dir))),
                                 sorted(["disk.img"] + ([vm_uuid + ".xml"]
                                                        if road == "external" else [])))
                if road == "external":
                    os.unlink(self.sandbox.path(os.path.join(self.point_dir, vm_uuid + ".xml")))

    def test_a_description_past_the_bound_leaves_the_original_vm_whole(self):
        vm = self.source_vm(interface=False)
        before = virsh("dumpxml", vm.name)
        files = {name: sha256_file(vm.path(name)) for name in os.listdir(vm.pool.dir)}
        point = BackupPoint(description_of_size(vm.uuid, "LAN", "", DESCRIPTION_MAX + 1),
                            virsh("dumpxml", vm.name).encode(),
                            [[(vm.vdb, self.content)]])
        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 25})
        self.assertEqual(virsh("dumpxml", vm.name), before)
        self.assertEqual({name: sha256_file(vm.path(name)) for name in os.listdir(vm.pool.dir)},
                         files)
        self.assert_no_scratch()


class ExternalPointFileNamesTest(RecoveryTestCase):
    """An external-snapshot point whose files carry the names of the agent's own files
    (the journal, the saved definition, the description, the domain XML): they are
    received apart from those, so the restore is not disturbed; a name that is no plain
    file name is refused with nothing left."""

    def setUp(self):
        super().setUp()
        self.vm_uuid = str(uuid.uuid4())
        self.src = os.path.join(self.scratch, "src")
        os.mkdir(self.src)

    def make_chain(self, names):
        """top, mid (qcow2) and base (raw) under these names; their description chain."""
        top, mid, base = [os.path.join(self.src, n) for n in names]
        run(["qemu-img", "create", "-q", "-f", "raw", base, "8M"])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "raw", mid])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", mid, "-F", "qcow2", top])
        for path, fmt, pattern in ((base, "raw", 0x11), (mid, "qcow2", 0x22), (top, "qcow2", 0x33)):
            run(["qemu-io", "-f", fmt, "-c", "write -P 0x%x %d %d" % (pattern, pattern * 0x10000, MIB),
                 path])
        chain = [{"path": top, "format": "qcow2", "capacity": str(8 * MIB), "allocation": "0",
                  "backing_store": "/" + os.path.basename(mid)},
                 {"path": mid, "format": "qcow2", "capacity": str(8 * MIB), "allocation": "0",
                  "backing_store": ""},
                 {"path": base, "format": "raw", "capacity": str(8 * MIB), "allocation": "0",
                  "backing_store": ""}]
        return chain

    def restore_point(self, chain, name, sources=None):
        """A LAN rebuild from the one point; each file streamed from sources (by default
        the file its path names)."""
        self.new_domains.append(name)
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": self.vm_uuid,
                "bkpoint_storage_path": "/b/t1", "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "transport_mode": 1,
                "is_external_snapshot": True, "bkpoint_storage_num": 1,
                "storage_pool": self.target.name, "vswitch": ""}
        with send_request(self.sandbox, body) as conn:
            try:
                send_stream(conn, describe(self.vm_uuid, "zo-e2e-ext", [chain]))
                for source in sources or [f["path"] for f in chain]:
                    with open(source, "rb") as data:
                        send_stream(conn, data.read())
                send_stream(conn, chain_domain("zo-e2e-ext", self.vm_uuid, chain[0]["path"],
                                               "qcow2"))
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused early
            return conn.read_ack().json()

    def test_names_of_the_agents_own_files_are_harmless(self):
        names = ["restore.journal", self.vm_uuid + ".xml", "restored_domain.xml"]
        chain = self.make_chain(names)
        want = guest_content(chain[0]["path"], self.scratch)
        name = unique("zo-e2e-new")
        self.assertEqual(self.restore_point(chain, name), {"error_code": 0})
        volume = self.target.path(name + "_restored_domain.xml")
        self.assertEqual(self.target.files(), [os.path.basename(volume)])
        self.assertEqual(guest_content(volume, self.scratch), want)
        disk = self.domain_xml(name).find("devices/disk/source").get("file")
        self.assertEqual(disk, volume)
        self.assert_no_scratch()

    def test_a_name_that_is_no_plain_file_name_is_refused(self):
        chain = self.make_chain(["top.qcow2", "mid.qcow2", "base.img"])
        sources = [f["path"] for f in chain]
        # ".." does not pass the description's own check (1033).
        for what, path, code in (("dot-dot", "/vms/..", NO_POOL_HOLDS_IT),
                                 ("control character", "/vms/a\tb", OPEN_FAILED)):
            with self.subTest(what):
                chain[1]["path"] = path
                chain[0]["backing_store"] = "/" + os.path.basename(path)
                name = unique("zo-e2e-new")
                self.assertEqual(self.restore_point(chain, name, sources), {"error_code": code})
                self.assertEqual(self.target.files(), [])
                self.assertFalse(domain_defined(name))
                self.assert_no_scratch()

if __name__ == "__main__":
    unittest.main()
