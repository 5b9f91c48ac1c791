"""A restore killed half way (kill -9 of the agent) and the agent started again in the
same sandbox: the new start undoes what the interrupted request made (its volumes, its
scratch directory; the files a mount recovery moved go back), logs one line for it,
and the same request then succeeds. No domain is ever defined over partial data.
"""

import os
import random
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import MIB, qemu_info, run, sha256_file
from mount_fixture import (ExportRoot, MountTestCase, PrivateLibvirtTestCase, guest_digest,
                           hanging_qemu_img, pausing_qemu_img, tree, unique)
from test_mount_recovery import (DESCRIPTION_UNREADABLE, RECOVERY_FAILED, USER, as_user,
                                 plain_domain, qemu_owner)
from test_os_mount_recovery import os_point
from test_whole_vm_recovery import (BLOCK, ORIGIN, REBUILD, Pool, RecoveryTestCase, guest_content,
                                    raw_disk_point, send_stream, snapshot_vm)
from zo_client import DATA_RECORD, TRANSMITTING
from zo_harness import (SandboxTestCase, ask_address, domain_defined, send_request, virsh,
                        virsh_quiet, wait_gone)

CLEANED = r"interrupted restore (.*) cleaned"
RECORDS = "/var/lib/zo/records"
DISK_RECOVERY_FAILED = 1027
DISK_IO_FAULT = 1040
EMULATOR = "/usr/bin/qemu-system-x86_64"
LATE_DEFINE = r"domain %s of an interrupted restore is not defined yet"
CONNECT_TO_HOST_FAILED = 1813
WATCHES = "/var/lib/zo/undone"
# Run as the user in a pool directory: renames the first directory to the second name
# and exchanges the other two (renameat2 with RENAME_EXCHANGE).
RENAME_ASIDES = r"""
import ctypes, os, sys
pool, first, to, a, b = sys.argv[1:6]
os.rename(os.path.join(pool, first), os.path.join(pool, to))
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(-100, os.path.join(pool, a).encode(), -100,
                  os.path.join(pool, b).encode(), 2) != 0:
    sys.exit("renameat2: %d" % ctypes.get_errno())
"""

# Run as the user: makes the directory, with a file of the name given in it.
MAKE_OWN_DIR = r"""
import os, sys
os.mkdir(sys.argv[1], 0o755)
with open(os.path.join(sys.argv[1], sys.argv[2]), "wb") as f:
    f.write(b"the user's")
"""


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("never happened: " + what)
        time.sleep(0.05)


def all_threads_traced(pid, tracer):
    """Whether every thread of process pid is traced by tracer (a Popen); a tracer that
    ended fails the wait at once."""
    if tracer.poll() is not None:
        raise AssertionError("the tracer ended with status %d" % tracer.returncode)
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = f.read()
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        if not re.search(r"^TracerPid:\s*%d$" % tracer.pid, status, re.M):
            return False
    return True


def hold_calls(test, agent, call, path=None, at="enter", bare=True, nth=1):
    """Attaches a tracer to agent (a process with a pid) that holds each `call` (system
    calls, comma-separated; with path, only those on that path, or on any of a list, a
    descriptor of it included) at its entry (at="exit": once it ran) for 300 s; returns
    (tracer, held), held() telling whether one was met. With bare false, a path's last
    component alone is not matched; with nth, the calls before the nth of a thread run
    unheld (held() then tells whether nth were met). The tracer is killed and reaped
    when the test ends."""
    trace_dir = tempfile.mkdtemp(prefix="zo-e2e-trace-")
    test.addCleanup(shutil.rmtree, trace_dir, True)
    trace_out = os.path.join(trace_dir, "trace")
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", trace_out, "-p", str(agent.pid),
         "-e", "trace=" + call,
         "-e", "inject=%s:delay_%s=300000000:when=%d+" % (call, at, nth)] +
        # The agent acts by names relative to a held directory: each bare name is
        # matched too, as the call spells it.
        [arg for one in ([path] if isinstance(path, str) else path or [])
         for arg in (("-P", one, "-P", os.path.basename(one)) if bare else ("-P", one))],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Clean-ups run last first: the tracer is killed, then reaped.
    test.addCleanup(tracer.wait)
    test.addCleanup(lambda: tracer.poll() is None and tracer.kill())
    # The hold stands once the tracer holds every thread: a thread not yet attached would
    # run the call unheld (those started later are traced from their start).
    wait_until(lambda: os.path.exists(trace_out) and all_threads_traced(agent.pid, tracer),
               "tracer attached to every thread")

    def held():
        with open(trace_out) as f:
            text = f.read()
        return sum(text.count(one + "(") for one in call.split(",")) >= nth
    return tracer, held


def hold_defines(test, libvirtd_pid):
    """Holds the sandbox's libvirtd in every define it runs, before the domain is in its
    list: where it looks at the emulator for the definition's checks. Returns as
    hold_calls does. For a definition that names no emulator: the agent checks one it
    names against libvirt's capabilities first, a call that looks at it too."""
    libvirtd = type("Libvirtd", (), {"pid": libvirtd_pid})()
    return hold_calls(test, libvirtd, "newfstatat,stat,statx", path=EMULATOR)


def cut_libvirt_clients(sandbox):
    """Closes every client connection of the sandbox's libvirtd, as a daemon that drops
    them does; the calls it is running for them go on."""
    admin = ["virt-admin", "-c", "libvirtd:///system"]
    listed = sandbox.run(admin + ["client-list", "libvirtd"]).stdout.decode()
    ids = re.findall(r"^\s*(\d+)\s", listed, re.M)
    if not ids:
        raise AssertionError("no client of libvirtd to cut:\n" + listed)
    for one in ids:
        # One that went meanwhile is no failure.
        sandbox.run(admin + ["client-disconnect", "libvirtd", one], check=False)


def killed_while_held(agent, tracer, conn):
    """kill -9 of agent while tracer holds one of its calls; the tracer goes next, so the
    held call never runs. The request's connection (None: none) is closed last."""
    agent.signal(signal.SIGKILL)
    tracer.kill()
    tracer.wait(timeout=30)
    agent.wait(timeout=30)
    if conn is not None:
        conn.sock.close()


# A prefix of the agent's command line that stops it before it starts (SIGCONT goes on).
STOPPED = ["sh", "-c", 'kill -STOP $$; exec "$@"', "sh"]


