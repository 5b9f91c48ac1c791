"""A name swapped under a whole-VM restore (code 6): someone who can make files in a
pool directory renames a symlink or a hard link over a volume the restore made, while
it fills it, before its placement or before its define. The restore writes, commits,
places and defines only the file it made: the answer is a failure, the VM is as it was,
nothing is defined on the swapped name, and the host file the link leads to (root's,
mode 0600) and the other VM's disk keep every byte. The same restores with nobody
swapping answer 0 (test_whole_vm_recovery: the rebuild round trip, ORIGIN in place).
"""

import os
import re
import socket
import threading
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, mount_lun, run, sha256_file
import test_restore_crash
import test_whole_vm_recovery
from test_nfs_storage import send_records
from test_restore_crash import (CLEANED, RECORDS, PrivateLibvirtRecoveryTestCase, hold_calls,
                                wait_until)
from test_mount_recovery import plain_domain
from test_whole_vm_recovery import (BLOCK, ORIGIN, REBUILD, RecoveryTestCase, copy_answer,
                                    describe, guest_content, send_stream)
from zo_client import DATA_RECORD, TRANSMITTED, TRANSMITTING, PeerClosed
from zo_harness import domain_defined, send_request, virsh

STAGED = ".zo-rcv"
LOCAL_USER = 1000


def as_local_user(step):
    """Runs step in a child process as LOCAL_USER, a local user of the host; returns 0
    when it ran, 1 when the system refused one of its calls."""
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            os.setgid(LOCAL_USER)
            os.setuid(LOCAL_USER)
            step()
            code = 0
        except OSError:
            code = 1
        finally:
            os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def swap_in(kind, victim, name):
    """Renames a new `kind` link ("symlink" or "hardlink") to victim over name."""
    temp = name + ".swap-" + uuid.uuid4().hex[:6]
    if kind == "symlink":
        os.symlink(victim, temp)
    else:
        os.link(victim, temp)
    os.rename(temp, name)


def disk_sources(vm_name):
    """The files vm_name's inactive definition names, in its order."""
    root = ET.fromstring(virsh("dumpxml", "--inactive", vm_name))
    return [d.find("source").get("file") for d in root.iter("disk")
            if d.find("source") is not None]


class SwapTestCase(RecoveryTestCase):

    def setUp(self):
        super().setUp()
        # Root's own file, on the pool's file system (a hard link needs it there).
        self.host_file = os.path.join(self.scratch, "root-only.key")
        with open(self.host_file, "wb") as f:
            f.write(b"\x5c" * (3 * MIB))
        os.chmod(self.host_file, 0o600)

    def victims(self, vm):
        """What a swap may lead the restore to: the host file, and the other VM's disk
        (vm's vdb, for a restore of another VM's point)."""
        return {"symlink": self.host_file, "hardlink": vm.vdb}

    def request(self, mode, name, vm):
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": vm.uuid,
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": mode,
                "transport_mode": 1, "is_external_snapshot": False,
                "storage_pool": self.target.name, "vswitch": "br-zo"}
        if mode == ORIGIN:
            body["origin"] = {"vm_name": vm.name}
        else:
            body["rebuild"] = {"new_vmname": name}
            self.new_domains.append(name)
        return body

    def swapped_while_held(self, call, held_path, restore, kind, victim, name, **hold):
        """Runs restore (returning the answer) on a thread of its own, holds the agent
        at its first `call` on held_path (hold: more of hold_calls's arguments), swaps
        name there and lets it go; returns the answer."""
        tracer, held = hold_calls(self, self.sandbox.agents[-1], call, path=held_path, **hold)
        answer = {}
        thread = threading.Thread(target=lambda: answer.update(ack=restore()), daemon=True)
        thread.start()
        wait_until(lambda: held() or not thread.is_alive(), "the agent held", timeout=180)
        self.assertTrue(held(), "answered before it was held: %s" % answer.get("ack"))
        swap_in(kind, victim, name)
        tracer.kill()
        tracer.wait(timeout=30)
        thread.join(timeout=180)
        self.assertFalse(thread.is_alive())
        return answer.get("ack")

    def swapped_at_first_record(self, point, mode, name, vm, at, kind, victim):
        """Streams point, swapping the file the restore fills for chain file index `at`
        (top first, over all chains) once its first record is written; returns the
        answer (None: the connection ended without one)."""
        files = [(path, content) for chain in point.chains for path, content in chain]
        with send_request(self.sandbox, self.request(mode, name, vm)) as conn:
            try:
                send_stream(conn, point.description)
                send_stream(conn, point.domain_xml)
                for i, (path, content) in enumerate(files):
                    if i != at:
                        send_stream(conn, content)
                        continue
                    volume = (os.path.realpath(path) + STAGED if mode == ORIGIN
                              else self.target.path(name + "_" + os.path.basename(path)))
                    first = content[:BLOCK]
                    conn.send(DATA_RECORD.pack(0, len(first), TRANSMITTING) + first)
                    self.sandbox.wait_for_log(r"Receive file file_path = %s\s*$" %
                                              volume.replace(".", r"\."))
                    swap_in(kind, victim, volume)
                    send_records(conn, content, BLOCK)
                    conn.send(DATA_RECORD.pack(0, 0, TRANSMITTED))
            except (BrokenPipeError, ConnectionResetError):
                pass  # the agent answered early
            try:
                return conn.read_ack().json()
            except (PeerClosed, ConnectionResetError, socket.timeout):
                return None


