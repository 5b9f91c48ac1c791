"""Mount recovery (control code 7): a VM defined straight on a backup point's files,
moved from {root}/{uuid}/{ts} into the export root and rebased onto their new names.

Each point is a three-file qcow2 chain made at a source directory that no longer
exists, so a VM that runs at all runs on the moved files. The saved domain XML is the
one of a running VM (the chain in nested backingStore) with a cdrom and an interface
on a libvirt network.
"""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, qemu_info, result_code, run, sha256_file
from mount_fixture import (RESTORED_FROM_NS, ExportRoot, HostCanary, MountTestCase,
                           PrivateLibvirtTestCase, domain_names, domain_xml, guest_digest,
                           hostile_image, pausing_qemu_img, restored_from_marks,
                           saved_domain_xml, title_of, tree, unique, with_metadata)
from test_lanfree_backup import AgentTrace
from test_whole_vm_recovery import send_stream
from zo_harness import (SandboxTestCase, ThrowawayDomain, define_domain, remove_domain,
                        send_request, tmpfs_lines, virsh, virsh_quiet)

MOUNT_RECOVERY = 7
PARSE_FAILED = 6047
DESCRIPTION_UNREADABLE = 1033
RECOVERY_FAILED = 1048
CHAIN = ("top.qcow2", "mid.qcow2", "base.qcow2")