def process_state(pid):
    """The state letter of process pid ("T": stopped), "" once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return ""


def restore_killed_at_its_placement(test, staged, restore):
    """Runs restore (a whole restore over the original VM, answered or not) on a thread of
    its own, holds the agent where the staged volume staged takes its place (the VM's old
    files set aside, the VM undefined) and kills it there; no agent runs afterwards."""
    restore_killed_at(test, "renameat2", staged, restore, "the placement held")


def restore_killed_at(test, call, path, restore, what, timeout=120, **hold):
    """Runs restore on a thread of its own, holds the agent in call on path (hold: more
    of hold_calls's arguments) and kills it there; no agent runs afterwards."""
    agent = test.sandbox.agents[-1]
    tracer, held = hold_calls(test, agent, call, path=path, **hold)
    thread = threading.Thread(target=restore, daemon=True)
    thread.start()
    wait_until(held, what, timeout=timeout)
    agent.signal(signal.SIGKILL)
    tracer.kill()
    tracer.wait(timeout=30)
    agent.wait(timeout=30)
    thread.join(timeout=60)
    if thread.is_alive():
        raise AssertionError("the restore's connection did not end with the agent")


def restart_agent(sandbox):
    """kill -9 of the running agent, then a new one in the same sandbox."""
    sandbox.agents[-1].stop()
    sandbox.start_agent()


def owners_and_modes(directory):
    """Each file's owner, group and mode in directory, by name."""
    found = {}
    for name in os.listdir(directory):
        st = os.lstat(os.path.join(directory, name))
        found[name] = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
    return found


def records_replayed(sandbox, timeout=60):
    """Waits until no record is left: a step libvirtd was still busy with at start-up
    (a create the killed agent asked for) is retried while the agent runs."""
    wait_until(lambda: not os.listdir(sandbox.path(RECORDS)), "records replayed", timeout)


class PrivateLibvirtRecoveryTestCase(PrivateLibvirtTestCase):
    """Restores through the agent of a sandbox with its own libvirtd, their scratch
    directories where the test can watch them."""
    restore = RecoveryTestCase.restore
    next_task = RecoveryTestCase.next_task
    assert_no_scratch = RecoveryTestCase.assert_no_scratch

    def setUp(self):
        super().setUp()
        self.task, self.new_domains = 100, []
        self.scratch = tempfile.mkdtemp(prefix="zo-e2e-rcv-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.temp = os.path.join(self.scratch, "temp")
        os.mkdir(self.temp)
        self.sandbox.write_settings("<info><temp_path>%s</temp_path></info>" % self.temp)

    def persistent_pool(self, tag):
        """A dir pool of the sandbox's libvirtd, persistent and autostarted: active again
        once libvirtd is back. Its directory is the host's, seen alike by the test and the
        sandbox; the pool goes with the sandbox's libvirtd state."""
        pool = Pool(tag)
        self.addCleanup(pool.close)
        self.virsh_in("pool-define-as", pool.name, "dir", "--target", pool.dir)
        self.virsh_in("pool-autostart", pool.name)
        self.virsh_in("pool-start", pool.name)
        return pool

    def pool_and_point(self, tag, size):
        """A dir pool of the sandbox's libvirtd and a point of one raw disk of size
        bytes; returns (pool, point, the disk's content)."""
        pool = Pool(tag)
        self.addCleanup(pool.close)
        self.virsh_in("pool-create-as", pool.name, "dir", "--target", pool.dir)
        content = bytes(range(256)) * (size // 256)
        point = raw_disk_point(str(uuid.uuid4()), "zo-e2e-src", "/vm/disk.img", content, size)
        return pool, point, content

    def rebuild_held_in_its_define(self, tag):
        """A REBUILD of a small point into a pool of its own, held in libvirtd's define;
        returns (pool, point, content, name, tracer holding the define, connection)."""
        pool, point, content = self.pool_and_point(tag, 4 * MIB)
        name = "zo-e2e-%s-%s" % (tag, uuid.uuid4().hex[:10])
        tracer, held = hold_defines(self, self.libvirtd_pid)
        conn = self.open_rebuild(point, pool, name)
        send_stream(conn, content)
        wait_until(held, "the define held", timeout=120)
        return pool, point, content, name, tracer, conn

    def open_rebuild(self, point, pool, name):
        """Sends a LAN REBUILD of point into pool as name, with the point's description
        and definition; returns the open connection, its disks still to send."""
        conn = send_request(self.sandbox, {
            "ctl_code": 6, "task_id": self.next_task(),
            "uuid": ET.fromstring(point.description).findtext("vm_uuid"),
            "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": REBUILD,
            "rebuild": {"new_vmname": name}, "transport_mode": 1,
            "is_external_snapshot": False, "storage_pool": pool.name, "vswitch": ""})
        self.addCleanup(conn.close)
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        return conn

    def send_external_rebuild(self, point, pool, name, content):
        """Sends a REBUILD of a point taken through external snapshots into pool as name,
        all of it (one point: its description, its one file, then the domain XML);
        returns the open connection."""
        conn = send_request(self.sandbox, {
            "ctl_code": 6, "task_id": self.next_task(),
            "uuid": ET.fromstring(point.description).findtext("vm_uuid"),
            "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": REBUILD,
            "rebuild": {"new_vmname": name}, "transport_mode": 1,
            "is_external_snapshot": True, "bkpoint_storage_num": 1,
            "storage_pool": pool.name, "vswitch": ""})
        self.addCleanup(conn.close)
        send_stream(conn, point.description)
        send_stream(conn, content)
        send_stream(conn, point.domain_xml)
        return conn


class RestoreCrashTest(RecoveryTestCase):

    def open_restore(self, point, mode, name):
        """Sends the request, the description and the domain XML; returns the connection."""
        body = {"ctl_code": 6, "task_id": self.next_task(), "uuid": self.vm.uuid,
                "bkpoint_storage_path": "/backup/vm/t1", "recovery_mode": mode,
                "transport_mode": 1, "is_external_snapshot": False,
                "storage_pool": self.target.name, "vswitch": "br-zo"}
        if mode == ORIGIN:
            body["origin"] = {"vm_name": self.vm.name}
        else:
            body["rebuild"] = {"new_vmname": name}
            self.new_domains.append(name)
        conn = send_request(self.sandbox, body)
        send_stream(conn, point.description)
        send_stream(conn, point.domain_xml)
        return conn

    def stalled_restore(self, point, mode, name, full_files):
        """Sends the point with the first `full_files` chain files whole and half of the
        next one, then stalls; returns the open connection."""
        conn = self.open_restore(point, mode, name)
        files = [content for chain in point.chains for _, content in chain]
        for content in files[:full_files]:
            send_stream(conn, content)
        conn.send(DATA_RECORD.pack(0, BLOCK, TRANSMITTING) + files[full_files][:BLOCK])
        return conn

    def whole_restore(self, point, mode, name=None):
        """Sends the whole point; returns the open connection without waiting."""
        conn = self.open_restore(point, mode, name)
        for chain in point.chains:
            for _, content in chain:
                send_stream(conn, content)
        return conn

    def crash_and_restart(self, conn, cleaned_before):
        restart_agent(self.sandbox)
        conn.sock.close()
        self.sandbox.wait_for_log(CLEANED, count=cleaned_before + 1)
        self.assertEqual(len(re.findall(CLEANED, self.sandbox.log_text())), cleaned_before + 1)
        self.assert_no_scratch()

    def test_rebuild_killed_mid_stream_leaves_nothing_and_can_be_retried(self):
        self.vm = self.source_vm()
        point = self.back_up(self.vm)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        volumes = [name + "_top.qcow2", name + "_mid.qcow2", name + "_base.img"]
        # Killed while the first file streams, then while the third does.
        for cleaned, full_files in enumerate((0, 2)):
            with self.subTest(full_files=full_files):
                conn = self.stalled_restore(point, REBUILD, name, full_files)
                wait_until(lambda: volumes[full_files] in self.target.files(),
                           "volume %s made" % volumes[full_files])
                self.assertFalse(domain_defined(name))
                self.crash_and_restart(conn, cleaned)
                self.assertEqual(self.target.files(), [])
                self.assertFalse(domain_defined(name))
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.target.path(name + "_base.img"), self.scratch), want)

    def test_origin_killed_mid_stream_leaves_the_vm_as_it_was(self):
        # The new volumes fill beside the VM's disks; the VM goes only once they are
        # complete, so a kill before that leaves it defined on its own unchanged disks.
        self.vm = self.source_vm(interface=False)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        definition = virsh("dumpxml", self.vm.name)
        files = {name: sha256_file(self.vm.path(name)) for name in os.listdir(self.vm.pool.dir)}
        point = self.back_up(self.vm, ["vda"])
        self.vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)  # changed after the backup
        files["top.qcow2"] = sha256_file(self.vm.path("top.qcow2"))
        conn = self.stalled_restore(point, ORIGIN, None, 1)
        wait_until(lambda: os.path.exists(self.vm.path("mid.qcow2.zo-rcv")), "second volume made")
        self.crash_and_restart(conn, 0)
        self.assertEqual(virsh("dumpxml", self.vm.name), definition)
        self.assertEqual({name: sha256_file(self.vm.path(name))
                          for name in os.listdir(self.vm.pool.dir)}, files)
        ack, _ = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])

    def test_origin_waits_until_the_earlier_restore_of_its_vm_is_settled(self):
        # A record an earlier restore of the VM left, its swap to be taken back, which its
        # replay cannot settle now (a step in a directory that is not there, a LUN not
        # mounted): it might still take that restore back over this one. The ORIGIN is
        # refused before it changes anything. The twin: the directory back, the same
        # request settles the record first and restores.
        self.vm = self.source_vm(interface=False)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        point = self.back_up(self.vm, ["vda"])
        self.vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)  # changed after the backup
        definition = virsh("dumpxml", self.vm.name)
        files = {name: sha256_file(self.vm.path(name)) for name in os.listdir(self.vm.pool.dir)}
        lun = os.path.join(self.scratch, "lun")
        record = "%s.k2v9q0zt7wxa" % self.vm.uuid
        os.makedirs(self.sandbox.path(RECORDS), mode=0o700, exist_ok=True)
        self.sandbox.write_file(RECORDS + "/" + record, "b %s\nP %s %s\n" % (
            self.vm.uuid.encode().hex(), lun.encode().hex(), b"disk.part".hex()), mode=0o600)
        ack, task = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": DISK_IO_FAULT})
        self.sandbox.wait_for_log(r"\[task_id = %d\]vm %s: an earlier restore of it is not "
                                  r"settled yet: the request fails$" % (task, self.vm.uuid))
        self.assertEqual(virsh("dumpxml", self.vm.name), definition)
        self.assertEqual({name: sha256_file(self.vm.path(name))
                          for name in os.listdir(self.vm.pool.dir)}, files)
        self.assertEqual(os.listdir(self.sandbox.path(RECORDS)), [record])
        self.assertEqual(os.listdir(self.temp), [])
        os.mkdir(lun)
        ack, _ = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(os.listdir(self.sandbox.path(RECORDS)), [])

    def test_an_exception_once_the_vm_is_defined_leaves_it_restored(self):
        # Staged ORIGIN, std::bad_alloc at the first check after its define decided it:
        # the restore is done, the rest (the old files set aside) its record's to finish.
        # Taken back, it would leave the VM undefined on files it had already removed.
        self.vm = self.source_vm(interface=False)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        point = self.back_up(self.vm, ["vda"])
        self.vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)  # changed after the backup
        self.sandbox.agents[-1].stop()
        self.sandbox.start_agent(prefix=[
            "env", "ZO_TEST_WORK_THROWS=decided:the pools of vm " + self.vm.uuid])
        ack, _ = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertIn("recovery ended by exception: std::bad_alloc", self.sandbox.log_text())
        records_replayed(self.sandbox)
        self.assertTrue(domain_defined(self.vm.name))
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])

    def immutable_old_file(self, spelling, immutable):
        """A VM whose old chain file immutable is immutable, backed up and changed since: an
        ORIGIN cannot set that file aside (the base goes first, the top last), so it puts
        back those it did, answers 1027 and leaves the VM as it was. Returns (the guest's
        content restored, the point, the file, made mutable again)."""
        self.vm = self.source_vm(interface=False, spelling=spelling)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        point = self.back_up(self.vm, ["vda"])
        self.vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)  # changed after the backup
        definition = virsh("dumpxml", "--inactive", self.vm.name)
        files = {name: sha256_file(self.vm.path(name)) for name in os.listdir(self.vm.pool.dir)}
        fixed = self.vm.path(immutable)
        subprocess.run(["chattr", "+i", fixed], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-i", fixed], stderr=subprocess.DEVNULL)
        ack, _ = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": DISK_RECOVERY_FAILED})
        # Defined as it was, on every old file under its name, nothing of the attempt left.
        self.assertEqual(virsh("dumpxml", "--inactive", self.vm.name), definition)
        self.assertEqual({name: sha256_file(self.vm.path(name))
                          for name in os.listdir(self.vm.pool.dir)}, files)
        self.assert_no_scratch()
        subprocess.run(["chattr", "-i", fixed], check=True)
        return want, point, fixed

    def test_origin_whose_old_file_cannot_be_set_aside_keeps_the_vm_for_the_retry(self):
        # Nothing of the old chain goes before all of it can: the VM stays defined on its
        # old chain, and the retry once the flag is lifted restores it. The file that will
        # not go first, in the middle or last; the chain also named otherwise (see
        # SourceVm), the retry also spelling the UUID otherwise. The retry's twin: an
        # immutable file the swap does not move (the CD-ROM) is no obstacle.
        restored_files = ["base.img", "cd.iso", "data.raw"]
        for spelling, immutable, uuid_text in ((None, "top.qcow2", None),
                                               ("link", "base.img", "upper"),
                                               ("//", "mid.qcow2", None)):
            with self.subTest(spelling=spelling, immutable=immutable, uuid_text=uuid_text):
                want, point, _ = self.immutable_old_file(spelling, immutable)
                iso = self.vm.path("cd.iso")
                iso_digest = sha256_file(iso)
                subprocess.run(["chattr", "+i", iso], check=True)
                self.addCleanup(subprocess.run, ["chattr", "-i", iso], stderr=subprocess.DEVNULL)
                ack, _ = self.restore(point, ORIGIN, uuid_text=(
                    self.vm.uuid.replace("-", "").upper() if uuid_text else None))
                subprocess.run(["chattr", "-i", iso], check=True)
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                self.assertTrue(domain_defined(self.vm.name))
                self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
                self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), restored_files)
                self.assertEqual(sha256_file(iso), iso_digest)
                disk = self.domain_xml(self.vm.name).find("devices/disk/source").get("file")
                self.assertEqual(os.path.realpath(disk), os.path.realpath(self.vm.path("base.img")))
                self.assert_no_scratch()

    def killed_at_the_placement(self, placed=False):
        """A whole ORIGIN of a VM backed up and changed since, held where its restored
        base takes the old base's place (every old file set aside under a hidden name, the
        VM undefined; with placed, just after it took it) and killed there; no agent runs
        afterwards. Returns (the guest's content restored, the staged base)."""
        self.vm = self.source_vm(interface=False)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        point = self.point = self.back_up(self.vm, ["vda"])
        self.vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)
        staged = os.path.realpath(self.vm.path("base.img")) + ".zo-rcv"
        agent = self.sandbox.agents[-1]
        tracer, held = hold_calls(self, agent, "renameat2", path=staged,
                                  at="exit" if placed else "enter")
        conn = self.whole_restore(point, ORIGIN)
        wait_until(held, "the placement held", timeout=120)
        if placed:
            wait_until(lambda: not os.path.exists(staged), "the restored base placed")
        self.assertFalse(domain_defined(self.vm.name))
        self.assertEqual(sorted(n for n in os.listdir(self.vm.pool.dir) if not n.startswith(".")),
                         ["base.img" if placed else "base.img.zo-rcv", "cd.iso", "data.raw"])
        killed_while_held(agent, tracer, conn)
        return want, staged

    def killed_setting_aside(self):
        """A whole ORIGIN of a VM backed up, held where its last old file (the top) goes
        aside (the base and the middle file aside, the VM still defined) and killed there;
        no agent runs afterwards. Returns the VM's definition and its pool's files (name:
        digest) before."""
        self.vm = self.source_vm(interface=False)
        point = self.back_up(self.vm, ["vda"])
        definition = virsh("dumpxml", "--inactive", self.vm.name)
        files = {n: sha256_file(self.vm.path(n)) for n in os.listdir(self.vm.pool.dir)}
        agent = self.sandbox.agents[-1]
        tracer, held = hold_calls(self, agent, "renameat2",
                                  path=os.path.realpath(self.vm.path("top.qcow2")))
        conn = self.whole_restore(point, ORIGIN)
        wait_until(held, "the last old file set aside held", timeout=120)
        killed_while_held(agent, tracer, conn)
        return definition, files

    def set_aside(self, name):
        """The file the swap set the old file name aside as (in a hidden directory of the
        agent's own beside it)."""
        pool = os.path.realpath(self.vm.pool.dir)
        found = [os.path.join(pool, n, name) for n in os.listdir(pool)
                 if n.startswith(".zo-old-") and os.path.exists(os.path.join(pool, n, name))]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def start_and_complete(self, restart=False):
        """Starts the agent (with restart, kills the running one first) and waits for the
        line of the interrupted swap completed. The replay looks at every domain of the
        host's libvirtd, other tests' too: a look at storage that does not answer costs
        it one ReplayTimeout (120 s) and a retry, which the wait leaves room for."""
        completed = CLEANED + ": completed"
        before = len(re.findall(completed, self.sandbox.log_text()))
        if restart:
            restart_agent(self.sandbox)
        else:
            self.sandbox.start_agent()
        self.sandbox.wait_for_log(completed, count=before + 1, timeout=240)

    def disk_of(self, name):
        """The file of the first disk of domain name."""
        return self.domain_xml(name).find("devices/disk/source").get("file")

    def test_a_swap_finished_later_never_puts_its_disk_where_another_domain_names(self):
        # Killed after the undefine, the restored base not placed yet (its place empty:
        # the old base set aside) or placed already; meanwhile an operator defines another
        # VM on that place. The next start defines the VM beside it under a new name (its
        # restored disk moved there, or a copy of the one the other VM now names), with
        # a line that says so; the other VM's file is never touched and no record or
        # hidden file is left. The twins, the same kills with no other VM: completed in
        # place.
        for placed, other in ((False, True), (True, True), (False, False), (True, False)):
            with self.subTest(placed=placed, other=other):
                want, staged = self.killed_at_the_placement(placed=placed)
                base = os.path.realpath(self.vm.path("base.img"))
                digest = sha256_file(base) if placed else None
                name = "zo-e2e-other-" + uuid.uuid4().hex[:10]
                if other:
                    self.another_domain_on(name, base, "raw")
                    other_xml = virsh("dumpxml", "--inactive", name)
                self.start_and_complete()
                self.assertTrue(domain_defined(self.vm.name))
                disk = self.disk_of(self.vm.name)
                self.assertEqual(guest_content(disk, self.scratch), want)
                files = sorted(os.listdir(self.vm.pool.dir))
                if not other:
                    self.assertEqual(os.path.realpath(disk), base)
                    self.assertEqual(files, ["base.img", "cd.iso", "data.raw"])
                    self.assert_no_scratch()
                    continue
                found = re.search(
                    r"vm %s: %s, the place of its restored disk, is another's now: the vm is "
                    r"defined on %s under the new name (\S+)" % (
                        self.vm.uuid, re.escape(base),
                        "a copy of its restored disk" if placed else "its restored disk"),
                    self.sandbox.log_text())
                self.assertIsNotNone(found, self.sandbox.log_text()[-3000:])
                self.assertEqual(disk, found.group(1))
                self.assertEqual(os.path.dirname(disk), os.path.dirname(base))
                self.assertEqual(virsh("dumpxml", "--inactive", name), other_xml)
                # The other VM's file as it was: still nothing there, or the disk it took.
                self.assertEqual(sha256_file(base) if os.path.exists(base) else None, digest)
                self.assertEqual(files, sorted(
                    (["base.img"] if placed else []) +
                    ["cd.iso", "data.raw", os.path.basename(disk)]))
                self.assert_no_scratch()
                virsh("undefine", name)

    def test_an_origin_never_puts_its_disk_where_another_domain_names(self):
        # The VM as a replay leaves it when its place was another's: its restored base
        # under a new name beside that place, which another VM names (no file there). An
        # ORIGIN of the same point is refused before anything changes. The twin, once that
        # VM is gone: the ORIGIN restores the VM at its place and removes its disk under
        # the new name with its other old files.
        want, _ = self.killed_at_the_placement()
        base = os.path.realpath(self.vm.path("base.img"))
        other = "zo-e2e-other-" + uuid.uuid4().hex[:10]
        self.another_domain_on(other, base, "raw")
        self.start_and_complete()
        beside = self.disk_of(self.vm.name)
        self.assertNotEqual(os.path.realpath(beside), base)
        self.assertFalse(os.path.exists(base))
        definition = virsh("dumpxml", "--inactive", self.vm.name)
        other_xml = virsh("dumpxml", "--inactive", other)
        files = {n: sha256_file(self.vm.path(n)) for n in os.listdir(self.vm.pool.dir)}
        ack, _ = self.restore(self.point, ORIGIN)
        self.assertEqual(ack, {"error_code": DISK_IO_FAULT})
        self.assertRegex(self.sandbox.log_text(), r"%s, a place vm %s is restored to, is named "
                         r"by domain %s" % (re.escape(base), self.vm.uuid, other))
        self.assertEqual(virsh("dumpxml", "--inactive", self.vm.name), definition)
        self.assertEqual(virsh("dumpxml", "--inactive", other), other_xml)
        self.assertEqual({n: sha256_file(self.vm.path(n)) for n in os.listdir(self.vm.pool.dir)},
                         files)
        self.assert_no_scratch()
        virsh("undefine", other)
        ack, _ = self.restore(self.point, ORIGIN)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertEqual(os.path.realpath(self.disk_of(self.vm.name)), base)
        self.assertEqual(guest_content(base, self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])
        self.assert_no_scratch()

    def test_an_undo_never_puts_an_old_file_back_where_another_domain_names(self):
        # Killed while it sets the old files aside (the base and the middle file aside,
        # the VM still defined); meanwhile an operator defines another VM on the old base's
        # empty place. The next start puts back the others, never the base onto that
        # place: it stays aside with the record, which says why. The twin, once that VM
        # is gone: the next start puts it back, the VM as it was.
        definition, files = self.killed_setting_aside()
        base = os.path.realpath(self.vm.path("base.img"))
        aside = self.set_aside("base.img")
        other = "zo-e2e-other-" + uuid.uuid4().hex[:10]
        self.another_domain_on(other, base, "raw")
        other_xml = virsh("dumpxml", "--inactive", other)
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"kept for a later retry: old chain file \S*base\.img is not "
                                  r"put back: domain %s names its place now" % other)
        self.assertFalse(os.path.exists(base))
        self.assertEqual(sha256_file(aside), files["base.img"])
        self.assertEqual(virsh("dumpxml", "--inactive", other), other_xml)
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        virsh("undefine", other)
        restart_agent(self.sandbox)
        self.sandbox.wait_for_log(CLEANED)
        self.assertEqual(virsh("dumpxml", "--inactive", self.vm.name), definition)
        self.assertEqual({n: sha256_file(self.vm.path(n)) for n in os.listdir(self.vm.pool.dir)},
                         files)
        self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))
        self.assert_no_scratch()

    def test_a_swap_finished_later_leaves_an_old_file_another_domain_took(self):
        # Killed at the placement; meanwhile an operator defines another VM on the old
        # base set aside, by its hidden name or by a hard link elsewhere. The next start
        # completes the swap and removes the other old files, never that one, and the
        # record ends: the file is that VM's now.
        for spelling in ("hidden", "link"):
            with self.subTest(spelling=spelling):
                want, _ = self.killed_at_the_placement()
                aside = self.set_aside("base.img")
                digest = sha256_file(aside)
                named = aside
                if spelling == "link":
                    named = os.path.join(self.scratch, "rescued-%s.img" % uuid.uuid4().hex[:6])
                    os.link(aside, named)
                name = "zo-e2e-other-" + uuid.uuid4().hex[:10]
                self.another_domain_on(name, named, "raw")
                self.start_and_complete()
                self.assertRegex(self.sandbox.log_text(), r"old chain file %s left: domain %s "
                                 r"uses it now" % (re.escape(aside), name))
                self.assertTrue(domain_defined(self.vm.name))
                self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
                self.assertEqual(sha256_file(aside), digest)
                hidden = os.path.basename(os.path.dirname(aside))
                self.assertEqual(sorted(os.listdir(self.vm.pool.dir)),
                                 sorted(["base.img", "cd.iso", "data.raw", hidden]))
                self.assert_no_scratch()
                virsh("undefine", name)

    def test_a_kill_while_the_start_up_replay_completes_a_swap_leaves_no_scratch(self):
        # Killed at the placement; the next start completes the swap, records that it did,
        # and is killed in its turn where it removes the old files it set aside (its
        # scratch directory still there). The start after that finishes the record and
        # removes that directory too. The twin, the replay not killed, is the swap
        # completed in the tests above, each of which leaves no scratch directory.
        want, _ = self.killed_at_the_placement()
        pool = os.path.realpath(self.vm.pool.dir)
        asides = [os.path.join(pool, n) for n in os.listdir(pool) if n.startswith(".zo-old-")]
        self.assertEqual(len(asides), 3)
        agent = self.sandbox.start_agent(prefix=STOPPED, wait_listening=False)
        wait_until(lambda: process_state(agent.pid) == "T", "the agent stopped before its start")
        tracer, held = hold_calls(self, agent, "unlinkat", path=asides)
        os.kill(agent.pid, signal.SIGCONT)
        wait_until(held, "the removal of the old files held", timeout=120)
        self.assertTrue(domain_defined(self.vm.name))
        self.assertEqual(len(os.listdir(self.temp)), 1)
        killed_while_held(agent, tracer, None)

        self.start_and_complete()
        records_replayed(self.sandbox)
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])
        self.assert_no_scratch()

    def test_a_swap_finished_later_keeps_its_record_while_an_old_file_will_not_go(self):
        # Killed at the placement; meanwhile the old top set aside is made immutable. The
        # next start completes the swap and keeps the record, which says why; once the
        # flag is lifted, the next start removes the file and ends the record.
        want, _ = self.killed_at_the_placement()
        aside = self.set_aside("top.qcow2")
        subprocess.run(["chattr", "+i", aside], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-i", aside], stderr=subprocess.DEVNULL)
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"kept for a later retry: old chain file %s not removed: "
                                  r"err:1\b" % re.escape(aside))
        self.assertTrue(domain_defined(self.vm.name))
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertTrue(os.path.exists(aside))
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        subprocess.run(["chattr", "-i", aside], check=True)
        self.start_and_complete(restart=True)
        self.assertTrue(domain_defined(self.vm.name))
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])
        self.assert_no_scratch()

    def aside_dirs(self):
        """The directories old files are set aside into, each with what it holds."""
        pool = os.path.realpath(self.vm.pool.dir)
        return {n: os.listdir(os.path.join(pool, n)) for n in os.listdir(pool)
                if n.startswith(".zo-old-")}

    def test_aside_directories_are_found_by_what_they_are_after_a_restart(self):
        # Killed after the old files went aside (each into a directory of the agent's own
        # in the pool directory, 0777 here): at the placement (the next start completes
        # the swap) or at the last set-aside (it undoes it). Before the next start a user
        # who may write the pool directory (uid 1000) renames those directories there:
        # the base's to a name of the user's, the other two exchanged. The next start
        # takes each where it is: removed, or its file put back. Or the base's is gone
        # from the pool directory (moved away, as only root can) and a directory of the
        # user's with a file of the old base's name is at its name: that file stays, and
        # the line names the pool directory and the directory that was not found. The
        # twin, nothing renamed: removed as the other tests see it.
        for road, user in (("complete", "none"), ("complete", "renamed"),
                           ("complete", "replaced"), ("undo", "renamed")):
            with self.subTest(road=road, user=user):
                if road == "complete":
                    want, _ = self.killed_at_the_placement()
                else:
                    definition, before = self.killed_setting_aside()
                pool = os.path.realpath(self.vm.pool.dir)
                os.chmod(pool, 0o777)
                dirs = self.aside_dirs()
                self.assertEqual(len(dirs), 3, dirs)  # the undo's top: made, still empty
                base_dir = next(n for n, inside in dirs.items() if inside == ["base.img"])
                others = sorted(n for n in dirs if n != base_dir)
                old_base = sha256_file(os.path.join(pool, base_dir, "base.img"))
                moved = os.path.join(self.scratch, "moved-" + uuid.uuid4().hex[:6])
                if user == "renamed":
                    as_user(RENAME_ASIDES, pool, base_dir, ".user-renamed", *others)
                elif user == "replaced":
                    os.rename(os.path.join(pool, base_dir), moved)
                    as_user(MAKE_OWN_DIR, os.path.join(pool, base_dir), "base.img")
                log_before = self.sandbox.log_text()
                if road == "complete":
                    self.start_and_complete()
                else:
                    self.sandbox.start_agent()
                    cleaned = len(re.findall(CLEANED, log_before))
                    self.sandbox.wait_for_log(CLEANED, count=cleaned + 1)
                records_replayed(self.sandbox)
                files = sorted(os.listdir(pool))
                if road == "undo":
                    self.assertEqual(virsh("dumpxml", "--inactive", self.vm.name), definition)
                    self.assertEqual(files, sorted(before))
                    self.assertEqual({n: sha256_file(self.vm.path(n)) for n in files}, before)
                    self.assert_no_scratch()
                    continue
                self.assertTrue(domain_defined(self.vm.name))
                self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
                if user != "replaced":
                    self.assertEqual(files, ["base.img", "cd.iso", "data.raw"])
                    self.assert_no_scratch()
                    continue
                self.assertEqual(files, sorted(["base.img", "cd.iso", "data.raw", base_dir]))
                mine = os.path.join(pool, base_dir)
                self.assertEqual(os.lstat(mine).st_uid, USER)
                with open(os.path.join(mine, "base.img"), "rb") as f:
                    self.assertEqual(f.read(), b"the user's")
                self.assertEqual(os.listdir(moved), ["base.img"])
                self.assertEqual(sha256_file(os.path.join(moved, "base.img")), old_base)
                self.assertRegex(
                    self.sandbox.log_text()[len(log_before):],
                    r"vm %s: old chain file %s left: the set-aside files were not found in %s: "
                    r"its directory %s there is another's" % (
                        self.vm.uuid, re.escape(os.path.join(pool, base_dir, "base.img")),
                        re.escape(pool), re.escape(base_dir)))
                self.assert_no_scratch()

    def another_domain_on(self, name, disk, fmt):
        """Defines the domain name on disk (of format fmt), as an operator would."""
        self.new_domains.append(name)
        xml_file = os.path.join(self.scratch, name + ".xml")
        with open(xml_file, "w") as f:
            f.write(plain_domain(name, disk, fmt))
        virsh("define", xml_file)

    def test_a_swap_finished_later_defines_the_vm_beside_what_another_domain_took(self):
        # Killed after the undefine; meanwhile an operator gives another VM a new disk (a
        # qcow2 over a base of its own) at the restored base's place: the next start
        # defines the VM on its restored disk under a new name, with a line that says so,
        # and the other VM's chain stays whole.
        want, _ = self.killed_at_the_placement()
        base, own_base = self.vm.path("base.img"), self.vm.path("other-base.raw")
        run(["qemu-img", "create", "-q", "-f", "raw", own_base, "1M"])
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", own_base, "-F", "raw", base])
        other = "zo-e2e-other-" + uuid.uuid4().hex[:10]
        self.another_domain_on(other, base, "qcow2")
        digests = {path: sha256_file(path) for path in (base, own_base)}
        other_xml = virsh("dumpxml", "--inactive", other)
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(CLEANED)
        self.assertIn("cleaned: completed", self.sandbox.log_text())
        found = re.search(r"vm %s: %s, the place of its restored disk, is another's now: the "
                          r"vm is defined on its restored disk under the new name (\S+)"
                          % (self.vm.uuid, re.escape(os.path.realpath(base))),
                          self.sandbox.log_text())
        self.assertIsNotNone(found, self.sandbox.log_text()[-3000:])
        renamed = found.group(1)
        self.assertEqual(os.path.dirname(renamed), os.path.realpath(self.vm.pool.dir))
        self.assertTrue(domain_defined(self.vm.name))
        self.assertEqual(self.domain_xml(self.vm.name).find("devices/disk/source").get("file"),
                         renamed)
        self.assertEqual(guest_content(renamed, self.scratch), want)
        self.assertEqual({path: sha256_file(path) for path in (base, own_base)}, digests)
        self.assertEqual(virsh("dumpxml", "--inactive", other), other_xml)
        # The old chain went with the VM defined; nothing hidden is left.
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), sorted(
            ["base.img", "cd.iso", "data.raw", "other-base.raw", os.path.basename(renamed)]))
        self.assert_no_scratch()

    def test_a_swap_finished_later_waits_while_another_domain_has_a_disk_the_point_lacks(self):
        # That disk stays in the VM's definition and has no other place: each replay keeps
        # it and the record, and says why; once the other VM is gone, the swap completes.
        want, staged = self.killed_at_the_placement()
        other = "zo-e2e-other-" + uuid.uuid4().hex[:10]
        self.another_domain_on(other, self.vm.vdb, "raw")
        digest = sha256_file(self.vm.vdb)
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"kept for a later retry: disk %s of vm %s is another "
                                  r"domain's now" % (re.escape(self.vm.vdb), self.vm.uuid))
        self.assertEqual(sha256_file(self.vm.vdb), digest)
        self.assertFalse(domain_defined(self.vm.name))
        self.assertTrue(os.path.exists(staged))
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        self.assertNotIn(" cleaned: completed", self.sandbox.log_text())
        virsh("undefine", other)
        restart_agent(self.sandbox)
        self.sandbox.wait_for_log(CLEANED)
        self.assertIn("cleaned: completed", self.sandbox.log_text())
        self.assertTrue(domain_defined(self.vm.name))
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])
        self.assert_no_scratch()

    def test_an_origin_leaves_an_old_file_another_domain_took_and_keeps_one_that_stays(self):
        # The request itself, held just after its restored base took its place (the old
        # files set aside): meanwhile the old top set aside is made immutable, or another
        # VM is defined on the old base set aside. It answers 0 with the VM restored; the
        # file another VM took stays and the record ends, the immutable one keeps the
        # record, which the background retry ends once the flag is lifted.
        for case, old in (("immutable", "top.qcow2"), ("taken", "base.img")):
            with self.subTest(case=case):
                self.vm = self.source_vm(interface=False)
                want = guest_content(self.vm.vda_chain[0], self.scratch)
                point = self.back_up(self.vm, ["vda"])
                self.vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)
                staged = os.path.realpath(self.vm.path("base.img")) + ".zo-rcv"
                tracer, held = hold_calls(self, self.sandbox.agents[-1], "renameat2",
                                          path=staged, at="exit")
                conn = self.whole_restore(point, ORIGIN)
                self.addCleanup(conn.close)
                wait_until(held, "the placement held", timeout=120)
                wait_until(lambda: not os.path.exists(staged), "the restored base placed")
                aside = self.set_aside(old)
                digest = sha256_file(aside)
                name = "zo-e2e-other-" + uuid.uuid4().hex[:10]
                if case == "immutable":
                    subprocess.run(["chattr", "+i", aside], check=True)
                    self.addCleanup(subprocess.run, ["chattr", "-i", aside],
                                    stderr=subprocess.DEVNULL)
                else:
                    self.another_domain_on(name, aside, "raw")
                completed = len(re.findall(CLEANED + ": completed", self.sandbox.log_text()))
                tracer.kill()  # the held placement goes on
                tracer.wait(timeout=30)
                self.assertEqual(conn.read_ack().json(), {"error_code": 0})
                self.assertTrue(domain_defined(self.vm.name))
                self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
                self.assertEqual(sha256_file(aside), digest)
                hidden = os.path.basename(os.path.dirname(aside))
                self.assertEqual(sorted(os.listdir(self.vm.pool.dir)),
                                 sorted(["base.img", "cd.iso", "data.raw", hidden]))
                if case == "taken":
                    self.assertRegex(self.sandbox.log_text(), r"vm %s: old chain file %s left: "
                                     r"domain %s uses it now" % (self.vm.uuid, re.escape(aside),
                                                                 name))
                    self.assert_no_scratch()
                    virsh("undefine", name)
                    continue
                self.sandbox.wait_for_log(r"kept for a later retry: old chain file %s not "
                                          r"removed: err:1\b" % re.escape(aside))
                self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
                subprocess.run(["chattr", "-i", aside], check=True)
                self.sandbox.wait_for_log(CLEANED + ": completed", count=completed + 1)
                self.assertEqual(sorted(os.listdir(self.vm.pool.dir)),
                                 ["base.img", "cd.iso", "data.raw"])
                self.assert_no_scratch()

    def test_origin_killed_at_random_points_is_either_as_before_or_restored(self):
        # A handful of kills at points chosen by a fixed seed, while the chain collapses,
        # the VM is swapped and defined again: after each restart the VM is either as it
        # was or fully restored, never without its old or its new data, and nothing of
        # the attempt (staged volumes, old chain files, scratch, records) is left.
        self.vm = self.source_vm(interface=False)
        point = self.back_up(self.vm, ["vda"])
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        old_files = sorted(os.listdir(self.vm.pool.dir))
        restored_files = ["base.img", "cd.iso", "data.raw"]
        rng = random.Random(38)
        for kill in range(5):
            with self.subTest(kill=kill):
                if "top.qcow2" in os.listdir(self.vm.pool.dir):
                    self.vm.write("top.qcow2", "qcow2", 0x70 + kill, 0, MIB)
                conn = self.whole_restore(point, ORIGIN)
                time.sleep(rng.uniform(0.0, 1.5))
                restart_agent(self.sandbox)
                conn.sock.close()
                records_replayed(self.sandbox)
                files = sorted(os.listdir(self.vm.pool.dir))
                self.assertIn(files, (old_files, restored_files))
                self.assertTrue(domain_defined(self.vm.name))
                if files == restored_files:
                    self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch),
                                     want)
                self.assert_no_scratch()
                if "running" in virsh("domstate", self.vm.name):
                    virsh("destroy", self.vm.name)
                self.sandbox.wait_listening(self.sandbox.agents[-1])
        ack, _ = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), restored_files)
        self.assert_no_scratch()

    def test_rebuild_killed_at_random_points_leaves_all_or_nothing(self):
        self.vm = self.source_vm()
        point = self.back_up(self.vm)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        name = "zo-e2e-new-" + uuid.uuid4().hex[:10]
        rng = random.Random(38)
        for kill in range(4):
            with self.subTest(kill=kill):
                conn = self.whole_restore(point, REBUILD, name)
                time.sleep(rng.uniform(0.0, 2.0))
                restart_agent(self.sandbox)
                conn.sock.close()
                records_replayed(self.sandbox)
                if domain_defined(name):
                    # Completed before the kill: whole, and removed for the next round.
                    self.assertEqual(guest_content(self.target.path(name + "_base.img"),
                                                   self.scratch), want)
                    virsh("undefine", "--nvram", name)
                    for volume in self.target.files():
                        virsh("vol-delete", "--pool", self.target.name, volume)
                self.assertEqual(self.target.files(), [])
                self.assert_no_scratch()
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.target.path(name + "_base.img"), self.scratch), want)
        self.assert_no_scratch()


