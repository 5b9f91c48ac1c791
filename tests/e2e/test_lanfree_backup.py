"""LAN-free disk backup (control code 14, transport mode 4) into a directory on a
LUN: an ext4 image loop-mounted inside the agent's own mount namespace.

External snapshot and full backup: every chain file copied as it is. Internal
snapshot (made with qemu-img snapshot -c): the copy reverted to it, the snapshot
gone from the copy; a raw disk copied as it is, never opened as an image, whatever
header its guest wrote. With a previous full backup: a diff and its ".bit" that
rebuild the reverted copy byte for byte. A source that vanishes half way: a
TRANS_FAILED closing record and no directory left. An agent killed in the middle of
a copy: the half copy only under its temporary name, removed by the next start-up.
An agent killed between a diff's rename and its bitmap's: the next start-up removes
both, and the point is made again whole.

Records after the acknowledgement carry no payload here (progress and closing
records), so they are read as bare 24-byte headers.
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from backup_fixture import (MIB, BackupVm, BackupVmTestCase, mount_lun, result_code, run,
                            sha256_file, tree_state)
from user_racer import ExchangeLoop
from zo_client import DATA_RECORD, TRANSMITTED, TRANS_FAILED, TRANSMITTING
from zo_harness import send_request, virsh, wait_for_idle_libvirt_connection

LAN_FREE = 4
BLOCK = 2 * MIB
BITMAP_RECORD = struct.Struct("<QQ")


def read_bitmap(path):
    with open(path, "rb") as f:
        raw = f.read()
    assert len(raw) % BITMAP_RECORD.size == 0, "partial bitmap record"
    return [BITMAP_RECORD.unpack_from(raw, at) for at in range(0, len(raw), BITMAP_RECORD.size)]


def apply_diff(full, diff, records):
    """The backed-up file: each record's bytes, back to back in the diff, written at the
    record's offset into the previous full backup."""
    rebuilt = bytearray(full)
    at = 0
    for offset, length in records:
        if len(rebuilt) < offset + length:
            rebuilt.extend(b"\0" * (offset + length - len(rebuilt)))
        rebuilt[offset:offset + length] = diff[at:at + length]
        at += length
    assert at == len(diff), "diff bytes that no record names"
    return bytes(rebuilt)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def guest_data(image, scratch):
    """What the guest sees in an image (its backing chain included)."""
    out = os.path.join(scratch, "guest.raw")
    run(["qemu-img", "convert", "-U", "-O", "raw", image, out])
    data = read_file(out)
    os.unlink(out)
    return data


def snapshot_names(image):
    text = run(["qemu-img", "snapshot", "-U", "-l", image])
    return [line.split()[1] for line in text.splitlines()[2:] if line.split()]


