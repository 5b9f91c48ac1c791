"""A VM with real disk images, for the backup requests of the end-to-end tests.

BackupVm builds, under a name unique to the run, a directory served as a transient
dir storage pool and a type='qemu' domain on it:
  vda   top.qcow2 -> mid.qcow2 -> base.qcow2 (mid names its backing file relatively),
        each layer holding its own data pattern;
  hdc   a cdrom on cd.iso;
  vdb   data.raw, a raw file.
close() destroys and undefines the domain, destroys the pool and removes the files.
What the agent reports is checked against qemu-img and virsh themselves.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import uuid
import xml.etree.ElementTree as ET

from zo_harness import (SandboxTestCase, define_domain, libvirt_answers, remove_domain, virsh,
                        virsh_quiet)

MIB = 1 << 20


def run(argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True, timeout=120).stdout.decode()


def sha256_file(path, offset=0):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        f.seek(offset)
        for block in iter(lambda: f.read(4 * MIB), b""):
            digest.update(block)
    return digest.hexdigest()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def qemu_info(path):
    return json.loads(run(["qemu-img", "info", "-U", "--output=json", path]))


class BackupVm:
    """See the module text. Owns its directory, pool and domain."""

    def __init__(self):
        tag = uuid.uuid4().hex[:12]
        self.name = "zo-e2e-bk-" + tag
        self.pool = "zo-e2e-bkpool-" + tag
        self.uuid = str(uuid.uuid4())
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-bk-")
        self.defined = False
        self.pooled = False
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    def path(self, name):
        return os.path.join(self.dir, name)

    @property
    def vda_chain(self):
        return [self.path("top.qcow2"), self.path("mid.qcow2"), self.path("base.qcow2")]

    @property
    def vdb(self):
        return self.path("data.raw")

    def _build(self):
        # qemu runs as its own user and must reach the images.
        os.chmod(self.dir, 0o755)
        run(["qemu-img", "create", "-q", "-f", "qcow2", self.path("base.qcow2"), "64M"])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2",
             self.path("mid.qcow2")])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", self.path("mid.qcow2"),
             "-F", "qcow2", self.path("top.qcow2")])
        for name, pattern, offset in (("base.qcow2", "0x11", 0), ("mid.qcow2", "0x22", MIB),
                                      ("top.qcow2", "0x33", 2 * MIB)):
            run(["qemu-io", "-f", "qcow2", "-c",
                 "write -P %s %d %d" % (pattern, offset, MIB), self.path(name)])
        run(["qemu-img", "create", "-q", "-f", "raw", self.vdb, "8M"])
        run(["qemu-io", "-f", "raw", "-c", "write -P 0x44 0 %d" % (3 * MIB), self.vdb])
        with open(self.path("cd.iso"), "wb") as f:
            f.write(b"\x55" * 65536)
        for name in os.listdir(self.dir):
            os.chmod(self.path(name), 0o644)

        virsh("pool-create-as", self.pool, "dir", "--target", self.dir)
        self.pooled = True
        xml = three_disk_domain_xml(self.name, self.uuid, self.vda_chain[0],
                                    self.path("cd.iso"), self.vdb)
        define_domain(xml)
        self.defined = True

    def start(self):
        virsh("start", self.name)

    def close(self):
        if self.defined:
            remove_domain(self.name)
        if self.pooled:
            virsh_quiet("pool-destroy", self.pool)
        shutil.rmtree(self.dir, ignore_errors=True)

    # What qemu-img and libvirt themselves say about the files ----------------

    def volume_sizes(self, path):
        """The capacity and allocation texts of the file's volume XML."""
        virsh("pool-refresh", self.pool)
        root = ET.fromstring(virsh("vol-dumpxml", "--pool", self.pool, os.path.basename(path)))
        return root.findtext("capacity"), root.findtext("allocation")

    def expected_file(self, path, top_format=None):
        """The acknowledgement entry of one chain file, built from qemu-img and virsh."""
        info = qemu_info(path)
        backing = info.get("backing-filename", "")
        capacity, allocation = self.volume_sizes(path)
        return {
            "path": path,
            "format": top_format or info["format"],
            "capacity": capacity,
            "allocation": allocation,
            "backing_store": "/" + os.path.basename(backing) if backing else "",
        }

    def disks_kept(self, targets):
        """(device, target) of the domain's disks in libvirt's order, without the disks
        (device "disk") whose target is not in targets."""
        defined = self.domain_disks(virsh("dumpxml", "--security-info", self.name))
        return [d for d in defined if d[0] != "disk" or d[1] in targets]

    def domain_disks(self, xml_text):
        """(device, target) of every disk element of a domain XML text, in order."""
        root = ET.fromstring(xml_text)
        return [(d.get("device"), d.find("target").get("dev"))
                for d in root.find("devices").findall("disk")]