class LateDefineTest(PrivateLibvirtRecoveryTestCase):
    """A restore killed while libvirtd runs its define: libvirtd finishes that define
    after the kill, while the restarted agent replays the record. Landed while the
    replay waits for it, the restore is completed (its volumes kept); landed after the
    replay undid the restore, the domain is removed. Either way the server's retry gets
    the answer the first request would have given."""

    def killed_in_its_define(self):
        """A REBUILD into a pool of its own killed while libvirtd's define is held;
        returns (pool, point, content, name, tracer holding the define)."""
        pool, point, content, name, tracer, conn = self.rebuild_held_in_its_define("late")
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name").split())
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        self.sandbox.agents[-1].stop()
        conn.sock.close()
        return pool, point, content, name, tracer

    def test_a_rebuild_whose_define_ends_after_the_kill_is_completed(self):
        pool, point, content, name, tracer = self.killed_in_its_define()
        volume = pool.path(name + "_disk.img")

        # Let go once the replay has looked for the domain and not found it.
        self.sandbox.start_agent()
        wait_until(lambda: re.search(LATE_DEFINE % "[-0-9a-f]+" + "|" + CLEANED,
                                     self.sandbox.log_text()), "the record replayed", 120)
        tracer.kill()
        tracer.wait()
        records_replayed(self.sandbox)
        wait_until(lambda: name in self.virsh_in("list", "--all", "--name").split(),
                   "the define done")
        restored = ET.fromstring(self.virsh_in("dumpxml", "--inactive", name))
        self.assertEqual([d.find("source").get("file") for d in restored.iter("disk")],
                         [volume])
        self.assertEqual(pool.files(), [name + "_disk.img"])
        with open(volume, "rb") as f:
            self.assertEqual(f.read(), content)
        # The watch that looks for the late define says so at its next look, which may
        # come after libvirt lists the domain.
        self.sandbox.wait_for_log("cleaned: completed")
        self.assert_no_scratch()

        # The server's retry, which never got the first answer, gets the one it would
        # have; another point under that name is still refused, the VM kept.
        made = self.virsh_in("domuuid", name).strip()
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertIn("backup point /backup/vm/t1 was restored before as vm %s (%s)" % (made, name),
                      self.sandbox.log_text())
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name, bkpoint="/backup/vm/t2")
        self.assertNotEqual(ack, {"error_code": 0})
        self.assertEqual(self.virsh_in("domuuid", name).strip(), made)
        self.assertEqual(pool.files(), [name + "_disk.img"])
        with open(volume, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))

        # Removed by the operator, the same request made again restores it as before.
        self.virsh_in("undefine", "--nvram", name)
        self.virsh_in("vol-delete", "--pool", pool.name, name + "_disk.img")
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        with open(volume, "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(pool.files(), [name + "_disk.img"])
        self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))
        self.assert_no_scratch()

    def test_a_rebuild_whose_define_lands_after_the_undo_is_removed(self):
        # The define ends only after the replay stopped waiting for it and undid the
        # restore: the domain that lands then, on volumes removed, is the replay's to
        # remove, and the server's retry restores the VM as the first request would have.
        pool, point, content, name, tracer = self.killed_in_its_define()
        # Held past the replay's wait: the restore is undone under the define.
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"interrupted restore .* cleaned: undone", timeout=120)
        self.assertEqual(pool.files(), [])
        tracer.kill()
        tracer.wait()
        self.sandbox.wait_for_log(r"domain [-0-9a-f]+ of an undone restore was defined after "
                                  r"its undo: removed$", timeout=120)
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name").split())
        self.assertEqual(pool.files(), [])
        records_replayed(self.sandbox)
        self.assert_no_scratch()

        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        with open(pool.path(name + "_disk.img"), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertIn(name, self.virsh_in("list", "--all", "--name").split())


    def test_a_rebuild_sent_again_while_its_late_define_is_watched_is_not_answered_by_it(self):
        # As above, but the server's retry comes as soon as the late domain is there,
        # before the watch removes it: that domain stands on volumes the undo removed
        # and is no answer. The retry is refused before any disk data, nothing of it is
        # made, and once the watch removed the domain the same retry restores.
        pool, point, content, name, tracer = self.killed_in_its_define()
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(r"interrupted restore .* cleaned: undone", timeout=120)
        self.assertEqual(pool.files(), [])
        # The pass that undid it ends within a second (nothing else to do); the next one
        # comes 10 s after it.
        time.sleep(1)
        tracer.kill()
        tracer.wait()
        wait_until(lambda: name in self.virsh_in("list", "--all", "--name").split(),
                   "the late define done")
        conn = self.open_rebuild(point, pool, name)
        self.assertEqual(conn.read_ack().json(), {"error_code": 1031},
                         self.sandbox.log_text()[-3000:])
        log = self.sandbox.log_text()
        self.assertNotIn("was restored before", log)
        self.assertRegex(log, r"vm [-0-9a-f]+ \(%s\) was made of backup point /backup/vm/t1, "
                              r"but a define of it that came after its restore was undone is "
                              r"watched for: not the answer to this request" % name)
        self.assertEqual(pool.files(), [])
        self.sandbox.wait_for_log(r"domain [-0-9a-f]+ of an undone restore was defined after "
                                  r"its undo: removed$", timeout=120)
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name").split())

        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        with open(pool.path(name + "_disk.img"), "rb") as f:
            self.assertEqual(f.read(), content)
        records_replayed(self.sandbox)
        self.assert_no_scratch()


class LandedDefineRetryTest(PrivateLibvirtRecoveryTestCase):
    """A REBUILD killed in libvirtd's define, the define landing before the agent starts
    again: the replay completes the restore, and the server's retry, which never got the
    answer, gets 0 and the VM made, on the road of external snapshots as on the stream's
    (the twin)."""

    def send_rebuild(self, road, point, pool, name, content):
        """Sends a REBUILD of point into pool as name, all of it (the stream's road: the
        description, the definition, the disk; external snapshots: one point's
        description, its one file, then the definition); returns the connection."""
        if road == "external":
            return self.send_external_rebuild(point, pool, name, content)
        conn = self.open_rebuild(point, pool, name)
        send_stream(conn, content)
        return conn

    def test_the_retry_of_a_rebuild_killed_at_its_define_is_answered_by_the_vm_made(self):
        for road in ("external", "stream"):
            with self.subTest(road=road):
                pool, point, content = self.pool_and_point("landed", 4 * MIB)
                name = "zo-e2e-landed-" + uuid.uuid4().hex[:10]
                volume = name + "_disk.img"
                tracer, held = hold_defines(self, self.libvirtd_pid)
                conn = self.send_rebuild(road, point, pool, name, content)
                wait_until(held, "the define held", timeout=120)
                self.sandbox.agents[-1].stop()
                conn.sock.close()
                tracer.kill()
                tracer.wait()
                wait_until(lambda: name in self.virsh_in("list", "--all", "--name").split(),
                           "the define landed")
                logged = len(self.sandbox.log_text())
                self.sandbox.start_agent()
                records_replayed(self.sandbox)
                self.assertIn("cleaned: completed", self.sandbox.log_text()[logged:])
                made = self.virsh_in("domuuid", name).strip()

                conn = self.send_rebuild(road, point, pool, name, content)
                self.assertEqual(conn.read_ack().json(), {"error_code": 0},
                                 self.sandbox.log_text()[-3000:])
                self.assertIn("backup point /backup/vm/t1 was restored before as vm %s (%s)"
                              % (made, name), self.sandbox.log_text()[logged:])
                self.assertEqual(self.virsh_in("domuuid", name).strip(), made)
                self.assertEqual(pool.files(), [volume])
                with open(pool.path(volume), "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))
                self.assert_no_scratch()


class LostDefineTest(PrivateLibvirtRecoveryTestCase):
    """A define whose libvirt connection is cut while libvirtd runs it: the request
    undoes its restore itself and answers a failure, and libvirtd may still finish that
    define whenever it gets to it. The undo leaves a watch that puts the late domain
    right, however late it lands."""

    def watches(self):
        watch_dir = self.sandbox.path(WATCHES)
        return sorted(os.listdir(watch_dir)) if os.path.isdir(watch_dir) else []

    def cut_off_and_landed(self, pool, name, tracer, conn):
        """Cuts the libvirt connection of a restore held in its define: it answers 1813
        with what it made undone and one watch left; let go, the define lands and the
        watch removes the domain."""
        cut_libvirt_clients(self.sandbox)
        self.assertEqual(conn.read_ack().json(), {"error_code": CONNECT_TO_HOST_FAILED},
                         self.sandbox.log_text()[-3000:])
        self.assertEqual(pool.files(), [])
        self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))
        watched = self.watches()
        self.assertEqual(len(watched), 1, watched)

        # libvirtd finishes the define now, on volumes the undo removed.
        tracer.kill()
        tracer.wait()
        self.sandbox.wait_for_log(r"domain %s of an undone restore was defined after its "
                                  r"undo: removed$" % watched[0], timeout=120)
        self.assertNotIn(name, self.virsh_in("list", "--all", "--name").split())
        self.assertEqual(self.watches(), [])
        self.assertEqual(pool.files(), [])
        self.assert_no_scratch()

    def test_a_rebuild_whose_define_is_cut_off_removes_the_domain_when_it_lands(self):
        pool, point, content, name, tracer, conn = self.rebuild_held_in_its_define("lost")
        self.cut_off_and_landed(pool, name, tracer, conn)

        # The server's retry, its define answered, leaves nothing watched.
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        self.assertIn(name, self.virsh_in("list", "--all", "--name").split())
        self.assertEqual(self.watches(), [])
        self.assertFalse(os.listdir(self.sandbox.path(RECORDS)))

    def test_an_external_snapshot_rebuild_whose_define_is_cut_off_is_watched_alike(self):
        # The road of points taken through external snapshots defines as the other
        # does: in a step that commits, marked with its own token, watched when cut off.
        pool, point, content = self.pool_and_point("lostext", 4 * MIB)
        name = "zo-e2e-lostext-" + uuid.uuid4().hex[:10]
        tracer, held = hold_defines(self, self.libvirtd_pid)
        conn = self.send_external_rebuild(point, pool, name, content)
        wait_until(held, "the define held", timeout=120)
        self.cut_off_and_landed(pool, name, tracer, conn)