class SwapWhileFilledTest(SwapTestCase):

    def test_a_link_renamed_over_a_filled_volume_fails_the_restore_and_changes_nothing(self):
        # (mode, chain file swapped): vda's top, rebased and committed down; vda's raw
        # base, which the chain above it is committed into; vdb, a raw disk alone.
        for mode, at in ((REBUILD, 0), (REBUILD, 2), (REBUILD, 3), (ORIGIN, 0), (ORIGIN, 2)):
            for kind in ("symlink", "hardlink"):
                with self.subTest(mode=mode, at=at, kind=kind):
                    vm = self.source_vm(interface=False)
                    point = self.back_up(vm, ["vda"] if mode == ORIGIN else [])
                    victim = self.victims(vm)[kind]
                    files = vm.vda_chain + [vm.vdb]
                    kept = {p: sha256_file(p) for p in files + [self.host_file]}
                    sources = disk_sources(vm.name)
                    name = "zo-e2e-swap-" + uuid.uuid4().hex[:8]
                    ack = self.swapped_at_first_record(point, mode, name, vm, at, kind, victim)
                    self.assertNotEqual(ack, {"error_code": 0})
                    self.assertEqual({p: sha256_file(p) for p in kept}, kept)
                    self.assertEqual(os.stat(self.host_file).st_mode & 0o777, 0o600)
                    if mode == REBUILD:
                        self.assertNotIn(name, virsh("list", "--all", "--name").split())
                    self.assertEqual(disk_sources(vm.name), sources)


    def test_a_link_renamed_over_a_volume_as_it_is_made_fails_the_restore(self):
        # Held where the agent opens the pool's directory to make the volume in it (its
        # second open there: the first judges the pool before anything is made): the name
        # is taken when it makes the file (test_volume_birth: a name renamed over once it
        # is made).
        vm = self.source_vm(interface=False)
        point = self.back_up(vm)
        for kind in ("symlink", "hardlink"):
            with self.subTest(kind=kind):
                victim = self.victims(vm)[kind]
                kept = {p: sha256_file(p) for p in vm.vda_chain + [vm.vdb, self.host_file]}
                name = "zo-e2e-swap-" + uuid.uuid4().hex[:8]
                volume = self.target.path(name + "_top.qcow2")
                ack = self.swapped_while_held(
                    "openat", self.target.dir,
                    lambda: self.restore(point, REBUILD, name=name)[0], kind, victim, volume,
                    bare=False, nth=2)
                self.assertNotEqual(ack, {"error_code": 0})
                self.assertEqual({p: sha256_file(p) for p in kept}, kept)
                self.assertNotIn(name, virsh("list", "--all", "--name").split())
                # What stands at the name is left there.
                if kind == "symlink":
                    self.assertEqual(os.readlink(volume), victim)
                else:
                    self.assertEqual(os.lstat(volume).st_ino, os.stat(victim).st_ino)
                self.assertIn("create volume %s in %s failed: the name is taken"
                              % (os.path.basename(volume), self.target.dir),
                              self.sandbox.log_text())


