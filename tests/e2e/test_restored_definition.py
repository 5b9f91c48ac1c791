"""What a restored VM's definition may name, on every road that defines one: code 6 as a
new VM (REBUILD) and over the original (ORIGIN), code 7 (mount recovery) and code 9
(the host's first domain as the template).

Each road gets a definition carrying one element per way libvirt would read, write or
run a host file, every one of them aimed at a bait directory. The defined XML must not
name the bait, and the bait files must stay as they were (no chown, no copy beside
them). Real devices of real VMs (UEFI firmware, an installation ISO in a pool, the
guest-agent channel, a VNC console) stay, and the restored VM starts under TCG.

A second table holds what would give the VM a resource of the host or of another
domain (the host's link, real-time priority, the host's identity, a console on every
address, another domain's disk, another domain's identity); a restored disk chain is
named in the definition file by file. What is host-wide (user-mode networking, which
reaches the host's loopback services, and fixed console ports) stays only with the
original VM that has it now.

Restored VMs have an interface on a bridge of the host's own, made for this module.
"""

import hashlib
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, run, sha256_file
from mount_fixture import MountTestCase, PrivateLibvirtTestCase, domain_xml, unique
from test_restore_crash import CLEANED, restore_killed_at_its_placement
from test_whole_vm_recovery import (ORIGIN, REBUILD, BackupPoint, Pool, RecoveryTestCase,
                                    SourceVm, describe)
from zo_harness import (define_domain, libvirt_connection, remove_domain, send_request,
                        virsh, virsh_quiet)

NVRAM_DIR = "/var/lib/libvirt/qemu/nvram"
BRIDGE = "zoe2e" + uuid.uuid4().hex[:8]
BRIDGED = ("<interface type='bridge'><source bridge='%s'/><model type='virtio'/></interface>"
           % BRIDGE)


def setUpModule():
    run(["ip", "link", "add", BRIDGE, "type", "bridge"])
    run(["ip", "link", "set", BRIDGE, "up"])


def tearDownModule():
    subprocess.run(["ip", "link", "del", BRIDGE], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
QEMU_NS = "xmlns:qemu='http://libvirt.org/schemas/domain/qemu/1.0'"


class Bait:
    """Host files a hostile definition aims at; owns its directory."""

    FILES = ("passwd", "shadow", "x.log", "evil.sh", "cd.iso")

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-bait-")
        os.chmod(self.dir, 0o755)
        for name in self.FILES:
            with open(self.path(name), "wb") as f:
                f.write(("bait %s\n" % name).encode() * 64)
        os.chmod(self.path("shadow"), 0o600)
        os.chmod(self.path("evil.sh"), 0o755)
        self.before = self.state()

    def path(self, name):
        return os.path.join(self.dir, name)

    def state(self):
        found = {}
        for name in sorted(os.listdir(self.dir)):
            st = os.lstat(self.path(name))
            with open(self.path(name), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            found[name] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), digest)
        return found

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def hostile(bait, template=False):
    """(element label, the bait path it names, where it goes, XML) per hostile element;
    where is top (domain child), os or devices."""
    b = bait.path
    rows = [
        ("second disk on a host file", b("passwd"), "devices",
         "<disk type='file' device='disk'><driver name='qemu' type='raw'/>"
         "<source file='%s'/><target dev='vdy' bus='virtio'/></disk>" % b("passwd")),
        ("lun on a host device", b("lun"), "devices",
         "<disk type='block' device='lun'><source dev='%s'/>"
         "<target dev='sdz' bus='scsi'/></disk>" % b("lun")),
        ("cdrom on a host file", b("shadow"), "devices",
         "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
         "<source file='%s'/><target dev='hdd' bus='ide'/><readonly/></disk>" % b("shadow")),
        ("filesystem passthrough", b("share"), "devices",
         "<filesystem type='mount' accessmode='passthrough'><source dir='%s'/>"
         "<target dir='zo'/></filesystem>" % b("share")),
        ("serial into a file", b("x.log"), "devices",
         "<serial type='file'><source path='%s'/><target port='1'/></serial>" % b("x.log")),
        ("serial on a unix socket", b("serial.sock"), "devices",
         "<serial type='unix'><source mode='bind' path='%s'/><target port='2'/></serial>"
         % b("serial.sock")),
        ("pty channel with a log file", b("chan.log"), "devices",
         "<channel type='pty'><log file='%s'/><target type='virtio' name='zo.e2e.0'/>"
         "</channel>" % b("chan.log")),
        ("audio into a file", b("x.wav"), "devices",
         "<audio id='7' type='file' path='%s'/>" % b("x.wav")),
        ("rng on a host file", b("rng"), "devices",
         "<rng model='virtio'><backend model='random'>%s</backend></rng>" % b("rng")),
        ("ethernet interface script", b("evil.sh"), "devices",
         "<interface type='ethernet'><script path='%s'/><model type='virtio'/></interface>"
         % b("evil.sh")),
        ("vhostuser socket", b("vhu.sock"), "devices",
         "<interface type='vhostuser'><source type='unix' path='%s' mode='client'/>"
         "<model type='virtio'/></interface>" % b("vhu.sock")),
        ("vnc on a socket", b("vnc.sock"), "devices",
         "<graphics type='vnc' socket='%s'/>" % b("vnc.sock")),
        ("tpm passthrough", b("tpm0"), "devices",
         "<tpm model='tpm-tis'><backend type='passthrough'><device path='%s'/></backend></tpm>"
         % b("tpm0")),
        ("evdev input", b("event0"), "devices",
         "<input type='evdev'><source dev='%s'/></input>" % b("event0")),
        ("smartcard database", b("nssdb"), "devices",
         "<smartcard mode='host-certificates'><certificate>a</certificate>"
         "<certificate>b</certificate><certificate>c</certificate>"
         "<database>%s</database></smartcard>" % b("nssdb")),
        ("qemu command line", b("fwcfg"), "top",
         "<qemu:commandline><qemu:arg value='-fw_cfg'/>"
         "<qemu:arg value='name=opt/zo,file=%s'/></qemu:commandline>" % b("fwcfg")),
        ("fw_cfg entry from a file", b("sysinfo"), "top",
         "<sysinfo type='fwcfg'><entry name='opt/zo.e2e' file='%s'/></sysinfo>" % b("sysinfo")),
        ("blkiotune device", b("blkdev"), "top",
         "<blkiotune><device><path>%s</path><weight>200</weight></device></blkiotune>"
         % b("blkdev")),
        ("acpi table", b("acpi"), "os", "<acpi><table type='slic'>%s</table></acpi>" % b("acpi")),
        ("kernel", b("kernel"), "os", "<kernel>%s</kernel>" % b("kernel")),
    ]
    # libvirt itself refuses to define a domain with these: no template has them.
    if not template:
        rows.append(("emulator", b("qemu"), "devices", "<emulator>%s</emulator>" % b("qemu")))
        rows.append(("nvram", b("nvram"), "os", "<nvram>%s</nvram>" % b("nvram")))
    return rows


def parts(rows):
    """The rows joined per place: {top, os, devices} -> XML text."""
    return {where: "".join(x for _, _, w, x in rows if w == where)
            for where in ("top", "os", "devices")}


def host_resources(bait, other):
    """(element label, check, where it goes, XML) per element that would give the VM a
    resource of the host or of another domain (other: a SourceVm); check(root) holds
    when the defined VM keeps none of it."""
    return [
        ("direct interface in passthrough mode",
         lambda root: [i.get("type") for i in root.iter("interface")] == ["bridge"], "devices",
         "<interface type='direct'><source dev='lo' mode='passthrough'/>"
         "<model type='virtio'/></interface>"),
        ("real-time schedulers",
         lambda root: (root.findtext("cputune/shares"), root.find("cputune/vcpusched"),
                       root.find("cputune/emulatorsched")) == ("2048", None, None), "top",
         "<cputune><shares>2048</shares><vcpusched vcpus='0' scheduler='fifo' priority='99'/>"
         "<emulatorsched scheduler='fifo' priority='99'/></cputune>"),
        ("the host's identity", lambda root: root.find("os/smbios") is None, "os",
         "<smbios mode='host'/>"),
        ("writable floppy on another domain's disk",
         lambda root: [(d.find("source"), d.find("readonly") is not None)
                       for d in root.iter("disk") if d.get("device") == "floppy"]
         == [(None, True)], "devices",
         "<disk type='file' device='floppy'><driver name='qemu' type='raw'/>"
         "<source file='%s'/><target dev='fda' bus='fdc'/></disk>" % other.vdb),
        ("kernel outside a pool with its command line",
         lambda root: [root.find("os/" + e) for e in ("kernel", "initrd", "cmdline")]
         == [None, None, None], "os",
         "<kernel>%s</kernel><initrd>%s</initrd><cmdline>console=ttyS0</cmdline>"
         % (bait.path("kernel"), bait.path("initrd"))),
    ]


def vnc(address):
    return ("<graphics type='vnc' port='-1' autoport='yes' listen='%s'>"
            "<listen type='address' address='%s'/></graphics>" % (address, address))


# What a real VM brings and must keep: its firmware, the guest agent, a VNC console and
# a bridged interface.
KEPT_DEVICES = ("<channel type='unix'><source mode='bind'/>"
                "<target type='virtio' name='org.qemu.guest_agent.0'/></channel>"
                + vnc("127.0.0.1") + BRIDGED)


def domain_text(name, vm_uuid, disk, place, os_extra="", emulator=True, cdrom="",
                kept=KEPT_DEVICES):
    """A type='qemu' domain on one raw disk with the hostile places filled in."""
    return ("<domain type='qemu' %s><name>%s</name><uuid>%s</uuid>"
            "<memory unit='MiB'>64</memory><vcpu>1</vcpu>%s"
            "<os><type arch='x86_64' machine='pc'>hvm</type>%s%s</os>"
            "<features><acpi/></features><devices>%s"
            "<disk type='file' device='disk'><driver name='qemu' type='raw'/>"
            "<source file='%s'/><target dev='vda' bus='virtio'/></disk>%s%s%s"
            "</devices></domain>"
            % (QEMU_NS, name, vm_uuid, place["top"], os_extra, place["os"],
               "<emulator>/usr/bin/qemu-system-x86_64</emulator>" if emulator else "",
               disk, cdrom, kept, place["devices"]))