class TwoPoolVm:
    """A defined VM (never started) whose disks lie in two dir pools, as templates lay
    them out: layout is [(pool "a" or "b", the chain's file names top first)] per disk,
    vda first. Every file is a qcow2 image with its own data, the backing file of the one
    above it. Owns its pools and domain."""

    def __init__(self, layout, tag="2p"):
        suffix = uuid.uuid4().hex[:10]
        self.name = "zo-e2e-%s-%s" % (tag, suffix)
        self.uuid = str(uuid.uuid4())
        self.pools = {}
        self.defined = False
        self.chains = []
        try:
            for key in sorted({pool for pool, _ in layout}):
                path = tempfile.mkdtemp(prefix="zo-e2e-%s%s-" % (tag, key))
                os.chmod(path, 0o755)
                self.pools[key] = ("zo-e2e-%s%s-%s" % (tag, key, suffix), path)
            pattern = 0x41
            for pool, names in layout:
                chain = [os.path.join(self.pools[pool][1], n) for n in names]
                below = None
                for path in reversed(chain):
                    argv = ["qemu-img", "create", "-q", "-f", "qcow2"]
                    argv += ["-b", below, "-F", "qcow2"] if below else []
                    run(argv + [path, "16M"])
                    run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x%x %d %d"
                         % (pattern, (pattern - 0x41) * MIB, MIB), path])
                    os.chmod(path, 0o644)
                    pattern += 1
                    below = path
                self.chains.append(chain)
            for name, path in self.pools.values():
                virsh("pool-create-as", name, "dir", "--target", path)
            disks = "".join(
                "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                "<source file='%s'/><target dev='vd%s' bus='virtio'/></disk>"
                % (chain[0], "abcdefgh"[i]) for i, chain in enumerate(self.chains))
            define_domain("<domain type='qemu'><name>%s</name><uuid>%s</uuid>"
                          "<memory unit='MiB'>32</memory><vcpu>1</vcpu>"
                          "<os><type arch='x86_64' machine='pc'>hvm</type></os>"
                          "<devices>%s</devices></domain>" % (self.name, self.uuid, disks))
            self.defined = True
        except BaseException:
            self.close()
            raise

    def refused_for_clash(self, name):
        """The line a backup of this VM is refused with, its two files named `name` (a
        regular expression)."""
        both = [p for chain in self.chains for p in chain if os.path.basename(p) == name]
        return (r"backup of vm %s refused: two files of its disks are both named %s "
                r"\(%s and %s\): rename one of them, then back up again$"
                % tuple(re.escape(t) for t in [self.uuid, name] + both))

    def files(self):
        """{path: SHA-256} of every file in the VM's pools."""
        return {os.path.join(d, n): sha256_file(os.path.join(d, n))
                for _, d in self.pools.values() for n in sorted(os.listdir(d))}

    def close(self):
        if self.defined:
            remove_domain(self.name)
        for name, path in self.pools.values():
            virsh_quiet("pool-destroy", name)
            shutil.rmtree(path, ignore_errors=True)


# Two pools whose chains hold files of one name, and their twin with a name each.
SHARED_BASE = [("a", ["os-top.qcow2", "base.qcow2"]), ("b", ["data-top.qcow2", "base.qcow2"])]
SHARED_DATA = [("a", ["data.qcow2"]), ("b", ["data.qcow2"])]
OWN_NAMES = [("a", ["os-top.qcow2", "os-base.qcow2"]),
             ("b", ["data-top.qcow2", "data-base.qcow2"])]