def spawner_of(pid):
    """The pid of the spawner the agent pid starts its programs from."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
        except OSError:
            continue
        if argv0 == b"d3odiv-spawner" and int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            return int(entry)
    raise AssertionError("agent %d has no spawner" % pid)


class AgentTrace:
    """strace on a running agent, its threads and its programs: the system calls of the set
    `syscalls`. With `hold`, the when-th call of that system call by each thread (a
    request runs on a thread of its own) is held at its entry until the agent is killed;
    the trace then names the calls up to the held one."""

    def __init__(self, test, agent, syscalls, hold=None, when=1):
        self.test = test
        trace_dir = tempfile.mkdtemp(prefix="zo-e2e-trace-")
        test.addCleanup(shutil.rmtree, trace_dir, True)
        self.out = os.path.join(trace_dir, "trace")
        # The agent's programs are children of its spawner.
        argv = ["strace", "-f", "-qq", "-o", self.out, "-p", str(agent.pid),
                "-p", str(spawner_of(agent.pid)), "-e", "trace=" + syscalls,
                "-e", "signal=none"]
        if hold:
            argv += ["-e", "inject=%s:delay_enter=300000000:when=%d" % (hold, when)]
        self.tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        test.addCleanup(self.tracer.wait)
        test.addCleanup(lambda: self.tracer.poll() is None and self.tracer.kill())
        self.wait_for("", "tracer attached")
        time.sleep(1)  # the tracer reaches every thread

    def wait_for(self, pattern, what):
        deadline = time.monotonic() + 120
        while True:
            if os.path.exists(self.out):
                with open(self.out) as f:
                    found = re.search(pattern, f.read(), re.M)
                if found:
                    return found
            self.test.assertIsNone(self.tracer.poll(), "tracer ended")
            self.test.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def text(self):
        """The whole trace, once the tracer has detached."""
        self.tracer.terminate()
        self.tracer.wait(timeout=30)
        with open(self.out) as f:
            return f.read()

    def kill(self, agent):
        """Kills the agent while the call is held; the tracer goes next, so the held call
        is never run (a task with a fatal signal pending skips it) and the dead threads
        are reaped."""
        agent.signal(signal.SIGKILL)
        self.tracer.kill()
        self.tracer.wait(timeout=30)
        agent.wait(timeout=30)


class LanfreeBackupTest(BackupVmTestCase):

    def setUp(self):
        super().setUp()
        self.lun = self.mount_lun()
        self.sandbox.start_agent()
        self.task_id = 0

    def mount_lun(self):
        """An ext4 image mounted at a directory that only the sandbox sees as a mount."""
        return mount_lun(self.sandbox)

    def on_lun(self, *names):
        """The test's view of a path on the LUN (through the sandbox's root)."""
        return self.sandbox.path(os.path.join(self.lun, *names))

    def lan_free(self, point, vm=None, prev=None, after_ack=None, **keys):
        """One LAN-free backup into <lun>/<point>; returns (progress records, closing
        record, result code)."""
        vm = vm or self.vm
        self.task_id += 1
        body = {"ctl_code": 14, "task_id": self.task_id, "vm_uuid": vm.uuid,
                "transport_mode": LAN_FREE, "download_type": 0,
                "lanfree_backup_dir": os.path.join(self.lun, point),
                "prev_full_backup_dir": os.path.join(self.lun, prev) if prev else ""}
        body.update(keys)
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
            self.last_ack = ack
            if after_ack:
                after_ack()
            self.assertEqual(ack["error_code"], 0, ack)
            progress = []
            while True:
                record = DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size))
                if record[2] != TRANSMITTING:
                    break
                progress.append(record)
            self.assertTrue(conn.closed_without_data())
        return progress, record, result_code(self.sandbox, self.task_id, timeout=120)

    def assert_progress(self, progress):
        total = 0
        for offset, length, _ in progress:
            total += length
            self.assertLessEqual(total, offset)

    # -------------------------------------------------------------------------

    def test_external_snapshot_full_backup_copies_every_chain_file(self):
        vm = self.vm
        # vda's top file is the overlay of the external snapshot; a raw vdb has none.
        progress, closing, code = self.lan_free("ext", external_snap=True, is_full=True,
                                                backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))
        self.assert_progress(progress)

        # The overlay the VM writes to is left out; the rest of the chain is copied.
        copied = vm.vda_chain[1:]
        self.assertEqual(sorted(os.listdir(self.on_lun("ext"))),
                         sorted([os.path.basename(p) for p in copied] + [vm.uuid + ".xml"]))
        for path in copied:
            self.assertEqual(sha256_file(self.on_lun("ext", os.path.basename(path))),
                             sha256_file(path), path)
        with open(self.on_lun("ext", vm.uuid + ".xml")) as f:
            self.assertEqual(vm.domain_disks(f.read()),
                             [("disk", "vda"), ("cdrom", "hdc")])
        # The copy went to the LUN, which the host outside the sandbox does not see.
        self.assertFalse(os.path.lexists(os.path.join(self.lun, "ext")))

    def test_a_backup_asks_libvirt_on_its_one_connection(self):
        # The pool listings and look-ups of the request's checks share its connection,
        # one the agent kept from earlier work: none is opened on the request's road.
        wait_for_idle_libvirt_connection(self, self.sandbox)
        trace = AgentTrace(self, self.sandbox.agents[-1], "connect,write")
        _, closing, code = self.lan_free("one", external_snap=True, is_full=True,
                                         backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))
        text = trace.text()
        self.assertEqual(re.findall(r'^\d+ +connect\(.*libvirt-sock"', text, re.M), [], text)
        # libvirt's calls: packets of its remote program (0x20008086 after the length).
        calls = re.findall(r'^\d+ +write\((\d+), "(?:\\[0-7]{1,3}|\\.|[^\\"]){4} \\0\\200\\206',
                           text, re.M)
        self.assertGreater(len(calls), 5, text)
        self.assertEqual(len(set(calls)), 1, text)

    def test_internal_snapshot_copy_is_reverted_and_later_points_are_diffs(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        top = vm.vda_chain[0]
        scratch = self.sandbox.workdir

        # Point A: the snapshot holds top's 0x33 MiB; the VM then writes 0x66 over it.
        run(["qemu-img", "snapshot", "-c", "zo-bk-a", top])
        at_snapshot = guest_data(top, scratch)
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x66 %d %d" % (2 * MIB, 3 * MIB), top])
        _, closing, code = self.lan_free("a", vm=vm, snapshot_name="zo-bk-a",
                                         backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))
        copy_a = self.on_lun("a", "top.qcow2")
        self.assertEqual(sorted(os.listdir(self.on_lun("a"))), sorted(["top.qcow2", vm.uuid + ".xml"]))
        self.assertEqual(guest_data(copy_a, scratch), at_snapshot)
        self.assertNotIn("zo-bk-a", snapshot_names(copy_a))
        self.assertIn("zo-bk-a", snapshot_names(top), "the source is only read")
        self.assertNotEqual(guest_data(top, scratch), at_snapshot)

        # Point B: a new snapshot after more writes. Once as a full copy (the reference),
        # once as a diff against point A.
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x77 %d %d" % (40 * MIB, 5 * MIB), top])
        run(["qemu-img", "snapshot", "-c", "zo-bk-b", top])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x88 0 %d" % (8 * MIB), top])
        _, closing, code = self.lan_free("b-full", vm=vm, snapshot_name="zo-bk-b",
                                         backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))
        # Point B's directory holds a diff an earlier generation left under the
        # transient name: the complete diff backup leaves none.
        os.mkdir(self.on_lun("b"))
        with open(self.on_lun("b", "diff_file"), "wb") as f:
            f.write(b"\x5a" * 4096)
        _, closing, code = self.lan_free("b", vm=vm, snapshot_name="zo-bk-b", prev="a",
                                         backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))

        self.assertEqual(sorted(os.listdir(self.on_lun("b"))),
                         sorted(["top.qcow2", "top.qcow2.bit", vm.uuid + ".xml"]))
        records = read_bitmap(self.on_lun("b", "top.qcow2.bit"))
        self.assertTrue(records)
        offsets = [offset for offset, _ in records]
        self.assertEqual(offsets, sorted(set(offsets)))
        for offset, length in records:
            self.assertEqual(offset % BLOCK, 0)
            self.assertTrue(0 < length <= BLOCK)
        reverted = read_file(self.on_lun("b-full", "top.qcow2"))
        rebuilt = apply_diff(read_file(copy_a), read_file(self.on_lun("b", "top.qcow2")), records)
        self.assertEqual(rebuilt, reverted)
        self.assertNotIn("zo-bk-b", snapshot_names(self.on_lun("b-full", "top.qcow2")))

    def test_internal_snapshot_full_backup_of_a_chain_reverts_only_the_top_copy(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        top, mid, base = vm.vda_chain
        scratch = self.sandbox.workdir
        # The snapshot lives in the top file only; the VM writes on after it.
        run(["qemu-img", "snapshot", "-c", "zo-bk-s", top])
        at_snapshot = guest_data(top, scratch)
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x6c 0 %d" % (4 * MIB), top])
        self.assertNotEqual(guest_data(top, scratch), at_snapshot)

        _, closing, code = self.lan_free("chain", vm=vm, snapshot_name="zo-bk-s", is_full=True,
                                         backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))
        self.assertEqual([f["path"] for f in self.last_ack["disks"][0]], vm.vda_chain)
        for path in (mid, base):
            self.assertEqual(sha256_file(self.on_lun("chain", os.path.basename(path))),
                             sha256_file(path), path)
        copy = self.on_lun("chain", "top.qcow2")
        self.assertEqual(snapshot_names(copy), [])
        # The top copy names the source's mid file, byte-identical to its copy.
        self.assertEqual(guest_data(copy, scratch), at_snapshot)

        # A snapshot that does not exist fails the request; nothing is left.
        _, closing, code = self.lan_free("nosnap", vm=vm, snapshot_name="zo-no-such",
                                         is_full=True, backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANS_FAILED), 302))
        self.assertFalse(os.path.exists(self.on_lun("nosnap")))

    def test_a_raw_disk_is_copied_as_it_is_and_never_opened_as_an_image(self):
        # The guest of the second VM wrote a qcow2 header into its raw disk that names a
        # host file as its backing file.
        canary = os.path.join(self.sandbox.workdir, "zo-canary-raw")
        with open(canary, "w") as f:
            f.write("host")
        header = os.path.join(self.sandbox.workdir, "header.qcow2")
        run(["qemu-img", "create", "-q", "-u", "-f", "qcow2", "-b", canary, "-F", "raw",
             header, "8M"])
        hostile = BackupVm()
        self.addCleanup(hostile.close)
        with open(header, "rb") as src, open(hostile.vdb, "r+b") as dst:
            dst.write(src.read())
        # Every file the agent and its children name is traced.
        trace = AgentTrace(self, self.sandbox.agents[-1], "%file")

        # Without an external snapshot, with the snapshot the server names for the VM's
        # qcow2 disks: a raw disk has none, and its copy is its bytes (also as a diff).
        for n, (owner, prev) in enumerate(((self.vm, None), (hostile, None), (hostile, "raw1"))):
            with self.subTest(disk=owner.vdb, prev=prev):
                point = "raw%d" % n
                _, closing, code = self.lan_free(point, vm=owner, snapshot_name="zo-bk-raw",
                                                 prev=prev, backup_disks=["vdb"])
                self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))
                copy = read_file(self.on_lun(point, "data.raw"))
                if prev:
                    copy = apply_diff(read_file(self.on_lun(prev, "data.raw")), copy,
                                      read_bitmap(self.on_lun(point, "data.raw.bit")))
                self.assertEqual(copy, read_file(owner.vdb))
        traced = trace.text()
        self.assertIn(hostile.vdb, traced, "the trace saw the copies")
        self.assertNotIn(canary, traced)

    def test_previous_full_copy_that_is_a_link_or_a_fifo_is_not_read(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        run(["qemu-img", "snapshot", "-c", "zo-bk-p", vm.vda_chain[0]])
        # Beside the LUN, on the host's file system.
        secret = os.path.join(self.sandbox.workdir, "secret")
        with open(secret, "wb") as f:
            f.write(b"shadow" * 1000)
        cases = (("link to a host file", lambda path: os.symlink(secret, path)),
                 ("fifo", os.mkfifo))
        for n, (what, make) in enumerate(cases):
            with self.subTest(what):
                prev, point = "prev%d" % n, "p%d" % n
                os.makedirs(self.on_lun(prev))
                make(self.on_lun(prev, "top.qcow2"))
                _, closing, code = self.lan_free(point, vm=vm, snapshot_name="zo-bk-p",
                                                 prev=prev, backup_disks=["vda"])
                self.assertEqual((closing, code), ((0, 0, TRANS_FAILED), 63))
                self.assertFalse(os.path.lexists(self.on_lun(point)))
                self.assertEqual(os.listdir(self.on_lun(prev)), ["top.qcow2"])
        self.assertEqual(read_file(secret), b"shadow" * 1000)

    def users_directory(self):
        """The LUN open to every user (1777) with u, a directory of uid 1000, and the
        user's link ulink beside it to a host directory that holds a root 0600 file named
        like the VM's saved definition; returns (the host directory, its state)."""
        victim = os.path.join(self.sandbox.workdir, "victim")
        os.mkdir(victim)
        for name in (self.vm.uuid + ".xml", "keep.conf"):
            with open(os.path.join(victim, name), "w") as f:
                f.write("the host's " + name)
            os.chmod(os.path.join(victim, name), 0o600)
        os.chmod(self.on_lun(), 0o1777)
        os.mkdir(self.on_lun("u"))
        os.chown(self.on_lun("u"), 1000, 1000)
        os.symlink(victim, self.on_lun("ulink"))
        os.lchown(self.on_lun("ulink"), 1000, 1000)
        return victim, tree_state(victim)

    def raw_point(self, point):
        """A LAN-free backup of the VM's raw disk into <lun>/<point>: (closing record,
        result code)."""
        _, closing, code = self.lan_free(point, snapshot_name="zo-bk-raw", backup_disks=["vdb"])
        return closing, code

    def test_a_users_directory_swapped_for_a_link_never_leads_the_copy_off_the_lun(self):
        # While the user exchanges u and ulink, the server backs up into <LUN>/u/pt and
        # into <LUN>/u again and again: nothing is made, renamed or left in the host
        # directory, whatever each backup answers.
        victim, before = self.users_directory()
        racer = ExchangeLoop(self, self.on_lun(), "u", "ulink")
        codes = []
        for point in ("u/pt", "u"):
            for _ in range(15):
                codes.append(self.raw_point(point)[1])
        self.assertGreater(racer.stop(), 0)
        self.assertEqual(tree_state(victim), before)
        self.assertIn(0, codes)

    def test_a_point_in_a_users_directory_holds_the_disk(self):
        self.users_directory()
        for point in ("u/pt", "u"):
            with self.subTest(point=point):
                self.assertEqual(self.raw_point(point), ((0, 0, TRANSMITTED), 0))
                self.assertEqual(read_file(self.on_lun(point, "data.raw")),
                                 read_file(self.vm.vdb))
                self.assertTrue(os.path.isfile(self.on_lun(point, self.vm.uuid + ".xml")))
                self.assertEqual([n for n in os.listdir(self.on_lun(point))
                                  if n.startswith(".zo-part-")], [])

    def test_source_removed_or_made_a_fifo_half_way_fails_and_leaves_no_directory(self):
        def fifo(path):
            os.unlink(path)
            os.mkfifo(path)

        # What a user who can write the disks' directory may put there: the copy never
        # waits on a FIFO for a writer.
        cases = (("removed", os.unlink, False), ("a fifo at its name", fifo, True))
        for what, change, stays in cases:
            with self.subTest(what):
                vm = BackupVm()
                self.addCleanup(vm.close)
                mid, base = vm.vda_chain[1:]
                # Enough data in mid that its copy is still running when base changes.
                run(["qemu-io", "-f", "qcow2", "-c",
                     "write -P 0x5a %d %d" % (4 * MIB, 56 * MIB), mid])
                point = "gone-%s" % what.split()[-1]
                progress, closing, code = self.lan_free(point, vm=vm, external_snap=True,
                                                        is_full=True, backup_disks=["vda"],
                                                        after_ack=lambda: change(base))
                self.assert_progress(progress)
                self.assertEqual(closing, (0, 0, TRANS_FAILED))
                self.assertEqual(code, 63)
                self.assertFalse(os.path.lexists(self.on_lun(point)))
                self.assertEqual(os.path.lexists(base), stays, "the source is not recreated")
                # mid was copied whole before base was found changed.
                log = self.sandbox.log_text()
                copied_mid = log.find("copy file %s to %s/%s/mid.qcow2" % (mid, self.lun, point))
                failed_base = log.find("open file failed,file=%s/%s/base.qcow2"
                                       % (self.lun, point))
                self.assertTrue(0 <= copied_mid < failed_base, log[-3000:])

    def test_agent_killed_mid_copy_leaves_no_half_file_and_its_restart_removes_the_rest(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        # A large sparse disk on a LUN with room for it keeps the copy running long
        # enough to be killed in it.
        os.truncate(vm.vdb, 6 << 30)
        virsh("pool-refresh", vm.pool)
        lun = mount_lun(self.sandbox, 8 << 10, "/marlowen/big-lun")
        point = self.sandbox.path(os.path.join(lun, "p"))
        records = self.sandbox.path("/var/lib/zo/records")

        conn = send_request(self.sandbox, {
            "ctl_code": 14, "task_id": 1, "vm_uuid": vm.uuid, "transport_mode": LAN_FREE,
            "download_type": 0, "lanfree_backup_dir": os.path.join(lun, "p"),
            "prev_full_backup_dir": "", "is_full": True, "backup_disks": ["vdb"]})
        self.addCleanup(conn.close)
        self.assertEqual(conn.read_ack().json()["error_code"], 0)
        deadline = time.monotonic() + 60
        temps = []
        while not temps:
            self.assertLess(time.monotonic(), deadline, "no temporary file appeared")
            time.sleep(0.005)
            # The definition is renamed into place before the copy starts: from then
            # on a temporary file is the copy's.
            if os.path.lexists(os.path.join(point, vm.uuid + ".xml")):
                temps = [n for n in os.listdir(point) if n.startswith(".zo-part-")
                         and os.path.getsize(os.path.join(point, n)) > 0]
        self.sandbox.agents[-1].stop()  # SIGKILL

        # The half copy bears only its temporary name, listed in the agent's record.
        self.assertEqual(sorted(os.listdir(point)), sorted(temps + [vm.uuid + ".xml"]))
        self.assertLess(os.path.getsize(os.path.join(point, temps[0])), 6 << 30)
        self.assertEqual(len(os.listdir(records)), 1)
        # A file of the same form that the agent did not record is not its to remove.
        stranger = ".zo-part-00000000deadbeef"
        with open(os.path.join(point, stranger), "wb") as f:
            f.write(b"not the agent's")

        self.sandbox.start_agent()
        # The half copy and the definition the request wrote go; the directory it made
        # stays only for the file it did not make.
        self.sandbox.wait_for_log(r"interrupted LAN-free backup in %s: 2 temporary files "
                                  r"removed" % re.escape(os.path.join(lun, "p")))
        self.assertEqual(os.listdir(point), [stranger])
        self.assertEqual(os.listdir(records), [])
        self.assert_serving()

    def test_agent_killed_between_the_diffs_rename_and_its_bitmaps_leaves_no_half_point(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        top = vm.vda_chain[0]
        run(["qemu-img", "snapshot", "-c", "zo-bk-a", top])
        _, closing, code = self.lan_free("a", vm=vm, snapshot_name="zo-bk-a",
                                         backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))
        full = {name: sha256_file(self.on_lun("a", name)) for name in os.listdir(self.on_lun("a"))}
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x77 %d %d" % (40 * MIB, 5 * MIB), top])
        run(["qemu-img", "snapshot", "-c", "zo-bk-b", top])
        # What the diff must rebuild: the same point as a full copy.
        _, closing, code = self.lan_free("b-full", vm=vm, snapshot_name="zo-bk-b",
                                         backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))

        # The backup renames four times, each between names of the point's directory
        # held open: the definition onto its final name, the diff over the reverted copy
        # (both temporary names), the diff onto its final name, the bitmap onto its own.
        # The fourth is held by a delay the tracer puts on it; the trace shows which it is.
        point = os.path.join(self.lun, "b")
        agent = self.sandbox.agents[-1]
        held = AgentTrace(self, agent, "renameat2", hold="renameat2", when=4)
        self.task_id += 1
        conn = send_request(self.sandbox, {
            "ctl_code": 14, "task_id": self.task_id, "vm_uuid": vm.uuid,
            "transport_mode": LAN_FREE, "download_type": 0, "lanfree_backup_dir": point,
            "prev_full_backup_dir": os.path.join(self.lun, "a"), "snapshot_name": "zo-bk-b",
            "backup_disks": ["vda"]})
        self.addCleanup(conn.close)
        self.assertEqual(conn.read_ack().json()["error_code"], 0)
        temp = r'"(\.zo-part-[0-9a-f]{16})"'
        held.wait_for(r'^\d+ +renameat2\(\d+, %s, \d+, "top\.qcow2", 0\) = 0$' % temp,
                      "the diff's rename done")
        bitmap_temp = held.wait_for(r'^\d+ +renameat2\(\d+, %s, \d+, "top\.qcow2\.bit", 0'
                                    % temp, "the bitmap's rename held").group(1)
        held.kill(agent)
        # The diff under its final name, its bitmap still under the temporary one.
        self.assertEqual(sorted(os.listdir(self.on_lun("b"))),
                         sorted([bitmap_temp, "top.qcow2", vm.uuid + ".xml"]))
        records = self.sandbox.path("/var/lib/zo/records")
        self.assertEqual(len(os.listdir(records)), 1)

        self.sandbox.start_agent()
        # The diff, the bitmap's temporary file and the definition go, then the directory
        # the request made.
        self.sandbox.wait_for_log(r"interrupted LAN-free backup in %s: 3 temporary files "
                                  r"removed" % re.escape(point))
        self.assertFalse(os.path.lexists(self.on_lun("b")))
        self.assertEqual(os.listdir(records), [])
        self.assertEqual({name: sha256_file(self.on_lun("a", name))
                          for name in os.listdir(self.on_lun("a"))}, full)

        # The same backup again: a whole point whose diff rebuilds the full copy.
        _, closing, code = self.lan_free("b", vm=vm, snapshot_name="zo-bk-b", prev="a",
                                         backup_disks=["vda"])
        self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0))
        self.assertEqual(sorted(os.listdir(self.on_lun("b"))),
                         sorted(["top.qcow2", "top.qcow2.bit", vm.uuid + ".xml"]))
        rebuilt = apply_diff(read_file(self.on_lun("a", "top.qcow2")),
                             read_file(self.on_lun("b", "top.qcow2")),
                             read_bitmap(self.on_lun("b", "top.qcow2.bit")))
        self.assertEqual(rebuilt, read_file(self.on_lun("b-full", "top.qcow2")))
        self.assertEqual(os.listdir(records), [])

    def test_a_diff_point_made_again_is_old_or_new_whenever_the_agent_is_killed(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        top = vm.vda_chain[0]
        for snapshot, write in (("zo-bk-a", None), ("zo-bk-b", "0x77 %d %d" % (40 * MIB, 5 * MIB)),
                                ("zo-bk-c", "0x99 %d %d" % (10 * MIB, 3 * MIB))):
            if write:
                run(["qemu-io", "-f", "qcow2", "-c", "write -P " + write, top])
            run(["qemu-img", "snapshot", "-c", snapshot, top])
        # A full point, a complete diff point b, and what a diff of snapshot c must rebuild.
        for point, snapshot, prev in (("a", "zo-bk-a", None), ("b", "zo-bk-b", "a"),
                                      ("c-full", "zo-bk-c", None)):
            _, closing, code = self.lan_free(point, vm=vm, snapshot_name=snapshot, prev=prev,
                                             backup_disks=["vda"])
            self.assertEqual((closing, code), ((0, 0, TRANSMITTED), 0), point)
        names = sorted(["top.qcow2", "top.qcow2.bit", vm.uuid + ".xml"])
        old = {name: sha256_file(self.on_lun("b", name)) for name in names}
        records = self.sandbox.path("/var/lib/zo/records")

        # Point b made again from snapshot c. Its thread renames seven times, each
        # between names of the point's directory held open: each file's old one aside
        # first (RENAME_NOREPLACE), then the new one into place; the diff also replaces
        # the copy under temporary names. Once all are in place the record says so and
        # the old files are unlinked. Each case holds the call right after one of the
        # renames and kills the agent there.
        point = os.path.join(self.lun, "b")
        temp = r'"\.zo-part-[0-9a-f]{16}"'
        aside = r'renameat2\(\d+, "%%s", \d+, %s, RENAME_NOREPLACE' % temp
        in_place = r'renameat2\(\d+, %s, \d+, "%%s", 0' % temp
        cases = (
            ("definition aside", "renameat2", 2, in_place % re.escape(vm.uuid + ".xml"), old),
            ("definition in place", "renameat2", 3, in_place % temp[1:-1], old),
            ("diff over the copy", "renameat2", 4, aside % r"top\.qcow2", old),
            ("diff aside", "renameat2", 5, in_place % r"top\.qcow2", old),
            ("diff in place", "renameat2", 6, aside % r"top\.qcow2\.bit", old),
            ("bitmap aside", "renameat2", 7, in_place % r"top\.qcow2\.bit", old),
            ("bitmap in place", "unlinkat", 1, r'unlinkat\(\d+, "\.zo-part-[0-9a-f]{16}", 0', None),
        )
        for n, (after, hold, when, held_call, expected) in enumerate(cases):
            with self.subTest(killed_after=after):
                agent = self.sandbox.agents[-1]
                trace = AgentTrace(self, agent, "renameat2,unlinkat", hold=hold, when=when)
                self.task_id += 1
                conn = send_request(self.sandbox, {
                    "ctl_code": 14, "task_id": self.task_id, "vm_uuid": vm.uuid,
                    "transport_mode": LAN_FREE, "download_type": 0, "lanfree_backup_dir": point,
                    "prev_full_backup_dir": os.path.join(self.lun, "a"),
                    "snapshot_name": "zo-bk-c", "backup_disks": ["vda"]})
                self.addCleanup(conn.close)
                self.assertEqual(conn.read_ack().json()["error_code"], 0)
                trace.wait_for(r"^\d+ +%s" % held_call, "the call after the rename held")
                trace.kill(agent)
                self.assertEqual(len(os.listdir(records)), 1)

                self.sandbox.start_agent()
                self.sandbox.wait_for_log(r"interrupted LAN-free backup in %s: "
                                          % re.escape(point), count=n + 1)
                self.assertEqual(os.listdir(records), [])
                self.assertEqual(sorted(os.listdir(self.on_lun("b"))), names)
                if expected is not None:
                    self.assertEqual({name: sha256_file(self.on_lun("b", name))
                                      for name in names}, expected)
                else:
                    rebuilt = apply_diff(read_file(self.on_lun("a", "top.qcow2")),
                                         read_file(self.on_lun("b", "top.qcow2")),
                                         read_bitmap(self.on_lun("b", "top.qcow2.bit")))
                    self.assertEqual(rebuilt, read_file(self.on_lun("c-full", "top.qcow2")))


if __name__ == "__main__":
    unittest.main()