class MountRecoveryTest(MountTestCase):

    def moved(self, name, file):
        return os.path.join(self.export.root, "%s_%s" % (name, file))

    def test_vm_runs_on_the_moved_rebased_chain(self):
        vm_uuid, ts, src, digest = self.export.chain_point()
        with open(os.path.join(self.export.point(vm_uuid, ts), vm_uuid + ".xml")) as f:
            saved_mac = ET.fromstring(f.read()).find("devices/interface/mac").get("address")
        name = unique("zo-e2e-mnt")
        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
        self.assertEqual(ack["error_code"], 0)
        self.assertRegex(ack["new_vm_uuid"], r"^[0-9a-f-]{36}$")

        info = virsh("dominfo", ack["new_vm_uuid"])
        self.assertRegex(info, r"(?m)^Name:\s+%s$" % re.escape(name))
        self.assertRegex(info, r"(?m)^State:\s+shut off$")

        # Each image names its moved backing file; the base stands alone.
        for upper, lower in zip(CHAIN, CHAIN[1:]):
            self.assertEqual(qemu_info(self.moved(name, upper))["backing-filename"],
                             self.moved(name, lower))
        self.assertNotIn("backing-filename", qemu_info(self.moved(name, "base.qcow2")))
        self.assertEqual(guest_digest(self.moved(name, "top.qcow2"), self.export.scratch), digest)
        self.assertFalse(os.path.exists(self.export.point(vm_uuid, ts)))

        root = domain_xml(ack["new_vm_uuid"])
        self.assertEqual(root.findtext("title"), title_of(name))
        disk, cdrom = root.find("devices").findall("disk")
        self.assertEqual((disk.get("type"), disk.find("driver").get("type")), ("file", "qcow2"))
        self.assertEqual(disk.find("source").attrib, {"file": self.moved(name, "top.qcow2")})
        # The chain is named file by file as moved, never as saved (the source's files),
        # down to an empty backingStore.
        chain, at = [], disk.find("backingStore")
        while at is not None and at.find("source") is not None:
            chain.append((at.find("format").get("type"), at.find("source").get("file")))
            at = at.find("backingStore")
        self.assertEqual(chain, [("qcow2", self.moved(name, f)) for f in CHAIN[1:]])
        self.assertEqual(len(at), 0)
        # The image is no volume of a pool: the drive stays, empty.
        self.assertIsNone(cdrom.find("source"))
        (nic,) = root.find("devices").findall("interface")
        self.assertEqual(nic.get("type"), "bridge")
        self.assertEqual(nic.find("source").attrib, {"bridge": "zo-e2e-br"})
        # The backed-up MAC stays: no other domain has it (test_restored_definition
        # shows the one that is taken replaced).
        self.assertEqual(nic.find("mac").get("address"), saved_mac)
        self.assertEqual(nic.find("model").get("type"), "virtio")
        self.sandbox.wait_for_log(r"\[task_id = 1\] request: .*execution successful$")

    def test_a_taken_name_gets_date_and_time(self):
        name = unique("zo-e2e-mnt")
        uuids = []
        for _ in range(2):
            vm_uuid, ts, _, digest = self.export.chain_point(saved_xml_devices=False)
            ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
            self.assertEqual(ack["error_code"], 0)
            uuids.append(ack["new_vm_uuid"])
        second = domain_xml(uuids[1])
        final = second.findtext("name")
        self.assertRegex(final, r"^%s_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d$" % re.escape(name))
        self.assertEqual(second.findtext("title"), title_of(final))
        self.assertEqual(second.find("devices/disk/source").get("file"),
                         self.moved(final, "top.qcow2"))
        self.assertEqual(guest_digest(self.moved(final, "top.qcow2"), self.export.scratch),
                         digest)
        # The first VM's files are untouched by the second recovery.
        self.assertEqual(domain_xml(uuids[0]).find("devices/disk/source").get("file"),
                         self.moved(name, "top.qcow2"))
        self.assertEqual(qemu_info(self.moved(name, "top.qcow2"))["backing-filename"],
                         self.moved(name, "mid.qcow2"))

    def test_power_on_flag_starts_the_vm(self):
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts,
                           new_vm_name=unique("zo-e2e-mnt"), power_on_flag=True)
        self.assertEqual(ack["error_code"], 0)
        self.assertEqual(virsh("domstate", ack["new_vm_uuid"]).strip(), "running")
        # A request that succeeds writes no error-level line.
        self.sandbox.wait_for_log(r"\[task_id = 1\] request: .*execution successful$")
        self.assertNotIn("|error|", self.sandbox.log_text())

    def test_a_block_disk_runs_as_a_file_disk(self):
        # The source VM ran on a logical volume; the point holds its raw copy "lv".
        vm_uuid, ts, device = str(uuid.uuid4()), "t1", "/dev/zo-e2e-vg/lv"
        point = self.export.point(vm_uuid, ts)
        os.makedirs(point)
        run(["qemu-img", "create", "-q", "-f", "raw", os.path.join(point, "lv"), "8M"])
        os.chmod(os.path.join(point, "lv"), 0o644)
        self.export.write_description(point, vm_uuid, ts, [(device, 8 * MIB, 8 * MIB)], fmt="raw")
        with open(os.path.join(point, vm_uuid + ".xml"), "w") as f:
            f.write(saved_domain_xml("/unused", False).replace(
                """<disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>""", """<disk type='block' device='disk'>
      <driver name='qemu' type='raw'/>""").replace(
                "<source file='/unused/top.qcow2' index='3'/>",
                "<source dev='%s' index='3'/>" % device))
        name = unique("zo-e2e-mnt")
        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name,
                           power_on_flag=True)
        self.assertEqual(ack["error_code"], 0)
        disk = domain_xml(ack["new_vm_uuid"]).find("devices/disk")
        self.assertEqual((disk.get("type"), disk.find("driver").get("type")), ("file", "raw"))
        self.assertEqual(disk.find("source").attrib, {"file": self.moved(name, "lv")})
        self.assertEqual(virsh("domstate", ack["new_vm_uuid"]).strip(), "running")

    def test_failures_leave_the_backup_point_as_it_was(self):
        vm_uuid, ts, _, _ = self.export.chain_point()
        point = self.export.point(vm_uuid, ts)
        with open(os.path.join(point, "mid.qcow2"), "r+b") as f:
            f.write(b"\0" * 4096)  # no longer a qcow2 image: its rebase fails
        missing_uuid, missing_ts, _, _ = self.export.chain_point()
        os.unlink(os.path.join(self.export.point(missing_uuid, missing_ts), "backup_vm_info.xml"))
        # The saved XML names a second data disk that the point does not hold.
        extra_uuid, extra_ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        saved = os.path.join(self.export.point(extra_uuid, extra_ts), extra_uuid + ".xml")
        with open(saved) as f:
            text = f.read()
        with open(saved, "w") as f:
            f.write(text.replace("</devices>", "<disk type='file' device='disk'>"
                                 "<source file='/vms/other.qcow2'/><target dev='vdb'/></disk>"
                                 "</devices>"))
        before = tree(self.export.root)

        cases = [
            ("corrupt middle file", vm_uuid, ts, RECOVERY_FAILED),
            ("description missing", missing_uuid, missing_ts, DESCRIPTION_UNREADABLE),
            ("a disk the point does not hold", extra_uuid, extra_ts, RECOVERY_FAILED),
        ]
        for label, point_uuid, point_ts, code in cases:
            with self.subTest(label):
                name = unique("zo-e2e-mnt")
                ack = self.recover(MOUNT_RECOVERY, uuid=point_uuid, timestamp=point_ts,
                                   new_vm_name=name)
                self.assertEqual(ack["error_code"], code)
                self.assert_no_domain(ack, name)
                self.assertEqual(tree(self.export.root), before)
                # The end line and the result line say what the server was told.
                self.sandbox.wait_for_log(
                    r"\[task_id = %d\]end mount recovery vm task and recovery vm_name: %s, "
                    r"errcode=%d$" % (self.task_id, re.escape(name), code))
                self.assertEqual(result_code(self.sandbox, self.task_id), code)

    def two_disk_point(self, data_chain):
        """A chain point with a second disk, vdb, whose chain is data_chain (file names
        in a source directory of its own, top first): its top lies in the point as a
        qcow2 of its own, the description names the whole chain. Returns (uuid, ts,
        the second disk's top in the point)."""
        vm_uuid, ts, src, _ = self.export.chain_point(saved_xml_devices=False)
        point = self.export.point(vm_uuid, ts)
        other = os.path.join(os.path.dirname(src), "zo-e2e-mntsrc2-" + uuid.uuid4().hex[:8])
        data = os.path.join(point, data_chain[0])
        run(["qemu-img", "create", "-q", "-f", "qcow2", data, "16M"])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x55 0 %d" % MIB, data])
        os.chmod(data, 0o644)
        size = qemu_info(data)["actual-size"]
        entries = ["<path>%s/%s</path><type>qcow2</type><capacity>%d</capacity>"
                   "<allocation>%d</allocation>" % (other, n, 16 * MIB, size)
                   for n in data_chain]
        disk = "<disk>%s%s</disk>" % (entries[0], "".join(
            "<backing_store>%s</backing_store>" % e for e in entries[1:]))
        for name, old, new in (
                ("backup_vm_info.xml", "</virtual_machine>", disk + "</virtual_machine>"),
                (vm_uuid + ".xml", "</devices>",
                 "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                 "<source file='%s/%s'/><target dev='vdb' bus='virtio'/></disk></devices>"
                 % (other, data_chain[0]))):
            with open(os.path.join(point, name)) as f:
                text = f.read()
            with open(os.path.join(point, name), "w") as f:
                f.write(text.replace(old, new))
        return vm_uuid, ts, data

    def test_two_disks_whose_chains_name_one_file_are_refused_untouched(self):
        # vdb's chain ends in a base.qcow2 of its own pool, as vda's does: the point holds
        # one base.qcow2, which would be moved under both disks.
        vm_uuid, ts, _ = self.two_disk_point(["data.qcow2", "base.qcow2"])
        before = tree(self.export.root)
        name = unique("zo-e2e-mnt")
        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
        self.assertEqual(ack, {"error_code": DESCRIPTION_UNREADABLE, "new_vm_uuid": ""})
        self.assert_no_domain(ack, name)
        self.assertEqual(tree(self.export.root), before)
        self.sandbox.wait_for_log(r"backup point refused: two files of its disks are both "
                                  r"named base\.qcow2$")

        # The twin: a file of its own name for each disk.
        vm_uuid, ts, data = self.two_disk_point(["data.qcow2"])
        digest = guest_digest(data, self.export.scratch)
        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
        self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
        sources = [d.find("source").get("file")
                   for d in domain_xml(ack["new_vm_uuid"]).find("devices").findall("disk")]
        self.assertEqual(sources, [self.moved(name, "top.qcow2"), self.moved(name, "data.qcow2")])
        self.assertEqual(guest_digest(sources[1], self.export.scratch), digest)

    def test_a_disk_named_like_the_points_own_files(self):
        # A raw disk whose name is the point's description or its saved definition would
        # move that file out as the VM's disk. Another uuid's name is a disk like any.
        other = str(uuid.uuid4()) + ".xml"
        for disk in ("backup_vm_info.xml", "{uuid}.xml", other):
            with self.subTest(disk=disk):
                vm_uuid, ts = str(uuid.uuid4()), "t%s" % uuid.uuid4().hex[:8]
                point = self.export.point(vm_uuid, ts)
                os.makedirs(point)
                file = disk.format(uuid=vm_uuid)
                self.export.write_description(point, vm_uuid, ts,
                                              [("/src/" + file, MIB, MIB)], fmt="raw")
                with open(os.path.join(point, vm_uuid + ".xml"), "w") as f:
                    f.write(saved_domain_xml("/src", False).replace(
                        "<driver name='qemu' type='qcow2'/>", "<driver name='qemu' type='raw'/>")
                        .replace("<source file='/src/top.qcow2' index='3'/>",
                                 "<source file='/src/%s'/>" % file))
                if file == other:
                    with open(os.path.join(point, file), "wb") as f:
                        f.truncate(MIB)
                before = tree(self.export.root)
                name = unique("zo-e2e-own")
                ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
                if file == other:
                    self.assertEqual(ack["error_code"], 0)
                    self.assertEqual(domain_xml(ack["new_vm_uuid"]).find("devices/disk/source")
                                     .get("file"), self.moved(name, file))
                    continue
                self.assertEqual(ack, {"error_code": DESCRIPTION_UNREADABLE, "new_vm_uuid": ""})
                self.assert_no_domain(ack, name)
                self.assertEqual(tree(self.export.root), before)
                self.sandbox.wait_for_log(r"invalid disk path: /src/%s is a file of the backup "
                                          r"point itself$" % re.escape(file))

    def test_start_up_says_whether_qemu_is_confined(self):
        # The primary security model libvirt reports for this host decides the line.
        caps = ET.fromstring(virsh("capabilities"))
        model = caps.findtext("host/secmodel/model") or ""
        if model in ("", "none"):
            line = ("libvirt confines qemu with no security driver: VMs of mount and OS-mount "
                    "recovery run on files the backup server can rewrite")
        else:
            line = "libvirt confines qemu with the %s security driver" % model
        self.sandbox.wait_for_log(re.escape(line) + "$")
        self.assertEqual(self.sandbox.log_text().count("libvirt confines qemu"), 1)

    def test_hostile_paths_are_refused_untouched(self):
        vm_uuid, ts, _, _ = self.export.chain_point()
        before = tree(self.export.root)
        name = unique("zo-e2e-mnt")
        cases = {
            "uuid climbs up": {"uuid": "..", "timestamp": vm_uuid},
            "absolute uuid": {"uuid": "/etc"},
            "absolute timestamp": {"timestamp": "/" + ts},
            "timestamp with a slash": {"uuid": vm_uuid, "timestamp": "../" + vm_uuid + "/" + ts},
            "name with a slash": {"new_vm_name": "../" + name},
            "name with a line feed": {"new_vm_name": name + "\nx"},
            "relative root": {"local_nfs_root_path": os.path.relpath(self.export.root, "/")},
            "root with ..": {"local_nfs_root_path": self.export.root + "/../" +
                             os.path.basename(self.export.root)},
        }
        for label, keys in cases.items():
            with self.subTest(label):
                request = {"uuid": vm_uuid, "timestamp": ts, "new_vm_name": name}
                request.update(keys)
                ack = self.recover(MOUNT_RECOVERY, **request)
                self.assertEqual(ack, {"error_code": PARSE_FAILED, "new_vm_uuid": ""})
                self.assertEqual(tree(self.export.root), before)
                self.assert_no_domain(ack, name)
        self.assertNotIn("execution successful", self.sandbox.log_text())
        # Names that parse but name no point directory: a uuid far longer than a file
        # name may be, and a timestamp naming a FIFO where a point directory belongs
        # (opened for data, it would hang). Both are refused and nothing changes.
        fifo_ts = "fifo" + ts
        os.mkfifo(os.path.join(self.export.root, vm_uuid, fifo_ts))
        before = tree(self.export.root)
        for label, keys, code in (("uuid of 64 KiB", {"uuid": "u" * 65536}, 1048),
                                  ("timestamp of a FIFO", {"timestamp": fifo_ts}, 1033)):
            with self.subTest(label):
                request = {"uuid": vm_uuid, "timestamp": ts, "new_vm_name": name}
                request.update(keys)
                ack = self.recover(MOUNT_RECOVERY, **request)
                self.assertEqual(ack, {"error_code": code, "new_vm_uuid": ""})
                self.assertEqual(tree(self.export.root), before)
                self.assert_no_domain(ack, name)