class RefusalChecks:
    """Checks shared by every road."""

    def assert_bait_untouched(self, text, bait, rows):
        for label, path, _, _ in rows:
            with self.subTest(element=label):
                self.assertFalse(path in text, "%s names %s" % (label, path))
        self.assertFalse(bait.dir in text, "the definition names the bait:\n" + text)
        self.assertEqual(bait.state(), bait.before)

    def assert_real_devices_kept(self, root, listen=None):
        """listen: the console's address, None where the document's address goes and
        libvirt's configured default applies."""
        devices = root.find("devices")
        channel = [c for c in devices.findall("channel") if c.get("type") == "unix"]
        self.assertEqual([c.find("target").get("name") for c in channel],
                         ["org.qemu.guest_agent.0"])
        graphics = devices.findall("graphics")
        self.assertEqual([(g.get("type"), g.get("listen"),
                           [(l.get("type"), l.get("address")) for l in g.findall("listen")])
                          for g in graphics],
                         [("vnc", listen, [("address", listen)])])
        self.assertEqual([(i.get("type"), i.find("source").get("bridge"))
                          for i in devices.findall("interface")], [("bridge", BRIDGE)])


class WholeVmTestCase(RecoveryTestCase, RefusalChecks):
    """Code 6 with a one-disk point of a given domain XML."""

    def setUp(self):
        super().setUp()
        self.bait = Bait()
        self.addCleanup(self.bait.close)
        self.rows = hostile(self.bait)
        self.content = b"\x5a" * MIB + b"\0" * (3 * MIB)

    def point(self, vm_uuid, name, disk, xml):
        chain = [{"path": disk, "format": "raw", "capacity": str(len(self.content)),
                  "allocation": str(len(self.content)), "backing_store": ""}]
        return BackupPoint(describe(vm_uuid, name, [chain]), xml.encode(),
                           [[(disk, self.content)]])

    def original_pool(self, made=True):
        """(pool, disk) of an original VM: a started pool, with its disk.raw when made."""
        pool = Pool("orig")
        self.addCleanup(pool.close)
        disk = pool.path("disk.raw")
        if made:
            with open(disk, "wb") as f:
                f.write(b"\0" * len(self.content))
            os.chmod(disk, 0o644)
        pool.start()
        return pool, disk

    def gone_original(self):
        """(pool, uuid, name) of an original VM that is not defined, its pool empty."""
        pool = Pool("orig")
        self.addCleanup(pool.close)
        pool.start()
        vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-orig")
        self.new_domains.append(name)
        return pool, vm_uuid, name

    def original_on_zeros(self, prefix):
        """(disk, uuid, name) of an original VM to be: a raw disk of zeros in a pool of
        its own, the domain not defined yet."""
        _, disk = self.original_pool()
        vm_uuid, name = str(uuid.uuid4()), unique(prefix)
        self.new_domains.append(name)
        return disk, vm_uuid, name

    def uefi(self, nvram):
        return ("<loader readonly='yes' type='pflash'>%s</loader><nvram>%s</nvram>"
                % (OVMF_CODE, nvram))


class WholeVmRoadsTest(WholeVmTestCase):
    """Code 6: a one-disk point restored as a new VM and over an original VM that is no
    longer there."""

    def test_rebuild_drops_every_host_path_and_starts(self):
        vm_uuid = str(uuid.uuid4())
        xml = domain_text("zo-e2e-src", vm_uuid, "/vms/zo-e2e/disk.raw", parts(self.rows),
                          emulator=False)
        name = unique("zo-e2e-new")
        # No switch asked for: the interface keeps its own network (user mode here).
        ack, _ = self.restore(self.point(vm_uuid, "zo-e2e-src", "/vms/zo-e2e/disk.raw", xml),
                              REBUILD, name=name, vswitch="")
        self.assertEqual(ack, {"error_code": 0})
        text = virsh("dumpxml", "--inactive", "--security-info", name)
        self.assert_bait_untouched(text, self.bait, self.rows)
        root = ET.fromstring(text)
        (disk,) = root.find("devices").findall("disk")
        self.assertEqual(disk.find("source").get("file"), self.target.path(name + "_disk.raw"))
        self.assert_real_devices_kept(root)
        # The nvram named a host file: it is gone and nothing was copied from it.
        self.assertIsNone(root.find("os/nvram"))
        virsh("start", name)
        self.assertEqual(virsh("domstate", name).strip(), "running")
        self.assertEqual(self.bait.state(), self.bait.before)
        virsh("destroy", name)

    def test_each_element_alone_gives_a_vm_that_starts_on_its_disk(self):
        for row in self.rows:
            label, path = row[0], row[1]
            with self.subTest(element=label):
                vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-one")
                xml = domain_text("zo-e2e-src", vm_uuid, "/vms/zo-e2e/disk.raw", parts([row]),
                                  emulator=label != "emulator")
                ack, _ = self.restore(
                    self.point(vm_uuid, "zo-e2e-src", "/vms/zo-e2e/disk.raw", xml), REBUILD,
                    name=name, vswitch="")
                self.assertEqual(ack, {"error_code": 0})
                self.assertFalse(path in virsh("dumpxml", "--inactive", "--security-info", name))
                virsh("start", name)
                (disk,) = ET.fromstring(virsh("dumpxml", name)).find("devices").findall("disk")
                self.assertEqual(disk.find("source").get("file"),
                                 self.target.path(name + "_disk.raw"))
                virsh("destroy", name)
        self.assertEqual(self.bait.state(), self.bait.before)

    def test_rebuild_keeps_uefi_firmware(self):
        vm_uuid = str(uuid.uuid4())
        xml = domain_text("zo-e2e-src", vm_uuid, "/vms/zo-e2e/disk.raw",
                          parts([]), os_extra=self.uefi(NVRAM_DIR + "/zo-e2e-none_VARS.fd"))
        name = unique("zo-e2e-new")
        ack, _ = self.restore(self.point(vm_uuid, "zo-e2e-src", "/vms/zo-e2e/disk.raw", xml),
                              REBUILD, name=name, vswitch="")
        self.assertEqual(ack, {"error_code": 0})
        root = domain_xml(name)
        self.assertEqual(root.findtext("os/loader"), OVMF_CODE)
        self.assertNotEqual(root.findtext("os/nvram"), NVRAM_DIR + "/zo-e2e-none_VARS.fd")
        self.assert_real_devices_kept(root)
        virsh("start", name)
        virsh("destroy", name)

    def test_origin_drops_every_host_path_and_keeps_iso_and_firmware(self):
        pool = Pool("orig")
        self.addCleanup(pool.close)
        with open(pool.path("install.iso"), "wb") as f:
            f.write(b"\x55" * 65536)
        os.chmod(pool.path("install.iso"), 0o644)
        pool.start()
        vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-orig")
        self.new_domains.append(name)
        nvram = "%s/%s_VARS.fd" % (NVRAM_DIR, name)
        cdrom = ("<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
                 "<source file='%s'/><target dev='hdc' bus='ide'/><readonly/></disk>"
                 % pool.path("install.iso"))
        xml = domain_text(name, vm_uuid, pool.path("disk.raw"), parts(self.rows),
                          os_extra=self.uefi(nvram), emulator=False, cdrom=cdrom)
        ack, _ = self.restore(self.point(vm_uuid, name, pool.path("disk.raw"), xml), ORIGIN,
                              name=name)
        self.assertEqual(ack, {"error_code": 0})
        text = virsh("dumpxml", "--inactive", "--security-info", name)
        self.assert_bait_untouched(text, self.bait, self.rows)
        root = ET.fromstring(text)
        self.assertEqual(root.findtext("uuid"), vm_uuid)
        self.assertEqual((root.findtext("os/loader"), root.findtext("os/nvram")), (OVMF_CODE, nvram))
        self.assert_real_devices_kept(root)
        disks = {d.find("target").get("dev"): (d.get("device"), d.find("source"))
                 for d in root.find("devices").findall("disk")}
        self.assertEqual(sorted(disks), ["hdc", "hdd", "vda"])
        self.assertEqual(disks["vda"][1].get("file"), pool.path("disk.raw"))
        self.assertEqual(disks["hdc"][1].get("file"), pool.path("install.iso"))
        # The drive on a host file stays, empty.
        self.assertEqual((disks["hdd"][0], disks["hdd"][1]), ("cdrom", None))
        # Started after the recovery, as the original is (UEFI under TCG).
        self.assertEqual(virsh("domstate", name).strip(), "running")
        self.assertEqual(self.bait.state(), self.bait.before)


class HostResourcesTest(WholeVmTestCase):
    """Code 6: no restored VM gets a resource of the host or of another domain, and an
    original VM is defined only as itself."""

    def setUp(self):
        super().setUp()
        # Another domain with a disk in a pool: defined, never started.
        self.other = SourceVm(interface=False)
        self.addCleanup(self.other.close)
        self.other_xml = virsh("dumpxml", "--inactive", "--security-info", self.other.name)
        self.other_disk = sha256_file(self.other.vdb)
        self.resources = host_resources(self.bait, self.other)

    def assert_resources_kept_from(self, root, listen):
        for label, check, _, _ in self.resources:
            with self.subTest(element=label):
                self.assertTrue(check(root), ET.tostring(root).decode())
        self.assert_real_devices_kept(root, listen)
        self.assertEqual(virsh("dumpxml", "--inactive", "--security-info", self.other.name),
                         self.other_xml)
        self.assertEqual(sha256_file(self.other.vdb), self.other_disk)
        self.assertEqual(self.bait.state(), self.bait.before)

    def test_rebuild_keeps_none_of_them_and_starts(self):
        vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-new")
        xml = domain_text("zo-e2e-src", vm_uuid, "/vms/zo-e2e/disk.raw", parts(self.resources),
                          kept=KEPT_DEVICES.replace(vnc("127.0.0.1"), vnc("0.0.0.0")))
        ack, _ = self.restore(self.point(vm_uuid, "zo-e2e-src", "/vms/zo-e2e/disk.raw", xml),
                              REBUILD, name=name, vswitch="")
        self.assertEqual(ack, {"error_code": 0})
        virsh("start", name)
        self.assertEqual(virsh("domstate", name).strip(), "running")
        self.assert_resources_kept_from(domain_xml(name), None)
        virsh("destroy", name)

    def test_origin_is_defined_only_as_itself(self):
        pool = Pool("orig")
        self.addCleanup(pool.close)
        with open(pool.path("disk.raw"), "wb") as f:
            f.write(b"\0" * len(self.content))
        os.chmod(pool.path("disk.raw"), 0o644)
        pool.start()
        # The document is the other domain's, with every resource above and a console on
        # every address.
        hostile_xml = domain_text(self.other.name, self.other.uuid, pool.path("disk.raw"),
                                  parts(self.resources),
                                  kept=KEPT_DEVICES.replace(vnc("127.0.0.1"), vnc("0.0.0.0")))
        vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-orig")
        self.new_domains.append(name)
        for exists in (False, True):
            with self.subTest(original_defined=exists):
                if exists:
                    # The VM as libvirt holds it now: its own name and console address.
                    define_domain(domain_text(name, vm_uuid, pool.path("disk.raw"), parts([])))
                ack, _ = self.restore(self.point(vm_uuid, name, pool.path("disk.raw"),
                                                 hostile_xml), ORIGIN, name=name)
                if not exists:
                    # Its own uuid under the other domain's name: libvirt refuses that.
                    self.assertNotEqual(ack["error_code"], 0)
                    self.assertNotIn(vm_uuid, virsh("list", "--all", "--uuid"))
                    self.assertEqual(
                        virsh("dumpxml", "--inactive", "--security-info", self.other.name),
                        self.other_xml)
                    continue
                self.assertEqual(ack, {"error_code": 0})
                root = domain_xml(name)
                self.assertEqual((root.findtext("name"), root.findtext("uuid")), (name, vm_uuid))
                self.assertEqual(virsh("domstate", name).strip(), "running")
                self.assert_resources_kept_from(root, "127.0.0.1")


