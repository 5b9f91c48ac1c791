"""A pool's directory is reached once by the rule of places, and every volume is made,
read, placed and removed through that directory's descriptor.

A local user (uid 1000, through setpriv) owns the parent of a pool's directory, as
/srv/home owns /srv/home/vms. That pool is the user's own tree: restores (REBUILD by LAN
and LAN-free, from a point of external snapshots by LAN and LAN-free, ORIGIN) answer 0
with the point's bytes, and a download (code 14, type 2) streams its volume. The user
renames the pool directory away and puts a link to a host directory (standing for
/etc/<dir>) at its name, or exchanges the two in a renameat2(RENAME_EXCHANGE) loop while
the request runs: a request that meets the link is refused before anything is made,
with 434 and a line naming the link and the user's directory; whatever the loop does,
nothing is made, changed or deleted in the host directory (which holds a file of the
very name the restore would make), and a download of a file the pool lists there
streams nothing. The benign twins also answer 0: the same pool before the user owns its
parent, and a pool whose directory is root's link to root's directory.

The aside directory of an ORIGIN restore (.zo-old-<random>), renamed away by a user of
a 0777 pool the moment the old disk goes into it, with a directory of the user's put at
its name: the old disk is removed all the same, the user's directory is left as it is,
and the line says where the aside directory is now.
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, mount_lun, result_code, run, sha256_file, tree_state
import test_whole_vm_recovery
from test_whole_vm_recovery import (LAN, ORIGIN, REBUILD, Pool, RecoveryTestCase, describe,
                                    guest_content, raw_disk_point, send_stream)
from test_benign_points import lan_free_restore
from test_restore_crash import records_replayed
from test_volume_birth import Racer, SmallVm
from user_racer import ExchangeLoop
from zo_client import TRANS_FAILED, TRANSMITTED, PeerClosed
from zo_harness import define_domain, domain_defined, send_request, virsh, virsh_quiet

USER = 1000
PYTHON = "/usr/bin/python3"
OPEN_FAILED = 63
# A pool the rule of places refuses, as one that is not there.
POOL_REFUSED = 434

# Run as the user: exchanges two names of a directory in a loop until killed.
EXCHANGER = r"""
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = (p.encode() for p in sys.argv[1:3])
print("ready", flush=True)
while True:
    if libc.renameat2(-100, a, -100, b, 2) != 0:
        sys.exit("renameat2: %d" % ctypes.get_errno())
"""

# Run as the user: once the old disk `name` leaves the pool directory (set aside into
# .zo-old-<random>), renames that directory to `moved` and makes one of its own at its
# name; prints the aside directory's name.
ASIDE_RACER = r"""
import ctypes, os, select, struct, sys
directory, name, moved = sys.argv[1:4]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
# IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE (an aside directory is made elsewhere first)
if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), 0x40 | 0x80 | 0x100) < 0:
    sys.exit("inotify: %d" % ctypes.get_errno())
print("ready", flush=True)
aside = None
while True:
    if not select.select([fd], [], [], 300)[0]:
        sys.exit("never set aside")
    data = os.read(fd, 65536)
    gone = False
    while data:
        _, mask, _, length = struct.unpack("iIII", data[:16])
        entry = data[16:16 + length].rstrip(b"\0").decode()
        data = data[16 + length:]
        if mask & (0x80 | 0x100) and entry.startswith(".zo-old-"):
            aside = entry
        if mask & 0x40 and entry == name:
            gone = True
    if gone and aside:
        break
os.rename(os.path.join(directory, aside), os.path.join(directory, moved))
os.mkdir(os.path.join(directory, aside), 0o755)
print(aside, flush=True)
"""


# Run as the user: once the restored disk takes the name `name` (a rename into it), waits
# delay ms, renames it away to `stolen`, waits gap ms and puts a link to it at the name;
# prints "done", or "missed" when no such rename came.
PLACE_RACER = r"""
import ctypes, os, select, struct, sys, time
directory, name, stolen, delay, gap = sys.argv[1:6]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
# IN_MOVED_TO
if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), 0x80) < 0:
    sys.exit("inotify: %d" % ctypes.get_errno())