def three_disk_domain_xml(name, vm_uuid, top, iso, raw, title="", os_extra="", features="",
                          interface=""):
    """A type='qemu' domain (machine pc) with vda on the qcow2 file top, a cdrom on iso
    and vdb on the raw file raw."""
    return """<domain type='qemu'>
  <name>%(name)s</name><uuid>%(uuid)s</uuid>%(title)s
  <memory unit='MiB'>64</memory><vcpu>1</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type>%(os_extra)s</os>%(features)s
  <on_crash>destroy</on_crash>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'>
      <driver name='qemu' type='qcow2'/><source file='%(top)s'/>
      <target dev='vda' bus='virtio'/>
    </disk>
    <disk type='file' device='cdrom'>
      <driver name='qemu' type='raw'/><source file='%(iso)s'/>
      <target dev='hdc' bus='ide'/><readonly/>
    </disk>
    <disk type='file' device='disk'>
      <driver name='qemu' type='raw'/><source file='%(raw)s'/>
      <target dev='vdb' bus='virtio'/>
    </disk>
    %(interface)s
  </devices>
</domain>""" % {"name": name, "uuid": vm_uuid, "title": "<title>%s</title>" % title if title else "",
                "top": top, "iso": iso, "raw": raw, "os_extra": os_extra, "features": features,
                "interface": interface}


def mount_lun(sandbox, size_mib=512, directory="/marlowen/lun"):
    """An ext4 image loop-mounted at `directory` (the agent's LUN, as code 18 would mount
    it below the default LunMountRoots) in the sandbox only; returns that directory. A
    directory outside /marlowen must exist on the host and lie below the agent's
    LunMountRoots."""
    image = os.path.join(sandbox.workdir, os.path.basename(directory) + ".img")
    with open(image, "wb") as f:
        f.truncate(size_mib * MIB)
    run(["mkfs.ext4", "-q", "-F", image])
    sandbox.run(["mkdir", "-p", directory])
    sandbox.run(["mount", "-o", "loop", image, directory])
    return directory


def tree_state(top):
    """{relative path: (content or None for a directory, uid, gid, mode)} of a tree,
    links not followed: what a canary tree must still be after a refusal."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            content = None
            if os.path.islink(path):
                content = "-> " + os.readlink(path)
            elif not os.path.isdir(path):
                with open(path, "rb") as f:
                    content = f.read()
            state[os.path.relpath(path, top)] = (content, st.st_uid, st.st_gid, st.st_mode)
    return state


def plant_home(root):
    """Fills `root` (the test's path of a /home-like partition) with two users' files:
    alice's key file and bob's backup-named files, owned by them, private modes."""
    files = {"alice/.ssh/authorized_keys": (1001, 0o600, b"ssh-ed25519 AAAA alice\n"),
             "alice/notes.txt": (1001, 0o640, b"alice's notes\n"),
             "bob/.ssh/id_ed25519": (1002, 0o600, b"-----BEGIN OPENSSH PRIVATE KEY-----\n"),
             "bob/disk.raw": (1002, 0o644, b"bob's own disk.raw\n")}
    for name, (uid, mode, content) in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chown(path, uid, uid)
        os.chmod(path, mode)
    for user, uid in (("alice", 1001), ("bob", 1002)):
        for sub in ("", ".ssh"):
            os.chown(os.path.join(root, user, sub), uid, uid)
            os.chmod(os.path.join(root, user, sub), 0o700)


class BackupVmTestCase(SandboxTestCase):
    """Sandboxed tests that share one BackupVm, cls.vm, made once for the class (None
    where libvirtd does not answer: the sandbox then fails or skips each test)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vm = BackupVm() if libvirt_answers() else None

    @classmethod
    def tearDownClass(cls):
        if cls.vm is not None:
            cls.vm.close()
        super().tearDownClass()


_RESULT = r"^.*\[task_id = %d\] request: .*(execution successful|execution failed, \[error_code:(\d+)\])$"


def result_code(sandbox, task_id, timeout=60):
    """The result code of the request with this task id, from its result line."""
    outcome, code = sandbox.wait_for_log(_RESULT % task_id, timeout=timeout)[0]
    return 0 if outcome == "execution successful" else int(code)
