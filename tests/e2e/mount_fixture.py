"""Backup points in an exported directory, for the mount recoveries (codes 7 and 9).

The export root (an NFS mount in production) is a plain directory made by the test,
visible to the sandboxed agent and to libvirtd at the same path. A backup point lies
in {root}/{uuid}/{ts}. Domains that a recovery defines are looked up by the UUID the
acknowledgement names and removed when the test ends.
"""

import base64
import hashlib
import os
import shutil
import signal
import stat
import tempfile
import time
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, qemu_info, run, sha256_file
from zo_harness import (SandboxTestCase, domain_defined, remove_domain, send_request,
                        tmpfs_lines, virsh, wait_gone)

# One pattern per layer, each at its own offset: the guest view shows all three.
LAYERS = (("base.qcow2", "0x11", 0), ("mid.qcow2", "0x22", MIB), ("top.qcow2", "0x33", 2 * MIB))


def unique(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:12])


def guest_digest(image, scratch):
    """The SHA-256 of what a guest sees in image, its backing chain included."""
    out = os.path.join(scratch, "guest-%s.raw" % uuid.uuid4().hex[:8])
    run(["qemu-img", "convert", "-U", "-O", "raw", image, out])
    try:
        return sha256_file(out)
    finally:
        os.unlink(out)


def tree(path):
    """Every file below path with its size, relative to path."""
    found = {}
    for dirpath, _, files in os.walk(path):
        for name in files:
            full = os.path.join(dirpath, name)
            found[os.path.relpath(full, path)] = os.path.getsize(full)
    return found


def domain_xml(vm_uuid):
    return ET.fromstring(virsh("dumpxml", "--inactive", "--security-info", vm_uuid))


def domain_names():
    return set(virsh("list", "--all", "--name").split())


RESTORED_FROM_NS = "http://d3odiv.zo/xmlns/restored-from/1"


def with_metadata(text, metadata, declarations=""):
    """The domain definition text with metadata after its uuid and declarations
    (namespace declarations) on its domain element."""
    head = text.index("<domain ") + len("<domain ")
    text = text[:head] + declarations + " " + text[head:]
    at = text.index("</uuid>") + len("</uuid>")
    return text[:at] + metadata + text[at:]


def restored_from_marks(root):
    """The attributes of every element of the restored-from namespace in the domain
    definition root, wherever it stands."""
    return [dict(e.attrib) for e in root.iter()
            if isinstance(e.tag, str) and e.tag.lower().startswith("{%s}" % RESTORED_FROM_NS)]