OS_MOUNT_RECOVERY = 9


def os_point(export, images):
    """A code-9 point whose mount_rcv holds a small qcow2 per name of images."""
    vm_uuid, ts = str(uuid.uuid4()), "t%s" % uuid.uuid4().hex[:8]
    rcv = os.path.join(export.point(vm_uuid, ts), "mount_rcv")
    os.makedirs(rcv)
    for name in images:
        run(["qemu-img", "create", "-q", "-f", "qcow2", os.path.join(rcv, name), "8M"])
    with open(os.path.join(rcv, "vm_build.xml"), "w") as f:
        f.write("<vm_info><client_real_os_type>110</client_real_os_type><memMB>64</memMB>"
                "<cpu_num>1</cpu_num><disk_info>%s</disk_info></vm_info>"
                % "".join("<disk><disk_file_name>%s</disk_file_name></disk>" % n
                          for n in images))
    return vm_uuid, ts, rcv


class CanaryTestCase(MountTestCase):
    """A MountTestCase with a host canary and a template domain for code 9."""

    def setUp(self):
        super().setUp()
        self.canary = HostCanary()
        self.addCleanup(self.canary.close)
        template = ThrowawayDomain()  # code 9 builds on the first listed domain
        self.addCleanup(template.close)


class HostileExportTest(CanaryTestCase):
    """Points whose images name host files, or whose tree holds links: the host canary's
    bytes, owner and mode stay, and no domain names it."""

    def assert_canary_unreached(self, before, ack):
        self.assertEqual(self.canary.state(), before)
        if ack.get("new_vm_uuid") and ack["error_code"] == 0:
            for flags in (["--inactive"], []):
                self.assertNotIn(self.canary.dir, virsh("dumpxml", *(flags + [ack["new_vm_uuid"]])))

    def test_images_naming_host_files(self):
        cases = [
            # code, image replaced, what its header names, refused
            (MOUNT_RECOVERY, "base.qcow2", "backing file", True),
            (MOUNT_RECOVERY, "base.qcow2", "data file", True),
            (MOUNT_RECOVERY, "mid.qcow2", "data file", True),
            # Above the base a backing name is expected: the agent writes its own.
            (MOUNT_RECOVERY, "top.qcow2", "backing file", False),
            (OS_MOUNT_RECOVERY, "sys.qcow2", "backing file", True),
            (OS_MOUNT_RECOVERY, "sys.qcow2", "data file", True),
        ]
        for code, replaced, kind, refused in cases:
            with self.subTest(code=code, image=replaced, names=kind):
                if code == MOUNT_RECOVERY:
                    vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
                    image_dir = self.export.point(vm_uuid, ts)
                    keys = {"power_on_flag": True}
                else:
                    vm_uuid, ts, image_dir = os_point(self.export, ["sys.qcow2", "data.qcow2"])
                    keys = {}
                image = os.path.join(image_dir, replaced)
                os.unlink(image)
                hostile_image(image, kind, self.canary)
                before = self.canary.refill()
                exported = tree(self.export.root)
                name = unique("zo-e2e-hostile")
                ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name, **keys)
                self.assert_canary_unreached(before, ack)
                if refused:
                    self.assertEqual(ack["error_code"], RECOVERY_FAILED)
                    self.assert_no_domain(ack, name)
                    self.assertEqual(tree(self.export.root), exported)
                    self.sandbox.wait_for_log(r"image .*%s refused: " % re.escape(replaced))
                else:
                    self.assertEqual(ack["error_code"], 0)
                    self.assertEqual(virsh("domstate", ack["new_vm_uuid"]).strip(), "running")
                    self.assertEqual(qemu_info(self.moved(name, "top.qcow2"))["backing-filename"],
                                     self.moved(name, "mid.qcow2"))

    def test_images_rewritten_between_the_define_and_the_start(self):
        # The point's delete, the first step after the define, is held (its first
        # unlinkat) while the export rewrites a moved image in place; with power_on_flag
        # the images are read again right before the start. The VM stays defined; it
        # starts only on images as the recovery left them.
        rows = (
            # moved image, what the rewrite makes it name, started
            ("base.qcow2", "backing file", False),
            ("mid.qcow2", "data file", False),
            ("top.qcow2", "backing file", False),
            ("top.qcow2", "nothing: guest data written", True),
        )
        for replaced, kind, started in rows:
            with self.subTest(image=replaced, names=kind):
                vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
                rewrite = None
                if not started:
                    made = os.path.join(self.export.scratch, "rewrite.qcow2")
                    hostile_image(made, kind, self.canary)
                    with open(made, "rb") as f:
                        rewrite = f.read()
                    os.unlink(made)
                before = self.canary.refill()
                name = unique("zo-e2e-rewrite")
                moved = self.moved(name, replaced)
                trace = AgentTrace(self, self.sandbox.agents[-1], "unlinkat", hold="unlinkat")
                self.task_id += 1
                body = {"ctl_code": MOUNT_RECOVERY, "task_id": self.task_id, "uuid": vm_uuid,
                        "timestamp": ts, "new_vm_name": name, "vswitch": "zo-e2e-br",
                        "power_on_flag": True, "local_nfs_root_path": self.export.root}
                with send_request(self.sandbox, body) as conn:
                    trace.wait_for(r"^\d+ +unlinkat\(", "the point's delete held")
                    self.assertIn(name, domain_names())
                    if rewrite is None:
                        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x5e 0 65536", moved])
                    else:
                        with open(moved, "r+b") as f:
                            f.write(rewrite)
                            f.truncate()
                    trace.text()  # the tracer detaches: the delete goes on
                    ack = conn.read_ack().json()
                self.forget_domain(ack["new_vm_uuid"])
                self.assertEqual(ack["error_code"], 0)
                self.assertFalse(os.path.exists(self.export.point(vm_uuid, ts)))
                state = virsh("domstate", ack["new_vm_uuid"]).strip()
                self.assertEqual(state, "running" if started else "shut off")
                if not started:
                    # The request succeeds (0); the start refused is logged as an error.
                    self.sandbox.wait_for_log(r"\|warn\|.*image %s changed since the recovery "
                                              r"read it: " % re.escape(moved))
                    self.sandbox.wait_for_log(r"\|error\|.*Power on vm \[%s\] failed\."
                                              % re.escape(name))
                self.assert_canary_unreached(before, ack)
                virsh_quiet("destroy", ack["new_vm_uuid"])

    def test_links_in_the_point(self):
        # A chain file that is a link to a host image: refused before anything moves.
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        point = self.export.point(vm_uuid, ts)
        os.unlink(os.path.join(point, "base.qcow2"))
        run(["qemu-img", "create", "-q", "-f", "qcow2", self.canary.path("base.qcow2"), "16M"])
        os.symlink(self.canary.path("base.qcow2"), os.path.join(point, "base.qcow2"))
        before = self.canary.state()
        exported = tree(self.export.root)
        name = unique("zo-e2e-link")
        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
        self.assertEqual(ack["error_code"], RECOVERY_FAILED)
        self.assert_no_domain(ack, name)
        self.assertEqual(tree(self.export.root), exported)
        self.assertEqual(self.canary.state(), before)

        # Links beside the chain files go with the point: removed, never followed.
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        point = self.export.point(vm_uuid, ts)
        os.symlink(self.canary.dir, os.path.join(point, "host_dir"))
        os.symlink(self.canary.path("secret"), os.path.join(point, "host_file"))
        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts,
                           new_vm_name=unique("zo-e2e-link"))
        self.assertEqual(ack["error_code"], 0)
        self.assertFalse(os.path.lexists(point))
        self.assertEqual(self.canary.state(), before)

    def test_mounts_in_the_export(self):
        # A tmpfs of the agent's namespace inside the point: the final delete refuses a
        # tree that holds a mount, and the whole recovery is undone.
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False, relative=True)
        point = self.export.point(vm_uuid, ts)
        headers = {n: qemu_info(os.path.join(point, n)).get("backing-filename")
                   for n in ("top.qcow2", "mid.qcow2")}
        inner = os.path.join(point, "sub")
        os.mkdir(inner)
        self.sandbox.run(["mount", "-t", "tmpfs", "zo-e2e", inner])
        self.sandbox.write_file(os.path.join(inner, "kept"), b"mounted data")
        exported = tree(self.export.root)
        name = unique("zo-e2e-mnt")
        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
        self.assertEqual(ack["error_code"], RECOVERY_FAILED)
        self.assert_no_domain(ack, name)
        self.sandbox.wait_for_log(r"delete %s failed$" % re.escape(point))
        self.assertEqual(self.sandbox.read_file(os.path.join(inner, "kept")), b"mounted data")
        self.assertEqual(tree(self.export.root), exported)
        for image, backing in headers.items():
            self.assertEqual(qemu_info(os.path.join(point, image)).get("backing-filename"),
                             backing)

    def moved(self, name, file):
        return os.path.join(self.export.root, "%s_%s" % (name, file))