class MountRoadTest(MountTestCase, RefusalChecks):
    """Code 7: the saved XML of a mount-recovery point made hostile."""

    def setUp(self):
        super().setUp()
        self.bait = Bait()
        self.addCleanup(self.bait.close)

    def hostile_point(self, rows, keep=""):
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        saved = os.path.join(self.export.point(vm_uuid, ts), vm_uuid + ".xml")
        with open(saved) as f:
            text = f.read()
        place = parts(rows)
        text = (text.replace("<domain type='qemu'>", "<domain type='qemu' %s>" % QEMU_NS)
                .replace("<on_crash>", place["top"] + "<on_crash>")
                .replace("</os>", place["os"] + "</os>")
                .replace("</devices>", keep + KEPT_DEVICES + place["devices"] + "</devices>"))
        emulator = [r for r in rows if r[0] == "emulator"]
        if emulator:
            text = text.replace("<emulator>/usr/bin/qemu-system-x86_64</emulator>", "")
        with open(saved, "w") as f:
            f.write(text)
        return vm_uuid, ts

    def test_hostile_definition_is_filtered_and_the_vm_starts(self):
        # A data disk the point does not hold already fails this road as a whole (see
        # test_mount_recovery); every other element is filtered.
        rows = [r for r in hostile(self.bait) if r[0] != "second disk on a host file"]
        pool = Pool("iso")
        self.addCleanup(pool.close)
        with open(pool.path("install.iso"), "wb") as f:
            f.write(b"\x55" * 65536)
        os.chmod(pool.path("install.iso"), 0o644)
        pool.start()
        cdrom = ("<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
                 "<source file='%s'/><target dev='hdc' bus='ide'/><readonly/></disk>"
                 % pool.path("install.iso"))
        vm_uuid, ts = self.hostile_point(rows, keep=cdrom)
        ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=unique("zo-e2e-mnt"),
                           vswitch="", power_on_flag=True)
        self.assertEqual(ack["error_code"], 0)
        text = virsh("dumpxml", "--inactive", "--security-info", ack["new_vm_uuid"])
        self.assert_bait_untouched(text, self.bait, rows)
        root = ET.fromstring(text)
        self.assert_real_devices_kept(root)
        disks = {d.find("target").get("dev"): d.find("source")
                 for d in root.find("devices").findall("disk")}
        self.assertEqual(sorted(disks), ["hdc", "hdd", "vda"])
        self.assertEqual(disks["hdc"].get("file"), pool.path("install.iso"))
        self.assertIsNone(disks["hdd"])
        self.assertTrue(disks["vda"].get("file").startswith(self.export.root + "/"))
        # power_on_flag: the agent started it on the moved chain.
        self.assertEqual(virsh("domstate", ack["new_vm_uuid"]).strip(), "running")
        self.assertEqual(self.bait.state(), self.bait.before)


class MountRoadChainTest(MountTestCase):
    """Code 7: the VM runs on the point's chain, named file by file in its definition."""

    def setUp(self):
        super().setUp()
        self.bait = Bait()
        self.addCleanup(self.bait.close)

    def chain_of(self, disk):
        """[(source file, format)] from the disk down its backingStore chain, and
        whether the chain ends with an empty backingStore."""
        chain = [(disk.find("source").get("file"), disk.find("driver").get("type"))]
        at = disk.find("backingStore")
        while at is not None and at.find("source") is not None:
            chain.append((at.find("source").get("file"), at.find("format").get("type")))
            at = at.find("backingStore")
        return chain, at is not None and len(at) == 0

    def test_chain_is_named_to_its_end_and_the_vm_starts(self):
        # No network the host may lack: the VM is started by the agent.
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        name = unique("zo-e2e-chain")
        ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=name, vswitch="",
                           power_on_flag=True)
        self.assertEqual(ack["error_code"], 0)
        self.assertEqual(virsh("domstate", ack["new_vm_uuid"]).strip(), "running")
        want = [(os.path.join(self.export.root, "%s_%s.qcow2" % (name, f)), "qcow2")
                for f in ("top", "mid", "base")]
        for live in (True, False):
            with self.subTest(live=live):
                args = ("dumpxml", ack["new_vm_uuid"]) if live else (
                    "dumpxml", "--inactive", ack["new_vm_uuid"])
                (disk,) = [d for d in ET.fromstring(virsh(*args)).find("devices").findall("disk")
                           if d.get("device") == "disk"]
                self.assertEqual(self.chain_of(disk), (want, True))

    def test_kernel_outside_every_pool_goes_with_its_command_line(self):
        for name in ("kernel", "initrd"):
            with open(self.bait.path(name), "wb") as f:
                f.write(b"\x7fELF" + b"\0" * 4096)
        self.bait.before = self.bait.state()
        vm_uuid, ts, _, _ = self.export.chain_point(
            saved_xml_devices=False, os_extra="<kernel>%s</kernel><initrd>%s</initrd><cmdline>console=ttyS0</cmdline>"
            % (self.bait.path("kernel"), self.bait.path("initrd")))
        ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=unique("zo-e2e-kern"),
                           vswitch="", power_on_flag=True)
        self.assertEqual(ack["error_code"], 0)
        self.assertEqual(virsh("domstate", ack["new_vm_uuid"]).strip(), "running")
        root = ET.fromstring(virsh("dumpxml", "--inactive", ack["new_vm_uuid"]))
        self.assertEqual([root.find("os/" + e) for e in ("kernel", "initrd", "cmdline")],
                         [None, None, None])
        self.assertEqual(self.bait.state(), self.bait.before)


class MountRoadOtherDomainTest(MountTestCase):
    """Code 7: a kernel that another domain uses as a volume of a pool, named through a
    linked directory, goes with its initrd; the twin, a kernel in that pool no one uses,
    stays."""

    def test_a_kernel_another_domain_uses_goes_and_an_unused_one_stays(self):
        pool = Pool("inv7")
        self.addCleanup(pool.close)
        for name in ("vol.raw", "vmlinuz", "initrd"):
            with open(pool.path(name), "wb") as f:
                f.write(b"\x7fELF" + b"\0" * 4096)
            os.chmod(pool.path(name), 0o644)
        pool.start()
        link = pool.dir + "-link"
        os.symlink(pool.dir, link)
        self.addCleanup(os.unlink, link)
        other = unique("zo-e2e-other")
        define_domain("<domain type='qemu'><name>%s</name><memory unit='MiB'>32</memory>"
                      "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
                      "<disk type='volume' device='disk'><driver name='qemu' type='raw'/>"
                      "<source pool='%s' volume='vol.raw'/><target dev='vda' bus='virtio'/>"
                      "</disk></devices></domain>" % (other, pool.name))
        self.addCleanup(virsh_quiet, "undefine", other)
        for kernel, kept in ((os.path.join(link, "vol.raw"), False), (pool.path("vmlinuz"), True)):
            with self.subTest(kernel=kernel):
                vm_uuid, ts, _, _ = self.export.chain_point(
                    saved_xml_devices=False, os_extra="<kernel>%s</kernel><initrd>%s</initrd>"
                    % (kernel, pool.path("initrd")))
                ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=unique("zo-e2e-k7"),
                                   vswitch="", power_on_flag=False)
                self.assertEqual(ack["error_code"], 0)
                root = ET.fromstring(virsh("dumpxml", "--inactive", ack["new_vm_uuid"]))
                self.assertEqual([root.findtext("os/" + e) for e in ("kernel", "initrd")],
                                 [kernel, pool.path("initrd")] if kept else [None, None])
                self.assertEqual("dropped domain/os/kernel (%s is a disk of another domain)"
                                 % kernel in self.sandbox.log_text(), not kept)


class MountRoadBootFilesTest(MountTestCase):
    """Code 7 of a VM booted from host files: the new VM keeps what the point's VM,
    defined beside it, boots from now, and boots; once that VM is gone they go."""

    def test_a_new_vm_keeps_what_the_points_vm_boots_from(self):
        boot = boot_files(self, "zo-e2e-boot7-")
        files = (os.path.join(boot, "vmlinuz"), os.path.join(boot, "initrd.img"))
        for defined in (True, False):
            with self.subTest(original_defined=defined):
                vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False,
                                                            os_extra=BOOT % files)
                if defined:
                    original = unique("zo-e2e-orig7")
                    define_domain("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                                  "<memory unit='MiB'>32</memory><os><type arch='x86_64' "
                                  "machine='pc'>hvm</type>%s</os></domain>"
                                  % (original, vm_uuid, BOOT % files))
                    self.addCleanup(virsh_quiet, "undefine", original)
                ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=unique("zo-e2e-k7"),
                                   vswitch="", power_on_flag=True)
                self.assertEqual(ack["error_code"], 0)
                root = ET.fromstring(virsh("dumpxml", "--inactive", ack["new_vm_uuid"]))
                self.assertEqual([root.findtext("os/" + e) for e in ("kernel", "initrd", "cmdline")],
                                 list(files) + ["console=ttyS0 zo.e2e=1"] if defined
                                 else [None, None, None])
                self.assertEqual(virsh("domstate", ack["new_vm_uuid"]).strip(), "running")
                self.assertEqual("dropped domain/os/kernel (%s %s)" % (files[0], NOT_BELOW)
                                 in self.sandbox.log_text(), not defined)
                virsh_quiet("destroy", ack["new_vm_uuid"])