class ExportRoot:
    """The export root: a directory that qemu (its own user) can reach."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="zo-e2e-nfs-")
        os.chmod(self.root, 0o755)
        self.scratch = tempfile.mkdtemp(prefix="zo-e2e-nfs-scratch-")

    def point(self, vm_uuid, ts):
        return os.path.join(self.root, vm_uuid, ts)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def chain_point(self, saved_xml_devices=True, os_extra="", relative=False):
        """A mount-recovery backup point: top -> mid -> base with distinct layers, made
        at a source directory that is gone afterwards (the images still name it; with
        relative, they name their backing files by bare name, so the point's chain
        opens where it lies), its backup_vm_info.xml and the saved domain XML. Returns
        (uuid, ts, source directory, digest of the guest view)."""
        vm_uuid, ts = str(uuid.uuid4()), "20261213%06d" % (uuid.uuid4().int % 1000000)
        point = self.point(vm_uuid, ts)
        os.makedirs(point)
        src = tempfile.mkdtemp(prefix="zo-e2e-mntsrc-")
        try:
            digest, files = self._make_chain(src, point, relative)
        finally:
            shutil.rmtree(src, ignore_errors=True)
        self.write_description(point, vm_uuid, ts, files)
        with open(os.path.join(point, vm_uuid + ".xml"), "w") as f:
            f.write(saved_domain_xml(src, saved_xml_devices, os_extra))
        return vm_uuid, ts, src, digest

    def _make_chain(self, src, point, relative=False):
        """The chain made in src and moved into point: (guest digest, file list)."""
        backing = None
        for name, pattern, offset in LAYERS:
            path = os.path.join(src, name)
            argv = ["qemu-img", "create", "-q", "-f", "qcow2"]
            if backing:
                argv += ["-b", backing, "-F", "qcow2"]
            run(argv + [path, "16M"])
            run(["qemu-io", "-f", "qcow2", "-c",
                 "write -P %s %d %d" % (pattern, offset, MIB), path])
            backing = name if relative else path
        digest = guest_digest(os.path.join(src, "top.qcow2"), self.scratch)
        files = []
        for name in ("top.qcow2", "mid.qcow2", "base.qcow2"):
            info = qemu_info(os.path.join(src, name))
            files.append((os.path.join(src, name), info["virtual-size"], info["actual-size"]))
            shutil.move(os.path.join(src, name), os.path.join(point, name))
            os.chmod(os.path.join(point, name), 0o644)
        return digest, files

    @staticmethod
    def write_description(point, vm_uuid, ts, files, fmt="qcow2"):
        """One disk whose chain is `files`, (path, capacity, allocation) top first."""
        def entry(path, size, allocation):
            return ("<path>%s</path><type>%s</type><capacity>%d</capacity>"
                    "<allocation>%d</allocation>" % (path, fmt, size, allocation))
        backing = "".join("<backing_store>%s</backing_store>" % entry(*f) for f in files[1:])
        backing_name = ("<backing_store_name>/%s</backing_store_name>"
                        % os.path.basename(files[1][0]) if len(files) > 1 else "")
        with open(os.path.join(point, "backup_vm_info.xml"), "w") as f:
            f.write("<virtual_machine><vm_uuid>%s</vm_uuid><vm_name>source</vm_name>"
                    "<bk_mode>1</bk_mode><backup_flag>0</backup_flag>"
                    "<api_backup_chain>%s</api_backup_chain><backup_type>1</backup_type>"
                    "<timepoint>%s</timepoint><disk>%s%s%s</disk></virtual_machine>"
                    % (vm_uuid, point, ts, entry(*files[0]), backing_name, backing))


def saved_mac(domain_uuid):
    """The MAC address of a saved domain's interface: its own, so that tests running at
    once never give two domains of one libvirtd the same."""
    return "52:54:00:%02x:%02x:%02x" % tuple(domain_uuid.bytes[:3])


def saved_domain_xml(src, devices, os_extra=""):
    """The domain XML as libvirt writes it for a running VM: the disk names its whole
    chain in nested backingStore; with devices, a cdrom and a network interface with
    a MAC address too."""
    domain_uuid = uuid.uuid4()
    extra = ""
    if devices:
        extra = """
    <disk type='file' device='cdrom'>
      <driver name='qemu' type='raw'/><source file='%s/cd.iso'/>
      <target dev='hdc' bus='ide'/><readonly/>
    </disk>
    <interface type='network'>
      <mac address='%s'/><source network='default'/><model type='virtio'/>
    </interface>""" % (src, saved_mac(domain_uuid))
    return """<domain type='qemu'>
  <name>source</name><uuid>%(uuid)s</uuid><title>source title</title>
  <memory unit='KiB'>65536</memory><vcpu>1</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type>%(os_extra)s</os>
  <features><acpi/></features>
  <on_crash>destroy</on_crash>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/>
      <source file='%(src)s/top.qcow2' index='3'/>
      <backingStore type='file' index='2'>
        <format type='qcow2'/><source file='%(src)s/mid.qcow2'/>
        <backingStore type='file' index='1'>
          <format type='qcow2'/><source file='%(src)s/base.qcow2'/><backingStore/>
        </backingStore>
      </backingStore>
      <target dev='vda' bus='virtio'/>
    </disk>%(extra)s
  </devices>
