"""A restore's volume at its birth (code 6): a local user who may make files in a pool's
directory (mode 0777, no sticky bit) watches it with inotify and, the moment the
restore's new volume appears, renames another file over its name: another VM's disk,
a file of the user's own (uid 1000), either with a second hard link made back at its
old name 300 ms later, or a symlink to a loop device in a pool below /dev/shm. The
restore writes only into the file it made itself: it answers a failure, the file
renamed in keeps every byte, and nothing is defined on it. With nobody racing the same
restores answer 0 and bring the point's content back.
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import uuid

from backup_fixture import MIB, mount_lun, run, sha256_file
import test_whole_vm_recovery
from test_whole_vm_recovery import (ORIGIN, REBUILD, Pool, RecoveryTestCase, copy_answer,
                                    describe, guest_content, send_stream)
from test_restore_crash import records_replayed, restore_killed_at
from test_restore_swaps import disk_sources
from zo_client import PeerClosed
from zo_harness import define_domain, domain_defined, send_request, virsh_quiet

USER = 1000
# The system's interpreter: the user may not reach the test runner's own.
PYTHON = "/usr/bin/python3"
STAGED = ".zo-rcv"

# Run as the user: watches a directory for `name` to appear and renames `victim` over
# it; with "link", links it back at the victim's name 300 ms later. Its own victim
# ("own": a file; "symlink": a link to argv[5]) it makes before it says "ready".
RACER = r"""
import ctypes, os, select, struct, sys, time
directory, name, victim, how = sys.argv[1:5]
if how.startswith("own"):
    with open(victim, "wb") as f:
        f.write(b"\x77" * 65536)
elif how == "symlink":
    os.symlink(sys.argv[5], victim)
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
# IN_CREATE | IN_MOVED_TO
if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), 0x100 | 0x80) < 0:
    sys.exit("inotify: %d" % ctypes.get_errno())
print("ready", flush=True)
while True:
    if not select.select([fd], [], [], 300)[0]:
        sys.exit("never made")
    data = os.read(fd, 65536)
    names = []
    while data:
        _, _, _, length = struct.unpack("iIII", data[:16])
        names.append(data[16:16 + length].rstrip(b"\0").decode())
        data = data[16 + length:]
    if name in names:
        break
target = os.path.join(directory, name)
os.rename(victim, target)
print("done", flush=True)
if how.endswith("link"):
    time.sleep(0.3)
    os.link(target, victim)
"""


# Run as the user: makes a file of its own beside argv[1], then renames it to that name
# (over whatever is there: the pool's directory is the user's to write).
PUT_OWN = r"""
import os, sys
own = os.path.join(os.path.dirname(sys.argv[1]), ".own-" + os.urandom(4).hex())
with open(own, "wb") as f:
    f.write(b"the user's")
os.rename(own, sys.argv[1])
"""


class Racer:
    """The user's watcher on one directory, started before the restore."""

    def __init__(self, test, directory, name, victim, how, device=""):
        self.proc = subprocess.Popen(
            [PYTHON, "-c", RACER, directory, name, victim, how, device], cwd="/",
            user=USER, group=USER, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.stop)
        line = self.proc.stdout.readline().strip()
        if line != b"ready":
            raise AssertionError("racer did not start: %r %r" % (line, self.proc.stderr.read()))

    def wait_done(self):
        line = self.proc.stdout.readline().strip()
        if line != b"done":
            self.proc.wait(timeout=30)
            raise AssertionError("racer: %r %r" % (line, self.proc.stderr.read()))
        self.proc.wait(timeout=30)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def race_victim(directory, how):
    """The file the racer `how` renames into directory, and its digest before: another
    VM's disk (mode 0666, so that the user may link it back under the kernel's protected
    hard links), or the user's own file, which the racer makes."""
    if how.startswith("rename"):
        victim = os.path.join(directory, "other-vm-%s.img" % uuid.uuid4().hex[:6])
        with open(victim, "wb") as f:
            f.write(b"\x5a" * MIB)
        os.chmod(victim, 0o666)
        return victim, sha256_file(victim)
    return (os.path.join(directory, ".user-%s" % uuid.uuid4().hex[:6]),
            hashlib.sha256(b"\x77" * 65536).hexdigest())