USER = 1000
# Run as the user (the system's interpreter: the user may not reach the runner's own):
# renames a new link to argv[1] over the name argv[2].
LINK_OVER = ("import os, sys; tmp = sys.argv[2] + '.u'; os.symlink(sys.argv[1], tmp); "
             "os.rename(tmp, sys.argv[2])")


def as_user(*argv):
    subprocess.run(["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups",
                    "/usr/bin/python3", "-c"] + list(argv), check=True, cwd="/")


class ExportAt(ExportRoot):
    """An export root at a path of the test's choosing (its parents made by root)."""

    def __init__(self, root):
        os.makedirs(root)
        os.chmod(root, 0o755)
        self.root = root
        self.scratch = tempfile.mkdtemp(prefix="zo-e2e-nfs-scratch-")


class UserOnTheWayTest(CanaryTestCase):
    """A local user (uid 1000) who can change a directory on the way to what codes 7 and
    9 act on: the export root itself (0777) or a parent of it. Nothing the user points
    at is moved, defined, given away or deleted, and no 0 names it; the same requests
    with nobody in the way, or in the user's own tree, answer 0."""

    def point(self, code, export):
        """(uuid, ts, the file whose moved name the user takes) of a new point."""
        if code == MOUNT_RECOVERY:
            vm_uuid, ts, _, _ = export.chain_point(saved_xml_devices=False)
            return vm_uuid, ts, "top.qcow2"
        vm_uuid, ts, _ = os_point(export, ["sys.qcow2"])
        return vm_uuid, ts, "sys.qcow2"

    def test_a_link_renamed_over_a_moved_image(self):
        # The user renames a link to a root 0600 host file over a moved image's name:
        # once every file is moved (the agent held at its first fchown), or while the
        # point is deleted after the define (held at its first unlinkat).
        os.chmod(self.export.root, 0o777)
        rows = (
            # code, power_on_flag, when the link comes (None: nobody in the way)
            (MOUNT_RECOVERY, False, "fchown"),
            (MOUNT_RECOVERY, True, "fchown"),
            (MOUNT_RECOVERY, True, "unlinkat"),
            (OS_MOUNT_RECOVERY, False, "fchown"),
            (OS_MOUNT_RECOVERY, False, "unlinkat"),
            (MOUNT_RECOVERY, True, None),
            (OS_MOUNT_RECOVERY, False, None),
        )
        for code, power_on, when in rows:
            with self.subTest(code=code, power_on=power_on, when=when):
                vm_uuid, ts, image = self.point(code, self.export)
                point = self.export.point(vm_uuid, ts)
                name = unique("zo-e2e-flip")
                moved = os.path.join(self.export.root, "%s_%s" % (name, image))
                before = self.canary.state()
                self.task_id += 1
                body = {"ctl_code": code, "task_id": self.task_id, "uuid": vm_uuid,
                        "timestamp": ts, "new_vm_name": name, "vswitch": "zo-e2e-br",
                        "power_on_flag": power_on, "local_nfs_root_path": self.export.root}
                trace = when and AgentTrace(self, self.sandbox.agents[-1], when, hold=when)
                with send_request(self.sandbox, body) as conn:
                    if when:
                        # The point's delete starts with one of its own files.
                        trace.wait_for(r"^\d+ +%s\(%s" % (when, "" if when == "fchown" else
                                                          r"\d+, \"[^\"/]+\.xml\""),
                                       "the request held at " + when)
                        self.assertTrue(os.path.isfile(moved))
                        as_user(LINK_OVER, self.canary.path("secret"), moved)
                        trace.text()  # the tracer detaches: the request goes on
                    ack = conn.read_ack().json()
                if ack.get("new_vm_uuid"):
                    self.forget_domain(ack["new_vm_uuid"])
                if when is None:
                    self.assertEqual(ack["error_code"], 0)
                    state = virsh("domstate", ack["new_vm_uuid"]).strip()
                    self.assertEqual(state, "running" if power_on else "shut off")
                    virsh_quiet("destroy", ack["new_vm_uuid"])
                    continue
                self.assertEqual(ack["error_code"], RECOVERY_FAILED)
                self.assert_no_domain(ack, name)
                self.assertEqual(self.canary.state(), before)
                # The user's link stays the user's, leading where it did.
                self.assertEqual((os.lstat(moved).st_uid, os.readlink(moved)),
                                 (USER, self.canary.path("secret")))
                if when == "fchown":
                    # The point is whole but for the image the user took away.
                    self.assertTrue(os.path.isdir(point))
                    self.sandbox.wait_for_log(r"vm [0-9a-f-]+ refused: %s no longer is the "
                                              r"moved file with one name$" % re.escape(moved))
                else:
                    self.assertFalse(os.path.exists(point))
                    self.sandbox.wait_for_log(r"vm [0-9a-f-]+ undefined: a name of it was "
                                              r"swapped after its backup point was deleted")

    def test_an_export_root_below_a_users_directory(self):
        # The root the server names is <srv>/home/exp/root. Another export of root's, out
        # of the user's reach, holds a point of the same uuid and timestamp.
        srv = tempfile.mkdtemp(prefix="zo-e2e-srv-")
        self.addCleanup(shutil.rmtree, srv, True)
        os.chmod(srv, 0o755)
        home = os.path.join(srv, "home")
        os.mkdir(home, 0o755)
        other = tempfile.mkdtemp(prefix="zo-e2e-other-")
        self.addCleanup(shutil.rmtree, other, True)
        os.chmod(other, 0o755)
        rows = (
            # code, home's owner, exp: the user's link to the other export
            (MOUNT_RECOVERY, USER, True),
            (OS_MOUNT_RECOVERY, USER, True),
            # The user's own tree: the export root is reached there, no link followed.
            (MOUNT_RECOVERY, USER, False),
            (OS_MOUNT_RECOVERY, USER, False),
            (MOUNT_RECOVERY, 0, False),
            (OS_MOUNT_RECOVERY, 0, False),
        )
        for code, owner, linked in rows:
            with self.subTest(code=code, owner=owner, linked=linked):
                shutil.rmtree(os.path.join(other, "root"), True)
                for entry in os.listdir(home):
                    path = os.path.join(home, entry)
                    (os.unlink if os.path.islink(path) else shutil.rmtree)(path)
                os.chown(home, owner, owner)
                root = os.path.join(home, "exp", "root")
                export = ExportAt(root)
                self.addCleanup(shutil.rmtree, export.scratch, True)
                vm_uuid, ts, _ = self.point(code, export)
                if linked:
                    target = ExportAt(os.path.join(other, "root"))
                    self.addCleanup(shutil.rmtree, target.scratch, True)
                    os.rename(os.path.join(root, vm_uuid), os.path.join(target.root, vm_uuid))
                    as_user("import os, sys; os.rename(sys.argv[1], sys.argv[1] + '.away'); "
                            "os.symlink(sys.argv[2], sys.argv[1])",
                            os.path.join(home, "exp"), other)
                reached = os.path.join(other if linked else os.path.join(home, "exp"), "root")
                before = tree(reached)
                name = unique("zo-e2e-way")
                ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name,
                                   local_nfs_root_path=root)
                if not linked:
                    self.assertEqual(ack["error_code"], 0)
                    sources = [d.find("source").get("file") for d in
                               domain_xml(ack["new_vm_uuid"]).find("devices").findall("disk")
                               if d.get("device") == "disk"]
                    self.assertTrue(sources)
                    for source in sources:
                        self.assertEqual(os.path.dirname(source), root)
                    continue
                self.assertEqual(ack["error_code"], RECOVERY_FAILED)
                self.assert_no_domain(ack, name)
                self.assertEqual(tree(reached), before)
                self.sandbox.wait_for_log(
                    r"export root %s refused: %s is a link where no link is followed: %s can "
                    r"be changed by others than root; make %s root's" % (
                        re.escape(root), re.escape(os.path.join(home, "exp")), re.escape(home),
                        re.escape(home)))