</domain>""" % {"uuid": domain_uuid, "src": src, "extra": extra, "os_extra": os_extra}


class MountTestCase(SandboxTestCase):
    """A sandboxed agent, an export root, and removal of every domain a test records."""

    def setUp(self):
        super().setUp()
        self.export = ExportRoot()
        self.addCleanup(self.export.close)
        self.sandbox.start_agent()
        self.task_id = 0

    def forget_domain(self, vm_uuid):
        self.addCleanup(remove_domain, vm_uuid)

    def recover(self, ctl_code, **keys):
        """Sends one mount recovery request; returns the acknowledgement's JSON. A
        domain it names is removed when the test ends."""
        self.task_id += 1
        body = {"ctl_code": ctl_code, "task_id": self.task_id,
                "local_nfs_root_path": self.export.root, "vswitch": "zo-e2e-br"}
        body.update(keys)
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
        if ack.get("new_vm_uuid"):
            self.forget_domain(ack["new_vm_uuid"])
        return ack

    def assert_no_domain(self, ack, name):
        if ack.get("new_vm_uuid"):
            self.assertFalse(domain_defined(ack["new_vm_uuid"]), "a domain was defined")
        self.assertFalse([n for n in domain_names() if n.startswith(name)])


class HostCanary:
    """A host directory that nothing of a backup point may reach: files (one a raw disk,
    one private) and a sub-directory, with their owner, mode and bytes."""

    def __init__(self, subdir="t1"):
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-canary-")
        os.chmod(self.dir, 0o755)
        self.subdir = os.path.join(self.dir, subdir)
        os.mkdir(self.subdir)
        self.disk = self.path("disk.raw")
        self._fill()

    def path(self, name):
        return os.path.join(self.dir, name)

    def _fill(self):
        for path, data, mode in ((self.disk, b"\x5a" * 65536, 0o644),
                                 (self.path("secret"), b"host secret\n", 0o600),
                                 (os.path.join(self.subdir, "top.qcow2"), b"host file\n", 0o644)):
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)

    def refill(self):
        """Writes the files again (after a fixture made one of them) and returns the
        state to compare with."""
        self._fill()
        return self.state()

    def state(self):
        found = {}
        for dirpath, dirnames, filenames in os.walk(self.dir):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                st = os.lstat(path)
                digest = None
                if stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        digest = hashlib.sha256(f.read()).hexdigest()
                found[os.path.relpath(path, self.dir)] = (
                    st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), digest)
        return found

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def hostile_image(path, kind, canary):
    """A qcow2 at path whose header names the canary's disk: as its backing file, or as
    its external data file."""
    if kind == "backing file":
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", canary.disk, "-F", "raw",
             path, "16M"])
    else:
        # qemu-img makes the data file: the canary is written again afterwards.
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-o",
             "data_file=%s,data_file_raw=on" % canary.disk, path, "64K"])
    os.chmod(path, 0o644)


def pausing_qemu_img(bin_dir, nth):
    """A qemu-img in bin_dir that, at its nth rebase, writes its pid into
    bin_dir/rebasing and waits until bin_dir/rebasing.go exists; returns the marker."""
    marker = os.path.join(bin_dir, "rebasing")
    count = os.path.join(bin_dir, "rebases")
    wrapper = os.path.join(bin_dir, "qemu-img")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                "if [ \"$1\" = rebase ]; then\n"
                "  n=$(( $(cat %(count)s 2>/dev/null || echo 0) + 1 )); echo $n > %(count)s\n"
                "  if [ $n -eq %(nth)d ]; then\n"
                "    echo $$ > %(marker)s.tmp; mv %(marker)s.tmp %(marker)s\n"
                "    while [ ! -e %(marker)s.go ]; do sleep 0.05; done\n"
                "  fi\n"
                "fi\n"
                "exec %(real)s \"$@\"\n" % {"count": count, "nth": nth, "marker": marker,
                                               "real": shutil.which("qemu-img")})
    os.chmod(wrapper, 0o755)
    return marker


def hanging_qemu_img(bin_dir):
    """A qemu-img in bin_dir whose rebases onto a relative backing name (an undo's, back
    onto a point's own names) hang, as on a hung export, while bin_dir/hang exists;
    returns that marker, made."""
    hang = os.path.join(bin_dir, "hang")
    open(hang, "w").close()
    wrapper = os.path.join(bin_dir, "qemu-img")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                "if [ \"$1\" = rebase ]; then\n"
                "  case \"$6\" in /*) ;; *) while [ -e %s ]; do sleep 0.05; done ;; esac\n"
                "fi\n"
                "exec %s \"$@\"\n" % (hang, shutil.which("qemu-img")))
    os.chmod(wrapper, 0o755)
    return hang


def title_of(name):
    return base64.b64encode(name.encode()).decode()


# A libvirtd of the sandbox's own, on empty state: a host whose domains the test alone
# defines (none, or a template of its choosing).
PRIVATE_LIBVIRT_DIRS = ("/run/libvirt", "/var/lib/libvirt", "/etc/libvirt/qemu",
                        "/etc/libvirt/storage", "/etc/libvirt/secrets", "/etc/libvirt/nwfilter",
                        "/var/cache/libvirt", "/var/log/libvirt")


VIRTLOGD_PID = "/run/libvirt/zo-e2e-virtlogd.pid"


class PrivateLibvirtTestCase(MountTestCase):
    """A MountTestCase whose agent talks to the sandbox's own libvirtd."""
    prelude = "\n".join(tmpfs_lines(PRIVATE_LIBVIRT_DIRS))

    pid_file = "/run/libvirt/zo-e2e-libvirtd.pid"

    def setUp(self):
        # The sandbox first (with the mounts above), then its libvirtd, then the agent.
        SandboxTestCase.setUp(self)
        self.start_libvirtd()
        self.export = ExportRoot()
        self.addCleanup(self.export.close)
        self.sandbox.start_agent()
        self.task_id = 0

    def start_libvirtd(self):
        """Starts the sandbox's libvirtd on its private state; stopped with the sandbox.
        Returns once it answers."""
        self.sandbox.run(["libvirtd", "--daemon", "--pid-file", self.pid_file])
        deadline = time.monotonic() + 60
        while not (os.path.exists(self.sandbox.path(self.pid_file)) and
                   os.path.exists(self.sandbox.path("/run/libvirt/libvirt-sock"))):
            self.assertLess(time.monotonic(), deadline, "the sandbox's libvirtd never listened")
            time.sleep(0.05)
        with open(self.sandbox.path(self.pid_file)) as f:
            self.libvirtd_pid = int(f.read())
        self.sandbox.adopt_pid(self.libvirtd_pid)
        while self.sandbox.run(["virsh", "-c", "qemu:///system", "version"],
                               check=False).returncode != 0:
            self.assertLess(time.monotonic(), deadline, "the sandbox's libvirtd never answered")
            time.sleep(0.1)

    def start_virtlogd(self):
        """Starts the sandbox's own log daemon, through which qemu's output goes: a VM
        starts on the sandbox's libvirtd only with it. Returns once it runs."""
        self.sandbox.run(["virtlogd", "--daemon", "--pid-file", VIRTLOGD_PID])
        deadline = time.monotonic() + 60
        while not os.path.exists(self.sandbox.path(VIRTLOGD_PID)):
            self.assertLess(time.monotonic(), deadline, "the sandbox's virtlogd never started")
            time.sleep(0.05)
        with open(self.sandbox.path(VIRTLOGD_PID)) as f:
            self.sandbox.adopt_pid(int(f.read()))

    def stop_libvirtd(self):
        """Stops the sandbox's libvirtd as a service stop does (SIGTERM); its state stays
        for the next start."""
        os.kill(self.libvirtd_pid, signal.SIGTERM)
        self.assertTrue(wait_gone(self.libvirtd_pid, 60), "the sandbox's libvirtd never stopped")
        # Its pid is free for any process now: the sandbox must not stop it.
        self.sandbox.foreign_pids.remove(self.libvirtd_pid)
        for path in (self.pid_file, "/run/libvirt/libvirt-sock"):
            if os.path.lexists(self.sandbox.path(path)):
                os.unlink(self.sandbox.path(path))

    def virsh_in(self, *args):
        """virsh on the sandbox's libvirtd."""
        return self.sandbox.run(["virsh", "-c", "qemu:///system"] + list(args)).stdout.decode()