def assert_untouched(test, ack, volume, victim, how, kept):
    """A failure, and the file renamed in where the user put it, every byte its own."""
    test.assertNotEqual(ack, {"error_code": 0})
    test.assertEqual(os.lstat(volume).st_uid, 0 if how.startswith("rename") else USER)
    test.assertEqual(sha256_file(volume), kept)
    test.assertEqual(os.path.exists(victim), how.endswith("link"))


class SmallVm:
    """A VM of one 4 MiB qcow2 disk in pool's directory; pool started here."""

    def __init__(self, test, pool):
        self.name = "zo-e2e-birth-" + uuid.uuid4().hex[:10]
        self.uuid = str(uuid.uuid4())
        self.disk = pool.path(self.name + ".qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", self.disk, "4M"])
        self.write(0x6b)
        os.chmod(self.disk, 0o644)
        if not pool.started:
            pool.start()
        test.addCleanup(virsh_quiet, "undefine", self.name)
        # An ORIGIN restore starts the VM; undefined while running it would stay on.
        test.addCleanup(virsh_quiet, "destroy", self.name)
        define_domain(
            "<domain type='qemu'><name>%s</name><uuid>%s</uuid><memory unit='MiB'>32</memory>"
            "<vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
            "<source file='%s'/><target dev='vda' bus='virtio'/></disk></devices></domain>"
            % (self.name, self.uuid, self.disk))

    def write(self, pattern):
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x%x 0 %d" % (pattern, MIB), self.disk])