class WorkExceptionTest(PrivateLibvirtRecoveryTestCase):
    """An exception inside a request's work (a library fault, an exhausted heap; here the
    agent's test fault ZO_TEST_WORK_THROWS, std::bad_alloc at the work's first step that
    commits, which is its define): the request answers its failure, the log names the
    exception, what it made is undone (by itself, or by its record soon after), and the
    agent serves the next request."""

    def setUp(self):
        super().setUp()
        # Code 9 takes a definition from a domain of the host.
        template = os.path.join(self.scratch, "template.xml")
        with open(template, "w") as f:
            f.write(plain_domain(unique("zo-e2e-template")))
        self.virsh_in("define", template)

    def agent_throwing_in(self, label):
        self.sandbox.agents[-1].stop()
        self.sandbox.start_agent(prefix=["env", "ZO_TEST_WORK_THROWS=" + label])

    def rebuild(self):
        pool, point, _ = self.pool_and_point("throw", 4 * MIB)
        name = unique("zo-e2e-throw")
        self.agent_throwing_in("pool " + pool.name)
        ack, _ = self.restore(point, REBUILD, pool=pool.name, name=name)
        return ack, name, lambda: pool.files(), []

    def mount_recovery(self, code, make):
        vm_uuid, ts = make()[:2]
        point = self.export.point(vm_uuid, ts)
        before = tree(point)
        name = unique("zo-e2e-throw")
        self.agent_throwing_in(self.export.root)
        ack = self.recover(code, uuid=vm_uuid, timestamp=ts, new_vm_name=name)
        return ack, name, lambda: tree(point), before

    def test_an_exception_in_a_requests_work_fails_it_alone(self):
        cases = (
            ("code 6, rebuild", self.rebuild, {"error_code": 1},
             "recovery ended by exception: std::bad_alloc"),
            ("code 7", lambda: self.mount_recovery(
                7, lambda: self.export.chain_point(saved_xml_devices=False)),
             {"error_code": RECOVERY_FAILED, "new_vm_uuid": ""},
             "work on %s ended by exception: std::bad_alloc" % self.export.root),
            ("code 9", lambda: self.mount_recovery(
                9, lambda: os_point(self.export, ["sys.qcow2"])),
             {"error_code": RECOVERY_FAILED, "new_vm_uuid": ""},
             "work on %s ended by exception: std::bad_alloc" % self.export.root))
        for label, run_request, want, line in cases:
            with self.subTest(label):
                ack, name, left, before = run_request()
                self.assertEqual(ack, want, self.sandbox.log_text()[-3000:])
                self.assertIn(line, self.sandbox.log_text())
                records_replayed(self.sandbox)
                self.assertEqual(left(), before)
                self.assertFalse([n for n in self.virsh_in("list", "--all", "--name").split()
                                  if n.startswith(name)])
                self.assertIsNone(self.sandbox.agents[-1].popen.poll(), "the agent ended")
                self.assertEqual(ask_address(self.sandbox), "answered")