class SwapBeforePlacementTest(SwapTestCase):

    def test_a_link_renamed_over_the_staged_volume_at_its_placement_keeps_the_vm(self):
        # Held where the old base is set aside (the VM still defined) and at the
        # placement itself (the VM undefined): swapped there, the restore stops.
        for held_at in ("aside", "placement"):
            for kind in ("symlink", "hardlink"):
                with self.subTest(held_at=held_at, kind=kind):
                    vm = self.source_vm(interface=False)
                    point = self.back_up(vm, ["vda"])
                    victim = self.victims(vm)[kind]
                    base = os.path.realpath(vm.path("base.img"))
                    kept = {p: sha256_file(p) for p in vm.vda_chain + [vm.vdb, self.host_file]}
                    sources = disk_sources(vm.name)
                    ack = self.swapped_while_held(
                        "renameat2", base if held_at == "aside" else base + STAGED,
                        lambda: self.restore(point, ORIGIN, name=vm.name)[0],
                        kind, victim, base + STAGED)
                    self.assertNotEqual(ack, {"error_code": 0})
                    self.assertEqual({p: sha256_file(p) for p in kept}, kept)
                    self.assertEqual(disk_sources(vm.name), sources)
                    self.assertTrue(os.path.isfile(base) and not os.path.islink(base))


class SwapAfterKillTest(SwapTestCase):
    """Killed with its VM undefined, the restore's staged base is swapped before the
    next start: the replay places nothing and defines nothing on the swapped name; it
    takes the swap back (the VM defined again as it was, on its old disks) and leaves
    the swapped file where it is."""
    # Borrowed through the module: a test class imported by name would run here too.
    killed_at_the_placement = test_restore_crash.RestoreCrashTest.killed_at_the_placement
    whole_restore = test_restore_crash.RestoreCrashTest.whole_restore
    open_restore = test_restore_crash.RestoreCrashTest.open_restore
    set_aside = test_restore_crash.RestoreCrashTest.set_aside

    def test_a_staged_volume_swapped_after_a_kill_is_never_placed(self):
        other = os.path.join(self.scratch, "other-vm.img")
        with open(other, "wb") as f:
            f.write(b"\x3c" * MIB)
        for kind, victim in (("symlink", self.host_file), ("hardlink", other)):
            with self.subTest(kind=kind):
                self.killed_at_the_placement()
                staged = os.path.realpath(self.vm.path("base.img")) + STAGED
                kept = {p: sha256_file(p) for p in (self.host_file, other)}
                # The old chain as it was, set aside under hidden names.
                old = {os.path.basename(p): sha256_file(self.set_aside(os.path.basename(p)))
                       for p in self.vm.vda_chain}
                swap_in(kind, victim, staged)
                before = len(re.findall(CLEANED, self.sandbox.log_text()))
                self.sandbox.start_agent()
                self.sandbox.wait_for_log(CLEANED, count=before + 1)
                self.assertRegex(self.sandbox.log_text(),
                                 r"vm %s: staged volume %s is not the file the restore made: "
                                 r"the swap is taken back" % (self.vm.uuid, re.escape(staged)))
                self.assertEqual({p: sha256_file(p) for p in kept}, kept)
                # The swapped file stays where it is; nothing is defined on it.
                if kind == "symlink":
                    self.assertEqual(os.readlink(staged), victim)
                else:
                    self.assertEqual(os.lstat(staged).st_ino, os.stat(victim).st_ino)
                base = os.path.realpath(self.vm.path("base.img"))
                self.assertFalse(os.path.islink(base))
                self.assertNotEqual(os.stat(base).st_ino, os.stat(victim).st_ino)
                # The VM as it was: defined on its old disks, their bytes unchanged.
                self.assertTrue(domain_defined(self.vm.name))
                sources = disk_sources(self.vm.name)
                self.assertEqual(sources[0], self.vm.vda_chain[0])
                self.assertIn(self.vm.vdb, sources)
                self.assertNotIn(staged, [os.path.realpath(p) for p in sources])
                self.assertEqual({n: sha256_file(self.vm.path(n)) for n in old}, old)
                self.assertEqual(sorted(os.listdir(self.vm.pool.dir)),
                                 sorted(list(old) + ["base.img" + STAGED, "cd.iso", "data.raw"]))
                self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))