def qemu_owner(virt_type):
    """The uid and gid libvirt runs qemu as for domains of virt_type (qemu.conf's)."""
    for model in ET.fromstring(virsh("capabilities")).iter("secmodel"):
        if model.findtext("model") == "dac":
            labels = {b.get("type"): b.text for b in model.findall("baselabel")}
            user, group = labels[virt_type].split(":")
            return int(user.lstrip("+")), int(group.lstrip("+"))
    raise AssertionError("libvirt names no user for qemu")


class SwapAfterRecoveryTest(MountTestCase):
    """Once a code 7 or 9 VM is defined, the export puts a symlink or a hard link to a
    root-only host image in place of one of its files. An operator's start then leaves
    that file's owner, group, mode and bytes alone and the VM does not run on it; the VM
    left on its own files starts."""

    def setUp(self):
        super().setUp()
        self.canary = HostCanary()
        self.addCleanup(self.canary.close)
        template = ThrowawayDomain()  # code 9 builds on the first listed domain
        self.addCleanup(template.close)
        # On the export's file system, so that a hard link can reach it.
        self.host_image = os.path.join(self.canary.dir, "root-only.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", self.host_image, "16M"])
        os.chmod(self.host_image, 0o600)
        self.assertEqual(os.stat(self.host_image).st_dev, os.stat(self.export.root).st_dev)

    def recover_point(self, code, name):
        """Restores a new point with code; returns (ack, the moved files by point name)."""
        if code == MOUNT_RECOVERY:
            vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
            files = CHAIN
        else:
            files = ("sys.qcow2", "data.qcow2")
            vm_uuid, ts, rcv = os_point(self.export, files)
            for f in files:
                os.chmod(os.path.join(rcv, f), 0o644)
        ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
        self.assertEqual(ack["error_code"], 0)
        self.drop_nics(ack["new_vm_uuid"])
        return ack, {f: os.path.join(self.export.root, "%s_%s" % (name, f)) for f in files}

    @staticmethod
    def drop_nics(vm_uuid):
        """Code 9 takes its devices from the first listed domain, which beside other tests
        may hold a NIC; on the request's bridge, which this host lacks, no VM starts. Only
        the disks may decide here whether the VM starts."""
        root = domain_xml(vm_uuid)
        devices = root.find("devices")
        nics = devices.findall("interface")
        for nic in nics:
            devices.remove(nic)
        if nics:
            define_domain(ET.tostring(root, encoding="unicode"))

    def test_a_file_swapped_in_after_the_recovery_is_never_opened(self):
        rows = (
            # code, file swapped, how (None: nothing swapped)
            (MOUNT_RECOVERY, "top.qcow2", "symlink"),
            (MOUNT_RECOVERY, "base.qcow2", "hard link"),
            (OS_MOUNT_RECOVERY, "sys.qcow2", "hard link"),
            (OS_MOUNT_RECOVERY, "data.qcow2", "symlink"),
            (MOUNT_RECOVERY, None, None),
            (OS_MOUNT_RECOVERY, None, None),
        )
        for code, swapped, how in rows:
            with self.subTest(code=code, file=swapped, how=how):
                ack, moved = self.recover_point(code, unique("zo-e2e-swap"))
                vm = ack["new_vm_uuid"]
                root = domain_xml(vm)
                owner = qemu_owner(root.get("type"))
                # libvirt relabels none of the files; the agent gave them to qemu's user.
                for source in root.iter("source"):
                    if source.get("file") in moved.values():
                        self.assertEqual([l.attrib for l in source.findall("seclabel")],
                                         [{"model": "dac", "relabel": "no"}])
                for path in moved.values():
                    st = os.stat(path)
                    self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                     owner + (0o644,))
                if how is None:
                    virsh("start", vm)
                    self.assertEqual(virsh("domstate", vm).strip(), "running")
                    virsh_quiet("destroy", vm)
                    continue
                os.unlink(moved[swapped])
                if how == "symlink":
                    os.symlink(self.host_image, moved[swapped])
                else:
                    os.link(self.host_image, moved[swapped])
                before = self.canary.state()
                with self.assertRaises(subprocess.CalledProcessError):
                    virsh("start", vm)
                self.assertEqual(virsh("domstate", vm).strip(), "shut off")
                self.assertEqual(self.canary.state(), before)
                self.assertEqual(before["root-only.qcow2"][:3], (0, 0, 0o600))


class HungExportTest(MountTestCase):
    """An export that stops answering (every call of the NFS-like file system frozen)
    beside a healthy one: the requests on the frozen export fail with 1048 once a step
    took longer than ReplayTimeout, while codes 7, 9, 6, 15 and 25 on everything else
    answer as usual, the export still frozen; once it answers, the work given up stops
    and leaves its points as they were."""

    def setUp(self):
        SandboxTestCase.setUp(self)
        # Three request slots: the two hung requests leave one for everything else.
        self.sandbox.write_agent_conf("ReplayTimeout=4\nMaxRequests=3\n")
        self.export = ExportRoot()
        self.addCleanup(self.export.close)
        self.sandbox.start_agent()
        self.task_id = 0
        self.template = ThrowawayDomain()  # code 9 builds on the first listed domain
        self.addCleanup(self.template.close)
        self.frozen = ExportRoot()
        self.addCleanup(self.frozen.close)
        self.mount = self.sandbox.mount_nfslike(self.frozen.root)
        self.addCleanup(self.mount.close)

    def send(self, body):
        self.task_id += 1
        body = dict(body, task_id=self.task_id)
        return send_request(self.sandbox, body)

    def on_frozen(self, code, vm_uuid, ts, name):
        return self.send({"ctl_code": code, "local_nfs_root_path": self.frozen.root,
                          "vswitch": "zo-e2e-br", "uuid": vm_uuid, "timestamp": ts,
                          "new_vm_name": name})

    def test_a_hung_export_costs_only_its_own_requests(self):
        frozen_points = [(MOUNT_RECOVERY,) + self.frozen.chain_point(saved_xml_devices=False)[:2],
                         (OS_MOUNT_RECOVERY,) + os_point(self.frozen, ["sys.qcow2"])[:2]]
        before = tree(self.frozen.root)
        self.mount.freeze()
        hung = []
        for code, vm_uuid, ts in frozen_points:
            name = unique("zo-e2e-hung")
            hung.append((name, self.on_frozen(code, vm_uuid, ts, name)))
        wait_until = time.monotonic() + 60
        while not self.mount.held():
            self.assertLess(time.monotonic(), wait_until, "no call reached the freeze")
            time.sleep(0.05)

        # Everything else answers while the export stays frozen.
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        self.assertEqual(self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts,
                                      new_vm_name=unique("zo-e2e-mnt"))["error_code"], 0)
        vm_uuid, ts, _ = os_point(self.export, ["sys.qcow2"])
        self.assertEqual(self.recover(OS_MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts,
                                      new_vm_name=unique("zo-e2e-osm"))["error_code"], 0)
        with self.send({"ctl_code": 15, "vm_uuid": self.template.uuid}) as conn:
            self.assertEqual(conn.read_ack().json()["error_code"], 0)
        with self.send({"ctl_code": 25}) as conn:
            self.assertEqual(conn.read_ack().json(), {"agent_ip": "", "error_code": 0})
        # A REBUILD whose point description is no description: refused after its
        # replay of the records, which passes over the frozen export's.
        with self.send({"ctl_code": 6, "uuid": str(uuid.uuid4()),
                        "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": 1,
                        "transport_mode": 1, "is_external_snapshot": False,
                        "storage_pool": "default", "vswitch": "zo-e2e-br",
                        "rebuild": {"new_vmname": unique("zo-e2e-rb")}}) as conn:
            send_stream(conn, b"not a description")
            send_stream(conn, b"not a domain")
            self.assertNotEqual(conn.read_ack().json()["error_code"], 0)

        # The frozen export's requests fail with a code once their step overran.
        for name, conn in hung:
            with conn:
                self.assertEqual(conn.read_ack().json(), {"error_code": RECOVERY_FAILED,
                                                          "new_vm_uuid": ""})
        self.sandbox.wait_for_log(r"export %s did not answer within 4 s: the request fails"
                                  % re.escape(self.frozen.root), count=2)
        # A further one answers at once: the export still hangs.
        code, vm_uuid, ts = frozen_points[0]
        with self.on_frozen(code, vm_uuid, ts, unique("zo-e2e-hung")) as conn:
            self.assertEqual(conn.read_ack().json()["error_code"], RECOVERY_FAILED)
        self.sandbox.wait_for_log(r"export %s still does not answer an earlier request"
                                  % re.escape(self.frozen.root))
        self.assertTrue(self.mount.held(), "the export answered meanwhile")

        # Once it answers, the work given up stops: its points stay as they were.
        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on %s has ended$" % re.escape(self.frozen.root),
                                  count=2)
        self.assertEqual(tree(self.frozen.root), before)
        self.assertFalse(os.listdir(self.sandbox.path("/var/lib/zo/records")))
        for name, _ in hung:
            self.assertFalse([n for n in domain_names() if n.startswith(name)])

    def test_every_spelling_of_a_frozen_export_is_one_hang(self):
        """Spellings of one frozen export root (trailing and doubled slashes, "/./", a
        sub-directory, a link to it) are one storage: once the first request gave up on
        it, each further one answers at once and leaves no thread behind."""
        vm_uuid, ts, _, _ = self.frozen.chain_point(saved_xml_devices=False)
        root = self.frozen.root
        link = tempfile.mkdtemp(prefix="zo-e2e-link-")
        self.addCleanup(shutil.rmtree, link, True)
        os.symlink(root, os.path.join(link, "export"))
        spellings = [root + "/", "/" + root, root + "//", root + "/./", "//%s//" % root,
                     os.path.join(root, "sub"), os.path.join(root, "sub/"),
                     os.path.join(link, "export"), os.path.join(link, "export/")]
        pid = self.sandbox.agents[-1].pid

        def threads():
            return len(os.listdir("/proc/%d/task" % pid))

        def on(spelling):
            return self.send({"ctl_code": MOUNT_RECOVERY, "local_nfs_root_path": spelling,
                              "vswitch": "zo-e2e-br", "uuid": vm_uuid, "timestamp": ts,
                              "new_vm_name": unique("zo-e2e-spelt")})

        before = tree(root)
        idle = threads()
        self.mount.freeze()
        with on(root) as conn:
            self.assertEqual(conn.read_ack().json(), {"error_code": RECOVERY_FAILED,
                                                      "new_vm_uuid": ""})
        self.assertTrue(self.mount.held())
        stuck = threads()
        for spelling in spellings:
            with on(spelling) as conn:
                self.assertEqual(conn.read_ack().json(), {"error_code": RECOVERY_FAILED,
                                                          "new_vm_uuid": ""})
            self.sandbox.wait_for_log(r"export %s still does not answer an earlier request"
                                      % re.escape(spelling))
        # None of them left a thread waiting (its worker ended with its answer).
        deadline = time.monotonic() + 30
        while threads() > stuck and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(threads(), stuck, "a further spelling left a thread")
        self.assertLessEqual(stuck - idle, 2, "more than the one given-up work waits")

        # Once it answers, the work given up ends, and an odd spelling restores as the
        # plain one would.
        self.mount.thaw()
        self.sandbox.wait_for_log(r"work given up on %s has ended$" % re.escape(root))
        self.assertEqual(tree(root), before)
        ack = self.recover(MOUNT_RECOVERY, local_nfs_root_path="//%s//" % root, uuid=vm_uuid,
                           timestamp=ts, new_vm_name=unique("zo-e2e-spelt"))
        self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])