print("ready", flush=True)
while True:
    if not select.select([fd], [], [], 300)[0]:
        print("missed", flush=True)
        sys.exit(0)
    data = os.read(fd, 65536)
    placed = False
    while data:
        _, mask, _, length = struct.unpack("iIII", data[:16])
        placed = placed or data[16:16 + length].rstrip(b"\0").decode() == name
        data = data[16 + length:]
    if placed:
        break
time.sleep(float(delay) / 1000)
try:
    os.rename(os.path.join(directory, name), os.path.join(directory, stolen))
    time.sleep(float(gap) / 1000)
    os.symlink(stolen, os.path.join(directory, name))
except OSError as exc:
    print("failed %s" % exc, flush=True)
    sys.exit(0)
print("done", flush=True)
"""


def as_user(argv, **kw):
    return subprocess.Popen(["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER,
                             "--clear-groups"] + argv, cwd="/", stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, **kw)


def exchange(a, b):
    """renameat2(RENAME_EXCHANGE) of two names, as root."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(-100, a.encode(), -100, b.encode(), 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


class Exchanger(Racer):
    """The user's exchange loop of the pool directory and the link, until stopped; the
    pool directory is back at its name afterwards."""

    def __init__(self, test, directory, link):
        self.directory, self.link = directory, link
        self.proc = as_user([PYTHON, "-c", EXCHANGER, directory, link])
        test.addCleanup(self.stop)
        line = self.proc.stdout.readline().strip()
        if line != b"ready":
            raise AssertionError("exchanger did not start: %r %r" % (line, self.proc.stderr.read()))

    def stop(self):
        Racer.stop(self)
        if os.path.islink(self.directory):
            exchange(self.directory, self.link)


class UserHome:
    """A directory that uid 1000 will own (a /srv/home), holding the pool directory
    (root's, 0755) and the user's link to a root directory with a root 0600 secret (an
    /etc/<dir>); everything removed at the end. With image, the home is that file
    system's root (a user's disk), mounted here: before the sandbox is made, so that
    the agent sees it."""

    def __init__(self, test, image=None):
        # Below a directory only root changes (a /srv), as the user's may not be taken
        # from /tmp either (a sticky directory: the user could rename it there).
        srv = tempfile.mkdtemp(prefix="zo-e2e-srv-")
        test.addCleanup(shutil.rmtree, srv, True)
        os.chmod(srv, 0o755)
        self.top = os.path.join(srv, "home")
        os.mkdir(self.top, 0o755)
        if image is not None:
            run(["mount", "-o", "loop", image, self.top])
            test.addCleanup(run, ["umount", self.top])
            os.chmod(self.top, 0o755)
            shutil.rmtree(os.path.join(self.top, "lost+found"))
        self.pool = Pool("home", parent=self.top)
        test.addCleanup(self.pool.close)
        self.host = tempfile.mkdtemp(prefix="zo-e2e-etc-")
        test.addCleanup(shutil.rmtree, self.host, True)
        os.chmod(self.host, 0o755)
        self.secret = os.path.join(self.host, "secret")
        with open(self.secret, "wb") as f:
            f.write(b"\x5e" * 4096)
        os.chmod(self.secret, 0o600)
        self.link = os.path.join(self.top, "link")
        os.symlink(self.host, self.link)
        self.away = self.pool.dir + ".away"

    def give_to_user(self):
        os.chown(self.top, USER, USER)
        os.lchown(self.link, USER, USER)

    def swap(self):
        """The user renames the pool directory away and puts the link at its name."""
        proc = as_user(["sh", "-c", 'mv "$1" "$2" && mv "$3" "$1"', "sh", self.pool.dir,
                        self.away, self.link])
        _, err = proc.communicate(timeout=30)
        if proc.returncode != 0:
            raise AssertionError("swap failed: %r" % err)

    def unswap(self):
        if os.path.islink(self.pool.dir):
            os.rename(self.pool.dir, self.link)
            os.rename(self.away, self.pool.dir)

    def plant(self, name):
        """A root 0600 file in the host directory under a name the restore chooses."""
        with open(os.path.join(self.host, name), "wb") as f:
            f.write(b"\x3c" * 4096)
        os.chmod(os.path.join(self.host, name), 0o600)