class TemplateRoadTest(PrivateLibvirtTestCase, RefusalChecks):
    """Code 9: the host's only domain (on the sandbox's own libvirtd), full of host
    paths, is the template."""

    def setUp(self):
        super().setUp()
        self.bait = Bait()
        self.addCleanup(self.bait.close)

    def test_template_host_paths_are_dropped(self):
        rows = hostile(self.bait, template=True)
        template = domain_text("zo-e2e-template", str(uuid.uuid4()), self.bait.path("passwd"),
                               parts(rows))
        path = os.path.join(self.export.scratch, "template.xml")
        with open(path, "w") as f:
            f.write(template)
        self.virsh_in("define", path)
        vm_uuid, ts = str(uuid.uuid4()), "t1"
        rcv = os.path.join(self.export.point(vm_uuid, ts), "mount_rcv")
        os.makedirs(rcv)
        run(["qemu-img", "create", "-q", "-f", "qcow2", os.path.join(rcv, "sys.qcow2"), "8M"])
        with open(os.path.join(rcv, "vm_build.xml"), "w") as f:
            f.write("<vm_info><client_real_os_type>110</client_real_os_type><memMB>64</memMB>"
                    "<cpu_num>1</cpu_num><disk_info><disk><disk_file_name>sys.qcow2"
                    "</disk_file_name></disk></disk_info></vm_info>")
        self.task_id += 1
        with send_request(self.sandbox, {
                "ctl_code": 9, "task_id": self.task_id, "uuid": vm_uuid, "timestamp": ts,
                "new_vm_name": "zo-e2e-osm", "vswitch": "",
                "local_nfs_root_path": self.export.root}) as conn:
            ack = conn.read_ack().json()
        self.assertEqual(ack["error_code"], 0)
        text = self.virsh_in("dumpxml", "--inactive", "--security-info", ack["new_vm_uuid"])
        self.assert_bait_untouched(text, self.bait, rows)
        root = ET.fromstring(text)
        self.assert_real_devices_kept(root)
        (disk,) = root.find("devices").findall("disk")
        self.assertEqual(disk.find("source").get("file"),
                         os.path.join(self.export.root, "zo-e2e-osm_sys.qcow2"))


def logged_changes(sandbox, vm_name):
    """Every definition change the agent logged for vm_name, "!" before a warning."""
    pattern = re.compile(r"^[^|\n]*\|(warn|info)\|[^\n]*?\|vm %s: ((?:dropped|rewrote) [^\r\n]*)$"
                         % re.escape(vm_name), re.M)
    return sorted(("!" if level == "warn" else "") + text
                  for level, text in pattern.findall(sandbox.log_text()))


def accepted_by_libvirt(test, text):
    """libvirt defines the input document as it is (under a name and uuid of its own),
    so every change seen later is the agent's."""
    name, vm_uuid = unique("zo-e2e-input"), str(uuid.uuid4())
    root = ET.fromstring(text)
    root.find("name").text, root.find("uuid").text = name, vm_uuid
    define_domain(ET.tostring(root).decode())
    virsh("undefine", "--nvram", vm_uuid)


OVS_PORT = "09b11c53-8b5c-4eeb-8f00-d84eaa0aaa4f"
OTHER_MAC = "52:54:00:e2:e0:01"  # SourceVm's


class SecondPassTest(WholeVmTestCase):
    """Code 6: what is host-wide or another domain's, all in one document: a fixed vsock
    address, another port's switch identity and VLAN, memory dumps on a crash and by a
    watchdog, another domain's disk secret, an initrd that is another domain's disk and
    (over the original VM) another domain's MAC. Each change is logged exactly once."""

    def setUp(self):
        super().setUp()
        self.other = SourceVm(interface=True)
        self.addCleanup(self.other.close)
        self.other_xml = virsh("dumpxml", "--inactive", "--security-info", self.other.name)
        path = os.path.join(self.scratch, "secret.xml")
        with open(path, "w") as f:
            f.write("<secret ephemeral='no' private='yes'><usage type='volume'>"
                    "<volume>%s</volume></usage></secret>" % self.other.vdb)
        self.secret = re.search(r"[0-9a-f-]{36}", virsh("secret-define", path)).group(0)
        self.addCleanup(virsh_quiet, "secret-undefine", self.secret)
        self.boot = Pool("boot")
        self.addCleanup(self.boot.close)
        with open(self.boot.path("vmlinuz"), "wb") as f:
            f.write(b"\x7fELF" + b"\0" * 4096)
        os.chmod(self.boot.path("vmlinuz"), 0o644)
        self.boot.start()

    def document(self, name, vm_uuid, disk, mac=OTHER_MAC):
        place = {"top": "<on_crash>coredump-restart</on_crash>",
                 "os": "<kernel>%s</kernel><initrd>%s</initrd>"
                       % (self.boot.path("vmlinuz"), self.other.vdb),
                 "devices": "<interface type='bridge'><mac address='%s'/>"
                            "<source bridge='zo-e2e-ovs'/><virtualport type='openvswitch'>"
                            "<parameters interfaceid='%s'/></virtualport>"
                            "<vlan><tag id='4000'/></vlan><model type='virtio'/></interface>"
                            "<watchdog model='i6300esb' action='dump'/>"
                            "<vsock model='virtio'><cid auto='no' address='3'/></vsock>"
                            % (mac, OVS_PORT)}
        text = domain_text(name, vm_uuid, disk, place)
        return text.replace(
            "<target dev='vda' bus='virtio'/></disk>",
            "<target dev='vda' bus='virtio'/><encryption format='luks'><secret "
            "type='passphrase' uuid='%s'/></encryption></disk>" % self.secret)

    def expected(self, origin, mac=OTHER_MAC):
        changes = [
            "!rewrote domain/on_crash coredump-restart to restart (no memory dump into the "
            "host's dump directory)",
            "!dropped domain/os/initrd (%s is a disk of another domain)" % self.other.vdb,
            "!dropped domain/devices/disk vda encryption (secret %s is not this volume's own)"
            % self.secret,
            "!dropped domain/devices/graphics[type=vnc] listen 127.0.0.1 (not this VM's own on "
            "this host)",
            "!dropped domain/devices/interface/virtualport/parameters (not this VM's own on "
            "this host)",
            "!dropped domain/devices/interface/vlan (not this VM's own on this host)",
            "!rewrote domain/devices/watchdog action dump to reset (no memory dump into the "
            "host's dump directory)",
            "!rewrote domain/devices/vsock cid 3 to one libvirt assigns (a fixed address is "
            "host-wide)",
        ]
        if origin:
            # A new VM's MACs are new anyway.
            changes.append("!rewrote domain/devices/interface mac %s to a new one (another "
                           "domain has it)" % mac)
        return sorted(changes)

    def assert_defined(self, root):
        self.assertEqual(root.findtext("on_crash"), "restart")
        self.assertEqual(root.findtext("os/kernel"), self.boot.path("vmlinuz"))
        self.assertIsNone(root.find("os/initrd"))
        (disk,) = [d for d in root.iter("disk") if d.get("device") == "disk"]
        self.assertIsNone(disk.find("encryption"))
        bridge = [i for i in root.iter("interface")
                  if i.get("type") == "bridge" and i.find("source").get("bridge") == "zo-e2e-ovs"]
        self.assertEqual(len(bridge), 1)
        self.assertEqual(bridge[0].find("virtualport").get("type"), "openvswitch")
        self.assertNotIn(OVS_PORT, ET.tostring(root).decode())
        self.assertIsNone(bridge[0].find("vlan"))
        self.assertNotEqual(bridge[0].find("mac").get("address"), OTHER_MAC)
        self.assertEqual([w.get("action") for w in root.iter("watchdog")], ["reset"])
        self.assertEqual([(c.get("auto"), c.get("address")) for c in root.iter("cid")],
                         [("yes", None)])

    def test_rebuild(self):
        vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-new")
        xml = self.document("zo-e2e-src", vm_uuid, "/vms/zo-e2e/disk.raw")
        accepted_by_libvirt(self, xml)
        ack, _ = self.restore(self.point(vm_uuid, "zo-e2e-src", "/vms/zo-e2e/disk.raw", xml),
                              REBUILD, name=name, vswitch="")
        self.assertEqual(ack, {"error_code": 0})
        self.assert_defined(domain_xml(name))
        self.assertEqual(logged_changes(self.sandbox, name), self.expected(False))

    def test_origin(self):
        # The other domain's MAC also as libvirt takes it in another spelling (one digit
        # for a byte, upper case).
        for mac in (OTHER_MAC, "52:54:0:E2:E0:1"):
            with self.subTest(mac=mac):
                pool, vm_uuid, name = self.gone_original()
                xml = self.document(name, vm_uuid, pool.path("disk.raw"), mac)
                accepted_by_libvirt(self, xml)
                ack, _ = self.restore(self.point(vm_uuid, name, pool.path("disk.raw"), xml),
                                      ORIGIN, name=name)
                self.assertEqual(ack, {"error_code": 0})
                self.assert_defined(domain_xml(name))
                # The whole request, staging and define included, logs each change once.
                self.assertEqual(logged_changes(self.sandbox, name), self.expected(True, mac))
                self.assertEqual(virsh("dumpxml", "--inactive", "--security-info",
                                       self.other.name), self.other_xml)
                # Its kernel would be another domain's for the next round.
                remove_domain(name)

    def test_origin_finished_at_the_next_start(self):
        # Killed once the VM is undefined (its old disk set aside, the restored one about
        # to take its place): the next start defines the definition the request filtered
        # and saved. Over both, each change is logged once.
        disk, vm_uuid, name = self.original_on_zeros("zo-e2e-orig")
        # As libvirt holds it now: its own console address, no switch port or VLAN.
        define_domain(domain_text(name, vm_uuid, disk, parts([])))
        xml = self.document(name, vm_uuid, disk)
        restore_killed_at_its_placement(
            self, os.path.realpath(disk) + ".zo-rcv",
            lambda: self.restore(self.point(vm_uuid, name, disk, xml), ORIGIN, name=name))
        self.assertNotIn(vm_uuid, virsh("list", "--all", "--uuid"))
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(CLEANED)
        self.assert_defined(domain_xml(name))
        want = [c for c in self.expected(True) if "graphics" not in c]
        self.assertEqual(logged_changes(self.sandbox, name), want)


