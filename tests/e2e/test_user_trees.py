"""Pools in trees others than root can change, as hosts have them: ~/VMs (the home
1000:1000 0700 with the search ACL for qemu's user that virt-manager offers), a user's
disk mounted under /media/<user>/<disk>/VMs, and a pool below a 0775 root:libvirt
directory. Each backs up byte-exact (LAN and LAN-free), restores as a new VM (REBUILD)
and over the original one (ORIGIN), and the VM starts.

The user (uid 1000, through setpriv; a member of libvirt's group for the group's tree)
leads the agent only within that tree. A link put where the VM's disk was, to another
VM's disk in a pool of root's (a symbolic one, or a hard one where fs.protected_hardlinks
is off), is refused at the backup's acknowledgement (1033, with a line naming the link,
the directory and what to change); the pool directory swapped
for a link to a host directory, or a directory of the tree on which a host directory is
mounted, is refused before a REBUILD makes anything (434, and the line): the host
directory, which holds a file of the very name the restore would make, is as it was.

A FUSE file system a user mounted (allow_other), reporting root as the owner of all it
holds, is the user's whatever it says: a link in it presented as root's leads no mount
recovery (code 7), no download (code 14) and no REBUILD to the host directory it names;
the same mount made by root works, and so does a pool in a sub-directory a uid owns of
an NFS-like export root mounted, which backs up, restores and starts its VM. A disk image
the user wrote and a helper mounted for them (its line in /run/mount/utab), as a
removable disk is, is the user's the same way, and its user's directory takes a REBUILD.

temp_path, where the scratch directories of restores go: one others may write without
the sticky bit is refused (40, a line naming it at start and for each request that
needs it), so is one missing below a user's directory (nothing is made there, nor
through the user's link); root's sticky one works while the user tries to take the
agent's entries from it, and one missing below root's directories is made.
"""

import os
import pwd
import re
import shutil
import struct
import subprocess
import tempfile
import time
import uuid

from backup_fixture import MIB, mount_lun, run, sha256_file, tree_state
from test_benign_points import lan_free_backup
from test_volume_birth import SmallVm
from test_whole_vm_recovery import (LAN, ORIGIN, REBUILD, Pool, RecoveryTestCase,
                                    guest_content, raw_disk_point)
from mount_fixture import tree, unique
from test_mount_recovery import MOUNT_RECOVERY, RECOVERY_FAILED
from test_restore_crash import PrivateLibvirtRecoveryTestCase, wait_until
from zo_client import TRANS_FAILED, TRANSMITTED
from zo_harness import domain_defined, send_request, virsh

USER = 1000
LIBVIRT_GID = 107
DISK_REFUSED = 1033
POOL_REFUSED = 434
DIROP_CREATE_FAILED = 40
OPEN_FAILED = 63
NO_ID = 0xffffffff


def scratch_dir(test, prefix):
    """A root 0755 directory of the test's own in /tmp, removed at its end."""
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    os.chmod(path, 0o755)
    return path


