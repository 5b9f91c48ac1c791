"""OS-mount recovery (control code 9): a VM built from the host's first listed domain
(the template) and a backup point's mount_rcv/vm_build.xml, defined on the point's
images moved into the export root.

Which domain libvirt lists first is not ours to choose (other tests define domains on
the same libvirtd), so one domain of our own makes sure there is a template and the
checks look only at what the recovery sets, never at what the template brings. A host
without any domain is a libvirtd of the sandbox's own, started on empty state.
"""

import os
import re
import shutil
import tempfile
import unittest
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import run
from mount_fixture import (MountTestCase, PrivateLibvirtTestCase, domain_xml, restored_from_marks,
                           tree, unique)
from zo_harness import ThrowawayDomain, virsh

OS_MOUNT_RECOVERY = 9
RECOVERY_FAILED = 1048
LINUX_CLIENT = 110


def os_point(export, images, listed=None, cpu_num=1):
    """A point whose vm_build.xml lists `listed` (default: images) and whose
    mount_rcv holds a small qcow2 image per name of `images`."""
    vm_uuid, ts = str(uuid.uuid4()), "t%s" % uuid.uuid4().hex[:8]
    rcv = os.path.join(export.point(vm_uuid, ts), "mount_rcv")
    os.makedirs(rcv)
    for name in images:
        run(["qemu-img", "create", "-q", "-f", "qcow2", os.path.join(rcv, name), "8M"])
    disks = "".join("<disk><disk_file_name>%s</disk_file_name></disk>" % n
                    for n in (images if listed is None else listed))
    with open(os.path.join(rcv, "vm_build.xml"), "w") as f:
        f.write("<vm_info><client_real_os_type>%d</client_real_os_type><memMB>64</memMB>"
                "<cpu_num>%d</cpu_num><disk_info>%s</disk_info></vm_info>"
                % (LINUX_CLIENT, cpu_num, disks))
    return vm_uuid, ts