class MountRecoveryCrashTest(SandboxTestCase):
    """Code 7 killed after it rebased the first moved image, while it rebases the second
    (qemu-img is made to wait there)."""

    def setUp(self):
        super().setUp()
        self.export = ExportRoot()
        self.addCleanup(self.export.close)
        self.temp = tempfile.mkdtemp(prefix="zo-e2e-mnt-temp-")
        self.addCleanup(shutil.rmtree, self.temp, True)
        self.sandbox.write_settings("<info><temp_path>%s</temp_path></info>" % self.temp)
        self.bin = tempfile.mkdtemp(prefix="zo-e2e-bin-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.marker = pausing_qemu_img(self.bin, 2)

    def killed_at_the_second_rebase(self):
        """A code 7 of a new point (relative backing names) killed while its second
        rebase waits; returns (uuid, timestamp, new VM name)."""
        self.sandbox.start_agent(prefix=["env", "PATH=%s:%s" % (
            self.bin, os.environ.get("PATH", "/usr/bin:/bin"))])
        vm_uuid, ts, _, _ = self.export.chain_point(relative=True)
        name = unique("zo-e2e-mnt")
        body = {"ctl_code": 7, "task_id": 1, "local_nfs_root_path": self.export.root,
                "vswitch": "zo-e2e-br", "uuid": vm_uuid, "timestamp": ts, "new_vm_name": name}
        conn = send_request(self.sandbox, body)
        wait_until(lambda: os.path.exists(self.marker), "second rebase started")
        self.sandbox.agents[-1].stop()
        conn.sock.close()
        return vm_uuid, ts, name

    def started_with_the_undo_held(self):
        """Starts the agent again with the start-up undo's first rebase waiting; returns
        once it waits, with the marker that lets it go on (its name + ".go")."""
        undo_bin = tempfile.mkdtemp(prefix="zo-e2e-bin-")
        self.addCleanup(shutil.rmtree, undo_bin, True)
        undo_marker = pausing_qemu_img(undo_bin, 1)
        self.sandbox.start_agent(prefix=["env", "PATH=%s:%s" % (
            undo_bin, os.environ.get("PATH", "/usr/bin:/bin"))])
        wait_until(lambda: os.path.exists(undo_marker), "the undo's rebase started")
        return undo_marker

    def test_killed_after_a_rebase_puts_back_names_and_headers_and_can_be_retried(self):
        path = "PATH=%s:%s" % (self.bin, os.environ.get("PATH", "/usr/bin:/bin"))
        self.sandbox.start_agent(prefix=["env", path])
        # Backing files named relative to the point: its chain opens where it lies.
        vm_uuid, ts, _, digest = self.export.chain_point(relative=True)
        point = self.export.point(vm_uuid, ts)
        before = sorted(os.listdir(point))
        headers = {n: qemu_info(os.path.join(point, n)).get("backing-filename")
                   for n in ("top.qcow2", "mid.qcow2", "base.qcow2")}
        name = unique("zo-e2e-mnt")
        body = {"ctl_code": 7, "task_id": 1, "local_nfs_root_path": self.export.root,
                "vswitch": "zo-e2e-br", "uuid": vm_uuid, "timestamp": ts, "new_vm_name": name}
        conn = send_request(self.sandbox, body)
        wait_until(lambda: os.path.exists(self.marker), "second rebase started")
        with open(self.marker) as f:
            sleeper = int(f.read())
        # The first rebase is done: the moved top names the moved middle file.
        self.assertEqual(
            qemu_info(os.path.join(self.export.root, name + "_top.qcow2"))["backing-filename"],
            os.path.join(self.export.root, name + "_mid.qcow2"))
        self.sandbox.agents[-1].stop()
        # qemu-img dies with the agent: start-up never undoes under a running child.
        self.assertTrue(wait_gone(sleeper, 30), "qemu-img outlived the agent")
        conn.sock.close()
        # The undo's own rebase hangs (as on a hung export): the new agent listens all
        # the same, and finishes the undo once the rebase returns.
        undo_marker = self.started_with_the_undo_held()
        self.assertTrue(self.sandbox.listening())
        self.assertNotRegex(self.sandbox.log_text(), CLEANED)
        open(undo_marker + ".go", "w").close()
        self.sandbox.wait_for_log(CLEANED)
        self.assertEqual(len(re.findall(CLEANED, self.sandbox.log_text())), 1)
        self.assertEqual(sorted(os.listdir(point)), before)
        self.assertEqual(sorted(os.listdir(self.export.root)), [vm_uuid])
        self.assertEqual(os.listdir(self.temp), [])
        self.assertFalse([n for n in virsh("list", "--all", "--name").split()
                          if n.startswith(name)])
        self.assertEqual({n: qemu_info(os.path.join(point, n)).get("backing-filename")
                          for n in headers}, headers)
        run(["qemu-img", "info", "-U", "--backing-chain", "-f", "qcow2",
             os.path.join(point, "top.qcow2")])

        body["task_id"] = 2
        with send_request(self.sandbox, body) as retry:
            ack = retry.read_ack().json()
        self.addCleanup(virsh_quiet, "undefine", ack.get("new_vm_uuid") or name)
        self.assertEqual(ack["error_code"], 0)
        moved = os.path.join(self.export.root, name + "_top.qcow2")
        self.assertEqual(guest_digest(moved, self.export.scratch), digest)


    def test_a_prompt_retry_waits_for_the_start_up_undo(self):
        # Killed at the second rebase; the restarted agent's undo is held at its first
        # rebase while the server's retry arrives: the retry waits for that undo to put
        # the point's files back, then restores them.
        vm_uuid, ts, name = self.killed_at_the_second_rebase()
        undo_marker = self.started_with_the_undo_held()
        body = {"ctl_code": 7, "task_id": 2, "local_nfs_root_path": self.export.root,
                "vswitch": "zo-e2e-br", "uuid": vm_uuid, "timestamp": ts, "new_vm_name": name}
        with send_request(self.sandbox, body) as retry:
            self.sandbox.wait_for_log(r"\[task_id = 2\]start mount recovery vm task")
            open(undo_marker + ".go", "w").close()
            ack = retry.read_ack().json()
        self.addCleanup(virsh_quiet, "undefine", ack.get("new_vm_uuid") or name)
        self.assertEqual(ack["error_code"], 0)
        self.assertEqual(len(re.findall(CLEANED, self.sandbox.log_text())), 1)
        self.assertFalse(os.path.exists(self.export.point(vm_uuid, ts)))
        self.assertEqual(virsh("domuuid", name).strip(), ack["new_vm_uuid"])

    def test_a_hung_undo_command_is_killed_and_delays_no_other_restore(self):
        # The undo's rebase hangs for as long as the export does (every rebase back onto
        # the point's relative names, while a marker exists): it is killed after the
        # replay's time limit, the record stays and says why, another VM's mount
        # recovery goes on meanwhile, and the undo completes once the export answers.
        vm_uuid, ts, name = self.killed_at_the_second_rebase()
        point = self.export.point(vm_uuid, ts)
        before = sorted(["backup_vm_info.xml", vm_uuid + ".xml", "top.qcow2", "mid.qcow2",
                         "base.qcow2"])

        hung_bin = tempfile.mkdtemp(prefix="zo-e2e-bin-")
        self.addCleanup(shutil.rmtree, hung_bin, True)
        hang = hanging_qemu_img(hung_bin)
        self.sandbox.write_agent_conf("ReplayTimeout=2\n")
        self.sandbox.start_agent(prefix=["env", "PATH=%s:%s" % (
            hung_bin, os.environ.get("PATH", "/usr/bin:/bin"))])
        self.sandbox.wait_for_log(
            r"interrupted work .* kept for a later retry: a command of its replay did not "
            r"end within 2 s$")
        self.assertTrue(self.sandbox.listening())
        self.assertNotRegex(self.sandbox.log_text(), CLEANED)
        self.assertNotEqual(sorted(os.listdir(point)), before)

        other_uuid, other_ts, _, other_digest = self.export.chain_point()
        other_name = unique("zo-e2e-mnt-other")
        other = {"ctl_code": 7, "task_id": 2, "local_nfs_root_path": self.export.root,
                 "vswitch": "zo-e2e-br", "uuid": other_uuid, "timestamp": other_ts,
                 "new_vm_name": other_name}
        with send_request(self.sandbox, other) as conn:
            ack = conn.read_ack().json()
        self.addCleanup(virsh_quiet, "undefine", ack.get("new_vm_uuid") or other_name)
        self.assertEqual(ack["error_code"], 0)
        self.assertEqual(guest_digest(os.path.join(self.export.root, other_name + "_top.qcow2"),
                                      self.export.scratch), other_digest)
        # The interrupted work is still recorded, still not undone.
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        self.assertNotRegex(self.sandbox.log_text(), CLEANED)

        os.unlink(hang)
        self.sandbox.wait_for_log(CLEANED)
        records_replayed(self.sandbox)
        self.assertEqual(sorted(os.listdir(point)), before)
        self.assertFalse([n for n in virsh("list", "--all", "--name").split()
                          if n.startswith(name)])

    def test_a_moved_file_swapped_for_a_link_after_a_kill_is_left_alone(self):
        # Killed at the second rebase; before the restart the export puts, in the moved
        # top's place, a second name of another VM's disk: the replay acts only on the
        # files the records name by inode, and leaves that disk as it was.
        other_dir = tempfile.mkdtemp(prefix="zo-e2e-othervm-")
        self.addCleanup(shutil.rmtree, other_dir, True)
        other = os.path.join(other_dir, "disk.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", other, "16M"])
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x5c 0 %d" % MIB, other])
        other_digest = sha256_file(other)
        vm_uuid, ts, name = self.killed_at_the_second_rebase()
        point = self.export.point(vm_uuid, ts)
        moved_top = os.path.join(self.export.root, name + "_top.qcow2")
        os.rename(moved_top, os.path.join(self.export.root, "kept-by-the-export"))
        os.link(other, moved_top)
        self.sandbox.start_agent()
        self.sandbox.wait_for_log(CLEANED)
        self.sandbox.wait_for_log(r"undo of %s refused: a file of several names$"
                                  % re.escape(moved_top), count=2)
        self.assertEqual(sha256_file(other), other_digest)
        self.assertNotIn("backing-filename", qemu_info(other))
        self.assertEqual(os.stat(other).st_nlink, 2)
        self.assertTrue(os.path.samefile(moved_top, other))
        # The files the records name went back; the other disk did not go into the point.
        self.assertEqual(sorted(os.listdir(point)),
                         sorted(["backup_vm_info.xml", vm_uuid + ".xml", "mid.qcow2",
                                 "base.qcow2"]))


    def test_killed_after_the_owners_were_given_puts_back_owners_and_modes(self):
        # The point's files belong to a user of the export, one with set-ID bits (which a
        # change of owner clears). Killed while the last moved file's owner change is held
        # (the files before it belong to qemu's user by then): the restart gives each file
        # its owner and mode back and moves it back, and the same request then succeeds.
        self.sandbox.start_agent()
        vm_uuid, ts, _, digest = self.export.chain_point(relative=True)
        point = self.export.point(vm_uuid, ts)
        for file, mode in (("top.qcow2", 0o6750), ("mid.qcow2", 0o640), ("base.qcow2", 0o600)):
            os.chown(os.path.join(point, file), 4321, 4322)
            os.chmod(os.path.join(point, file), mode)
        before = owners_and_modes(point)
        self.assertEqual(len(before), 5)
        virt_type = ET.parse(os.path.join(point, vm_uuid + ".xml")).getroot().get("type")
        name = unique("zo-e2e-mnt")
        moved = {f: os.path.join(self.export.root, "%s_%s" % (name, f))
                 for f in ("top.qcow2", "mid.qcow2", "base.qcow2")}
        body = {"ctl_code": 7, "task_id": 1, "local_nfs_root_path": self.export.root,
                "vswitch": "zo-e2e-br", "uuid": vm_uuid, "timestamp": ts, "new_vm_name": name}
        agent = self.sandbox.agents[-1]
        tracer, held = hold_calls(self, agent, "fchown", moved["base.qcow2"])
        conn = send_request(self.sandbox, body)
        wait_until(held, "the last owner change held", timeout=120)
        qemu = qemu_owner(virt_type)
        for file in ("top.qcow2", "mid.qcow2"):
            st = os.stat(moved[file])
            self.assertEqual((st.st_uid, st.st_gid), qemu)
        self.assertEqual(stat.S_IMODE(os.stat(moved["top.qcow2"]).st_mode), 0o750)
        killed_while_held(agent, tracer, conn)

        self.sandbox.start_agent()
        self.sandbox.wait_for_log(CLEANED)
        records_replayed(self.sandbox)
        self.assertEqual(owners_and_modes(point), before)
        self.assertEqual(sorted(os.listdir(self.export.root)), [vm_uuid])
        self.assertNotIn(name, virsh("list", "--all", "--name").split())

        body["task_id"] = 2
        with send_request(self.sandbox, body) as retry:
            ack = retry.read_ack().json()
        self.addCleanup(virsh_quiet, "undefine", ack.get("new_vm_uuid") or name)
        self.assertEqual(ack["error_code"], 0)
        self.assertFalse(os.path.exists(point))
        for path in moved.values():
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid), qemu)
        self.assertEqual(guest_digest(moved["top.qcow2"], self.export.scratch), digest)