def plain_domain(name, disk=None, fmt="qcow2"):
    """A small type='qemu' domain on the i440FX machine, with one disk of format fmt or
    none."""
    devices = ("<disk type='file' device='disk'><driver name='qemu' type='%s'/>"
               "<source file='%s'/><target dev='vda' bus='virtio'/></disk>" % (fmt, disk)
               if disk else "")
    return ("<domain type='qemu'><name>%s</name><memory unit='MiB'>32</memory><vcpu>1</vcpu>"
            "<os><type arch='x86_64' machine='pc'>hvm</type></os><features><acpi/></features>"
            "<devices><emulator>/usr/bin/qemu-system-x86_64</emulator>%s</devices></domain>"
            % (name, devices))


class OtherVm:
    """Another VM of the host: a domain defined (through virsh_in) on a qcow2 disk in a
    directory beside the export (the same file system), with the disk's bytes, owner,
    mode, header and the domain's definition to compare."""

    def __init__(self, virsh_in):
        self.virsh_in = virsh_in
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-othervm-")
        os.chmod(self.dir, 0o755)
        self.disk = os.path.join(self.dir, "disk.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", self.disk, "16M"])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x5c 0 %d" % MIB, self.disk])
        os.chmod(self.disk, 0o640)
        self.name = unique("zo-e2e-other")
        path = os.path.join(self.dir, "domain.xml")
        with open(path, "w") as f:
            f.write(plain_domain(self.name, self.disk))
        virsh_in("define", path)

    def state(self):
        st = os.stat(self.disk)
        return (sha256_file(self.disk), st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode),
                qemu_info(self.disk).get("backing-filename"),
                self.virsh_in("dumpxml", "--inactive", self.name))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class ExportOwnershipTest(PrivateLibvirtTestCase):
    """What the export holds that is not its own (a mount, a second name of another
    file) and descriptions too large to be real, for codes 7 and 9, on the sandbox's
    own libvirtd: its one template domain is the one code 9 builds on."""

    def setUp(self):
        super().setUp()
        self.canary = HostCanary()
        self.addCleanup(self.canary.close)
        template = os.path.join(self.export.scratch, "template.xml")
        with open(template, "w") as f:
            f.write(plain_domain(unique("zo-e2e-template")))
        self.virsh_in("define", template)

    def assert_no_domain(self, ack, name):
        self.assertFalse([n for n in self.virsh_in("list", "--all", "--name").split()
                          if n.startswith(name)])

    def assert_canary_unreached(self, before, ack):
        self.assertEqual(self.canary.state(), before)

    def test_a_point_on_a_mount_of_its_own(self):
        # Files move into the root by rename, which never leaves one mount: a point on a
        # nested mount (an NFS export of several file systems, a bind mount) is refused
        # with one line naming the mount, and nothing moves. The agent's namespace alone
        # sees the mounts.
        rows = (
            # code, what is mounted, how
            (MOUNT_RECOVERY, "{uuid}", "tmpfs"),
            (MOUNT_RECOVERY, "{uuid}/{ts}", "bind"),
            (OS_MOUNT_RECOVERY, "{uuid}/{ts}", "bind"),
            (OS_MOUNT_RECOVERY, "{uuid}/{ts}/mount_rcv", "bind"),
        )
        for code, mounted, how in rows:
            with self.subTest(code=code, mounted=mounted, how=how):
                if code == MOUNT_RECOVERY:
                    vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
                else:
                    vm_uuid, ts, _ = os_point(self.export, ["sys.qcow2"])
                point = self.export.point(vm_uuid, ts)
                mount = os.path.join(self.export.root,
                                     mounted.format(uuid=vm_uuid, ts=ts))
                aside = tempfile.mkdtemp(prefix="zo-e2e-aside-", dir=self.export.scratch)
                os.rmdir(aside)
                os.rename(mount, aside)
                os.mkdir(mount)
                if how == "tmpfs":
                    self.sandbox.run(["mount", "-t", "tmpfs", "zo-e2e", mount])
                    self.sandbox.run(["cp", "-a", aside + "/.", mount])
                else:
                    self.sandbox.run(["mount", "--bind", aside, mount])
                exported = tree(self.sandbox.path(self.export.root))
                name = unique("zo-e2e-mnt")
                ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
                self.assertEqual(ack["error_code"], RECOVERY_FAILED)
                self.sandbox.wait_for_log(r"%s is a mount of its own below the export root %s: "
                                          % (re.escape(mount), re.escape(self.export.root)))
                self.assert_no_domain(ack, name)
                self.assertEqual(tree(self.sandbox.path(self.export.root)), exported)
                self.sandbox.run(["umount", mount])

        # Benign twin: the same points on the root's own file system restore.
        for code in (MOUNT_RECOVERY, OS_MOUNT_RECOVERY):
            if code == MOUNT_RECOVERY:
                vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
            else:
                vm_uuid, ts, _ = os_point(self.export, ["sys.qcow2"])
            ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=unique("zo-e2e-mnt"))
            self.assertEqual(ack["error_code"], 0)

    def test_point_files_with_a_second_name(self):
        # A point file that is a second name of a host file or of another VM's disk on
        # the export's file system: refused before anything moves, rebases or opens it.
        other = OtherVm(self.virsh_in)
        self.addCleanup(other.close)
        host_image = self.canary.path("host.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", host_image, "16M"])
        os.chmod(host_image, 0o600)
        rows = (
            # code, point file, the file it is a second name of
            (MOUNT_RECOVERY, "top.qcow2", other.disk),
            (MOUNT_RECOVERY, "base.qcow2", host_image),
            (OS_MOUNT_RECOVERY, "sys.qcow2", other.disk),
            (OS_MOUNT_RECOVERY, "sys.qcow2", host_image),
        )
        for code, replaced, target in rows:
            with self.subTest(code=code, image=replaced, target=target):
                if code == MOUNT_RECOVERY:
                    vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
                    image_dir = self.export.point(vm_uuid, ts)
                    keys = {"power_on_flag": True}
                else:
                    vm_uuid, ts, image_dir = os_point(self.export, ["sys.qcow2"])
                    keys = {}
                os.unlink(os.path.join(image_dir, replaced))
                os.link(target, os.path.join(image_dir, replaced))
                before, other_before = self.canary.state(), other.state()
                exported = tree(self.export.root)
                name = unique("zo-e2e-link")
                ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name, **keys)
                self.assertEqual(ack["error_code"], RECOVERY_FAILED)
                self.sandbox.wait_for_log(r"open %s beneath the export root refused: the file "
                                          r"has \d+ names$"
                                          % re.escape(os.path.join(image_dir, replaced)))
                self.assert_no_domain(ack, name)
                self.assertEqual(tree(self.export.root), exported)
                self.assert_canary_unreached(before, ack)
                self.assertEqual(other.state(), other_before)

    def test_oversized_descriptions_are_refused_unread(self):
        # Sparse files of 4 GiB: the agent refuses each by its size, without reading
        # it into memory.
        size = 4 << 30
        rows = (
            (MOUNT_RECOVERY, "backup_vm_info.xml", DESCRIPTION_UNREADABLE),
            (MOUNT_RECOVERY, "{uuid}.xml", RECOVERY_FAILED),
            (OS_MOUNT_RECOVERY, "mount_rcv/vm_build.xml", RECOVERY_FAILED),
        )
        for code, description, answer in rows:
            with self.subTest(code=code, description=description):
                if code == MOUNT_RECOVERY:
                    vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
                else:
                    vm_uuid, ts, _ = os_point(self.export, ["sys.qcow2"])
                path = os.path.join(self.export.point(vm_uuid, ts),
                                    description.format(uuid=vm_uuid))
                os.truncate(path, size)
                exported = tree(self.export.root)
                name = unique("zo-e2e-big")
                ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
                self.assertEqual(ack["error_code"], answer)
                if description == "{uuid}.xml":
                    line = (r"domain definition \S+ holds %d bytes: definition over "
                            r"4 MiB, refused$" % size)
                else:
                    line = (r"description file \S+ holds %d bytes, more than the 1048576 a "
                            r"description may: refused$" % size)
                self.sandbox.wait_for_log(line)
                self.assert_no_domain(ack, name)
                self.assertEqual(tree(self.export.root), exported)
        with open("/proc/%d/status" % self.sandbox.agents[-1].pid) as f:
            peak_kib = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
        self.assertLess(peak_kib, 512 * 1024)