class OsMountRecoveryTest(MountTestCase):

    def setUp(self):
        super().setUp()
        template = ThrowawayDomain()
        self.addCleanup(template.close)

    def test_vm_built_from_the_template_on_the_moved_images(self):
        vm_uuid, ts = os_point(self.export, ["sys.qcow2", "data.qcow2"])
        name = unique("zo-e2e-osm")
        ack = self.recover(OS_MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
        self.assertEqual(ack["error_code"], 0)
        self.assertRegex(ack["new_vm_uuid"], r"^[0-9a-f-]{36}$")
        self.assertFalse(os.path.exists(self.export.point(vm_uuid, ts)))

        root = domain_xml(ack["new_vm_uuid"])
        self.assertEqual(root.findtext("name"), name)
        self.assertIsNone(root.find("title"))
        for tag in ("memory", "currentMemory"):
            self.assertEqual((root.find(tag).get("unit"), root.findtext(tag)), ("KiB", "65536"))
        vcpu = root.find("vcpu")
        self.assertEqual(vcpu.get("current", vcpu.text), "1")
        disks = [(d.get("type"), d.get("device"), d.find("driver").attrib,
                  d.find("source").get("file"), d.find("target").attrib)
                 for d in root.find("devices").findall("disk")]
        driver = {"name": "qemu", "type": "qcow2", "cache": "none"}
        self.assertEqual(disks, [
            ("file", "disk", driver, os.path.join(self.export.root, name + "_sys.qcow2"),
             {"dev": "hda", "bus": "ide"}),
            ("file", "disk", driver, os.path.join(self.export.root, name + "_data.qcow2"),
             {"dev": "hdb", "bus": "ide"}),
        ])
        for _, _, _, path, _ in disks:
            self.assertTrue(os.path.isfile(path), path)
        # A client above WIN10_X32 runs on the fixed CPU model.
        self.assertEqual(root.findtext("cpu/model"), "core2duo")
        for nic in root.find("devices").findall("interface"):
            self.assertEqual((nic.get("type"), nic.find("source").attrib),
                             ("bridge", {"bridge": "zo-e2e-br"}))
        self.assertRegex(virsh("domstate", ack["new_vm_uuid"]).strip(), "shut off")
        self.sandbox.wait_for_log(r"\[task_id = 1\] request: .*execution successful$")

    def test_failures_move_nothing_and_define_nothing(self):
        missing_uuid, missing_ts = os_point(self.export, ["sys.qcow2"],
                                            listed=["sys.qcow2", "gone.qcow2"])
        many_uuid, many_ts = os_point(self.export, [], listed=["d%d.qcow2" % i for i in range(27)])
        bad_uuid, bad_ts = os_point(self.export, ["sys.qcow2"], listed=["../sys.qcow2"])
        # Five IDE disks: more than any template machine type holds (four on pc).
        five_uuid, five_ts = os_point(self.export, ["d%d.qcow2" % i for i in range(5)])
        # Never two disks from one file (the twin: two images, one disk each, above).
        twice_uuid, twice_ts = os_point(self.export, ["sys.qcow2"],
                                        listed=["sys.qcow2", "sys.qcow2"])
        before = tree(self.export.root)
        cases = [
            ("an image missing after one moved", missing_uuid, missing_ts),
            ("more disks than hd letters", many_uuid, many_ts),
            ("more IDE disks than the machine type holds", five_uuid, five_ts),
            ("an image name with a slash", bad_uuid, bad_ts),
            ("one image for two disks", twice_uuid, twice_ts),
            ("no backup point", str(uuid.uuid4()), "nothing"),
        ]
        for label, point_uuid, point_ts in cases:
            with self.subTest(label):
                name = unique("zo-e2e-osm")
                ack = self.recover(OS_MOUNT_RECOVERY, uuid=point_uuid, timestamp=point_ts,
                                   new_vm_name=name)
                self.assertEqual(ack["error_code"], RECOVERY_FAILED)
                self.assert_no_domain(ack, name)
                self.assertEqual(tree(self.export.root), before)
        self.sandbox.wait_for_log(r"request: .*execution failed, \[error_code:1048\]$",
                                  count=len(cases))
        # Refused before any move or definition, not left to libvirt.
        self.sandbox.wait_for_log(r"5 ide disks: machine type \[[^]]*\] holds [04]$")
        self.sandbox.wait_for_log(r"vm build file refused: two disks are both named sys\.qcow2$")


class HostWithoutDomainsTest(PrivateLibvirtTestCase):
    """A libvirtd of the sandbox's own, on empty state: a host without any domain."""

    def setUp(self):
        super().setUp()
        self.assertEqual(self.virsh_in("list", "--all", "--name").split(), [])

    def test_hostile_point_names_are_refused_untouched(self):
        vm_uuid, ts = os_point(self.export, ["sys.qcow2"])
        before = tree(self.export.root)
        for label, point_uuid, point_ts in (("uuid climbs up", "..", vm_uuid),
                                            ("absolute uuid", "/etc", ts),
                                            ("timestamp with a slash", vm_uuid, "../" + ts)):
            with self.subTest(label):
                name = unique("zo-e2e-osm")
                ack = self.recover(OS_MOUNT_RECOVERY, uuid=point_uuid, timestamp=point_ts,
                                   new_vm_name=name)
                self.assertEqual(ack, {"error_code": 6047, "new_vm_uuid": ""})
                self.assert_no_domain(ack, name)
                self.assertEqual(tree(self.export.root), before)
        self.assertNotIn("execution successful", self.sandbox.log_text())

    def test_no_template_no_vm(self):
        vm_uuid, ts = os_point(self.export, ["sys.qcow2"])
        before = tree(self.export.root)
        ack = self.recover(OS_MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts,
                           new_vm_name=unique("zo-e2e-osm"))
        self.assertEqual(ack, {"error_code": RECOVERY_FAILED, "new_vm_uuid": ""})
        self.assertEqual(tree(self.export.root), before)
        listed = self.sandbox.run(["virsh", "-c", "qemu:///system", "list", "--all", "--name"])
        self.assertEqual(listed.stdout.decode().split(), [])


class DirectBootTemplateTest(PrivateLibvirtTestCase):
    """The host's one domain, code 9's template, boots by direct kernel boot (as a VM
    being installed from a tree does: an installer's kernel, initrd, command line and a
    device tree, in a directory BootFileDirs allows): the new VM boots from its own
    images, with none of them. The twin: a template that boots from its disk."""

    def setUp(self):
        super().setUp()
        self.boot = tempfile.mkdtemp(prefix="zo-e2e-osm-boot-")
        self.addCleanup(shutil.rmtree, self.boot, True)
        os.chmod(self.boot, 0o755)
        for name in ("vmlinuz", "initrd.img", "board.dtb"):
            with open(os.path.join(self.boot, name), "wb") as f:
                f.write(b"\0" * 4096)
            os.chmod(os.path.join(self.boot, name), 0o644)
        # Files a restored VM may boot from: the template's would pass the filter.
        self.sandbox.agents[-1].stop()
        self.sandbox.write_agent_conf("BootFileDirs=%s\n" % self.boot)
        self.sandbox.start_agent()

    def test_the_new_vm_boots_from_its_own_images(self):
        direct = ("<kernel>{0}/vmlinuz</kernel><initrd>{0}/initrd.img</initrd>"
                  "<cmdline>console=ttyS0 inst.repo=cdrom</cmdline><dtb>{0}/board.dtb</dtb>"
                  .format(self.boot))
        for label, boot in (("direct kernel boot", direct), ("from its disk", "<boot dev='hd'/>")):
            with self.subTest(label):
                template = unique("zo-e2e-tmpl")
                path = os.path.join(self.export.scratch, template + ".xml")
                with open(path, "w") as f:
                    f.write("<domain type='qemu'><name>%s</name><memory unit='MiB'>32</memory>"
                            "<vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type>%s"
                            "</os><devices><emulator>/usr/bin/qemu-system-x86_64</emulator>"
                            "</devices></domain>" % (template, boot))
                self.virsh_in("define", path)
                self.assertEqual(self.virsh_in("list", "--all", "--name").split(), [template])
                before = self.virsh_in("dumpxml", "--inactive", template)
                vm_uuid, ts = os_point(self.export, ["sys.qcow2"])
                ack = self.recover(OS_MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts,
                                   new_vm_name=unique("zo-e2e-osm"))
                self.assertEqual(ack["error_code"], 0)
                made = ET.fromstring(self.virsh_in("dumpxml", "--inactive", ack["new_vm_uuid"]))
                self.assertEqual([(e.tag, e.attrib) for e in made.find("os") if e.tag != "type"],
                                 [("boot", {"dev": "hd"})])
                self.assertNotIn(self.boot, ET.tostring(made).decode())
                self.assertEqual(self.virsh_in("dumpxml", "--inactive", template), before)
                for domain in (ack["new_vm_uuid"], template):
                    self.virsh_in("undefine", domain)


class TemplateMadeByARecoveryTest(PrivateLibvirtTestCase):
    """The host's one domain, code 9's template, is a VM that a code 7 made: its mark
    names its own point, and no VM built on it takes that mark."""

    def test_each_vm_is_the_answer_for_its_own_point_alone(self):
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        first = {"uuid": vm_uuid, "timestamp": ts, "new_vm_name": unique("zo-e2e-tmpl")}
        ack = self.recover(7, **first)
        self.assertEqual(ack["error_code"], 0)
        template = ack["new_vm_uuid"]
        self.assertEqual(self.virsh_in("list", "--all", "--uuid").split(), [template])

        os_uuid, os_ts = os_point(self.export, ["sys.qcow2"])
        second = {"uuid": os_uuid, "timestamp": os_ts, "new_vm_name": unique("zo-e2e-osm")}
        ack = self.recover(OS_MOUNT_RECOVERY, **second)
        self.assertEqual(ack["error_code"], 0)
        made = ack["new_vm_uuid"]
        marks = restored_from_marks(ET.fromstring(self.virsh_in("dumpxml", "--inactive", made)))
        self.assertEqual([(m["uuid"], m["timestamp"]) for m in marks], [(os_uuid, os_ts)])

        # The server's retries: each point is answered by its own VM.
        for code, keys, vm in ((OS_MOUNT_RECOVERY, second, made), (7, first, template)):
            ack = self.recover(code, **keys)
            self.assertEqual(ack, {"error_code": 0, "new_vm_uuid": vm})
            self.sandbox.wait_for_log(r"backup point %s was restored before as vm %s$" % (
                re.escape(self.export.point(keys["uuid"], keys["timestamp"])), vm))


if __name__ == "__main__":
    unittest.main()
