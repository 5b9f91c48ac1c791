"""Mount recovery (control code 7): a VM defined straight on a backup point's files,
moved from {root}/{uuid}/{ts} into the export root and rebased onto their new names.

Each point is a three-file qcow2 chain made at a source directory that no longer
exists, so a VM that runs at all runs on the moved files. The saved domain XML is the
one of a running VM (the chain in nested backingStore) with a cdrom and an interface
on a libvirt network.
"""

import os
import re
import subprocess
import unittest
import uuid

from backup_fixture import MIB, qemu_info, result_code, run
from mount_fixture import (MountTestCase, domain_xml, guest_digest, saved_domain_xml, title_of,
                           tree, unique)
from zo_harness import send_request, tmpfs_lines, virsh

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
        # The source's MAC is gone; libvirt gave the new VM one of its own.
        self.assertNotEqual(nic.find("mac").get("address"), "52:54:00:6a:01:02")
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

    def test_hostile_paths_are_refused_untouched(self):
        vm_uuid, ts, _, _ = self.export.chain_point()
        before = tree(self.export.root)
        name = unique("zo-e2e-mnt")
        cases = {
            "uuid climbs up": {"uuid": "..", "timestamp": vm_uuid},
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


def virsh_quiet(*args):
    subprocess.run(["virsh", "-c", "qemu:///system"] + list(args), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120)


if __name__ == "__main__":
    unittest.main()