class ExportSwapTest(SandboxTestCase):
    """The server swaps {root}/{uuid} for a link to a host directory right after the
    agent moved the first files (a thread watches for the move; qemu-img waits at its
    first rebase until the swap is done)."""

    def setUp(self):
        super().setUp()
        self.export = ExportRoot()
        self.addCleanup(self.export.close)
        self.bin = tempfile.mkdtemp(prefix="zo-e2e-bin-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.marker = pausing_qemu_img(self.bin, 1)
        path = "PATH=%s:%s" % (self.bin, os.environ.get("PATH", "/usr/bin:/bin"))
        self.sandbox.start_agent(prefix=["env", path])

    def test_swapped_point_fails_with_nothing_outside_the_root_touched(self):
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False, relative=True)
        self.canary = HostCanary(subdir=ts)
        self.addCleanup(self.canary.close)
        before = self.canary.state()
        point = self.export.point(vm_uuid, ts)
        headers = {n: qemu_info(os.path.join(point, n)).get("backing-filename")
                   for n in ("top.qcow2", "mid.qcow2")}
        name = unique("zo-e2e-swap")
        away = os.path.join(self.export.root, vm_uuid + ".away")

        def swap():
            moved = os.path.join(self.export.root, name + "_top.qcow2")
            deadline = time.monotonic() + 120
            while not os.path.exists(moved) and time.monotonic() < deadline:
                time.sleep(0.002)
            os.rename(os.path.join(self.export.root, vm_uuid), away)
            os.symlink(self.canary.dir, os.path.join(self.export.root, vm_uuid))
            open(self.marker + ".go", "w").close()

        swapper = threading.Thread(target=swap)
        swapper.start()
        body = {"ctl_code": MOUNT_RECOVERY, "task_id": 1, "uuid": vm_uuid, "timestamp": ts,
                "new_vm_name": name, "vswitch": "zo-e2e-br", "power_on_flag": True,
                "local_nfs_root_path": self.export.root}
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
        swapper.join()
        if ack.get("new_vm_uuid"):
            self.addCleanup(remove_domain, ack["new_vm_uuid"])
        self.assertEqual(ack["error_code"], RECOVERY_FAILED)
        self.assertEqual(self.canary.state(), before)
        self.assertFalse([n for n in domain_names() if n.startswith(name)])
        # The files went back into the directory they came from, headers as they were.
        self.assertEqual(sorted(os.listdir(self.export.root)), sorted([vm_uuid, vm_uuid + ".away"]))
        moved_back = os.path.join(away, ts)
        self.assertEqual(sorted(os.listdir(moved_back)),
                         sorted(["backup_vm_info.xml", vm_uuid + ".xml", "top.qcow2",
                                 "mid.qcow2", "base.qcow2"]))
        for image, backing in headers.items():
            self.assertEqual(qemu_info(os.path.join(moved_back, image)).get("backing-filename"),
                             backing)


NVRAM_DIR = "/var/lib/libvirt/qemu/nvram"


class MountRecoveryNvramTest(MountTestCase):
    """A UEFI VM: the new VM gets its own copy of the source's variables. The agent's
    NVRAM directory is a tmpfs of the sandbox, so the host's stays untouched."""
    prelude = "\n".join(tmpfs_lines([NVRAM_DIR]))

    def test_new_vm_gets_its_own_nvram_copy(self):
        # The source VM's own file (named after its uuid) is copied; another VM's
        # variables file is not, and the new VM gets fresh variables.
        for own in (True, False):
            with self.subTest(own=own):
                vm_uuid, ts, _, _ = self.export.chain_point(
                    saved_xml_devices=False,
                    os_extra="<loader readonly='yes' type='pflash'>"
                             "/usr/share/OVMF/OVMF_CODE_4M.fd</loader>"
                             "<nvram template='/usr/share/OVMF/OVMF_VARS_4M.fd'>@NVRAM@</nvram>")
                source = "%s/%s_VARS.fd" % (NVRAM_DIR,
                                            vm_uuid if own else unique("zo-e2e-other"))
                self.sandbox.write_file(source, b"\x5a" * 65536)
                saved = os.path.join(self.export.point(vm_uuid, ts), vm_uuid + ".xml")
                with open(saved) as f:
                    text = f.read().replace("@NVRAM@", source)
                with open(saved, "w") as f:
                    f.write(text)
                self.task_id += 1
                with send_request(self.sandbox, {
                        "ctl_code": MOUNT_RECOVERY, "task_id": self.task_id, "uuid": vm_uuid,
                        "timestamp": ts, "new_vm_name": unique("zo-e2e-mnt"), "vswitch": "br0",
                        "local_nfs_root_path": self.export.root}) as conn:
                    ack = conn.read_ack().json()
                # The copy lives only in the sandbox: libvirt must not look for it on
                # undefine.
                self.addCleanup(virsh_quiet, "undefine", "--keep-nvram", ack["new_vm_uuid"])
                self.assertEqual(ack["error_code"], 0)
                nvram = domain_xml(ack["new_vm_uuid"]).findtext("os/nvram")
                self.assertNotEqual(nvram, source)
                self.assertEqual(os.path.dirname(nvram), NVRAM_DIR)
                self.assertEqual(os.path.exists(self.sandbox.path(nvram)), own)
                if own:
                    self.assertEqual(self.sandbox.read_file(nvram),
                                     self.sandbox.read_file(source))