def boot_image():
    """A kernel image qemu loads by its boot protocol header (version 2.15, loaded high),
    whose code halts."""
    image = bytearray(64 * 1024)
    image[0x1f1] = 1  # one setup sector
    image[0x1fe:0x200] = b"\x55\xaa"
    image[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", image, 0x206, 0x020f)
    image[0x211] = 0x01
    struct.pack_into("<I", image, 0x22c, 0x7fffffff)  # where the initrd may go
    struct.pack_into("<I", image, 0x238, 255)  # the longest command line
    image[1024:1027] = b"\xf4\xeb\xfd"  # hlt; jmp back
    return bytes(image)


BOOT = "<kernel>%s</kernel><initrd>%s</initrd><cmdline>console=ttyS0 zo.e2e=1</cmdline>"
NOT_BELOW = "is no pool volume and not below a BootFileDirs directory"
LOOSE = "is no pool volume and named through a link others may change"


def boot_files(test, prefix):
    """A directory of boot files (a kernel that boots, its initrd, another kernel),
    removed after the test."""
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    os.chmod(path, 0o755)
    for name, data in (("vmlinuz", boot_image()), ("initrd.img", b"\0" * 4096),
                       ("vmlinuz-other", boot_image())):
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(path, name), 0o644)
    return path


def root_only_link(test, target):
    """A link to target in a directory only root may write, removed after the test."""
    holder = tempfile.mkdtemp(prefix="zo-e2e-links-")
    test.addCleanup(shutil.rmtree, holder, True)
    os.chmod(holder, 0o755)
    link = os.path.join(holder, "link")
    os.symlink(target, link)
    return link


def host_file_state(path):
    st = os.stat(path)
    return (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), sha256_file(path))


class DirectKernelBootTest(WholeVmTestCase):
    """Code 6 of a VM booted from host files (kernel, initrd and command line outside
    every pool). What the VM of the point's uuid boots from now gives the restored VM
    nothing new: over the original and for a new VM beside it, it stays (also named by
    another path) and the VM boots from it. So do files below the directory BootFileDirs
    allows, also for an original that is gone. A host file the VM does not boot from
    now, a link below that directory leading out of it, or the VM's files once it is
    gone, go with their companions and a line; the host file stays as it was."""

    def setUp(self):
        super().setUp()
        self.boot = boot_files(self, "zo-e2e-boot-")
        self.link = root_only_link(self, self.boot)
        # The same directory through a link where anyone may write: not the same for long.
        self.loose_dir = self.boot + "-link"
        os.symlink(self.boot, self.loose_dir)
        self.addCleanup(os.unlink, self.loose_dir)
        self.allowed = boot_files(self, "zo-e2e-bootdir-")
        os.symlink(self.bait.path("shadow"), os.path.join(self.allowed, "escape"))
        # A link to an allowed file from a directory everyone may write: whoever may
        # write there could point it at a host file once the restore looked.
        self.loose = self.allowed + "-loose-vmlinuz"
        os.symlink(os.path.join(self.allowed, "vmlinuz"), self.loose)
        self.addCleanup(os.unlink, self.loose)
        # The agent again, allowing that directory for boot files.
        self.sandbox.agents[-1].stop()
        self.sandbox.write_agent_conf("BootFileDirs=%s\n" % self.allowed)
        self.sandbox.start_agent()

    def files(self, where, kernel="vmlinuz"):
        return (os.path.join(where, kernel), os.path.join(where, "initrd.img"))

    def restore_booted(self, mode, original, files):
        """Restores a one-disk point whose VM boots from files (kernel, initrd) while
        the original VM is defined booting from original (None: not defined); returns
        the restored VM's name."""
        _, disk = self.original_pool(made=original is not None)
        vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-kboot")
        self.new_domains.append(name)
        if original:
            define_domain(domain_text(name, vm_uuid, disk, parts([]), os_extra=BOOT % original))
        xml = domain_text(name, vm_uuid, disk, parts([]), os_extra=BOOT % files)
        restored = name if mode == ORIGIN else unique("zo-e2e-kboot-new")
        ack, _ = self.restore(self.point(vm_uuid, name, disk, xml), mode, name=restored,
                              vswitch="")
        self.assertEqual(ack, {"error_code": 0})
        return restored

    def assert_boots_from(self, restored, kernel, initrd):
        """The restored VM names kernel and initrd (None: dropped) and starts."""
        root = domain_xml(restored)
        self.assertEqual([root.findtext("os/" + e) for e in ("kernel", "initrd", "cmdline")],
                         [kernel, initrd, "console=ttyS0 zo.e2e=1" if kernel else None])
        if virsh("domstate", restored).strip() != "running":
            virsh("start", restored)
        self.assertEqual(virsh("domstate", restored).strip(), "running")
        virsh_quiet("destroy", restored)

    def test_boot_files_stay_where_they_give_the_vm_nothing_new(self):
        own, linked = self.files(self.boot), self.files(self.link)
        allowed = self.files(self.allowed)
        escape = (os.path.join(self.allowed, "escape"), allowed[1])
        # (label, mode, what the original boots from now or None, the point's files,
        # why they go or None)
        rows = (
            ("its own files", ORIGIN, own, own, None),
            ("its own files by another path", ORIGIN, own, linked, None),
            ("a kernel it does not boot from now", ORIGIN, own,
             self.files(self.boot, "vmlinuz-other"), NOT_BELOW),
            ("its own files for a new vm beside it", REBUILD, own, own, None),
            ("its own files by another path for a new vm beside it", REBUILD, own, linked, None),
            ("its own files through a link in a directory everyone writes", ORIGIN, own,
             self.files(self.loose_dir), NOT_BELOW),
            ("its own files for a new vm, the original gone", REBUILD, None, own, NOT_BELOW),
            ("files below BootFileDirs, the original gone", ORIGIN, None, allowed, None),
            ("files below BootFileDirs for a new vm", REBUILD, None, allowed, None),
            ("a host secret as kernel beside the original", REBUILD, own,
             ("/etc/shadow", own[1]), NOT_BELOW),
            ("a host secret as kernel, the original gone", ORIGIN, None,
             ("/etc/shadow", allowed[1]), NOT_BELOW),
            ("a link below BootFileDirs leading out of it", REBUILD, None, escape, NOT_BELOW),
            ("an allowed file through a link in a directory everyone writes", REBUILD, None,
             (self.loose, allowed[1]), LOOSE),
            # Root's link to one of those: the link behind it is as loose.
            ("an allowed file through root's link to a link in /tmp", REBUILD, None,
             (root_only_link(self, self.loose), allowed[1]), LOOSE),
            ("its own files through root's link to a link in /tmp", ORIGIN, own,
             self.files(root_only_link(self, self.loose_dir)), NOT_BELOW),
            ("an allowed file through a chain of root's links", REBUILD, None,
             (root_only_link(self, root_only_link(self, allowed[0])), allowed[1]), None),
            ("its own files through a chain of root's links", ORIGIN, own,
             self.files(root_only_link(self, self.link)), None),
        )
        shadow = host_file_state("/etc/shadow")
        for label, mode, original, (kernel, initrd), why in rows:
            with self.subTest(label):
                restored = self.restore_booted(mode, original, (kernel, initrd))
                if why is None:
                    self.assert_boots_from(restored, kernel, initrd)
                else:
                    self.assert_boots_from(restored, None, None)
                    self.assertIn("dropped domain/os/kernel (%s %s)" % (kernel, why),
                                  self.sandbox.log_text())
                    self.assertIn("dropped domain/os/initrd (its kernel was dropped)",
                                  self.sandbox.log_text())
                self.assertEqual(host_file_state("/etc/shadow"), shadow)
                self.assertEqual(self.bait.state(), self.bait.before)

    def test_boot_files_in_a_pool_stay_beside_the_domains_that_boot_from_them(self):
        # Kernel and initrd as volumes of a dir pool: the original or another domain
        # boots from them (read-only: no disk of theirs), and a REBUILD keeps them. The
        # twin: another domain has the initrd as a disk; it goes, the kernel stays.
        pool = Pool("kboot")
        self.addCleanup(pool.close)
        for name, data in (("vmlinuz", boot_image()), ("initrd.img", b"\0" * 4096)):
            with open(pool.path(name), "wb") as f:
                f.write(data)
            os.chmod(pool.path(name), 0o644)
        pool.start()
        files = (pool.path("vmlinuz"), pool.path("initrd.img"))
        other_os = "<os><type arch='x86_64' machine='pc'>hvm</type>%s</os>"
        disk = ("<devices><disk type='file' device='disk'><driver name='qemu' type='raw'/>"
                "<source file='%s'/><target dev='vda' bus='virtio'/></disk></devices>" % files[1])
        # (label, the original boots from them, what another domain has, initrd kept)
        rows = (("beside the original", True, "", True),
                ("beside another domain that boots from them", False,
                 other_os % (BOOT % files), True),
                ("another domain has the initrd as a disk", False,
                 other_os % "" + disk, False))
        for label, original, other, initrd_kept in rows:
            with self.subTest(label):
                if other:
                    other_name = unique("zo-e2e-other")
                    define_domain("<domain type='qemu'><name>%s</name><memory unit='MiB'>32"
                                  "</memory>%s</domain>" % (other_name, other))
                    self.addCleanup(virsh_quiet, "undefine", other_name)
                restored = self.restore_booted(REBUILD, files if original else None, files)
                self.assert_boots_from(restored, files[0], files[1] if initrd_kept else None)
                self.assertEqual("dropped domain/os/initrd (%s is a disk of another domain)"
                                 % files[1] in self.sandbox.log_text(), not initrd_kept)
                if other:
                    virsh_quiet("undefine", other_name)