class SwapAtRemovalTest(SwapTestCase):
    """A local user who may write the pool's directory waits until the restore removes
    the old files it set aside, and then tries to put another VM's disk where it
    removes: renamed into the directory they were set aside in, or into a directory of
    their own renamed over that one. The restore removes only its own old file: the
    other VM's disk keeps every byte and the answer is 0 with the VM restored."""

    def test_another_vms_disk_put_where_the_old_files_are_removed_stays(self):
        # (racer, whether the system lets the racer's renames through); None: nobody
        # races, and nothing of the swap is left beside the restored VM's files.
        for racer, allowed in ((None, None), ("into", False), ("over", True)):
            with self.subTest(racer=racer):
                vm = self.source_vm(interface=False)
                want = guest_content(vm.vda_chain[0], self.scratch)
                point = self.back_up(vm, ["vda"])
                os.chmod(vm.pool.dir, 0o777)
                other_disk = vm.path("other-vm.img")
                with open(other_disk, "wb") as f:
                    f.write(b"\x3c" * MIB)
                os.chown(other_disk, LOCAL_USER, LOCAL_USER)
                other = "zo-e2e-other-" + uuid.uuid4().hex[:10]
                self.new_domains.append(other)
                xml_file = os.path.join(self.scratch, other + ".xml")
                with open(xml_file, "w") as f:
                    f.write(plain_domain(other, other_disk, "raw"))
                virsh("define", xml_file)
                digest = sha256_file(other_disk)
                # Held at the removal of the old base, which is named in its directory.
                tracer, held = hold_calls(self, self.sandbox.agents[-1], "unlinkat",
                                          path="base.img")
                answer = {}
                thread = threading.Thread(
                    target=lambda: answer.update(ack=self.restore(point, ORIGIN, name=vm.name)[0]),
                    daemon=True)
                thread.start()
                wait_until(lambda: held() or not thread.is_alive(), "the removal held",
                           timeout=180)
                self.assertTrue(held(), "answered before it was held: %s" % answer.get("ack"))
                pool = os.path.realpath(vm.pool.dir)
                hidden = [n for n in os.listdir(pool) if n.startswith(".zo-old-") and
                          os.path.exists(os.path.join(pool, n, "base.img"))]
                self.assertEqual(len(hidden), 1, os.listdir(pool))
                aside_dir = os.path.join(pool, hidden[0])
                now_at = other_disk
                if racer == "into":
                    now_at = os.path.join(aside_dir, "base.img")
                    status = as_local_user(lambda: os.rename(other_disk, now_at))
                    if status != 0:
                        now_at = other_disk
                elif racer == "over":
                    now_at = os.path.join(aside_dir, "base.img")

                    def put_over():
                        os.rename(aside_dir, aside_dir + ".moved")
                        os.mkdir(aside_dir)
                        os.rename(other_disk, now_at)
                    status = as_local_user(put_over)
                if racer:
                    self.assertEqual(status == 0, allowed)
                tracer.kill()
                tracer.wait(timeout=30)
                thread.join(timeout=180)
                self.assertFalse(thread.is_alive())
                self.assertEqual(answer.get("ack"), {"error_code": 0},
                                 self.sandbox.log_text()[-3000:])
                self.assertEqual(guest_content(vm.path("base.img"), self.scratch), want)
                self.assertEqual(sha256_file(now_at), digest)
                if racer is None:
                    self.assertEqual(sorted(os.listdir(pool)),
                                     ["base.img", "cd.iso", "data.raw", "other-vm.img"])