class OriginSnapshotsKilledTest(RecoveryTestCase):
    """An ORIGIN over a VM with snapshots killed between its define and the snapshots'
    definition (held where it drops a late define's watch of the VM, right after the
    define): libvirt lists none of them then, and the restart defines them again from
    the record, the current one current."""

    def test_a_kill_after_the_define_loses_no_snapshot(self):
        vm, _ = snapshot_vm(self)
        virsh("snapshot-revert", vm.name, "before-upgrade")
        point = self.back_up(vm)

        def restore():
            try:
                self.restore(point, ORIGIN, name=vm.name)
            except Exception:  # the agent is killed under it
                pass
        restore_killed_at(self, "unlink", WATCHES + "/" + vm.uuid, restore,
                          "the define's end held", timeout=180)
        self.assertEqual(virsh("snapshot-list", "--name", vm.name).split(), [])

        self.sandbox.start_agent()
        records_replayed(self.sandbox)
        self.assertEqual(virsh("snapshot-list", "--name", "--topological", vm.name).split(),
                         ["before-upgrade", "after-upgrade"])
        self.assertEqual(virsh("snapshot-current", "--name", vm.name).strip(), "before-upgrade")
        self.assertIn("the first", virsh("snapshot-dumpxml", vm.name, "before-upgrade"))
        self.sandbox.wait_for_log(r"vm %s: snapshot after-upgrade of its interrupted restore "
                                  r"defined again$" % vm.uuid)

    def test_a_kill_between_the_undefine_and_the_define_loses_no_snapshot(self):
        # Held where the restored disk takes its place, the VM undefined and its snapshot
        # list gone from libvirt, and killed there. The next start completes the restore
        # and defines again the snapshots the restored image holds, from what was recorded
        # before the undefine: the current one current (the first, after a revert), or,
        # when the current one was taken after the point, its parent.
        for revert, late, current in (("before-upgrade", None, "before-upgrade"),
                                      (None, "too-late", "after-upgrade")):
            with self.subTest(late=late):
                vm, disk = snapshot_vm(self)
                if revert:
                    virsh("snapshot-revert", vm.name, revert)
                point = self.back_up(vm)
                if late:
                    virsh("snapshot-create-as", vm.name, late)

                def restore():
                    try:
                        self.restore(point, ORIGIN, name=vm.name)
                    except Exception:  # the agent is killed under it
                        pass
                restore_killed_at(self, "renameat2", os.path.realpath(disk) + ".zo-rcv",
                                  restore, "the placement held")
                self.assertFalse(domain_defined(vm.name))

                self.sandbox.start_agent()
                records_replayed(self.sandbox)
                self.assertEqual(virsh("snapshot-list", "--name", "--topological",
                                       vm.name).split(), ["before-upgrade", "after-upgrade"])
                self.assertEqual(virsh("snapshot-current", "--name", vm.name).strip(), current)
                self.assertIn("the first", virsh("snapshot-dumpxml", vm.name, "before-upgrade"))
                self.assert_no_scratch()