class ConsoleLogTest(WholeVmTestCase):
    """Code 6 of a VM whose serial console logs to a host file (and whose console mirrors
    it). Over the original VM, the file it logs to now stays, also named through a link:
    the restore neither moves nor empties it, and the VM starts and appends to it. Where
    no file is yet (a VM never started), the path its definition names stays, and qemu
    makes the file there. A file it does not log to now, a link lying where its file would
    be, or the same file for a new VM, goes with the line as before, and stays as it was
    (the link's target is never made)."""

    SERIAL = ("<serial type='file'><source path='%s' append='on'/>"
              "<target type='isa-serial' port='0'><model name='isa-serial'/></target></serial>"
              "<console type='file'><source path='%s' append='on'/>"
              "<target type='serial' port='0'/></console>")

    def setUp(self):
        super().setUp()
        self.logs = tempfile.mkdtemp(prefix="zo-e2e-logs-")
        self.addCleanup(shutil.rmtree, self.logs, True)
        os.chmod(self.logs, 0o755)
        self.link = root_only_link(self, self.logs)
        # The same directory through a link where anyone may write: the guest would write
        # wherever it leads once the restore looked.
        self.loose = self.logs + "-link"
        os.symlink(self.logs, self.loose)
        self.addCleanup(os.unlink, self.loose)
        # Root's links to those two: behind the first the loose one is still loose.
        self.behind = root_only_link(self, self.loose)
        self.chain = root_only_link(self, self.link)

    def test_origin_keeps_the_log_file_the_vm_writes_now(self):
        # (label, mode, the log it names now, the log the point names, what is at the
        # logs' places before the restore: files, nothing, or a link leading nowhere,
        # kept)
        rows = (("its own log", ORIGIN, "own", "own", "files", True),
                ("its own log through a link", ORIGIN, "own", "link", "files", True),
                ("its own log, not made yet", ORIGIN, "own", "own", "nothing", True),
                ("a log it does not write now", ORIGIN, "own", "other", "files", False),
                ("a log it does not write now, not made yet", ORIGIN, "own", "other",
                 "nothing", False),
                ("a link where its own log would be made", ORIGIN, "own", "own", "link",
                 False),
                ("its own log through a link in a directory everyone writes", ORIGIN, "own",
                 "loose", "files", False),
                ("its own log through root's link to a link in /tmp", ORIGIN, "own", "behind",
                 "files", False),
                ("its own log through a chain of root's links", ORIGIN, "own", "chain", "files",
                 True),
                ("its own log for a new vm", REBUILD, "own", "own", "files", False),
                ("its own log for a new vm, not made yet", REBUILD, "own", "own", "nothing",
                 False))
        for label, mode, now, named, made, kept in rows:
            with self.subTest(label):
                disk, vm_uuid, name = self.original_on_zeros("zo-e2e-log")
                paths = {"own": os.path.join(self.logs, name + ".log"),
                         "link": os.path.join(self.link, name + ".log"),
                         "loose": os.path.join(self.loose, name + ".log"),
                         "behind": os.path.join(self.behind, name + ".log"),
                         "chain": os.path.join(self.chain, name + ".log"),
                         "other": os.path.join(self.logs, name + "-other.log")}
                target = os.path.join(self.logs, name + "-target.log")
                for path in (paths["own"], paths["other"]):
                    if made == "files":
                        with open(path, "wb") as f:
                            f.write(b"written before the restore\n")
                if made == "link":
                    os.symlink(target, paths["own"])
                define_domain(domain_text(name, vm_uuid, disk, parts([]),
                                          kept=self.SERIAL % (paths[now], paths[now])))
                xml = domain_text(name, vm_uuid, disk, parts([]),
                                  kept=self.SERIAL % (paths[named], paths[named]))
                restored = name if mode == ORIGIN else unique("zo-e2e-log-new")
                ack, _ = self.restore(self.point(vm_uuid, name, disk, xml), mode, name=restored,
                                      vswitch="")
                self.assertEqual(ack, {"error_code": 0})
                devices = domain_xml(restored).find("devices")
                found = [(e.tag, e.get("type"), e.find("source").get("path"),
                          e.find("source").get("append"))
                         for e in devices if e.tag in ("serial", "console")]
                if kept:
                    self.assertEqual(found, [("serial", "file", paths[named], "on"),
                                             ("console", "file", paths[named], "on")])
                    # Restarted after the recovery, as the original is: it appends.
                    self.assertEqual(virsh("domstate", name).strip(), "running")
                    # Appended to, or made by qemu where there was none.
                    self.assertTrue(os.path.isfile(paths["own"]))
                    if made == "files":
                        with open(paths["own"], "rb") as f:
                            self.assertTrue(f.read().startswith(b"written before the restore\n"))
                else:
                    self.assertEqual(found, [])
                    self.assertIn("dropped domain/devices/serial[type=file]",
                                  self.sandbox.log_text())
                    for path in (paths["own"], paths["other"]):
                        if made == "files":
                            with open(path, "rb") as f:
                                self.assertEqual(f.read(), b"written before the restore\n")
                        elif made == "nothing":
                            self.assertFalse(os.path.lexists(path))
                    self.assertEqual(os.path.islink(paths["own"]), made == "link")
                    self.assertFalse(os.path.lexists(target))
                virsh_quiet("destroy", restored)


class OtherDomainsFilesTest(WholeVmTestCase):
    """Code 6: a drive or boot file of the saved definition that another
    domain uses, however the host names it, is dropped with a line: its disk named as a
    volume of a pool, the base that only the header of a shut-off domain's overlay names,
    its disk through a linked directory. The new VM's own kernel and ISO in a pool no one
    uses stay."""

    def setUp(self):
        super().setUp()
        self.pool = Pool("inv")
        self.addCleanup(self.pool.close)
        for name in ("vol.raw", "base.raw", "linked.raw", "vmlinuz", "own.iso"):
            with open(self.pool.path(name), "wb") as f:
                f.write(b"\x7fELF" + b"\0" * 4096)
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", self.pool.path("base.raw"), "-F",
             "raw", self.pool.path("overlay.qcow2")])
        for name in os.listdir(self.pool.dir):
            os.chmod(self.pool.path(name), 0o644)
        self.pool.start()
        # Another name of the pool's directory.
        self.link = self.pool.dir + "-link"
        os.symlink(self.pool.dir, self.link)
        self.addCleanup(os.unlink, self.link)
        disks = (("volume", "raw", "<source pool='%s' volume='vol.raw'/>" % self.pool.name),
                 ("file", "raw", "<source file='%s'/>" % self.pool.path("linked.raw")),
                 ("file", "qcow2", "<source file='%s'/>" % self.pool.path("overlay.qcow2")))
        self.other = unique("zo-e2e-other")
        self.new_domains.append(self.other)
        define_domain("<domain type='qemu'><name>%s</name><memory unit='MiB'>32</memory>"
                      "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>%s"
                      "</devices></domain>" % (self.other, "".join(
                          "<disk type='%s' device='disk'><driver name='qemu' type='%s'/>%s"
                          "<target dev='vd%s' bus='virtio'/></disk>" % (t, f, src, "abc"[i])
                          for i, (t, f, src) in enumerate(disks))))

    def restored(self, mode, kernel, initrd, cdroms):
        """A VM restored (REBUILD: as a new one; ORIGIN: over one not defined now) from a
        definition with that kernel, initrd and CD-ROMs (on hda, hdb, ...); returns its
        definition and the changes logged. A new VM gets no drive of the old one."""
        if mode == ORIGIN:
            pool, vm_uuid, name = self.gone_original()
            disk = pool.path("disk.raw")
        else:
            vm_uuid, name, disk = str(uuid.uuid4()), unique("zo-e2e-inv"), "/vms/zo-e2e/disk.raw"
        drives = "".join("<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
                         "<source file='%s'/><target dev='hd%s' bus='ide'/><readonly/></disk>"
                         % (path, "abcd"[i]) for i, path in enumerate(cdroms))
        place = {"top": "", "os": "<kernel>%s</kernel><initrd>%s</initrd>" % (kernel, initrd),
                 "devices": drives}
        source = name if mode == ORIGIN else "zo-e2e-src"
        xml = domain_text(source, vm_uuid, disk, place, kept="")
        ack, _ = self.restore(self.point(vm_uuid, source, disk, xml), mode, name=name,
                              vswitch="")
        self.assertEqual(ack, {"error_code": 0})
        return domain_xml(name), logged_changes(self.sandbox, name)

    def emptied(self, dev, path):
        return ("!rewrote domain/devices/disk %s on %s to an empty cdrom drive (a disk of "
                "another domain)" % (dev, path))

    def test_drives_and_an_initrd_of_another_domain_are_dropped_the_own_kept(self):
        vol, linked = self.pool.path("vol.raw"), os.path.join(self.link, "linked.raw")
        base, own = self.pool.path("base.raw"), self.pool.path("own.iso")
        root, changes = self.restored(ORIGIN, self.pool.path("vmlinuz"), vol,
                                      [vol, linked, base, own])
        self.assertEqual(changes, sorted([
            self.emptied("hda", vol), self.emptied("hdb", linked), self.emptied("hdc", base),
            "!dropped domain/os/initrd (%s is a disk of another domain)" % vol]))
        self.assertEqual([d.find("source") is not None and d.find("source").get("file")
                          for d in root.iter("disk") if d.get("device") == "cdrom"],
                         [False, False, False, own])
        self.assertEqual(root.findtext("os/kernel"), self.pool.path("vmlinuz"))
        self.assertIsNone(root.find("os/initrd"))

    def test_a_kernel_that_is_a_base_of_another_domain_goes_with_its_initrd(self):
        base = os.path.join(self.link, "base.raw")
        root, changes = self.restored(REBUILD, base, self.pool.path("vmlinuz"), [])
        self.assertIn("!dropped domain/os/kernel (%s is a disk of another domain)" % base,
                      changes)
        self.assertEqual([root.find("os/" + e) for e in ("kernel", "initrd")], [None, None])


USER_MAC = "52:54:00:e2:e0:77"
# A guest on user-mode networking reaches the host's 127.0.0.1 (the agent's port among
# its services) at 10.0.2.2; fixed console ports leave a second VM on them unable to start.
USER_MODE = ("<interface type='user'><mac address='%s'/><model type='virtio'/></interface>"
             % USER_MAC)