def acl(entries):
    """An access ACL as the kernel keeps it: version 2, then (tag, perm, id) entries."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def qemu_uid():
    for name in ("libvirt-qemu", "qemu"):
        try:
            return pwd.getpwnam(name).pw_uid
        except KeyError:
            continue
    raise AssertionError("no user of libvirt's qemu on this host")


def search_acl(mode_bits, *users):
    """The ACL of a directory with mode_bits for its owner and group, and search (x) for
    each (uid, perm) of users: what virt-manager's fix of a home gives qemu's user."""
    owner, group = (mode_bits >> 6) & 7, (mode_bits >> 3) & 7
    mask = group
    for _, perm in users:
        mask |= perm
    return acl([(0x01, owner, NO_ID)] + [(0x02, perm, uid) for uid, perm in users] +
               [(0x04, group, NO_ID), (0x10, mask, NO_ID), (0x20, 0, NO_ID)])


class Layout:
    """A pool directory (started as a pool of the host's libvirtd) in a tree of others:
    kind "home", "disk" or "group"; top: where that tree begins. `host` is a root 0755
    directory standing for /etc/<dir>, `actor` the command prefix of who changes the
    tree."""

    def __init__(self, test, kind):
        self.kind = kind
        srv = scratch_dir(test, "zo-e2e-srv-")
        owner = USER
        self.actor = ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups"]
        if kind == "home":
            self.top = base = os.path.join(srv, "home")
            os.mkdir(base, 0o700)
            os.chown(base, USER, USER)
            os.setxattr(base, "system.posix_acl_access",
                        search_acl(0o700, (qemu_uid(), 1)))
        elif kind == "disk":
            media = os.path.join(srv, "media", "user")
            os.makedirs(media)
            os.chmod(media, 0o750)
            os.setxattr(media, "system.posix_acl_access",
                        search_acl(0o750, (USER, 5), (qemu_uid(), 1)))
            self.top = base = os.path.join(media, "disk")
            os.mkdir(base)
            run(["mount", "-t", "tmpfs", "-o", "size=96m,uid=%d,gid=%d,mode=0755" % (USER, USER),
                 "zo-e2e-disk", base])
            test.addCleanup(run, ["umount", "-l", base])
        else:
            self.top = base = os.path.join(srv, "libvirt")
            os.mkdir(base)
            os.chown(base, 0, LIBVIRT_GID)
            os.chmod(base, 0o775)
            owner = 0
            self.actor = ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER,
                          "--groups=%d" % LIBVIRT_GID]
        self.base = base
        self.pool = Pool(kind, parent=base)
        os.chown(self.pool.dir, owner, owner)
        test.addCleanup(self.pool.close)
        self.host = scratch_dir(test, "zo-e2e-etc-")
        self.link = os.path.join(base, "link")
        os.symlink(self.host, self.link)
        os.lchown(self.link, USER, USER)

    def act(self, script, *args):
        """Runs a shell script as the tree's user."""
        proc = subprocess.run(self.actor + ["sh", "-c", script, "sh"] + list(args), cwd="/",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if proc.returncode != 0:
            raise AssertionError("%s failed: %r" % (script, proc.stderr))

    def plant(self, name):
        """A root 0600 file in the host directory under a name a restore chooses."""
        path = os.path.join(self.host, name)
        with open(path, "wb") as f:
            f.write(b"\x3c" * 4096)
        os.chmod(path, 0o600)

    def others(self):
        """The end of a refusal's line: the tree's top and what to change."""
        return (r"%s can be changed by others than root; make %s root's and not writable "
                r"by others" % (re.escape(self.top), re.escape(self.top)))


class UserTreeTest(RecoveryTestCase):
    layouts = ("home", "disk", "group")

    def setUp(self):
        # The user's disk is mounted before the sandbox is made, which sees it as the
        # host's libvirtd does.
        self.trees = {}
        for kind in self.layouts:
            self.trees[kind] = Layout(self, kind)
        super().setUp()

    def rebuild(self, point, pool, name):
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        return ack

    def backup_ack(self, vm, **keys):
        """The acknowledgement of a full LAN backup of vm, and what follows it."""
        body = {"ctl_code": 14, "task_id": self.next_task(), "vm_uuid": vm.uuid,
                "transport_mode": LAN, "download_type": 0, "is_full": True,
                "backup_disks": []}
        body.update(keys)
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
            rest = b""
            try:
                conn.sock.settimeout(5)
                rest = conn.sock.recv(64)
            except OSError:
                pass
        return ack, rest

    def test_each_tree_backs_up_restores_and_the_vm_starts(self):
        self.lun = mount_lun(self.sandbox)
        for kind, tree in self.trees.items():
            with self.subTest(tree=kind):
                vm = SmallVm(self, tree.pool)
                content = guest_content(vm.disk, self.scratch)
                point = self.back_up(vm)
                with open(vm.disk, "rb") as f:
                    self.assertEqual(point.chains[0][0][1], f.read())
                run(["qemu-img", "snapshot", "-c", "zo-bk", vm.disk])
                point_dir = os.path.join(self.lun, kind)
                ack, closing = lan_free_backup(self.sandbox, self.next_task(), point_dir,
                                               vm.uuid, snapshot_name="zo-bk")
                self.assertEqual((ack["error_code"], closing), (0, (0, 0, TRANSMITTED)))
                copy = self.sandbox.path(os.path.join(point_dir, os.path.basename(vm.disk)))
                self.assertEqual(guest_content(copy, self.scratch), content)

                name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                self.assertEqual(self.rebuild(point, tree.pool, name), {"error_code": 0},
                                 self.sandbox.log_text()[-3000:])
                volume = tree.pool.path(name + "_" + os.path.basename(vm.disk))
                self.assertEqual(guest_content(volume, self.scratch), content)
                virsh("start", name)
                virsh("destroy", name)

                vm.write(0x3d)
                ack, _ = self.restore(point, ORIGIN, pool=tree.pool.name, name=vm.name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertEqual(guest_content(vm.disk, self.scratch), content)
                # The restore started it, as it does a VM it put back; it runs.
                self.assertEqual(virsh("domstate", vm.name).strip(), "running")
                virsh("destroy", vm.name)

    def test_a_link_to_another_vms_disk_is_refused_at_the_acknowledgement(self):
        # The other VM's disk lies in a pool of root's: a volume the agent would read.
        images = Pool("images")
        self.addCleanup(images.close)
        other = SmallVm(self, images)
        os.chmod(other.disk, 0o600)
        self.lun = mount_lun(self.sandbox)
        rows = (
            # tree, link, what the line says of the disk
            ("home", "symbolic", "is a link where no link is followed"),
            ("disk", "symbolic", "is a link where no link is followed"),
            # Made by root here: a user makes it where fs.protected_hardlinks is off.
            ("home", "hard", "has 2 names, and a file of several names is taken there only "
                             "when uid %d owns it" % USER),
        )
        for kind, link, says in rows:
            tree = self.trees[kind]
            with self.subTest(tree=kind, link=link):
                vm = SmallVm(self, tree.pool)
                # The twin: the VM's own disk in the user's tree.
                ack, _ = self.backup_ack(vm, download_type=1)
                self.assertEqual(ack["error_code"], 0)
                away = vm.disk + ".away"
                if link == "symbolic":
                    tree.act('mv "$1" "$2" && ln -s "$3" "$1"', vm.disk, away, other.disk)
                else:
                    os.rename(vm.disk, away)
                    os.link(other.disk, vm.disk)
                self.addCleanup(os.rename, away, vm.disk)
                self.addCleanup(os.unlink, vm.disk)
                virsh("pool-refresh", tree.pool.name)
                line = r"backup of vm %s refused: disk file %s is not read: %s %s: %s" % (
                    vm.uuid, re.escape(vm.disk), re.escape(vm.disk), says, tree.others())
                for transport in ("LAN", "LAN-free"):
                    lines = len(re.findall(line, self.sandbox.log_text()))
                    point_dir = os.path.join(self.lun, "%s-%s-%s" % (kind, link, transport))
                    keys = {} if transport == "LAN" else {
                        "transport_mode": 4, "snapshot_name": "",
                        "lanfree_backup_dir": point_dir, "prev_full_backup_dir": ""}
                    ack, rest = self.backup_ack(vm, **keys)
                    # Refused in the acknowledgement that first concerns it: nothing
                    # follows, nothing is made on the LUN.
                    self.assertEqual((ack["error_code"], rest), (DISK_REFUSED, b""))
                    self.assertFalse(os.path.exists(self.sandbox.path(point_dir)))
                    self.sandbox.wait_for_log(line, count=lines + 1)
                self.assertEqual(os.stat(other.disk).st_mode & 0o7777, 0o600)

    def test_a_swap_or_a_mount_in_the_tree_leads_no_restore_out_of_it(self):
        source = Pool("src")
        self.addCleanup(source.close)
        vm = SmallVm(self, source)
        point = self.back_up(vm)
        for kind, tree in self.trees.items():
            tree.pool.start()
            # A directory of the tree with a host directory mounted on it (as the agent
            # sees it; libvirt's pool there is an empty directory).
            below = Pool("below", parent=tree.base)
            self.addCleanup(below.close)
            below.start()
            self.sandbox.run(["mount", "--bind", tree.host, below.dir])
            for attack in ("swap", "mount"):
                with self.subTest(tree=kind, attack=attack):
                    name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                    tree.plant(name + "_" + os.path.basename(vm.disk))
                    host_before = tree_state(tree.host)
                    if attack == "swap":
                        pool, at = tree.pool, tree.pool.dir
                        why = "is a link where no link is followed"
                        tree.act('mv "$1" "$1.away" && mv "$2" "$1"', at, tree.link)
                        try:
                            ack = self.rebuild(point, pool, name)
                        finally:
                            os.rename(at, tree.link)
                            os.rename(at + ".away", at)
                    else:
                        pool, at = below, below.dir
                        why = "is a mount point where no mount is crossed"
                        ack = self.rebuild(point, pool, name)
                    self.assertEqual(ack, {"error_code": POOL_REFUSED})
                    self.assertEqual(tree_state(tree.host), host_before)
                    self.assertFalse(domain_defined(name))
                    self.sandbox.wait_for_log(r"pool directory %s refused: %s %s: %s" % (
                        re.escape(at), re.escape(at), why, tree.others()))


class UserMountTest(PrivateLibvirtRecoveryTestCase):
    """FUSE file systems on the sandbox's own libvirtd, which sees them."""

    def setUp(self):
        super().setUp()
        self.srv = scratch_dir(self, "zo-e2e-srv-")
        self.host = scratch_dir(self, "zo-e2e-etc-")
        with open(os.path.join(self.host, "secret"), "wb") as f:
            f.write(b"\x5e" * 4096)
        os.chmod(os.path.join(self.host, "secret"), 0o600)

    def directory(self, name, owner):
        path = os.path.join(self.srv, name)
        os.mkdir(path, 0o755)
        os.chown(path, owner, owner)
        return path

    def download(self, path):
        task = self.next_task()
        with send_request(self.sandbox, {"ctl_code": 14, "task_id": task,
                                         "transport_mode": LAN, "download_type": 2,
                                         "disk_path": path, "offset": 0}) as conn:
            return conn.read_file_stream()

    def pool_at(self, tag, target):
        name = unique("zo-e2e-" + tag)
        self.virsh_in("pool-create-as", name, "dir", "--target", target)
        self.addCleanup(self.virsh_in, "pool-destroy", name)
        return type("P", (), {"name": name, "dir": target})()

    def assert_leads_nowhere_else(self, mnt, tag, others):
        """The links <mnt>/pool (to the host directory) and <mnt>/export (to the export
        root) lead no mount recovery, download or REBUILD there: each is refused with a
        line ending in others, and both directories stay as they were. The REBUILD's
        name; its point."""
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        point = raw_point()
        pool = self.pool_at(tag, os.path.join(mnt, "pool"))
        name = unique("zo-e2e-" + tag)
        with open(os.path.join(self.host, "%s_disk.img" % name), "wb") as f:
            f.write(b"\x3c" * 4096)
        host_before, export_before = tree_state(self.host), tree(self.export.root)

        ack = self.recover(MOUNT_RECOVERY, uuid=vm_uuid, timestamp=ts, new_vm_name=name,
                           local_nfs_root_path=os.path.join(mnt, "export"))
        self.assertEqual(ack["error_code"], RECOVERY_FAILED)
        self.sandbox.wait_for_log(r"export root %s refused: .*is a link where no link is "
                                  r"followed: %s" % (re.escape(os.path.join(mnt, "export")),
                                                     others))
        secret = os.path.join(pool.dir, "secret")
        self.assertEqual(self.download(secret), (b"", TRANS_FAILED))
        self.sandbox.wait_for_log(r"refused to read %s .*is a link where no link is followed: "
                                  r"%s" % (re.escape(secret), others))
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        self.assertEqual(ack, {"error_code": POOL_REFUSED})
        self.sandbox.wait_for_log(r"pool directory %s refused: .*%s" % (re.escape(pool.dir),
                                                                        others))
        self.assertEqual(tree_state(self.host), host_before)
        self.assertEqual(tree(self.export.root), export_before)
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name"))
        return name, point

    def test_a_users_mount_reporting_root_leads_nowhere_else(self):
        backing, mnt = self.directory("backing", USER), self.directory("export", USER)
        for entry, target in (("pool", self.host), ("export", self.export.root)):
            os.symlink(target, os.path.join(backing, entry))
            os.lchown(os.path.join(backing, entry), USER, USER)
        self.sandbox.mount_nfslike(mnt, backing, user=USER, report_owner="0:0")
        self.assert_leads_nowhere_else(
            mnt, "fuse", r"%s is a file system uid %d mounted, not root" % (re.escape(mnt), USER))

    def test_a_disk_mounted_for_a_user_is_the_users_whatever_it_says(self):
        # A disk image the user wrote (root's directories, root's link to a host
        # directory) and had a helper mount for them, as a removable disk is: the link
        # leads no download, REBUILD or mount recovery out of it. The same disk's own
        # directory of the user's is a pool a REBUILD fills.
        content = self.directory("content", 0)
        os.symlink(self.host, os.path.join(content, "pool"))
        os.symlink(self.export.root, os.path.join(content, "export"))
        os.mkdir(os.path.join(content, "vms"), 0o755)
        os.chown(os.path.join(content, "vms"), USER, USER)
        image, mnt = os.path.join(self.srv, "disk.img"), self.directory("disk", 0)
        run(["mkfs.ext4", "-q", "-d", content, image, "16M"])
        self.sandbox.run(["mount", "-o", "loop,nosuid,nodev", image, mnt])
        device = self.sandbox.run(["findmnt", "-n", "-o", "SOURCE", mnt]).stdout.strip()
        self.sandbox.run(["mkdir", "-p", "/run/mount"])
        self.sandbox.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "zo-e2e", "/run/mount"])
        self.sandbox.write_file("/run/mount/utab", "SRC=%s TARGET=%s ROOT=/ "
                                "OPTS=uhelper=udisks2\n" % (device.decode(), mnt))
        name, point = self.assert_leads_nowhere_else(
            mnt, "udisk",
            r"%s is a file system mounted for a user by udisks2, not root" % re.escape(mnt))
        host_before = tree_state(self.host)

        vms = self.pool_at("udisk", os.path.join(mnt, "vms"))
        ack, _ = self.restore(point, REBUILD, pool=vms.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(self.download(os.path.join(vms.dir, "%s_disk.img" % name)),
                         (point.chains[0][0][1], TRANSMITTED))
        self.assertEqual(tree_state(self.host), host_before)

    def test_the_same_mount_made_by_root_works(self):
        backing, mnt = self.directory("backing", 0), self.directory("export", 0)
        os.mkdir(os.path.join(backing, "pool"), 0o755)
        self.sandbox.mount_nfslike(mnt, backing, report_owner="0:0")
        pool = self.pool_at("fuse", os.path.join(mnt, "pool"))
        point = raw_point()
        name = unique("zo-e2e-fuse")
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        volume = os.path.join(pool.dir, "%s_disk.img" % name)
        content, finish = self.download(volume)
        self.assertEqual((content, finish), (point.chains[0][0][1], TRANSMITTED))

    def test_a_pool_in_a_uids_directory_of_an_export_backs_up_restores_and_starts(self):
        self.start_virtlogd()
        backing, mnt = self.directory("backing", 0), self.directory("export", 0)
        store = os.path.join(backing, "vmstore")
        os.mkdir(store, 0o755)
        os.chown(store, USER, USER)
        os.mkdir(os.path.join(store, "pool"), 0o755)
        os.chown(os.path.join(store, "pool"), USER, USER)
        self.sandbox.mount_nfslike(mnt, backing)
        pool = self.pool_at("store", os.path.join(mnt, "vmstore", "pool"))
        vm_name, vm_uuid = unique("zo-e2e-store"), str(uuid.uuid4())
        disk = os.path.join(store, "pool", "disk.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", disk, "4M"])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x6b 0 %d" % MIB, disk])
        os.chmod(disk, 0o644)
        self.virsh_in("pool-refresh", pool.name)
        xml = os.path.join(self.scratch, "vm.xml")
        with open(xml, "w") as f:
            f.write("<domain type='qemu'><name>%s</name><uuid>%s</uuid><memory unit='MiB'>32"
                    "</memory><vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type>"
                    "</os><devices><disk type='file' device='disk'><driver name='qemu' "
                    "type='qcow2'/><source file='%s'/><target dev='vda' bus='virtio'/></disk>"
                    "</devices></domain>" % (vm_name, vm_uuid, os.path.join(pool.dir,
                                                                          "disk.qcow2")))
        self.virsh_in("define", xml)
        vm = type("Vm", (), {"name": vm_name, "uuid": vm_uuid})()
        content = guest_content(disk, self.scratch)
        point = RecoveryTestCase.back_up(self, vm)
        with open(disk, "rb") as f:
            self.assertEqual(point.chains[0][0][1], f.read())
        name = unique("zo-e2e-store")
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(guest_content(os.path.join(store, "pool", "%s_disk.qcow2" % name),
                                       self.scratch), content)
        self.virsh_in("start", name)
        self.virsh_in("destroy", name)
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x3d 0 %d" % MIB, disk])
        ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=vm_name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(guest_content(disk, self.scratch), content)
        # The restore started it, as it does a VM it put back; it runs.
        self.assertEqual(self.virsh_in("domstate", vm_name).strip(), "running")
        self.virsh_in("destroy", vm_name)


def raw_point():
    """A point of one raw 1 MiB disk named disk.img."""
    content = bytes(range(256)) * (MIB // 256)
    return raw_disk_point(str(uuid.uuid4()), "zo-e2e-src", "/vm/disk.img", content, MIB)


class TempPathTest(RecoveryTestCase):

    def use_temp(self, path):
        self.sandbox.write_settings("<info><temp_path>%s</temp_path></info>" % path)

    def small_point(self):
        pool = Pool("tmp")
        self.addCleanup(pool.close)
        vm = SmallVm(self, pool)
        return self.back_up(vm)

    def root_dir(self, name, mode):
        """A scratch tree of root's holding root's directory name of that mode."""
        srv = scratch_dir(self, "zo-e2e-srv-")
        path = os.path.join(srv, name)
        os.mkdir(path)
        os.chmod(path, mode)
        return srv, path

    def test_a_temp_path_others_can_rename_in_is_refused_with_its_line(self):
        point = self.small_point()
        srv, shared = self.root_dir("shared", 0o777)
        home = os.path.join(srv, "home")
        os.mkdir(home, 0o755)
        os.chown(home, USER, USER)
        host = scratch_dir(self, "zo-e2e-etc-")
        os.symlink(host, os.path.join(home, "link"))
        os.lchown(os.path.join(home, "link"), USER, USER)
        rows = (
            # temp_path, the line's end
            (shared, r"%s can be changed by others than root, and is not root's sticky "
                     r"directory" % re.escape(shared)),
            (os.path.join(home, "tmp"),
             r"%s is missing and is not made there: %s can be changed by others than root"
             % (re.escape(os.path.join(home, "tmp")), re.escape(home))),
            (os.path.join(home, "link", "tmp"),
             r"%s is a link where no link is followed: %s can be changed by others than root"
             % (re.escape(os.path.join(home, "link")), re.escape(home))),
        )
        for temp, why in rows:
            with self.subTest(temp=temp):
                self.use_temp(temp)
                line = r"temp_path %s refused: %s" % (re.escape(temp), why)
                # Said at start, before any request needs it.
                self.sandbox.agents[-1].stop()
                self.sandbox.start_agent()
                self.sandbox.wait_for_log(line)
                lines = len(re.findall(line, self.sandbox.log_text()))
                name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                ack, _ = self.restore(point, REBUILD, name=name)
                self.assertEqual(ack, {"error_code": DIROP_CREATE_FAILED})
                self.sandbox.wait_for_log(line, count=lines + 1)
                self.assertFalse(domain_defined(name))
                self.assertEqual(os.listdir(shared), [])
                self.assertEqual(sorted(os.listdir(home)), ["link"])
                self.assertEqual(os.listdir(host), [])

    def test_a_temp_path_whose_storage_does_not_answer_holds_up_no_start(self):
        # temp_path on network storage that stops answering before the agent starts: the
        # agent listens and answers while its look at temp_path still waits there (far
        # within ReplayTimeout, which bounds that look); the twin, the storage answering,
        # takes a restore's scratch directory.
        point = self.small_point()
        srv, _ = self.root_dir("export", 0o755)
        temp = os.path.join(srv, "export")
        mount = self.sandbox.mount_nfslike(temp)
        self.addCleanup(mount.thaw)
        self.sandbox.write_agent_conf("ReplayTimeout=90\n")
        self.use_temp(temp)
        for frozen in (True, False):
            with self.subTest(frozen=frozen):
                self.sandbox.agents[-1].stop()
                logged = len(self.sandbox.log_text())
                if frozen:
                    mount.freeze("all")
                try:
                    started = time.monotonic()
                    agent = self.sandbox.start_agent(wait_listening=False)
                    self.sandbox.wait_listening(agent, timeout=60)
                    with send_request(self.sandbox, {"ctl_code": 25}) as conn:
                        self.assertEqual(conn.read_ack().json()["error_code"], 0)
                    self.assertLess(time.monotonic() - started, 60,
                                    "the start waited on temp_path")
                    # The look, on a thread of its own, may come after the answer: it waits
                    # there all the same.
                    if frozen:
                        wait_until(mount.held, "the look at temp_path waiting on its storage")
                finally:
                    mount.thaw()
                if frozen:
                    continue
                name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                ack, _ = self.restore(point, REBUILD, name=name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertNotIn("no scratch dir", self.sandbox.log_text()[logged:])
                self.assertEqual(os.listdir(temp), [])

    def test_roots_sticky_temp_path_holds_under_the_racer_and_a_missing_one_is_made(self):
        point = self.small_point()
        srv, sticky = self.root_dir("sticky", 0o1777)
        host = scratch_dir(self, "zo-e2e-etc-")
        for temp, racer in ((sticky, True), (os.path.join(srv, "made", "tmp"), False)):
            with self.subTest(temp=temp):
                self.use_temp(temp)
                proc = None
                if racer:
                    proc = subprocess.Popen(
                        ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups",
                         "/usr/bin/python3", "-c", RENAMER, sticky, host],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.addCleanup(proc.kill)
                    self.assertEqual(proc.stdout.readline().strip(), b"ready")
                name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                ack, _ = self.restore(point, REBUILD, name=name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                if proc is not None:
                    proc.kill()
                    _, err = proc.communicate(timeout=30)
                    # The user saw the scratch directory and could not take it.
                    self.assertIn(b"EPERM", err)
                self.assertEqual(os.listdir(host), [])
                self.assertEqual(os.listdir(temp), [])
                st = os.stat(temp)
                self.assertEqual(st.st_uid, 0)


# Run as the user: renames every new entry of a directory away and puts a link to the
# host directory at its name, as long as it runs; says EPERM on stderr when refused.
RENAMER = r"""
import ctypes, errno, os, select, struct, sys
directory, host = sys.argv[1:3]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), 0x100) < 0:  # IN_CREATE
    sys.exit("inotify: %d" % ctypes.get_errno())
print("ready", flush=True)
while True:
    select.select([fd], [], [])
    data = os.read(fd, 65536)
    while data:
        _, mask, _, length = struct.unpack("iIII", data[:16])
        entry = data[16:16 + length].rstrip(b"\0").decode()
        data = data[16 + length:]
        path = os.path.join(directory, entry)
        try:
            os.rename(path, path + ".away")
            os.symlink(host, path)
        except OSError as e:
            print(errno.errorcode.get(e.errno, e.errno), file=sys.stderr, flush=True)
"""