class OriginAcrossALibvirtdRestartTest(PrivateLibvirtRecoveryTestCase):
    """A staged ORIGIN past its undefine (held where the restored disk takes its place)
    while the sandbox's libvirtd restarts: the restore's define meets a dead connection.
    Its failure is answered only once the VM is defined again as it was, or with its
    record saying that it goes back: a kill of the agent after the answer never lets the
    replay complete the restore. The host ends as the answer said: libvirtd back within
    the request's bound, the answer waits for it and the VM is back before it; back only
    after the answer (ReplayTimeout=6), the replay after the kill puts the VM back. The
    twin: held and let go without the restart, the restore completes (0)."""

    def setUp(self):
        super().setUp()
        self.pool = self.persistent_pool("restart")

    def vm(self):
        """A VM on one raw disk of the pool, and a point of other content for it."""
        name, vm_uuid = "zo-e2e-rst-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        disk = self.pool.path(name + ".img")
        with open(disk, "wb") as f:
            f.write(b"\x61" * (4 * MIB))
        self.virsh_in("pool-refresh", self.pool.name)
        point = raw_disk_point(vm_uuid, name, disk, b"\x62" * (4 * MIB), 4 * MIB)
        xml = os.path.join(self.scratch, name + ".xml")
        with open(xml, "wb") as f:
            f.write(point.domain_xml)
        self.virsh_in("define", xml)
        return name, disk, point

    def test_the_host_ends_as_the_answer_said(self):
        for case in ("no restart", "back before the answer", "back after the answer"):
            with self.subTest(case=case):
                if case == "back after the answer":
                    self.sandbox.write_agent_conf("ReplayTimeout=6\n")
                    self.sandbox.agents[-1].stop()
                    self.sandbox.start_agent()
                name, disk, point = self.vm()
                agent = self.sandbox.agents[-1]
                tracer, held = hold_calls(self, agent, "renameat2", path=disk + ".zo-rcv")
                answers = []
                thread = threading.Thread(target=lambda: answers.append(
                    self.restore(point, ORIGIN, pool=self.pool.name, name=name)[0]),
                    daemon=True)
                thread.start()
                wait_until(held, "the placement held", timeout=120)
                self.assertNotIn(name, self.virsh_in("list", "--all", "--name").split())
                if case != "no restart":
                    self.stop_libvirtd()
                tracer.kill()
                tracer.wait(timeout=30)
                if case == "back before the answer":
                    time.sleep(3)  # the request meets libvirtd down
                    self.start_libvirtd()
                thread.join(timeout=300)
                self.assertFalse(thread.is_alive(), "no answer")
                ack = answers[0]
                if case == "back before the answer":
                    # The answer waited for libvirtd: the VM was back before it.
                    self.assertIn(name, self.virsh_in("list", "--all", "--name").split())
                    self.assertEqual(os.listdir(self.sandbox.path(RECORDS)), [])
                # Killed after the answer; started again (with libvirtd, when it was down).
                agent.stop()
                if case == "back after the answer":
                    self.start_libvirtd()
                self.sandbox.start_agent()
                records_replayed(self.sandbox, timeout=120)
                want = b"\x62" if ack == {"error_code": 0} else b"\x61"
                self.assertEqual(ack != {"error_code": 0}, case != "no restart", ack)
                self.assertEqual(self.virsh_in("domuuid", name).strip(),
                                 ET.fromstring(point.domain_xml).findtext("uuid"))
                with open(disk, "rb") as f:
                    self.assertEqual(f.read(), want * (4 * MIB))
                self.assertEqual([f for f in self.pool.files()
                                  if f.startswith(name) or f.startswith(".zo-old-")],
                                 [name + ".img"])
                self.virsh_in("undefine", name)


    def test_an_undefine_whose_answer_is_lost_is_taken_back(self):
        # The VM's undefine lands (its definition file gone) and libvirtd dies before it
        # answers: the request cannot tell whether the VM went, and answers a failure.
        # The host ends as that says, whenever libvirtd is back: the VM on its old disk,
        # the swap never completed over it after the answer.
        name, disk, point = self.vm()
        agent = self.sandbox.agents[-1]
        libvirtd = type("Libvirtd", (), {"pid": self.libvirtd_pid})()
        tracer, held = hold_calls(self, libvirtd, "unlink,unlinkat", at="exit", bare=False,
                                  path="/etc/libvirt/qemu/%s.xml" % name)
        answers = []
        thread = threading.Thread(target=lambda: answers.append(
            self.restore(point, ORIGIN, pool=self.pool.name, name=name)[0]), daemon=True)
        thread.start()
        wait_until(held, "the undefine held once it ran", timeout=120)
        os.kill(self.libvirtd_pid, signal.SIGKILL)
        tracer.kill()
        tracer.wait(timeout=30)
        self.assertTrue(wait_gone(self.libvirtd_pid, 60), "the sandbox's libvirtd never died")
        self.sandbox.foreign_pids.remove(self.libvirtd_pid)
        for path in (self.pid_file, "/run/libvirt/libvirt-sock"):
            if os.path.lexists(self.sandbox.path(path)):
                os.unlink(self.sandbox.path(path))
        time.sleep(3)  # the request meets libvirtd down
        self.start_libvirtd()
        thread.join(timeout=300)
        self.assertFalse(thread.is_alive(), "no answer")
        self.assertNotEqual(answers[0], {"error_code": 0})
        # Killed after the answer and started again: its record, if any, is replayed.
        agent.stop()
        self.sandbox.start_agent()
        records_replayed(self.sandbox, timeout=120)
        self.assertEqual(self.virsh_in("domuuid", name).strip(),
                         ET.fromstring(point.domain_xml).findtext("uuid"))
        with open(disk, "rb") as f:
            self.assertEqual(f.read(), b"\x61" * (4 * MIB))
        self.assertEqual([f for f in self.pool.files()
                          if f.startswith(name) or f.startswith(".zo-old-")], [name + ".img"])