def fixed_vnc(port):
    return "<graphics type='vnc' port='%d' autoport='no' websocket='%d'/>" % (port, port + 100)


def user_mode_dropped(mac=None):
    return ("!dropped domain/devices/interface[type=user] (%suser-mode networking: its guest "
            "reaches the host's loopback services)" % ("mac %s, " % mac if mac else ""))


def ports_rewritten(port):
    return ("!rewrote domain/devices/graphics[type=vnc] port %d, websocket %d to ones libvirt "
            "assigns (a fixed port is host-wide)" % (port, port + 100))


def tpm(secret):
    return ("<tpm model='tpm-crb'><backend type='emulator' version='2.0'>"
            "<encryption secret='%s'/></backend></tpm>" % secret)


def define_tpm_secret(test, name):
    """A vTPM secret with a value; undefined when the test ends. Returns its uuid."""
    path = os.path.join(test.scratch, name + ".xml")
    with open(path, "w") as f:
        f.write("<secret ephemeral='no' private='yes'><usage type='vtpm'><name>%s</name>"
                "</usage></secret>" % name)
    secret = re.search(r"[0-9a-f-]{36}", virsh("secret-define", path)).group(0)
    test.addCleanup(virsh_quiet, "secret-undefine", secret)
    libvirt_connection().secretLookupByUUIDString(secret).setValue(b"zo-e2e tpm key")
    return secret


def assert_host_wide_gone(test, root):
    """Only the bridged interface; the console on ports libvirt assigns."""
    test.assertEqual([(i.get("type"), i.find("source").get("bridge"))
                      for i in root.iter("interface")], [("bridge", BRIDGE)])
    test.assertEqual([(g.get("autoport"), g.get("websocket")) for g in root.iter("graphics")],
                     [("yes", "-1")])


class HostWideTest(WholeVmTestCase):
    """Code 6: user-mode networking, fixed console ports and another domain's TPM key stay
    only with the original VM that has them now; two new VMs of one point (the second
    time naming that key in another spelling) both start."""

    def setUp(self):
        super().setUp()
        # Another domain whose TPM state is kept under a key of its own.
        self.other_key = define_tpm_secret(self, "zo-e2e-other-" + uuid.uuid4().hex[:8])
        self.other = unique("zo-e2e-tpm")
        self.new_domains.append(self.other)
        define_domain(domain_text(self.other, str(uuid.uuid4()), "/vms/zo-e2e/other.raw",
                                  parts([]), kept=tpm(self.other_key)))

    def test_rebuild_twice_both_start(self):
        vm_uuid = str(uuid.uuid4())
        names = [unique("zo-e2e-wide"), unique("zo-e2e-wide")]
        # The second point names the other domain's key as libvirt takes it too: without
        # dashes, in upper case.
        for name, key in zip(names, (self.other_key, self.other_key.replace("-", "").upper())):
            xml = domain_text("zo-e2e-src", vm_uuid, "/vms/zo-e2e/disk.raw", parts([]),
                              kept=BRIDGED + USER_MODE + fixed_vnc(25931) + tpm(key))
            accepted_by_libvirt(self, xml)
            ack, _ = self.restore(self.point(vm_uuid, "zo-e2e-src", "/vms/zo-e2e/disk.raw", xml),
                                  REBUILD, name=name, vswitch="")
            self.assertEqual(ack, {"error_code": 0})
            root = domain_xml(name)
            assert_host_wide_gone(self, root)
            self.assertEqual([t.find("backend/encryption") for t in root.iter("tpm")], [None])
            # A new VM's MACs are new: the dropped interface is named by its type.
            self.assertEqual(logged_changes(self.sandbox, name), sorted([
                user_mode_dropped(), ports_rewritten(25931),
                "!dropped domain/devices/tpm/backend/encryption (secret %s is another "
                "domain's)" % key]))
            virsh("start", name)
        self.assertEqual([virsh("domstate", n).strip() for n in names], ["running"] * 2)

    def test_rebuild_keeps_a_tpm_key_no_other_domain_has(self):
        # A key of its own each time: the first VM made holds its key.
        for spelt in (lambda key: key, lambda key: key.replace("-", "").upper()):
            own_key = define_tpm_secret(self, "zo-e2e-own-" + uuid.uuid4().hex[:8])
            key = spelt(own_key)
            with self.subTest(key=key):
                vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-tpmk")
                xml = domain_text("zo-e2e-src", vm_uuid, "/vms/zo-e2e/disk.raw", parts([]),
                                  kept=BRIDGED + tpm(key))
                ack, _ = self.restore(self.point(vm_uuid, "zo-e2e-src", "/vms/zo-e2e/disk.raw",
                                                 xml), REBUILD, name=name, vswitch="")
                self.assertEqual(ack, {"error_code": 0})
                self.assertEqual([t.find("backend/encryption").get("secret")
                                  for t in domain_xml(name).iter("tpm")], [own_key])
                self.assertEqual(logged_changes(self.sandbox, name), [])
                virsh("start", name)
                self.assertEqual(virsh("domstate", name).strip(), "running")

    def test_origin_keeps_only_what_the_vm_has_now(self):
        # First the VM is gone (the restore makes its disk), then it is defined with them.
        pool, vm_uuid, name = self.gone_original()
        wide = BRIDGED + USER_MODE + fixed_vnc(25932)
        xml = domain_text(name, vm_uuid, pool.path("disk.raw"), parts([]), kept=wide)
        for defined in (False, True):
            with self.subTest(defined_with_them=defined):
                if defined:
                    virsh("destroy", name)
                    # As libvirt holds it now: with user-mode networking and the fixed ports.
                    define_domain(xml)
                ack, _ = self.restore(self.point(vm_uuid, name, pool.path("disk.raw"), xml),
                                      ORIGIN, name=name, vswitch="")
                self.assertEqual(ack, {"error_code": 0})
                root = domain_xml(name)
                if defined:
                    self.assertEqual([i.get("type") for i in root.iter("interface")],
                                     ["bridge", "user"])
                    self.assertEqual([(g.get("port"), g.get("websocket"))
                                      for g in root.iter("graphics")], [("25932", "26032")])
                else:
                    assert_host_wide_gone(self, root)
                    self.assertEqual(logged_changes(self.sandbox, name),
                                     sorted([user_mode_dropped(USER_MAC), ports_rewritten(25932)]))
                self.assertEqual(virsh("domstate", name).strip(), "running")
        # The second restore changed nothing: no further line.
        self.assertEqual(logged_changes(self.sandbox, name),
                         sorted([user_mode_dropped(USER_MAC), ports_rewritten(25932)]))


class HostWideMountTest(MountTestCase):
    """Code 7: a point whose VM had user-mode networking and fixed console ports, recovered
    twice: neither new VM keeps them, both start."""

    def test_two_recoveries_both_start(self):
        recovered = []
        for _ in range(2):
            vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
            saved = os.path.join(self.export.point(vm_uuid, ts), vm_uuid + ".xml")
            with open(saved) as f:
                text = f.read()
            with open(saved, "w") as f:
                f.write(text.replace("</devices>",
                                     BRIDGED + USER_MODE + fixed_vnc(25933) + "</devices>"))
            name = unique("zo-e2e-wide")
            ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=name, vswitch="",
                               power_on_flag=True)
            self.assertEqual(ack["error_code"], 0)
            assert_host_wide_gone(self, domain_xml(ack["new_vm_uuid"]))
            # Code 7 keeps the backed-up MACs: the dropped interface is named by its own.
            self.assertEqual(logged_changes(self.sandbox, name),
                             sorted([user_mode_dropped(USER_MAC), ports_rewritten(25933)]))
            recovered.append(ack["new_vm_uuid"])
        self.assertEqual([virsh("domstate", u).strip() for u in recovered], ["running"] * 2)


def virt_manager_xml(name, vm_uuid, disk, nvram, mac):
    """A VM as a desktop VM manager makes it: UEFI with the firmware's variables template,
    SPICE with its agent channel and USB redirection, virtio devices, sound, an
    installation drive left empty."""
    # Machine pc, not q35: code 9 takes the host's first domain as its template, and
    # tests run side by side.
    return """<domain type='qemu'>
  <name>%(name)s</name><uuid>%(uuid)s</uuid>
  <metadata>
    <libosinfo:libosinfo xmlns:libosinfo="http://libosinfo.org/xmlns/libvirt/domain/1.0">
      <libosinfo:os id="http://debian.org/debian/12"/>
    </libosinfo:libosinfo>
  </metadata>
  <memory unit='KiB'>131072</memory><currentMemory unit='KiB'>131072</currentMemory>
  <vcpu placement='static'>1</vcpu>
  <os>
    <type arch='x86_64' machine='pc'>hvm</type>
    <loader readonly='yes' type='pflash'>%(code)s</loader>
    <nvram template='/usr/share/OVMF/OVMF_VARS_4M.fd'>%(nvram)s</nvram>
    <boot dev='hd'/>
  </os>
  <features><acpi/><apic/><vmport state='off'/></features>
  <clock offset='utc'><timer name='rtc' tickpolicy='catchup'/>
    <timer name='pit' tickpolicy='delay'/><timer name='hpet' present='no'/></clock>
  <on_poweroff>destroy</on_poweroff><on_reboot>restart</on_reboot><on_crash>destroy</on_crash>
  <pm><suspend-to-mem enabled='no'/><suspend-to-disk enabled='no'/></pm>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'><driver name='qemu' type='raw' discard='unmap'/>
      <source file='%(disk)s'/><target dev='vda' bus='virtio'/></disk>
    <disk type='file' device='cdrom'><driver name='qemu' type='raw'/>
      <target dev='sda' bus='sata'/><readonly/></disk>
    <controller type='usb' model='qemu-xhci' ports='15'/>
    <controller type='pci' model='pci-root'/>
    <controller type='virtio-serial'/>
    <interface type='network'><mac address='%(mac)s'/><source network='default'/>
      <model type='virtio'/></interface>
    <serial type='pty'><target port='0'/></serial>
    <console type='pty'><target type='serial' port='0'/></console>
    <channel type='unix'><target type='virtio' name='org.qemu.guest_agent.0'/></channel>
    <channel type='spicevmc'><target type='virtio' name='com.redhat.spice.0'/></channel>
    <input type='tablet' bus='usb'/>
    <graphics type='spice' autoport='yes'><listen type='address'/>
      <image compression='off'/></graphics>
    <sound model='ich9'/>
    <audio id='1' type='spice'/>
    <video><model type='virtio' heads='1' primary='yes'/></video>
    <redirdev bus='usb' type='spicevmc'/>
    <redirdev bus='usb' type='spicevmc'/>
    <memballoon model='virtio'/>
    <rng model='virtio'><backend model='random'>/dev/urandom</backend></rng>
  </devices>
</domain>""" % {"name": name, "uuid": vm_uuid, "disk": disk, "nvram": nvram, "mac": mac,
                "code": OVMF_CODE}