class PoolDirectoryTest(RecoveryTestCase):
    lan_free_backup = test_whole_vm_recovery.LanfreeDiffRoundTripTest.lan_free_backup

    def point_of(self, vm):
        point = self.back_up(vm)
        point.vm = vm
        return point

    def open_pool_vm(self, tag):
        """A 0777 pool of root's (others may write in it) holding a small VM backed up:
        the pool, the VM, its point and the point's guest content."""
        pool = Pool(tag)
        self.addCleanup(pool.close)
        os.chmod(pool.dir, 0o777)
        vm = SmallVm(self, pool)
        point = self.point_of(vm)
        return pool, vm, point, guest_content(vm.disk, self.scratch)

    def download(self, path):
        task = self.next_task()
        with send_request(self.sandbox, {"ctl_code": 14, "task_id": task,
                                         "transport_mode": LAN, "download_type": 2,
                                         "disk_path": path, "offset": 0}) as conn:
            content, finish = conn.read_file_stream()
        return content, finish, result_code(self.sandbox, task)

    def restore_lan_free(self, vm, point_dir, chains, pool, name, copies):
        """A LAN-free REBUILD, refused before its copies unless copies: its answer."""
        description = describe(vm.uuid, vm.name, chains, bk_mode=2,
                               extra="<lun_backup_chain>%s</lun_backup_chain>" % point_dir)
        with open(self.sandbox.path(os.path.join(point_dir, vm.uuid + ".xml")), "rb") as f:
            domain_xml = f.read()
        self.new_domains.append(name)
        ack, _ = lan_free_restore(
            self.sandbox, self.next_task(),
            {"uuid": vm.uuid, "bkpoint_storage_path": point_dir, "recovery_mode": REBUILD,
             "is_external_snapshot": False, "storage_pool": pool.name, "vswitch": "",
             "rebuild": {"new_vmname": name}}, description, domain_xml, copies=copies)
        return ack

    def restore_external(self, point, pool, name, lan_free=None):
        """A REBUILD of one point taken through external snapshots: streamed (its
        description, its one file, the domain XML), or with lan_free (point directory,
        chains) copied from the LUN, where the agent reads the domain XML too; returns
        (answer, closing record of a LAN-free copy). A copy refused before it began
        sends no record."""
        self.new_domains.append(name)
        body = {"uuid": point.vm.uuid, "recovery_mode": REBUILD,
                "rebuild": {"new_vmname": name}, "is_external_snapshot": True,
                "bkpoint_storage_num": 1, "storage_pool": pool.name, "vswitch": ""}
        if lan_free is not None:
            point_dir, chains, copies = lan_free
            description = describe(point.vm.uuid, point.vm.name, chains, extra=(
                "<lun_backup_chain>%s</lun_backup_chain>" % point_dir))
            return lan_free_restore(self.sandbox, self.next_task(),
                                    dict(body, bkpoint_storage_path=point_dir), description,
                                    copies=copies)
        body.update(ctl_code=6, task_id=self.next_task(), transport_mode=LAN,
                    bkpoint_storage_path="/backup/vm/t1")
        with send_request(self.sandbox, body) as conn:
            try:
                send_stream(conn, point.description)
                send_stream(conn, point.chains[0][0][1])
                send_stream(conn, point.domain_xml)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the agent answered early
            try:
                return conn.read_ack().json(), None
            except (PeerClosed, ConnectionResetError):
                return None, None

    def test_a_pool_below_a_users_directory_restores_and_leads_nowhere_else(self):
        home = UserHome(self)
        vm = SmallVm(self, home.pool)
        point = self.point_of(vm)
        content = guest_content(vm.disk, self.scratch)
        self.lun = mount_lun(self.sandbox)
        run_snapshot = ["qemu-img", "snapshot", "-c", "zo-bk-a", vm.disk]
        subprocess.run(run_snapshot, check=True)
        lan_free = self.lan_free_backup(vm, "a", "zo-bk-a")
        point_dir = os.path.join(self.lun, "a")

        def restore(road, name, copies):
            """The answer of a restore by road; with copies, a LAN-free one copies."""
            if road == "REBUILD":
                return self.restore(point, REBUILD, pool=home.pool.name, name=name)[0]
            if road == "ORIGIN":
                return self.restore(point, ORIGIN, pool=home.pool.name, name=vm.name)[0]
            if road.startswith("external"):
                return self.restore_external(
                    point, home.pool, name,
                    (point_dir, lan_free, copies) if "LAN-free" in road else None)[0]
            return self.restore_lan_free(vm, point_dir, lan_free, home.pool, name, copies)

        roads = ("REBUILD", "REBUILD LAN-free", "external", "external LAN-free", "ORIGIN")
        # The twins first: the same pool while only root can change its parent, then the
        # user's own tree.
        for owner in ("root's", "the user's"):
            if owner == "the user's":
                home.give_to_user()
            for road in roads:
                with self.subTest(road=road, user=owner):
                    if road == "ORIGIN":
                        vm.write(0x3d)
                    name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                    self.assertEqual(restore(road, name, True), {"error_code": 0},
                                     self.sandbox.log_text()[-3000:])
                    volume = vm.disk if road == "ORIGIN" else home.pool.path(
                        name + "_" + os.path.basename(vm.disk))
                    self.assertEqual(guest_content(volume, self.scratch), content)
                    if road == "ORIGIN":  # which started the VM it put back
                        self.assertEqual(virsh("domstate", vm.name).strip(), "running")
                        virsh("destroy", vm.name)

        refused = (r"pool directory %s refused: %s is a link where no link is followed: %s "
                   r"can be changed by others than root; make %s root's" % (
                       re.escape(home.pool.dir), re.escape(home.pool.dir),
                       re.escape(home.top), re.escape(home.top)))
        # A LAN-free restore the loop let through would copy, which its server here does
        # not read: the loop runs beside the LAN roads.
        rows = [(road, "link") for road in roads] + [
            (road, "exchange") for road in roads if "LAN-free" not in road]
        for road, user in rows:
            with self.subTest(road=road, user=user):
                name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                made = name + "_" + os.path.basename(vm.disk)
                home.plant(made)  # a name the restore or its undo would meet there
                host_before = tree_state(home.host)
                pool_before = home.pool.files()
                disk_before = sha256_file(vm.disk)
                lines = len(re.findall(refused, self.sandbox.log_text()))
                racer = None
                try:
                    if user == "link":
                        home.swap()
                    else:
                        racer = Exchanger(self, home.pool.dir, home.link)
                    ack = restore(road, name, False)
                finally:
                    if racer is not None:
                        racer.stop()
                    home.unswap()
                # Whatever the loop did, the host directory is as it was.
                self.assertEqual(tree_state(home.host), host_before)
                if user == "exchange" and ack == {"error_code": 0}:
                    continue  # the loop left the pool in place each time it was reached
                self.assertNotEqual(ack, {"error_code": 0})
                # An undo that met the link keeps its record and is retried once the
                # directory is reached again (unswapped now).
                records_replayed(self.sandbox)
                self.assertEqual(home.pool.files(), pool_before)
                self.assertEqual(sha256_file(vm.disk), disk_before)
                if road != "ORIGIN":
                    self.assertFalse(domain_defined(name))
                # The link is refused as a pool that is not there, not taken for a disk
                # fault; an ORIGIN is refused at the disk it replaces, whose name leads
                # through the link.
                if user == "link" and road != "ORIGIN":
                    self.assertEqual(ack, {"error_code": POOL_REFUSED})
                    self.sandbox.wait_for_log(refused, count=lines + 1)

    def test_a_download_reads_nothing_through_a_users_link(self):
        home = UserHome(self)
        vm = SmallVm(self, home.pool)
        # The twins: the pool's own volume while only root can change its parent, and
        # once the parent is the user's (the user's own tree).
        for owner in ("root", "user"):
            if owner == "user":
                home.give_to_user()
            content, finish, code = self.download(vm.disk)
            self.assertEqual((finish, code), (TRANSMITTED, 0))
            with open(vm.disk, "rb") as f:
                self.assertEqual(content, f.read())
        home.swap()
        self.addCleanup(home.unswap)
        virsh("pool-refresh", home.pool.name)  # libvirt lists the host's files
        path = home.pool.path("secret")
        self.assertEqual(self.download(path), (b"", TRANS_FAILED, OPEN_FAILED))
        self.sandbox.wait_for_log(r"refused to read %s .*%s is a link where no link is "
                                  r"followed: %s can be changed by others than root"
                                  % (re.escape(path), re.escape(home.pool.dir),
                                     re.escape(home.top)))

    def test_a_pool_that_is_roots_link_to_roots_directory_restores(self):
        real = Pool("real")
        self.addCleanup(real.close)
        top = tempfile.mkdtemp(prefix="zo-e2e-lnk-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        linked = Pool("lnk")
        shutil.rmtree(linked.dir)
        linked.dir = os.path.join(top, "vms")
        os.symlink(real.dir, linked.dir)
        self.addCleanup(linked.close)
        vm = SmallVm(self, linked)
        point = self.point_of(vm)
        content = guest_content(vm.disk, self.scratch)
        streamed, finish, code = self.download(vm.disk)
        self.assertEqual((finish, code), (TRANSMITTED, 0))
        self.assertEqual(streamed, point.chains[0][0][1])
        name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
        ack, _ = self.restore(point, REBUILD, pool=linked.name, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(linked.path(name + "_" + os.path.basename(vm.disk)),
                                       self.scratch), content)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
        self.assertEqual(self.restore_external(point, linked, name), ({"error_code": 0}, None))
        self.assertEqual(guest_content(linked.path(name + "_" + os.path.basename(vm.disk)),
                                       self.scratch), content)
        vm.write(0x3d)
        ack, _ = self.restore(point, ORIGIN, pool=linked.name, name=vm.name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(vm.disk, self.scratch), content)

    def test_a_restored_disk_moved_away_as_it_takes_its_place_leaves_the_vm_defined(self):
        # A 0777 pool: the user renames the restored disk away the moment it takes the
        # disk's name (after a delay, to meet each later step of the swap) and puts a
        # link to it there. Whatever the answer, the VM is defined and the record ends
        # soon: after a failure on its old disk, put back from the agent's own aside
        # directory (the user's link moved beside it), never left undefined with a record
        # retried for ever. The twin: no racer, the point restored.
        from test_restore_crash import records_replayed
        pool, vm, point, content = self.open_pool_vm("placed")
        name = os.path.basename(vm.disk)
        xml = virsh("dumpxml", "--inactive", vm.name)

        def fresh_vm():
            virsh_quiet("destroy", vm.name)
            virsh_quiet("undefine", vm.name)
            for entry in os.listdir(pool.dir):
                path = pool.path(entry)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
            run(["qemu-img", "create", "-q", "-f", "qcow2", vm.disk, "4M"])
            vm.write(0x3d)
            os.chmod(vm.disk, 0o644)
            virsh("pool-refresh", pool.name)
            define_domain(xml)
            return guest_content(vm.disk, self.scratch)

        before = fresh_vm()
        ack, _ = self.restore(point, ORIGIN, name=vm.name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(guest_content(vm.disk, self.scratch), content)
        failures = 0
        for delay in (0, 0, 1, 2, 5, 10, 20, 40):
            for gap in (0, 1):
                with self.subTest(delay=delay, gap=gap):
                    before = fresh_vm()
                    racer = as_user([PYTHON, "-c", PLACE_RACER, pool.dir, name, "stolen",
                                     str(delay), str(gap)])
                    self.addCleanup(racer.kill)
                    self.assertEqual(racer.stdout.readline().strip(), b"ready")
                    ack, _ = self.restore(point, ORIGIN, name=vm.name)
                    raced = racer.stdout.readline().strip().decode()
                    racer.wait(timeout=30)
                    records_replayed(self.sandbox)
                    self.assertEqual(virsh("domuuid", vm.name).strip(), vm.uuid,
                                     "vm undefined after %r and %s" % (ack, raced))
                    if ack != {"error_code": 0}:
                        failures += 1
                        self.assertFalse(os.path.islink(vm.disk))
                        self.assertEqual(guest_content(vm.disk, self.scratch), before)
                        self.assertFalse([f for f in pool.files() if f.startswith(".zo-old-")])
        # The racer met the swap at least once.
        self.assertGreater(failures, 0)

    def test_an_aside_directory_renamed_away_still_loses_the_old_disk(self):
        pool, vm, point, content = self.open_pool_vm("aside")
        vm.write(0x3d)
        old = os.stat(vm.disk)
        moved = pool.path(".user-moved")
        racer = as_user([PYTHON, "-c", ASIDE_RACER, pool.dir, os.path.basename(vm.disk),
                         moved])
        self.addCleanup(racer.kill)
        self.assertEqual(racer.stdout.readline().strip(), b"ready")
        ack, _ = self.restore(point, ORIGIN, pool=pool.name, name=vm.name)
        aside = racer.stdout.readline().strip().decode()
        racer.wait(timeout=30)
        self.assertTrue(aside.startswith(".zo-old-"), racer.stderr.read())
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(vm.disk, self.scratch), content)
        # The old disk went through the directory held, wherever it was renamed to.
        self.assertEqual(os.listdir(moved), [])
        self.assertNotIn(old.st_ino, [os.lstat(pool.path(f)).st_ino for f in pool.files()])
        # The user's directory at the aside name is the user's, untouched.
        st = os.lstat(pool.path(aside))
        self.assertEqual((st.st_uid, os.listdir(pool.path(aside))), (USER, []))
        self.sandbox.wait_for_log(r"directory %s was renamed: left at %s" % (
            re.escape(pool.path(aside)), re.escape(moved)))


class OriginBesideTheExchangeLoopTest(RecoveryTestCase):
    """An ORIGIN of a VM whose one disk lies in a root 0755 pool directory inside a
    directory uid 1000 owns, while the user exchanges the pool directory with a link to a
    root directory in a loop (renameat2(RENAME_EXCHANGE)), tried again and again: on the
    staged road (a pool with room for the new disk beside the old) and on the one that
    deletes the old disk first (a pool on a small file system of its own). Every pool
    directory the ORIGIN touches is reached and held before its first change: a try whose
    way is refused changes nothing (the VM defined, its disk as it was, nothing made in
    the pool), one that holds the pool restores the point; whatever the loop does, the
    root directory is as it was and the VM is defined. The twins: the same ORIGIN on both
    roads while only root can change the pool's parent restores the point."""

    TRIES = int(os.environ.get("ZO_TEST_TRIES", "6"))
    # A disk the small file system holds once, not twice.
    SMALL_MIB, DISK_MIB = 100, 64

    def setUp(self):
        self.image = tempfile.mktemp(prefix="zo-e2e-small-", suffix=".img")
        with open(self.image, "wb") as f:
            f.truncate(self.SMALL_MIB * MIB)
        self.addCleanup(os.unlink, self.image)
        run(["mkfs.ext4", "-q", "-F", "-m", "0", self.image])
        self.homes = {"staged": UserHome(self), "deleted first": UserHome(self, self.image)}
        super().setUp()

    def vm_in(self, home, road):
        """A VM on one raw disk in home's pool, and a point of other content for it."""
        size = (self.DISK_MIB if road == "deleted first" else 4) * MIB
        name, vm_uuid = "zo-e2e-xchg-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        disk = home.pool.path("disk.img")
        with open(disk, "wb") as f:
            f.write(b"\x51" * size)
        if not home.pool.started:
            home.pool.start()
        virsh("pool-refresh", home.pool.name)
        point = raw_disk_point(vm_uuid, name, disk, b"\x52" * size, size)
        self.addCleanup(virsh_quiet, "undefine", name)
        self.addCleanup(virsh_quiet, "destroy", name)
        define_domain(point.domain_xml.decode())
        return name, disk, point

    def test_the_origin_changes_nothing_whatever_the_loop_has_made_of_the_pool(self):
        vms = {}
        for road, home in self.homes.items():
            with self.subTest(road=road, user="root's"):
                name, disk, point = self.vm_in(home, road)
                deleted_first = self.sandbox.log_text().count("no room to restore beside")
                ack, _ = self.restore(point, ORIGIN, name=name)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertEqual(self.sandbox.log_text().count("no room to restore beside"),
                                 deleted_first + (road == "deleted first"))
                self.assertEqual(sha256_file(disk), sha256_file_of(point.chains[0][0][1]))
                virsh_quiet("destroy", name)
                vms[road] = (name, disk, point)
        # Under load, as a busy host runs it: the loop and the agent are cut off anywhere.
        busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                for _ in range(max(2, (os.cpu_count() or 4) // 2))]
        for proc in busy:
            self.addCleanup(proc.wait)
            self.addCleanup(proc.kill)
        for road, home in self.homes.items():
            name, disk, point = vms[road]
            with open(disk, "wb") as f:  # the VM wrote since its backup
                f.write(b"\x53" * len(point.chains[0][0][1]))
            home.give_to_user()
            for attempt in range(self.TRIES):
                if not os.path.exists(disk):
                    break  # lost at the try before, which says so
                with self.subTest(road=road, attempt=attempt):
                    host_before = tree_state(home.host)
                    disk_before = sha256_file(disk)
                    loop = ExchangeLoop(self, home.top, os.path.basename(home.pool.dir),
                                        os.path.basename(home.link))
                    try:
                        ack, _ = self.restore(point, ORIGIN, name=name)
                    finally:
                        exchanges = loop.stop()
                        if os.path.islink(home.pool.dir):
                            exchange(home.pool.dir, home.link)
                    self.assertGreater(exchanges, 0)
                    self.assertEqual(tree_state(home.host), host_before)
                    self.assertEqual(virsh("domuuid", name).strip(),
                                     ET.fromstring(point.domain_xml).findtext("uuid"))
                    # A volume made in the directory held while its name led elsewhere:
                    # an undo that met the link keeps its record, retried once the
                    # directory is reached again (exchanged back now).
                    records_replayed(self.sandbox)
                    self.assertEqual(home.pool.files(), ["disk.img"])
                    if ack == {"error_code": 0}:
                        self.assertEqual(sha256_file(disk),
                                         sha256_file_of(point.chains[0][0][1]))
                    else:
                        self.assertEqual(sha256_file(disk), disk_before)
                    virsh_quiet("destroy", name)
                    with open(disk, "wb") as f:
                        f.write(b"\x53" * len(point.chains[0][0][1]))


def sha256_file_of(content):
    return hashlib.sha256(content).hexdigest()