class SwapWhileCopiedTest(SwapTestCase):
    """The LAN-free road: the volume is filled by the agent's copy from the LUN."""
    lan_free_backup = test_whole_vm_recovery.LanfreeDiffRoundTripTest.lan_free_backup
    one_disk_vm = test_whole_vm_recovery.LanfreeDiffRoundTripTest.one_disk_vm

    def test_a_link_renamed_over_a_volume_the_lun_copy_fills_fails_the_restore(self):
        self.lun = mount_lun(self.sandbox)
        vm, top = self.one_disk_vm()
        run(["qemu-img", "snapshot", "-c", "zo-bk-a", top])
        chains = self.lan_free_backup(vm, "a", "zo-bk-a")
        description = describe(vm.uuid, vm.name, chains, bk_mode=2,
                               extra="<lun_backup_chain>%s</lun_backup_chain>" %
                               os.path.join(self.lun, "a"))
        with open(self.sandbox.path(os.path.join(self.lun, "a", vm.uuid + ".xml")), "rb") as f:
            domain_xml = f.read()
        # The symlink leads to root's file, the hard link to the source VM's disk.
        for kind, victim in (("symlink", self.host_file), ("hardlink", top)):
            with self.subTest(kind=kind):
                kept = {p: sha256_file(p) for p in (self.host_file, top)}
                name = "zo-e2e-swap-" + uuid.uuid4().hex[:8]
                volume = self.target.path(name + "_disk.qcow2")
                body = self.request(REBUILD, name, vm)
                body.update({"transport_mode": 4,
                             "bkpoint_storage_path": os.path.join(self.lun, "a")})

                def restore():
                    with send_request(self.sandbox, body) as conn:
                        send_stream(conn, description)
                        send_stream(conn, domain_xml)
                        return copy_answer(conn)[0]
                # Held at the copy's first change of the volume it made.
                ack = self.swapped_while_held("fallocate,pwrite64", volume, restore, kind, victim,
                                              volume)
                self.assertNotEqual(ack, {"error_code": 0})
                self.assertEqual({p: sha256_file(p) for p in kept}, kept)
                self.assertNotIn(name, virsh("list", "--all", "--name").split())


class SwapBeforeDefineTest(PrivateLibvirtRecoveryTestCase):

    def test_a_link_renamed_over_the_volume_while_libvirt_defines_undoes_the_define(self):
        for kind in ("symlink", "hardlink"):
            with self.subTest(kind=kind):
                host_file = os.path.join(self.scratch, "root-only-%s.key" % kind)
                with open(host_file, "wb") as f:
                    f.write(b"\x5c" * MIB)
                os.chmod(host_file, 0o600)
                kept = sha256_file(host_file)
                pool, point, content, name, tracer, conn = self.rebuild_held_in_its_define(
                    "swapdef")
                swap_in(kind, host_file, pool.path(name + "_disk.img"))
                tracer.kill()
                tracer.wait(timeout=30)
                ack = conn.read_ack().json()
                self.assertNotEqual(ack, {"error_code": 0})
                self.assertNotIn(name, self.virsh_in("list", "--all", "--name").split())
                self.assertEqual(sha256_file(host_file), kept)
                self.assertEqual(os.stat(host_file).st_mode & 0o777, 0o600)