APP_NS = "http://example.org/app/1"
# A point's definition that claims another point as its VM's origin, in each way the
# namespace can be declared: (label, declarations on <domain>, metadata; {claim} is the
# claimed point's attributes).
FORGED_MARKS = (
    ("declared on metadata", "",
     "<metadata xmlns:zo='{ns}'><zo:point {claim}/></metadata>"),
    ("declared on the domain", "xmlns:x='{ns}'", "<metadata><x:point {claim}/></metadata>"),
    ("another prefix", "", "<metadata><f:mark xmlns:f='{ns}' {claim}/></metadata>"),
    ("default namespace of metadata", "", "<metadata xmlns='{ns}'><point {claim}/></metadata>"),
    ("default namespace of the domain", "xmlns='{ns}'",
     "<metadata><point {claim}/></metadata>"),
    ("inside another application's element", "xmlns:x='{ns}'",
     "<metadata><app:info xmlns:app='{app}'><x:point {claim}/></app:info></metadata>"),
)
# Another application's metadata, as libvirt writes it and with its prefix declared on
# the domain: it stays.
FOREIGN_METADATA = (
    ("declared on its element", "",
     "<metadata><app:info xmlns:app='{app}'><app:note>kept</app:note></app:info></metadata>"),
    ("declared on the domain", "xmlns:app='{app}'",
     "<metadata><app:info><app:note>kept</app:note></app:info></metadata>"),
)


class RestoredBeforeTest(MountTestCase):
    """The mark of the point a VM is made of is the agent's own: a point's definition
    that claims another point keeps no such claim, and a repeated request is answered
    by the VM made only while it is still what the recovery left."""

    def point_with(self, declarations, metadata, claim=""):
        """A chain point whose saved definition carries metadata; returns the request's
        keys."""
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        saved = os.path.join(self.export.point(vm_uuid, ts), vm_uuid + ".xml")
        with open(saved) as f:
            text = f.read()
        fill = {"ns": RESTORED_FROM_NS, "app": APP_NS, "claim": claim}
        with open(saved, "w") as f:
            f.write(with_metadata(text, metadata.format(**fill), declarations.format(**fill)))
        return {"uuid": vm_uuid, "timestamp": ts, "new_vm_name": unique("zo-e2e-mark")}

    def assert_own_mark(self, made, keys):
        marks = restored_from_marks(domain_xml(made))
        self.assertEqual(len(marks), 1, marks)
        self.assertEqual((marks[0]["root"], marks[0]["uuid"], marks[0]["timestamp"]),
                         (self.export.root, keys["uuid"], keys["timestamp"]))
        self.assertRegex(marks[0]["volumes"], r"^\d+:\d+:0:\d+:[\d.]+:[\d.]+(,|$)")

    def assert_answered_by(self, keys, made):
        ack = self.recover(MOUNT_RECOVERY, **keys)
        self.assertEqual(ack, {"error_code": 0, "new_vm_uuid": made})
        self.sandbox.wait_for_log(r"backup point %s was restored before as vm %s$"
                                  % (re.escape(self.export.point(keys["uuid"],
                                                                 keys["timestamp"])), made))

    def test_a_forged_mark_is_dropped_and_answers_nothing(self):
        for label, declarations, metadata in FORGED_MARKS:
            with self.subTest(label):
                claimed = {"uuid": str(uuid.uuid4()), "timestamp": "20260101000000",
                           "new_vm_name": unique("zo-e2e-claimed")}
                claim = "root='%s' uuid='%s' timestamp='%s'" % (
                    self.export.root, claimed["uuid"], claimed["timestamp"])
                keys = self.point_with(declarations, metadata, claim)
                ack = self.recover(MOUNT_RECOVERY, **keys)
                self.assertEqual(ack["error_code"], 0)
                made = ack["new_vm_uuid"]
                self.assert_own_mark(made, keys)
                self.assertNotIn(claimed["uuid"], virsh("dumpxml", "--inactive", made))
                # The claimed point does not exist: refused, and no VM is its answer.
                before = tree(self.export.root)
                ack = self.recover(MOUNT_RECOVERY, **claimed)
                self.assertEqual(ack, {"error_code": DESCRIPTION_UNREADABLE, "new_vm_uuid": ""})
                self.assert_no_domain(ack, claimed["new_vm_name"])
                self.assertEqual(tree(self.export.root), before)
                # The server's genuine retry of the forging point is answered by its VM.
                self.assert_answered_by(keys, made)

    def test_another_applications_metadata_stays(self):
        for label, declarations, metadata in FOREIGN_METADATA:
            with self.subTest(label):
                keys = self.point_with(declarations, metadata)
                ack = self.recover(MOUNT_RECOVERY, **keys)
                self.assertEqual(ack["error_code"], 0)
                made = ack["new_vm_uuid"]
                info = domain_xml(made).find("metadata/{%s}info" % APP_NS)
                self.assertIsNotNone(info, virsh("dumpxml", "--inactive", made))
                self.assertEqual([(e.tag, e.text) for e in info],
                                 [("{%s}note" % APP_NS, "kept")])
                self.assert_own_mark(made, keys)
                self.assert_answered_by(keys, made)

    def test_a_copied_mark_is_no_answer(self):
        # Someone with libvirt rights copies the definition of the VM a code 7 made, mark
        # and disk, adds a CD-ROM of a root 0600 host file, undefines the VM and defines
        # the copy (under a UUID of its own, or the VM's): the server's retry, asking for
        # a start, neither answers with the copy nor starts it. Before that, the retry is
        # answered by the VM the agent made.
        canary = HostCanary()
        self.addCleanup(canary.close)
        secret = canary.path("secret")
        for new_uuid, why in ((True, "this agent has no record of making it so"),
                              (False, "it names %s, no file its restore moved" % secret)):
            with self.subTest(new_uuid=new_uuid):
                keys = self.point_with("", "")
                made = self.recover(MOUNT_RECOVERY, **keys)["new_vm_uuid"]
                self.assert_answered_by(keys, made)
                root = domain_xml(made)
                copy = str(uuid.uuid4()) if new_uuid else made
                root.find("uuid").text = copy
                root.find("name").text = unique("zo-e2e-copy")
                cdrom = ET.SubElement(root.find("devices"), "disk", type="file", device="cdrom")
                ET.SubElement(cdrom, "driver", name="qemu", type="raw")
                ET.SubElement(cdrom, "source", file=secret)
                ET.SubElement(cdrom, "target", dev="hdd", bus="ide")
                ET.SubElement(cdrom, "readonly")
                virsh("undefine", made)
                define_domain(ET.tostring(root, encoding="unicode"))
                self.forget_domain(copy)
                self.assertEqual(len(restored_from_marks(domain_xml(copy))), 1)
                before = canary.state()
                ack = self.recover(MOUNT_RECOVERY, power_on_flag=True, **keys)
                self.assertEqual(ack, {"error_code": DESCRIPTION_UNREADABLE, "new_vm_uuid": ""})
                self.assertEqual(virsh("domstate", copy).strip(), "shut off")
                self.assertEqual(canary.state(), before)
                self.sandbox.wait_for_log(
                    r"vm %s was made of backup point %s, but %s: not the answer to this "
                    r"request$" % (copy, re.escape(self.export.point(keys["uuid"],
                                                                      keys["timestamp"])),
                                   re.escape(why)))

    def test_a_vm_changed_since_is_no_answer(self):
        # The VM the first request made, changed since: a retry is not answered by it,
        # and with its point gone the request fails; the VM stays as it is.
        def touched(made, name):
            base = os.path.join(self.export.root, name + "_base.qcow2")
            st = os.stat(base)
            os.utime(base, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
            return "its volumes changed since"

        def started(made, name):
            virsh("start", made)
            virsh("destroy", made)
            return "it was started since"

        for change in (touched, started):
            with self.subTest(change.__name__):
                keys = self.point_with("", "")
                ack = self.recover(MOUNT_RECOVERY, **keys)
                self.assertEqual(ack["error_code"], 0)
                made = ack["new_vm_uuid"]
                why = change(made, keys["new_vm_name"])
                definition = virsh("dumpxml", "--inactive", made)
                ack = self.recover(MOUNT_RECOVERY, **keys)
                self.assertEqual(ack, {"error_code": DESCRIPTION_UNREADABLE, "new_vm_uuid": ""})
                self.sandbox.wait_for_log(
                    r"vm %s was made of backup point %s, but %s: not the answer to this "
                    r"request$" % (made, re.escape(self.export.point(keys["uuid"],
                                                                      keys["timestamp"])), why))
                self.assertEqual(virsh("dumpxml", "--inactive", made), definition)


if __name__ == "__main__":
    unittest.main()