def held_at_the_delete(test, body):
    """Sends body to the test's agent with its unlinkat calls held; returns once the first
    is (a mount recovery's point delete, after its define), with the connection and the
    tracer."""
    tracer, held = hold_calls(test, test.sandbox.agents[-1], "unlinkat")
    conn = send_request(test.sandbox, body)
    wait_until(held, "point delete held", timeout=120)
    return conn, tracer


class TemplateLibvirtCase(PrivateLibvirtTestCase):
    """Mount recoveries on the sandbox's own libvirtd, whose one template domain code 9
    builds on."""

    def setUp(self):
        super().setUp()
        template = os.path.join(self.export.scratch, "template.xml")
        with open(template, "w") as f:
            f.write(plain_domain(unique("zo-e2e-template")))
        self.virsh_in("define", template)

    def domains(self):
        return self.virsh_in("list", "--all", "--name").split()

    def point_of(self, code):
        """A new point for code 7 or 9: (its uuid, timestamp, directory)."""
        if code == 7:
            vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        else:
            vm_uuid, ts = os_point(self.export, ["sys.qcow2"])
        return vm_uuid, ts, self.export.point(vm_uuid, ts)


MADE = "/var/lib/zo/made"


class MountRecoveryKilledBeforeDefineTest(TemplateLibvirtCase):
    """Codes 7 and 9 killed once the agent's record of the VM they make is written (or
    while it is, its temporary file there) and before their define: the restart undoes
    the recovery, that record with it, and the retry makes the VM (and its record)."""

    def test_the_undo_removes_the_record_of_the_vm_never_defined(self):
        # (code, the call held, on the path, what the made directory then holds)
        cases = ((7, "rename", None, ".new"), (7, "fsync", MADE, ""),
                 (9, "rename", None, ".new"), (9, "fsync", MADE, ""))
        for task, (code, call, path, left) in enumerate(cases, 1):
            with self.subTest(code=code, held=call):
                vm_uuid, ts, point = self.point_of(code)
                before = tree(point)
                name = unique("zo-e2e-made")
                body = {"ctl_code": code, "task_id": 10 * task,
                        "local_nfs_root_path": self.export.root, "vswitch": "zo-e2e-br",
                        "uuid": vm_uuid, "timestamp": ts, "new_vm_name": name}
                tracer, held = hold_calls(self, self.sandbox.agents[-1], call, path=path)
                conn = send_request(self.sandbox, body)
                wait_until(held, call + " held", timeout=120)
                killed_while_held(self.sandbox.agents[-1], tracer, conn)
                made = os.listdir(self.sandbox.path(MADE))
                self.assertEqual([n[36:] for n in made], [left], made)
                self.assertNotIn(name, self.domains())

                self.sandbox.start_agent()
                records_replayed(self.sandbox)
                self.assertEqual(os.listdir(self.sandbox.path(MADE)), [])
                self.assertEqual(tree(point), before)
                self.assertNotIn(name, self.domains())

                # The twin: the retry completes, and its VM's record stays.
                body["task_id"] += 1
                with send_request(self.sandbox, body) as retry:
                    ack = retry.read_ack().json()
                self.assertEqual(ack["error_code"], 0, self.sandbox.log_text()[-3000:])
                self.assertEqual(os.listdir(self.sandbox.path(MADE)), [ack["new_vm_uuid"]])
                self.assertEqual(self.virsh_in("domuuid", name).strip(), ack["new_vm_uuid"])
                self.virsh_in("undefine", "--nvram", name)
                os.unlink(self.sandbox.path(MADE + "/" + ack["new_vm_uuid"]))


class MountRecoveryKilledAfterDefineTest(TemplateLibvirtCase):
    """Codes 7 and 9 killed between the define and the point's delete (the delete's first
    unlinkat held by a tracer): the restart finishes the delete, and the server's retry
    is answered with the VM the first attempt made."""

    def test_the_retry_answers_the_vm_made(self):
        for cleaned, code in enumerate((7, 9), 1):
            with self.subTest(code=code):
                if code == 7:
                    vm_uuid, ts, _, digest = self.export.chain_point(saved_xml_devices=False)
                else:
                    vm_uuid, ts = os_point(self.export, ["sys.qcow2"])
                point = self.export.point(vm_uuid, ts)
                name = unique("zo-e2e-held")
                body = {"ctl_code": code, "task_id": 10 * code,
                        "local_nfs_root_path": self.export.root, "vswitch": "zo-e2e-br",
                        "uuid": vm_uuid, "timestamp": ts, "new_vm_name": name}
                conn, tracer = held_at_the_delete(self, body)
                self.assertIn(name, self.domains())
                self.assertTrue(os.path.isdir(point))
                killed_while_held(self.sandbox.agents[-1], tracer, conn)
                self.sandbox.start_agent()
                self.sandbox.wait_for_log(r"interrupted restore .* cleaned: completed",
                                          count=cleaned)
                self.assertFalse(os.path.exists(point))
                made = self.virsh_in("domuuid", name).strip()

                body["task_id"] += 1
                with send_request(self.sandbox, body) as retry:
                    ack = retry.read_ack().json()
                self.assertEqual(ack, {"error_code": 0, "new_vm_uuid": made})
                self.sandbox.wait_for_log(r"backup point %s was restored before as vm %s$"
                                          % (re.escape(point), made))
                self.assertEqual([n for n in self.domains() if n.startswith(name)], [name])
                if code == 7:
                    moved = os.path.join(self.export.root, name + "_top.qcow2")
                    self.assertEqual(guest_digest(moved, self.export.scratch), digest)


class MountRecoveryPowerOnKilledTest(MountTestCase):
    """Code 7 killed around its define and its start, on the host's libvirtd (which
    starts VMs): the restart finishes what the record holds, and the server's retry of
    the request is answered by the VM made, which runs with power_on_flag (started once:
    never restarted) and stays shut off without it."""

    def killed_at(self, body, call, path=None):
        """Sends body with the agent's call held (on path), kills the agent there and
        starts a new one; returns the name the VM was asked under."""
        tracer, held = hold_calls(self, self.sandbox.agents[-1], call, path=path)
        conn = send_request(self.sandbox, body)
        self.addCleanup(conn.close)
        wait_until(held, call + " held", timeout=120)
        killed_while_held(self.sandbox.agents[-1], tracer, conn)
        self.sandbox.start_agent()

    def test_the_retry_is_answered_by_the_vm_made(self):
        moved_top = lambda name: os.path.join(self.export.root, name + "_top.qcow2")
        # (where the kill lands, power_on_flag, the agent's call held (the record's
        # removal: unlink), on the path of, then to the VM before the retry, its state)
        cases = (
            ("between the define and the point's delete", True, "unlinkat", None, None,
             "shut off"),
            ("between the point's delete and the start", True, "pread64", moved_top, None,
             "shut off"),
            ("after the start, before the answer", True, "unlink", None, None, "running"),
            ("after a start left paused", True, "unlink", None, "suspend", "paused"),
            ("without power on, before the point's delete", False, "unlinkat", None, None,
             "shut off"),
            ("without power on, before the answer", False, "unlink", None, None, "shut off"),
        )
        for task, (label, power_on, call, path, then, state) in enumerate(cases, 1):
            with self.subTest(label):
                vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
                point = self.export.point(vm_uuid, ts)
                name = unique("zo-e2e-held")
                body = {"ctl_code": 7, "task_id": 100 * task,
                        "local_nfs_root_path": self.export.root, "vswitch": "zo-e2e-br",
                        "uuid": vm_uuid, "timestamp": ts, "new_vm_name": name,
                        "power_on_flag": power_on}
                self.killed_at(body, call, path(name) if path else None)
                wait_until(lambda: not os.path.exists(point), "the point deleted")
                records_replayed(self.sandbox)
                made = virsh("domuuid", name).strip()
                self.forget_domain(made)
                if then:
                    virsh(then, made)
                self.assertEqual(virsh("domstate", made).strip(), state)

                for retry in (1, 2):
                    body["task_id"] += 1
                    with send_request(self.sandbox, body) as conn:
                        ack = conn.read_ack().json()
                    self.assertEqual(ack, {"error_code": 0, "new_vm_uuid": made})
                    self.sandbox.wait_for_log(r"backup point %s was restored before as vm %s$"
                                              % (re.escape(point), made), count=retry)
                    self.assertEqual(virsh("domstate", made).strip(),
                                     "running" if power_on else "shut off")
                    if retry == 1 and power_on:
                        started_as = virsh("domid", made).strip()
                # Asked again, the running VM is the same run: never restarted.
                if power_on:
                    self.assertEqual(virsh("domid", made).strip(), started_as)
                self.assertNotIn("Power on vm", self.sandbox.log_text())

    def test_the_retry_starts_the_definition_it_made(self):
        # Killed between the define and the point's delete; before the retry someone
        # defines the VM again, its uuid, name and mark kept, with one device more (a
        # serial port logging into a file, which qemu makes as it starts). The retry is
        # answered by the VM made, which runs the definition the agent made: no such
        # port, no such file. The persistent definition stays the one defined since.
        # Twin: test_the_retry_is_answered_by_the_vm_made (nothing defined meanwhile).
        scratch = tempfile.mkdtemp(prefix="zo-e2e-redefined-")
        self.addCleanup(shutil.rmtree, scratch, True)
        os.chmod(scratch, 0o777)  # qemu's user makes the log there
        log = os.path.join(scratch, "serial.log")
        vm_uuid, ts, _, _ = self.export.chain_point(saved_xml_devices=False)
        point = self.export.point(vm_uuid, ts)
        name = unique("zo-e2e-held")
        body = {"ctl_code": 7, "task_id": 1, "local_nfs_root_path": self.export.root,
                "vswitch": "zo-e2e-br", "uuid": vm_uuid, "timestamp": ts,
                "new_vm_name": name, "power_on_flag": True}
        self.killed_at(body, "unlinkat")
        wait_until(lambda: not os.path.exists(point), "the point deleted")
        records_replayed(self.sandbox)
        made = virsh("domuuid", name).strip()
        self.forget_domain(made)
        root = ET.fromstring(virsh("dumpxml", "--inactive", made))
        serial = ET.SubElement(root.find("devices"), "serial", type="file")
        ET.SubElement(serial, "source", path=log)
        ET.SubElement(serial, "target", port="0")
        redefined = os.path.join(scratch, "redefined.xml")
        with open(redefined, "wb") as f:
            f.write(ET.tostring(root))
        virsh("define", redefined)
        self.assertEqual(virsh("domuuid", name).strip(), made)

        body["task_id"] += 1
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
        self.assertEqual(ack, {"error_code": 0, "new_vm_uuid": made})
        self.assertEqual(virsh("domstate", made).strip(), "running")
        self.assertIsNone(ET.fromstring(virsh("dumpxml", made)).find("devices/serial"))
        self.assertFalse(os.path.exists(log))
        self.assertIsNotNone(
            ET.fromstring(virsh("dumpxml", "--inactive", made)).find("devices/serial"))


if __name__ == "__main__":
    unittest.main()