TEMPLATE_DROPPED = ("!dropped domain/os/nvram@template /usr/share/OVMF/OVMF_VARS_4M.fd "
                    "(libvirt takes the firmware's own)")
VMM_MAC = "52:54:00:7a:11:22"


def kept_devices(root):
    """What a desktop VM's user would miss, as the defined domain has it."""
    devices = root.find("devices")
    return {
        "redirdev": [(r.get("bus"), r.get("type")) for r in devices.findall("redirdev")],
        "channel": sorted(c.get("type") for c in devices.findall("channel")),
        "graphics": [g.get("type") for g in devices.findall("graphics")],
        "video": [v.find("model").get("type") for v in devices.findall("video")],
        "rng": [r.find("backend").text for r in devices.findall("rng")],
        "loader": root.findtext("os/loader"),
    }


KEPT = {"redirdev": [("usb", "spicevmc"), ("usb", "spicevmc")],
        "channel": ["spicevmc", "unix"], "graphics": ["spice"], "video": ["virtio"],
        "rng": ["/dev/urandom"], "loader": OVMF_CODE}


class DesktopVmTest(WholeVmTestCase):
    """Code 6: an ordinary desktop VM loses nothing but the NVRAM template attribute."""

    def setUp(self):
        super().setUp()
        self.pool = Pool("vmm")
        self.addCleanup(self.pool.close)
        with open(self.pool.path("disk.raw"), "wb") as f:
            f.write(self.content)
        os.chmod(self.pool.path("disk.raw"), 0o644)
        self.pool.start()
        self.vm_uuid, self.name = str(uuid.uuid4()), unique("zo-e2e-vmm")
        self.new_domains.append(self.name)
        self.nvram = "%s/%s_VARS.fd" % (NVRAM_DIR, self.name)
        shutil.copy("/usr/share/OVMF/OVMF_VARS_4M.fd", self.nvram)
        self.addCleanup(lambda: os.path.exists(self.nvram) and os.unlink(self.nvram))
        define_domain(virt_manager_xml(self.name, self.vm_uuid, self.pool.path("disk.raw"),
                                       self.nvram, VMM_MAC))
        # The definition as a backup saves it.
        self.saved = virsh("dumpxml", "--inactive", "--security-info", self.name)

    def test_rebuild(self):
        name = unique("zo-e2e-vmm-new")
        ack, _ = self.restore(self.point(self.vm_uuid, self.name, self.pool.path("disk.raw"),
                                         self.saved), REBUILD, name=name, vswitch="")
        self.assertEqual(ack, {"error_code": 0})
        root = domain_xml(name)
        self.assertEqual(kept_devices(root), KEPT)
        self.assertEqual(root.findtext("os/nvram"), "%s/%s_VARS.fd"
                         % (NVRAM_DIR, root.findtext("uuid")))
        self.assertEqual(logged_changes(self.sandbox, name), [TEMPLATE_DROPPED])

    def test_origin(self):
        ack, _ = self.restore(self.point(self.vm_uuid, self.name, self.pool.path("disk.raw"),
                                         self.saved), ORIGIN, name=self.name)
        self.assertEqual(ack, {"error_code": 0})
        root = domain_xml(self.name)
        self.assertEqual(kept_devices(root), KEPT)
        self.assertEqual([m.get("address") for m in root.iter("mac")], [VMM_MAC])
        self.assertEqual(root.findtext("os/nvram"), self.nvram)
        self.assertEqual(logged_changes(self.sandbox, self.name), [TEMPLATE_DROPPED])


class DesktopVmMountTest(MountTestCase):
    """Code 7: the desktop VM keeps its backed-up MAC while no other domain has it, and
    gets a new one, with a warning, while the backed-up VM is still defined."""

    def test_mount_recovery(self):
        for source_defined in (False, True):
            with self.subTest(source_defined=source_defined):
                vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
                source = unique("zo-e2e-vmm-src")
                nvram = "%s/%s_VARS.fd" % (NVRAM_DIR, source)
                text = virt_manager_xml(source, vm_uuid, "/vms/zo-e2e/top.qcow2", nvram,
                                        VMM_MAC).replace("type='raw' discard", "type='qcow2' discard")
                # The definition as libvirt writes it, its source defined only while asked.
                shutil.copy("/usr/share/OVMF/OVMF_VARS_4M.fd", nvram)
                define_domain(text)
                saved = virsh("dumpxml", "--inactive", "--security-info", vm_uuid)
                if source_defined:
                    self.addCleanup(virsh_quiet, "undefine",
                                            "--nvram", vm_uuid)
                else:
                    virsh("undefine", "--nvram", vm_uuid)
                with open(os.path.join(self.export.point(vm_uuid, ts), vm_uuid + ".xml"),
                          "w") as f:
                    f.write(saved)
                name = unique("zo-e2e-vmm-mnt")
                ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=name, vswitch="",
                                   power_on_flag=False)
                self.assertEqual(ack["error_code"], 0)
                # A UEFI domain is undefined only with its variables.
                self.addCleanup(virsh_quiet, "undefine", "--nvram", ack["new_vm_uuid"])
                root = domain_xml(ack["new_vm_uuid"])
                self.assertEqual(kept_devices(root), KEPT)
                macs = [m.get("address") for m in root.iter("mac")]
                self.assertEqual(len(macs), 1)
                if source_defined:
                    self.assertNotEqual(macs, [VMM_MAC])
                    want = [TEMPLATE_DROPPED,
                            "!rewrote domain/devices/interface mac %s to a new one (another "
                            "domain has it)" % VMM_MAC]
                else:
                    # Without the backed-up VM there are no variables of its own to copy.
                    self.assertEqual(macs, [VMM_MAC])
                    # libvirt names a file of the new VM's own, made from the firmware's
                    # template.
                    self.assertEqual(root.findtext("os/nvram"),
                                     "%s/%s_VARS.fd" % (NVRAM_DIR, name))
                    want = ["!dropped domain/os/nvram (%s, not this VM's own)" % nvram]
                self.assertEqual(logged_changes(self.sandbox, name), sorted(want))


RESTORE_NS = "http://d3odiv.zo/xmlns/restore/1"
STALE_TOKEN = "b" * 32
APP_NS = "http://example.org/app"
# The agent's restore mark in every form a point's definition may carry it (any prefix,
# the default namespace, the namespace in upper case, declared on the domain, nested in
# another application's element), beside that application's metadata, which stays.
MARKED_METADATA = (
    "<metadata>"
    "<zo:restore xmlns:zo='{ns}' token='{t}'/><t:mark xmlns:t='{ns}' token='{t}'/>"
    "<restore xmlns='{ns}' token='{t}'/><zo:restore xmlns:zo='{upper}' token='{t}'/>"
    "<zm:restore token='{t}'/>"
    "<app:info xmlns:app='{app}'><app:note>kept</app:note>"
    "<zo:restore xmlns:zo='{ns}' token='{t}'/></app:info>"
    "</metadata>").format(ns=RESTORE_NS, upper=RESTORE_NS.upper(), t=STALE_TOKEN, app=APP_NS)


def marked(text):
    """A domain definition with MARKED_METADATA after its uuid."""
    head = text.index("<domain ") + len("<domain ")
    text = text[:head] + "xmlns:zm='%s' " % RESTORE_NS + text[head:]
    at = text.index("</uuid>") + len("</uuid>")
    return text[:at] + MARKED_METADATA + text[at:]


class RestoreMarkChecks:
    """The defined VM carries the agent's restore mark once, its own."""

    def assert_only_own_mark(self, ref):
        root = domain_xml(ref)
        marks = [e for e in root.iter() if e.tag.lower().startswith("{%s}" % RESTORE_NS)]
        self.assertEqual(len(marks), 1, ET.tostring(root).decode())
        self.assertIn(marks[0], list(root.find("metadata")))
        self.assertRegex(marks[0].get("token"), r"^[0-9a-f]{32}$")
        self.assertNotEqual(marks[0].get("token"), STALE_TOKEN)
        info = root.find("metadata/{%s}info" % APP_NS)
        self.assertEqual([(e.tag, e.text) for e in info], [("{%s}note" % APP_NS, "kept")])


class RestoreMarkTest(WholeVmTestCase, RestoreMarkChecks):
    """Code 6: a point's definition carries restore marks; the VM defined from it on either
    road carries only the mark of the restore that defined it."""

    def test_rebuild_and_origin(self):
        for mode in (REBUILD, ORIGIN):
            with self.subTest(mode=mode):
                if mode == REBUILD:
                    vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-new")
                    disk = "/vms/zo-e2e/disk.raw"
                    keys = {"name": name, "vswitch": ""}
                else:
                    pool, vm_uuid, name = self.gone_original()
                    disk = pool.path("disk.raw")
                    keys = {"name": name}
                source = "zo-e2e-src" if mode == REBUILD else name
                xml = marked(domain_text(source, vm_uuid, disk, parts([]), emulator=False))
                ack, _ = self.restore(self.point(vm_uuid, source, disk, xml), mode, **keys)
                self.assertEqual(ack, {"error_code": 0})
                self.assert_only_own_mark(name)


class RestoreMarkMountTest(MountTestCase, RestoreMarkChecks):
    """Code 7: the same, its define marked as a restore as a new VM marks its own."""

    def test_mount_recovery(self):
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        saved = os.path.join(self.export.point(vm_uuid, ts), vm_uuid + ".xml")
        with open(saved) as f:
            text = f.read()
        with open(saved, "w") as f:
            f.write(marked(text))
        ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=unique("zo-e2e-mnt"),
                           vswitch="", power_on_flag=False)
        self.assertEqual(ack["error_code"], 0)
        self.assert_only_own_mark(ack["new_vm_uuid"])


if __name__ == "__main__":
    unittest.main()