class VolumeBirthTest(RecoveryTestCase):
    # Borrowed through the module: a test class imported by name would run here too.
    lan_free_backup = test_whole_vm_recovery.LanfreeDiffRoundTripTest.lan_free_backup

    def racing_pool(self, parent=None):
        pool = Pool("birth", parent=parent)
        self.addCleanup(pool.close)
        os.chmod(pool.dir, 0o777)
        return pool

    def restore_raced(self, point, mode, name, racer):
        """Plays the server of a LAN restore of a one-file point; its data goes only once
        the racer renamed its file over the new volume (the volume is made before the
        agent reads its data). Returns the answer, None when there was none."""
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": point.vm_uuid,
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": mode,
                "transport_mode": 1, "is_external_snapshot": False,
                "storage_pool": point.pool, "vswitch": ""}
        if mode == ORIGIN:
            body["origin"] = {"vm_name": name}
        else:
            body["rebuild"] = {"new_vmname": name}
            self.new_domains.append(name)
        with send_request(self.sandbox, body) as conn:
            try:
                send_stream(conn, point.description)
                send_stream(conn, point.domain_xml)
                if racer is not None:
                    racer.wait_done()
                send_stream(conn, point.chains[0][0][1])
            except (BrokenPipeError, ConnectionResetError):
                pass  # the agent answered early
            try:
                return conn.read_ack().json()
            except (PeerClosed, ConnectionResetError):
                return None

    def raced(self, pool, vm, point, mode, how, victim, device=""):
        """Restores point with the racer `how` ("none": nobody races); returns the
        answer, the new VM's name (REBUILD) and the volume's path."""
        name = "zo-e2e-new-" + uuid.uuid4().hex[:8] if mode == REBUILD else vm.name
        volume = (pool.path(name + "_" + os.path.basename(vm.disk)) if mode == REBUILD
                  else os.path.realpath(vm.disk) + STAGED)
        racer = None
        if how != "none":
            racer = Racer(self, pool.dir, os.path.basename(volume), victim, how, device)
        return self.restore_raced(point, mode, name, racer), name, volume

    def point_of(self, vm, pool):
        point = self.back_up(vm)
        point.vm_uuid = vm.uuid
        point.pool = pool.name
        return point

    def test_a_file_renamed_over_the_new_volume_at_its_birth_gets_nothing(self):
        pool = self.racing_pool()
        for mode in (REBUILD, ORIGIN):
            for how in ("none", "rename", "rename+link", "own", "own+link"):
                with self.subTest(mode=mode, how=how):
                    vm = SmallVm(self, pool)
                    point = self.point_of(vm, pool)
                    content = guest_content(vm.disk, self.scratch)
                    vm.write(0x3d)  # what the ORIGIN takes back
                    sources = disk_sources(vm.name)
                    victim, kept = race_victim(pool.dir, how)
                    before = guest_content(vm.disk, self.scratch)
                    ack, name, volume = self.raced(pool, vm, point, mode, how, victim)
                    if how == "none":
                        self.assertEqual(ack, {"error_code": 0})
                        restored = volume if mode == REBUILD else vm.disk
                        self.assertEqual(guest_content(restored, self.scratch), content)
                        if mode == REBUILD:  # as libvirt makes a volume
                            st = os.stat(restored)
                            self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o600))
                        continue
                    assert_untouched(self, ack, volume, victim, how, kept)
                    if mode == REBUILD:
                        self.assertFalse(domain_defined(name))
                    else:
                        self.assertEqual(disk_sources(vm.name), sources)
                        self.assertEqual(guest_content(vm.disk, self.scratch), before)
                    self.sandbox.wait_for_log(
                        r"volume %s made for the restore was replaced by another file"
                        % volume.replace(".", r"\."))
                    os.unlink(volume)

    def test_a_symlink_to_a_device_in_a_pool_below_dev_shm_gets_nothing(self):
        pool = self.racing_pool("/dev/shm")
        backing = os.path.join(self.scratch, "loop.img")
        with open(backing, "wb") as f:
            f.write(b"\x4c" * (4 * MIB))
        device = subprocess.run(["losetup", "-f", "--show", backing], check=True,
                                stdout=subprocess.PIPE).stdout.decode().strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", device])
        kept = sha256_file(backing)
        for how in ("none", "symlink"):
            with self.subTest(how=how):
                vm = SmallVm(self, pool)
                point = self.point_of(vm, pool)
                content = guest_content(vm.disk, self.scratch)
                link = pool.path(".dev-%s" % uuid.uuid4().hex[:6])
                ack, name, volume = self.raced(pool, vm, point, REBUILD, how, link, device)
                if how == "none":
                    self.assertEqual(ack, {"error_code": 0})
                    self.assertEqual(guest_content(volume, self.scratch), content)
                    continue
                self.assertNotEqual(ack, {"error_code": 0})
                self.assertEqual(os.readlink(volume), device)
                self.assertFalse(domain_defined(name))
                with open(device, "rb") as f:
                    self.assertEqual(f.read(4 * MIB), b"\x4c" * (4 * MIB))
                self.assertEqual(sha256_file(backing), kept)

    def test_a_file_renamed_over_the_volume_a_lan_free_copy_fills_gets_nothing(self):
        pool = self.racing_pool()
        self.lun = mount_lun(self.sandbox)
        vm = SmallVm(self, pool)
        run(["qemu-img", "snapshot", "-c", "zo-bk-a", vm.disk])
        chains = self.lan_free_backup(vm, "a", "zo-bk-a")
        point_dir = os.path.join(self.lun, "a")
        description = describe(vm.uuid, vm.name, chains, bk_mode=2,
                               extra="<lun_backup_chain>%s</lun_backup_chain>" % point_dir)
        with open(self.sandbox.path(os.path.join(point_dir, vm.uuid + ".xml")), "rb") as f:
            domain_xml = f.read()
        content = guest_content(vm.disk, self.scratch)
        for how in ("none", "rename", "rename+link", "own", "own+link"):
            with self.subTest(how=how):
                victim, kept = race_victim(pool.dir, how)
                name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                volume = pool.path(name + "_" + os.path.basename(vm.disk))
                racer = None
                if how != "none":
                    racer = Racer(self, pool.dir, os.path.basename(volume), victim, how)
                body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm.uuid,
                        "bkpoint_storage_path": point_dir, "recovery_mode": REBUILD,
                        "transport_mode": 4, "is_external_snapshot": False,
                        "storage_pool": pool.name, "vswitch": "",
                        "rebuild": {"new_vmname": name}}
                self.new_domains.append(name)
                with send_request(self.sandbox, body) as conn:
                    send_stream(conn, description)
                    send_stream(conn, domain_xml)
                    ack, _ = copy_answer(conn)
                if how == "none":
                    self.assertEqual(ack, {"error_code": 0})
                    self.assertEqual(guest_content(volume, self.scratch), content)
                    continue
                racer.wait_done()  # its link back made
                assert_untouched(self, ack, volume, victim, how, kept)
                self.assertFalse(domain_defined(name))
                os.unlink(volume)

    def test_a_kill_before_the_volumes_identity_leaves_what_the_user_put_at_its_name(self):
        # A REBUILD killed once its second open in the pool's directory ran (the first
        # judges the pool before anything is made; by the second, the one that makes the
        # volume, its intent is recorded, its identity not yet), in a pool uid 1000 may
        # write, on ext4 and on tmpfs (both keep birth times). While the agent is down the
        # user puts a file of its own at the volume's name: the next start leaves it, with
        # its line, however new it is. The twin, nobody there: nothing is left, and the
        # restore goes through when sent again.
        for parent in (None, "/dev/shm"):
            pool = self.racing_pool(parent)
            for user in (True, False):
                with self.subTest(parent=parent, user=user):
                    vm = SmallVm(self, pool)
                    point = self.point_of(vm, pool)
                    name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                    volume = pool.path(name + "_" + os.path.basename(vm.disk))
                    restore_killed_at(
                        self, "openat", os.path.realpath(pool.dir),
                        lambda: self.restore_raced(point, REBUILD, name, None),
                        "the volume's open in the pool held", at="exit", bare=False, nth=2)
                    if user:
                        subprocess.run([PYTHON, "-c", PUT_OWN, volume], cwd="/", user=USER,
                                       group=USER, check=True)
                    self.sandbox.start_agent()
                    records_replayed(self.sandbox)
                    left = r"volume %s in %s is not the file the restore made: left" % (
                        re.escape(os.path.basename(volume)), re.escape(os.path.realpath(pool.dir)))
                    self.assertFalse(domain_defined(name))
                    if user:
                        self.assertEqual(os.lstat(volume).st_uid, USER)
                        with open(volume, "rb") as f:
                            self.assertEqual(f.read(), b"the user's")
                        self.sandbox.wait_for_log(left)
                        os.unlink(volume)
                        continue
                    self.assertEqual([f for f in pool.files() if name in f or f[0] == "."], [])
                    self.assertNotRegex(self.sandbox.log_text(), left)
                    content = guest_content(vm.disk, self.scratch)
                    self.assertEqual(self.restore_raced(point, REBUILD, name, None),
                                     {"error_code": 0})
                    self.assertEqual(guest_content(volume, self.scratch), content)

    def test_an_aside_directory_renamed_after_a_kill_before_its_identity_leaves_nothing(self):
        # An ORIGIN killed once it made the directory it sets the VM's old disk aside in,
        # before its record holds that directory's identity, in a pool uid 1000 may write
        # below a directory only root changes. While the agent is down the user renames
        # whatever aside directory it finds in the pool. The next start leaves nothing of
        # the request in the pool nor beside it, the VM as it was. The twin: no rename.
        parent = tempfile.mkdtemp(prefix="zo-e2e-nest-")
        self.addCleanup(shutil.rmtree, parent, True)
        os.chmod(parent, 0o755)
        pool = self.racing_pool(parent)
        for rename in (True, False):
            with self.subTest(rename=rename):
                vm = SmallVm(self, pool)
                point = self.point_of(vm, pool)
                vm.write(0x3d)  # what the ORIGIN would take back
                before = guest_content(vm.disk, self.scratch)
                sources = disk_sources(vm.name)
                restore_killed_at(
                    self, "mkdir,mkdirat", [os.path.realpath(pool.dir), os.path.realpath(parent)],
                    lambda: self.restore_raced(point, ORIGIN, vm.name, None),
                    "the aside directory's make held", at="exit", bare=False)
                renamed = []
                for name in os.listdir(pool.dir):
                    if rename and name.startswith(".zo-old-"):
                        renamed.append("mine-" + name[len(".zo-old-"):])
                        subprocess.run([PYTHON, "-c", "import os, sys; os.rename(*sys.argv[1:])",
                                        pool.path(name), pool.path(renamed[-1])],
                                       cwd="/", user=USER, group=USER, check=True)
                dropped = r"directory %s/\.zo-old-\w+ of an interrupted restore, never used, " \
                    r"removed" % re.escape(os.path.realpath(parent))
                earlier = len(re.findall(dropped, self.sandbox.log_text()))
                self.sandbox.start_agent()
                records_replayed(self.sandbox)
                # Made where only root changes names, it never reached the pool.
                self.assertEqual(len(re.findall(dropped, self.sandbox.log_text())), earlier + 1)
                left = [n for n in os.listdir(pool.dir)
                        if n.startswith(".zo-") or n in renamed]
                self.assertEqual(left, [])
                self.assertEqual([n for n in os.listdir(parent) if n.startswith(".zo-")], [])
                self.assertTrue(domain_defined(vm.name))
                self.assertEqual(disk_sources(vm.name), sources)
                self.assertEqual(guest_content(vm.disk, self.scratch), before)
