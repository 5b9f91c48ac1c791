"""Source-side dedup backup (control code 16) into a backup pool that the rir client
daemon mounts under /marlowen/rir-client/<pool>_<task>/.

The daemon is the test stand-in (tests/support/rir2_clientd_standin.py), installed at
/opt/vintrel/rir-client/rir2-clientd on a tmpfs inside the sandbox only; it logs its
argv and bind-mounts a pool directory of the test. After the acknowledgement the agent
sends bare 24-byte records: one per block and one closing record per file.

Copy road (task mode 1): every chain file copied into the pool, the copies chained by
their pool paths; through an internal snapshot only the top copy is reverted. Diff
road (task mode 3, internal snapshot): changed blocks against the previous full
backup, as a diff file and a ".bit" list, read from a reverted scratch copy of the
top file so that they hold the snapshot's state.

Every file goes into the pool under a temporary name (".zo-part-" + 16 hex digits) and
is renamed when complete, all through a descriptor of the task directory: a pool side
that swaps the directory for a link mid-copy never leads the writes out of the pool.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import types
import uuid

from backup_fixture import (MIB, OWN_NAMES, SHARED_BASE, BackupVm, BackupVmTestCase,
                            TwoPoolVm, qemu_info, run, sha256_file, tree_state)
from mount_fixture import HostCanary
from test_lanfree_backup import apply_diff, guest_data, read_bitmap, read_file, snapshot_names
from zo_client import DATA_RECORD, PeerClosed, TRANSMITTED, TRANSMITTING
from test_volume_disks import domain_xml
from zo_harness import define_domain, remove_domain, send_request, wait_gone

BLOCK = 2 * MIB
STANDIN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "support", "rir2_clientd_standin.py")
DAEMON_DIR = "/opt/vintrel/rir-client"
POOL = "zo-pool"
TASK = 7
MOUNT_DIR = "/marlowen/rir-client/%s_%d/" % (POOL, TASK)
LOG_DIR = "/marlowen/rir-client/rir_log/%s_%d/" % (POOL, TASK)
ROOT = "vmserverd/D3odivBackupStorage"


def file_records(size):
    """The records of one file copied or compared without change: one per block with
    its offset and length, then {size, 0, TRANSMITTED}."""
    return ([(at, min(BLOCK, size - at), TRANSMITTING) for at in range(0, size, BLOCK)]
            + [(size, 0, TRANSMITTED)])


def split_files(records):
    """The records cut after each closing record."""
    files, current = [], []
    for record in records:
        current.append(record)
        if record[2] == TRANSMITTED:
            files.append(current)
            current = []
    if current:
        files.append(current)
    return files


def recorded_pool_files(records_dir):
    """The names of the pool files whose identity the records in records_dir hold."""
    names = set()
    for record in os.listdir(records_dir):
        try:
            with open(os.path.join(records_dir, record)) as f:
                lines = f.read().split("\n")[:-1]  # whole lines only
        except FileNotFoundError:
            continue  # ended meanwhile
        for line in lines:
            kind, *fields = line.split(" ")
            # Not the marks of a name about to be made or found taken.
            if kind == "Q" and len(fields) > 3 and bytes.fromhex(fields[3]) not in (
                    b"", b"new", b"taken"):
                names.add(bytes.fromhex(fields[2]).decode())
    return names


def install_standin(sandbox, pool):
    """The daemon's stand-in, mounting pool. Its directory only exists inside the
    sandbox: a tmpfs over /opt/vintrel there (its settings directory made again on it)."""
    sandbox.run(["sh", "-c", "mount -t tmpfs -o mode=0755 zo-e2e /opt/vintrel && "
                 "mkdir -p /opt/vintrel/service_conf " + DAEMON_DIR])
    with open(STANDIN, "rb") as f:
        sandbox.write_file(DAEMON_DIR + "/rir2-clientd", f.read(), mode=0o755)
    set_standin_mode(sandbox, pool, "mount")


def bare_records(conn):
    """Bare records up to the end of the connection."""
    records = []
    while True:
        try:
            records.append(DATA_RECORD.unpack(conn.recv_exact(DATA_RECORD.size)))
        except PeerClosed:
            return records


def set_standin_mode(sandbox, pool, mode, logs=False):
    sandbox.write_file(DAEMON_DIR + "/standin.conf", "pool=%s\nmode=%s\nlog=%s\n"
                       % (pool, mode, "yes" if logs else "no"))


class DedupTestCase(BackupVmTestCase):
    """A sandbox whose agent mounts pools through the daemon's stand-in."""

    def setUp(self):
        super().setUp()
        self.pool = os.path.join(self.sandbox.workdir, "pool")
        os.mkdir(self.pool)
        install_standin(self.sandbox, self.pool)
        self.sandbox.start_agent()
        self.requests = 0

    def set_daemon_mode(self, mode, logs=False):
        """logs: the daemon writes a log file into its log directory."""
        set_standin_mode(self.sandbox, self.pool, mode, logs)

    def pool_dir(self, vm, time_point):
        """The task directory in the pool, made as the server would make it."""
        path = os.path.join(self.pool, ROOT, vm.uuid, time_point)
        os.makedirs(path, exist_ok=True)
        return path

    def daemon_runs(self):
        path = self.sandbox.path(DAEMON_DIR + "/argv.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def mounted(self):
        with open("/proc/%d/mounts" % self.sandbox.keeper.pid) as f:
            return [line.split()[1] for line in f if "/marlowen/rir-client/" in line.split()[1]]

    def assert_pool_released(self):
        """Nothing mounted, and the pool and log directories the request made are gone
        (the daemon logged nothing into the latter)."""
        self.assertEqual(self.mounted(), [])
        self.assertFalse(os.path.exists(self.sandbox.path(MOUNT_DIR)))
        self.assertFalse(os.path.exists(self.sandbox.path(LOG_DIR)))

    def dedup(self, vm, task_mode, time_point, full_point="", snapshot="", external=False,
              disks=("vda", "vdb"), close_after_ack=False, **keys):
        """One request; returns (acknowledgement, records, result code)."""
        body = self.request_body(vm, task_mode, time_point, full_point, snapshot, external,
                                 disks, **keys)
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
            records = [] if close_after_ack else self.read_records(conn)
        # Every request names task 7: its result line is the newest one.
        self.sandbox.wait_for_log(r"\[task_id = %d\] request: " % TASK, count=self.requests)
        return ack, records, self.last_result()

    def request_body(self, vm, task_mode, time_point, full_point="", snapshot="",
                     external=False, disks=("vda", "vdb"), **keys):
        self.requests += 1
        body = {"ctl_code": 16, "task_id": TASK, "vm_uuid": vm.uuid, "server_ip": "127.0.0.1",
                "pool_uuid": POOL, "server_data_port": 9000, "server_type": 5,
                "task_start_time": time_point, "task_mode": task_mode,
                "full_backup_timepoint": full_point, "snapshot_name": snapshot,
                "is_external": external, "backup_disks": list(disks)}
        body.update(keys)
        return body

    read_records = staticmethod(bare_records)

    def last_result(self):
        lines = self.sandbox.result_lines()
        self.assertEqual(len(lines), self.requests)
        text = lines[-1][1]
        if text.endswith("execution successful"):
            return 0
        return int(text.rsplit("[error_code:", 1)[1].rstrip("]"))

    def slow_pool_writes(self, delay_s):
        """Every pwrite64 of the agent (its writes into the pool and the scratch copy)
        waits delay_s before it runs, so that a test can act between two of them."""
        return self.delay_calls("pwrite64", delay_s)

    def delay_calls(self, calls, delay_s, when=""):
        """The agent's system calls `calls` (strace's list) wait delay_s before they run;
        with when (strace's "when=" value) only those of that count."""
        agent = self.sandbox.agents[-1]
        trace_dir = tempfile.mkdtemp(prefix="zo-e2e-trace-")
        self.addCleanup(shutil.rmtree, trace_dir, True)
        trace_out = os.path.join(trace_dir, "trace")
        tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", trace_out, "-p", str(agent.pid), "-e",
             "trace=" + calls, "-e", "signal=none", "-e",
             "inject=%s:delay_enter=%d%s" % (calls, int(delay_s * 1e6),
                                             ":when=" + when if when else "")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tracer.wait)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill())
        deadline = time.monotonic() + 60
        while not os.path.exists(trace_out):
            self.assertIsNone(tracer.poll(), "tracer ended")
            self.assertLess(time.monotonic(), deadline, "tracer attached")
            time.sleep(0.05)
        time.sleep(1)  # the tracer reaches every thread
        return tracer

    @staticmethod
    def first_entry(directory, timeout=120):
        """The names in directory once it holds any; [] after the time-out."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            names = os.listdir(directory)
            if names:
                return names
            time.sleep(0.001)
        return []

    def diff_ready_vm(self, vm, snapshot, full_point):
        """A full backup point as the server keeps it (byte copies) and, since then, a
        changed block in the top file at the internal snapshot: the diff writes it."""
        full_dir = self.pool_dir(vm, full_point)
        for source in vm.vda_chain + [vm.vdb]:
            with open(os.path.join(full_dir, os.path.basename(source)), "wb") as f:
                f.write(read_file(source))
        top = vm.vda_chain[0]
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x7a %d %d" % (8 * MIB, MIB), top])
        run(["qemu-img", "snapshot", "-c", snapshot, top])
        self.addCleanup(run, ["qemu-img", "snapshot", "-d", snapshot, top])

    def local_chain(self, directory, names):
        """Points each copy's backing file at the next copy in `directory`, as the
        agent's pool paths are gone once the pool is unmounted."""
        for newer, older in zip(names, names[1:]):
            run(["qemu-img", "rebase", "-u", "-b", os.path.join(directory, older), "-F", "qcow2",
                 os.path.join(directory, newer)])


class DedupBackupTest(DedupTestCase):

    def test_full_backup_copies_every_chain_file_into_the_pool(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        # The backup runs on an internal snapshot of the top file, taken just now.
        run(["qemu-img", "snapshot", "-c", "zo-dd-s", vm.vda_chain[0]])
        pool_dir = self.pool_dir(vm, "T1")
        ack, records, code = self.dedup(vm, 1, "T1", snapshot="zo-dd-s")
        self.assertEqual((ack["error_code"], code), (0, 0))
        self.assertEqual([[f["path"] for f in chain] for chain in ack["disks"]],
                         [vm.vda_chain, [vm.vdb]])
        self.assertEqual(self.daemon_runs(), [[
            "/r", "127.0.0.1", "/p", "9001", "/t", "2", "/d", LOG_DIR, "/l", "2", "/m", MOUNT_DIR]])

        files = vm.vda_chain + [vm.vdb]
        self.assertEqual(split_files(records),
                         [file_records(os.path.getsize(path)) for path in files])
        self.assertEqual(sorted(os.listdir(pool_dir)), sorted(os.path.basename(p) for p in files))
        self.assertEqual(sha256_file(os.path.join(pool_dir, "data.raw")), sha256_file(vm.vdb))
        # Each qcow2 copy names the next copy by its pool path.
        names = ["top.qcow2", "mid.qcow2", "base.qcow2"]
        for newer, older in zip(names, names[1:]):
            self.assertEqual(qemu_info(os.path.join(pool_dir, newer))["backing-filename"],
                             MOUNT_DIR + "%s/%s/T1/%s" % (ROOT, vm.uuid, older))
        self.assertNotIn("backing-filename", qemu_info(os.path.join(pool_dir, "base.qcow2")))
        self.local_chain(pool_dir, names)
        for name, source in zip(names, vm.vda_chain):
            run(["qemu-img", "compare", "-U", os.path.join(pool_dir, name), source])
        self.assert_pool_released()

    def test_disks_that_name_pool_volumes_are_copied_as_their_files(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        # A second domain naming the same files as volumes of their pool.
        twin = types.SimpleNamespace(uuid=str(uuid.uuid4()))
        name = "zo-e2e-volref-" + uuid.uuid4().hex[:10]
        define_domain(domain_xml(name, twin.uuid,
                                 ("volume", [("pool", vm.pool), ("volume", "top.qcow2")]),
                                 ("volume", [("pool", vm.pool), ("volume", "data.raw")])))
        self.addCleanup(remove_domain, name)
        run(["qemu-img", "snapshot", "-c", "zo-dd-s", vm.vda_chain[0]])
        pool_dir = self.pool_dir(twin, "T1")
        ack, records, code = self.dedup(twin, 1, "T1", snapshot="zo-dd-s")
        self.assertEqual((ack["error_code"], code), (0, 0))
        self.assertEqual([[f["path"] for f in chain] for chain in ack["disks"]],
                         [vm.vda_chain, [vm.vdb]])
        files = vm.vda_chain + [vm.vdb]
        self.assertEqual(split_files(records),
                         [file_records(os.path.getsize(path)) for path in files])
        self.assertEqual(sorted(os.listdir(pool_dir)), sorted(os.path.basename(p) for p in files))
        self.assertEqual(sha256_file(os.path.join(pool_dir, "data.raw")), sha256_file(vm.vdb))
        self.assert_pool_released()

    def test_internal_snapshot_full_backup_reverts_only_the_top_copy(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        top = vm.vda_chain[0]
        run(["qemu-img", "snapshot", "-c", "zo-dd-s", top])
        at_snapshot = guest_data(top, self.sandbox.workdir)
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x6c 0 %d" % (4 * MIB), top])

        pool_dir = self.pool_dir(vm, "S1")
        ack, records, code = self.dedup(vm, 1, "S1", snapshot="zo-dd-s", disks=["vda"])
        self.assertEqual((ack["error_code"], code), (0, 0))
        self.assertEqual(len(split_files(records)), 3)
        # The backing files' copies are not reverted: base is a byte copy, mid one but
        # for the backing name that chains it to base's copy.
        top, mid, base = vm.vda_chain
        self.assertEqual(sha256_file(os.path.join(pool_dir, "base.qcow2")), sha256_file(base))
        copy = os.path.join(pool_dir, "top.qcow2")
        self.local_chain(pool_dir, ["top.qcow2", "mid.qcow2", "base.qcow2"])
        run(["qemu-img", "compare", "-U", os.path.join(pool_dir, "mid.qcow2"), mid])
        self.assertEqual(snapshot_names(os.path.join(pool_dir, "mid.qcow2")), [])
        self.assertEqual(snapshot_names(copy), [])
        self.assertEqual(guest_data(copy, self.sandbox.workdir), at_snapshot)
        self.assertIn("zo-dd-s", snapshot_names(top), "the source is only read")
        self.assert_pool_released()

        # A snapshot that does not exist fails the request; the next disk is not copied.
        pool_dir = self.pool_dir(vm, "S2")
        _, records, code = self.dedup(vm, 1, "S2", snapshot="zo-dd-none")
        self.assertEqual(code, 302)
        self.assertEqual(len(split_files(records)), 3, "vda's files only")
        self.assertNotIn("data.raw", os.listdir(pool_dir))
        self.assert_pool_released()

    def test_newest_file_backup_reverts_a_copy_whose_backing_name_is_relative(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        top, mid, _ = vm.vda_chain
        run(["qemu-img", "rebase", "-u", "-b", "mid.qcow2", "-F", "qcow2", top])
        run(["qemu-img", "snapshot", "-c", "zo-dd-s", top])
        at_snapshot = guest_data(top, self.sandbox.workdir)
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x6d 0 %d" % (4 * MIB), top])

        pool_dir = self.pool_dir(vm, "I1")
        ack, records, code = self.dedup(vm, 2, "I1", snapshot="zo-dd-s", disks=["vda"])
        self.assertEqual((ack["error_code"], code), (0, 0))
        self.assertEqual([[f["path"] for f in chain] for chain in ack["disks"]], [[top]])
        self.assertEqual(len(split_files(records)), 1)
        self.assertEqual(os.listdir(pool_dir), ["top.qcow2"])
        copy = os.path.join(pool_dir, "top.qcow2")
        # The copy keeps the source's backing name; pointed at the source's mid file it
        # shows the state at the snapshot.
        self.assertEqual(qemu_info(copy)["backing-filename"], "mid.qcow2")
        run(["qemu-img", "rebase", "-u", "-b", mid, "-F", "qcow2", copy])
        self.assertEqual(snapshot_names(copy), [])
        self.assertEqual(guest_data(copy, self.sandbox.workdir), at_snapshot)
        self.assert_pool_released()

    def test_diff_backup_stores_changed_blocks_of_the_snapshot_state(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        top = vm.vda_chain[0]
        scratch = self.sandbox.workdir
        # The full backup through snapshot A.
        run(["qemu-img", "snapshot", "-c", "zo-dd-a", top])
        full_dir = self.pool_dir(vm, "F")
        _, _, code = self.dedup(vm, 1, "F", snapshot="zo-dd-a")
        self.assertEqual(code, 0)
        run(["qemu-img", "snapshot", "-d", "zo-dd-a", top])
        # The backing files' copies as the server keeps them: byte copies.
        for source in vm.vda_chain[1:]:
            with open(os.path.join(full_dir, os.path.basename(source)), "wb") as f:
                f.write(read_file(source))

        # Since then: one 2 MiB block of the raw disk changed; the top file was written
        # before snapshot B and again after it.
        with open(vm.vdb, "r+b") as f:
            f.seek(BLOCK)
            f.write(b"\x5e" * BLOCK)
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x71 %d %d" % (20 * MIB, MIB), top])
        run(["qemu-img", "snapshot", "-c", "zo-dd-b", top])
        at_snapshot = guest_data(top, scratch)
        run(["qemu-io", "-f", "qcow2", "-c", "write -P 0x72 %d %d" % (30 * MIB, MIB), top])

        diff_dir = self.pool_dir(vm, "D")
        ack, records, code = self.dedup(vm, 3, "D", full_point="F", snapshot="zo-dd-b")
        self.assertEqual((ack["error_code"], code), (0, 0))
        per_file = split_files(records)
        self.assertEqual(len(per_file), 4)

        # The raw disk: one changed block, its record in place; the others unchanged.
        raw_size = os.path.getsize(vm.vdb)
        self.assertEqual(per_file[3], [(0, BLOCK, 0), (BLOCK, BLOCK, 0)]
                         + [(0, BLOCK, 0)] * (raw_size // BLOCK - 2) + [(raw_size, 0, 1)])
        self.assertEqual(read_bitmap(os.path.join(diff_dir, "data.raw.bit")), [(BLOCK, BLOCK)])
        self.assertEqual(read_file(os.path.join(diff_dir, "data.raw")), b"\x5e" * BLOCK)
        self.assertEqual(apply_diff(read_file(os.path.join(full_dir, "data.raw")),
                                    read_file(os.path.join(diff_dir, "data.raw")),
                                    [(BLOCK, BLOCK)]), read_file(vm.vdb))
        # The backing files did not change: empty diffs, every record an unchanged one.
        for name, file_recs in zip(("mid.qcow2", "base.qcow2"), per_file[1:3]):
            self.assertEqual(os.path.getsize(os.path.join(diff_dir, name)), 0, name)
            self.assertEqual(os.path.getsize(os.path.join(diff_dir, name + ".bit")), 0, name)
            self.assertTrue(all(r[0] == 0 for r in file_recs[:-1]), name)

        # The top's diff, merged onto the full copy, is the state at snapshot B.
        bits = read_bitmap(os.path.join(diff_dir, "top.qcow2.bit"))
        self.assertTrue(bits)
        merged = apply_diff(read_file(os.path.join(full_dir, "top.qcow2")),
                            read_file(os.path.join(diff_dir, "top.qcow2")), bits)
        rebuilt = os.path.join(scratch, "rebuilt")
        os.mkdir(rebuilt)
        for name in ("mid.qcow2", "base.qcow2"):
            with open(os.path.join(rebuilt, name), "wb") as f:
                f.write(read_file(os.path.join(full_dir, name)))
        with open(os.path.join(rebuilt, "top.qcow2"), "wb") as f:
            f.write(merged)
        self.local_chain(rebuilt, ["top.qcow2", "mid.qcow2", "base.qcow2"])
        self.assertEqual(guest_data(os.path.join(rebuilt, "top.qcow2"), scratch), at_snapshot)
        self.assertEqual(snapshot_names(os.path.join(rebuilt, "top.qcow2")), [])
        self.assertIn("zo-dd-b", snapshot_names(top), "the source is only read")
        self.assertEqual([n for n in os.listdir("/tmp") if n.startswith("zo-dedup")], [])
        self.assertEqual(os.listdir(self.sandbox.path("/var/lib/zo/records")), [])
        self.assert_pool_released()

    def test_diff_backup_without_space_for_its_scratch_copy_writes_nothing(self):
        # The reverted scratch copy of the top file goes to temp_path: a small tmpfs
        # there cannot hold it. The request fails with 200 before the pool is mounted.
        vm = self.vm
        top = vm.vda_chain[0]
        self.assertGreater(os.path.getsize(top), 512 * 1024)
        self.sandbox.run(["sh", "-c", "mkdir -p /run/zo/scratch && "
                          "mount -t tmpfs -o size=512k zo-e2e /run/zo/scratch"])
        self.sandbox.write_settings("<info><temp_path>/run/zo/scratch</temp_path></info>")
        run(["qemu-img", "snapshot", "-c", "zo-dd-s", top])
        self.addCleanup(run, ["qemu-img", "snapshot", "-d", "zo-dd-s", top])
        full_dir = self.pool_dir(vm, "F")
        for source in vm.vda_chain + [vm.vdb]:
            with open(os.path.join(full_dir, os.path.basename(source)), "wb") as f:
                f.write(read_file(source))
        diff_dir = self.pool_dir(vm, "D")
        runs_before = len(self.daemon_runs())
        ack, records, code = self.dedup(vm, 3, "D", full_point="F", snapshot="zo-dd-s")
        self.assertEqual((ack["error_code"], records, code), (0, [], 200))
        self.assertEqual(len(self.daemon_runs()), runs_before)
        self.assertEqual(os.listdir(diff_dir), [])
        self.assertEqual(os.listdir(self.sandbox.path("/run/zo/scratch")), [])
        self.assert_pool_released()

    def test_failures_report_their_code_and_leave_the_pool_alone(self):
        vm = self.vm
        pool_dir = self.pool_dir(vm, "T")
        # Links in the pool that lead out of it: a task directory, and a file in one.
        outside = os.path.join(self.sandbox.workdir, "outside")
        os.mkdir(outside)
        victim = os.path.join(outside, "victim")
        with open(victim, "wb") as f:
            f.write(b"keep")
        os.symlink(outside, os.path.join(self.pool, ROOT, vm.uuid, "L"))
        os.symlink(victim, os.path.join(self.pool_dir(vm, "K"), "mid.qcow2"))
        # (name, daemon mode, request keys, result, daemon started)
        cases = [
            ("task directory links out of the pool", "mount", {"task_start_time": "L"}, 63, True),
            ("daemon never mounts", "never", {}, 1, True),
            ("daemon mounts after the wait", "slow", {}, 1, True),
            ("address that is no address", "mount", {"server_ip": "127.0.0.1 /m /etc"}, 1, False),
            ("pool name with a path", "mount", {"pool_uuid": "../../tmp/zo-pool"}, 1, False),
            ("time point outside the pool", "mount", {"task_start_time": "../../../../etc"}, 63,
             True),
            ("data port that is no port", "mount", {"server_data_port": 2 ** 31 - 1}, 1, False),
            ("diff without a full copy", "mount", {"task_mode": 3, "full_backup_timepoint": "F0",
                                                   "snapshot_name": "none"}, 1, True),
        ]
        for name, mode, keys, expected, started in cases:
            with self.subTest(name):
                self.set_daemon_mode(mode)
                runs_before = len(self.daemon_runs())
                keys = dict(keys)
                external = keys.pop("task_mode", 1) != 3
                # An external snapshot leaves the raw disk nothing to back up.
                ack, records, code = self.dedup(vm, 1 if external else 3, keys.pop(
                    "task_start_time", "T"), external=external,
                    disks=["vda"] if external else ["vda", "vdb"], **keys)
                self.assertEqual((ack["error_code"], records, code), (0, [], expected))
                self.assertEqual(len(self.daemon_runs()) - runs_before, int(started))
                if mode == "slow":
                    done = self.sandbox.path(DAEMON_DIR + "/slow.done")
                    deadline = time.monotonic() + 30
                    while not os.path.exists(done) and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertTrue(os.path.exists(done))
                    with open(self.sandbox.path(DAEMON_DIR + "/slow.pid")) as f:
                        self.assertTrue(wait_gone(int(f.read()), 30))
                    os.unlink(done)
                self.assertEqual(os.listdir(pool_dir), [])
                self.assert_pool_released()
        # A link planted in the task directory under a copy's name is replaced by the
        # copy, never written through.
        self.set_daemon_mode("mount")
        ack, records, code = self.dedup(vm, 1, "K", external=True, disks=["vda"])
        self.assertEqual((ack["error_code"], len(split_files(records)), code), (0, 2, 0))
        linked = os.path.join(self.pool, ROOT, vm.uuid, "K", "mid.qcow2")
        self.assertFalse(os.path.islink(linked))
        self.assertEqual(qemu_info(linked)["backing-filename"],
                         self.sandbox_task_dir(vm, "K") + "/base.qcow2")
        self.assert_pool_released()
        # An unknown or hostile VM uuid (it names a pool directory): the acknowledgement
        # says so on both roads and no pool is mounted.
        for vm_uuid in (str(uuid.uuid4()), "../../../etc", "/etc", "..", "a/b", "u" * 5000):
            for mode in (1, 3):
                with self.subTest(vm_uuid=vm_uuid[:40], task_mode=mode):
                    runs_before = len(self.daemon_runs())
                    ack, records, code = self.dedup(types.SimpleNamespace(uuid=vm_uuid), mode,
                                                    "T", external=mode == 1, disks=["vda"])
                    self.assertEqual((ack, records, code),
                                     ({"error_code": 1033, "disks": None}, [], 1033))
                    self.assertEqual(len(self.daemon_runs()), runs_before)
        self.assertEqual(os.listdir(outside), ["victim"])
        self.assertEqual(read_file(victim), b"keep")
        self.assertFalse(os.path.exists("/tmp/zo-pool_7"))
        self.assertFalse(os.path.exists(self.sandbox.path("/etc/top.qcow2")))

    def test_two_files_of_one_name_are_refused_in_the_acknowledgement(self):
        # A task directory keeps its files by name: one base.qcow2 would stand for both
        # pools' bases. Refused before the pool is mounted, on the copy road and on the
        # diff road; the twin, a name for each file, is stored on both.
        for layout, clash in ((SHARED_BASE, "base.qcow2"), (OWN_NAMES, None)):
            vm = TwoPoolVm(layout)
            self.addCleanup(vm.close)
            for chain in vm.chains:
                run(["qemu-img", "snapshot", "-c", "zo-dd-s", chain[0]])
            full_dir, diff_dir = self.pool_dir(vm, "F"), self.pool_dir(vm, "D")
            for road, task_mode, time_point, full_point in (("copy", 1, "F", ""),
                                                            ("diff", 3, "D", "F")):
                with self.subTest(clash=clash, road=road):
                    runs_before = len(self.daemon_runs())
                    ack, records, code = self.dedup(vm, task_mode, time_point, full_point,
                                                    snapshot="zo-dd-s")
                    if clash:
                        self.assertEqual((ack, records, code),
                                         ({"error_code": 68, "disks": None}, [], 68))
                        self.assertEqual(len(self.daemon_runs()), runs_before)
                    else:
                        self.assertEqual((ack["error_code"], code), (0, 0))
                        self.assertEqual([[f["path"] for f in c] for c in ack["disks"]],
                                         vm.chains)
                    self.assert_pool_released()
            if clash:
                self.assertEqual((os.listdir(full_dir), os.listdir(diff_dir)), ([], []))
                self.sandbox.wait_for_log(vm.refused_for_clash("base.qcow2"), count=2)
            else:
                names = sorted(os.path.basename(p) for chain in vm.chains for p in chain)
                self.assertEqual(sorted(os.listdir(full_dir)), names)

    def test_only_the_directories_the_request_made_go_and_only_when_empty(self):
        vm = self.vm
        self.pool_dir(vm, "T")
        mount_dir, log_dir = self.sandbox.path(MOUNT_DIR), self.sandbox.path(LOG_DIR)
        earlier = os.path.join(log_dir, "earlier.log")
        records_dir = self.sandbox.path("/var/lib/zo/records")
        # (name, daemon mode, both directories there before (the log one with an earlier
        # log), the daemon logs, result, what stays in the log directory or None)
        cases = [
            ("backed up", "mount", False, False, 0, None),
            ("pool never mounted", "never", False, False, 1, None),
            ("backed up in directories found", "mount", True, False, 0, ["earlier.log"]),
            ("not mounted in directories found", "never", True, False, 1, ["earlier.log"]),
            ("the daemon's log stays for the operator", "mount", False, True, 0,
             ["rir2-clientd.log"]),
        ]
        for name, mode, found, logs, expected, log_left in cases:
            with self.subTest(name):
                if found:
                    os.makedirs(mount_dir)
                    os.makedirs(log_dir)
                    with open(earlier, "w") as f:
                        f.write("earlier run\n")
                self.set_daemon_mode(mode, logs)
                ack, _, code = self.dedup(vm, 1, "T", external=True, disks=["vda"])
                self.assertEqual((ack["error_code"], code), (0, expected))
                self.assertEqual(self.mounted(), [])
                self.assertEqual(os.path.isdir(mount_dir), found)
                self.assertEqual(os.listdir(log_dir) if os.path.isdir(log_dir) else None,
                                 log_left)
                self.assertEqual(os.listdir(records_dir), [])
                # The bases are shared by every request's directories: they stay.
                self.assertTrue(os.path.isdir(self.sandbox.path("/marlowen/rir-client/rir_log")))
                shutil.rmtree(mount_dir, ignore_errors=True)
                shutil.rmtree(log_dir, ignore_errors=True)

    def test_the_pool_base_holds_no_lun_and_no_link_is_mounted_on(self):
        vm = self.vm
        self.pool_dir(vm, "T")
        canary = os.path.join(self.sandbox.workdir, "host-etc")
        os.mkdir(canary)
        with open(os.path.join(canary, "passwd"), "wb") as f:
            f.write(b"root:x:0:0")
        os.chmod(os.path.join(canary, "passwd"), 0o640)
        before = tree_state(canary)
        # A server's LUN over the pool base would bring a link named after the pool's
        # directory: code 18 refuses the base before anything is run.
        with send_request(self.sandbox, {"ctl_code": 18, "task_id": TASK,
                                         "mount_dir": "/marlowen/rir-client", "lun_num": 3,
                                         "target": "50:0a:09:81:88:88:88:88",
                                         "need_format": True}) as conn:
            self.assertEqual(conn.read_ack().json(), {"error_code": 1951})
        self.requests += 1
        # Had one got there anyway, the link is never handed to the daemon.
        os.symlink(canary, self.sandbox.path(MOUNT_DIR.rstrip("/")))
        runs_before = len(self.daemon_runs())
        ack, records, code = self.dedup(vm, 1, "T", external=True, disks=["vda"])
        self.assertEqual((ack["error_code"], records, code), (0, [], 1))
        self.assertEqual(len(self.daemon_runs()), runs_before)
        self.assertEqual(self.mounted(), [])
        with open("/proc/%d/mounts" % self.sandbox.keeper.pid) as f:
            self.assertNotIn(canary, f.read())
        self.assertEqual(tree_state(canary), before)
        # Once the link is gone, the same request backs up into the pool.
        os.unlink(self.sandbox.path(MOUNT_DIR.rstrip("/")))
        ack, records, code = self.dedup(vm, 1, "T", external=True, disks=["vda"])
        self.assertEqual((ack["error_code"], code), (0, 0))
        self.assert_pool_released()

    def test_mount_base_others_may_write_in_or_on_an_overlay(self):
        vm = self.vm
        pool_dir = self.pool_dir(vm, "B")
        base = "/marlowen/rir-client"
        # A base its group may write in: no daemon is run, and the log says why.
        self.sandbox.run(["chmod", "0775", base])
        ack, records, code = self.dedup(vm, 1, "B", external=True, disks=["vda"])
        self.assertEqual((ack["error_code"], records, code), (0, [], 1))
        self.assertEqual(self.daemon_runs(), [])
        self.sandbox.wait_for_log(r"pool directory /marlowen/rir-client refused: its group or "
                                  r"others may write in it \(mode 0775\)")
        self.sandbox.run(["chmod", "0755", base])
        # The base on an overlay whose layers lie on two file systems, as in a container
        # (its listings give a directory another inode number than fstat does): the pool
        # counts as mounted on the directory made for it, and the backup succeeds.
        self.sandbox.run(["sh", "-c", "mkdir /marlowen/layers && "
                          "mount -t tmpfs -o mode=0755 zo-e2e /marlowen/layers && "
                          "mkdir /marlowen/layers/upper /marlowen/layers/work && "
                          "mount -t overlay zo-e2e -o lowerdir=%s,upperdir=/marlowen/layers/upper,"
                          "workdir=/marlowen/layers/work %s" % (base, base)])
        ack, records, code = self.dedup(vm, 1, "B", external=True, disks=["vda"])
        self.assertEqual((ack["error_code"], len(split_files(records)), code), (0, 2, 0))
        self.assertEqual(sorted(os.listdir(pool_dir)), ["base.qcow2", "mid.qcow2"])
        self.assertEqual(len(self.daemon_runs()), 1)
        self.assertEqual(os.listdir(self.sandbox.path("/var/lib/zo/records")), [])
        self.assert_pool_released()

    def test_second_request_for_the_same_pool_and_task_is_refused(self):
        vm = self.vm
        first_dir, second_dir = self.pool_dir(vm, "P1"), self.pool_dir(vm, "P2")
        first = send_request(self.sandbox, self.request_body(vm, 1, "P1", external=True,
                                                             disks=["vda"]))
        self.addCleanup(first.close)
        self.assertEqual(first.read_ack().json()["error_code"], 0)
        # The first request now waits for its mount; the second comes in meanwhile and is
        # refused in its acknowledgement, on either road, also with the pool's UUID spelt
        # in upper case (the same pool, the same task).
        for mode, pool in ((1, POOL), (3, POOL), (1, POOL.upper())):
            body = self.request_body(vm, mode, "P2", external=mode == 1, disks=["vda"],
                                     full_point="P1", snapshot="none", pool_uuid=pool)
            with send_request(self.sandbox, body) as second:
                self.assertEqual(second.read_ack().json(), {"error_code": 1121, "disks": None})
                self.assertEqual(self.read_records(second), [])
        self.assertEqual(len(split_files(self.read_records(first))), 2)
        self.sandbox.wait_for_log(r"\[task_id = %d\] request: " % TASK, count=4)
        outcomes = [text for _, text in self.sandbox.result_lines()]
        for refused in outcomes[:3]:
            self.assertTrue(refused.endswith("execution failed, [error_code:1121]"), outcomes)
        self.assertTrue(outcomes[3].endswith("execution successful"), outcomes)
        self.sandbox.wait_for_log(r"pool %s of task %d is in use by another request" % (POOL, TASK),
                                  count=2)
        self.sandbox.wait_for_log(r"pool %s of task %d is in use by another request"
                                  % (POOL.upper(), TASK))
        self.assertEqual(len(self.daemon_runs()), 1)
        self.assertEqual(sorted(os.listdir(first_dir)), ["base.qcow2", "mid.qcow2"])
        self.assertEqual(os.listdir(second_dir), [])
        self.assert_pool_released()

    def test_peer_closing_mid_stream_fails_with_the_send_code(self):
        vm = self.vm
        pool_dir = self.pool_dir(vm, "C")
        _, _, code = self.dedup(vm, 1, "C", external=True, disks=["vda"], close_after_ack=True)
        self.assertEqual(code, 25)
        self.assert_pool_released()
        # No half copy stays, under a final name or a temporary one.
        self.assertEqual(os.listdir(pool_dir), [])

    def test_task_directory_swapped_for_a_link_mid_copy_is_not_followed(self):
        # The pool side swaps the task directory for a link to a host directory that
        # holds a file of a chain file's name, as soon as the first copy appears (the
        # agent's writes are slowed so that the swap comes before the copy is done).
        # The agent goes on in the directory it opened: every file lands there under its
        # final name and the host directory stays as it was.
        canary = HostCanary()
        self.addCleanup(canary.close)
        before = canary.state()
        self.assertIn("t1/top.qcow2", before)
        vm = BackupVm()
        self.addCleanup(vm.close)
        run(["qemu-img", "snapshot", "-c", "zo-dd-w", vm.vda_chain[0]])
        self.addCleanup(run, ["qemu-img", "snapshot", "-d", "zo-dd-w", vm.vda_chain[0]])
        self.diff_ready_vm(vm, "zo-dd-v", "F")
        # (road, task mode, full point, snapshot, names the task directory ends with)
        cases = [
            ("copy", 1, "", "zo-dd-w", ["base.qcow2", "mid.qcow2", "top.qcow2"]),
            ("diff", 3, "F", "zo-dd-v", ["base.qcow2", "base.qcow2.bit", "mid.qcow2",
                                         "mid.qcow2.bit", "top.qcow2", "top.qcow2.bit"]),
        ]
        tracer = self.slow_pool_writes(0.3)
        for road, mode, full_point, snapshot, names in cases:
            with self.subTest(road):
                time_point = "W-" + road
                task_dir = self.pool_dir(vm, time_point)
                moved = task_dir + ".moved"
                seen = []

                def swap():
                    seen.extend(self.first_entry(task_dir))
                    os.rename(task_dir, moved)
                    os.symlink(canary.subdir, task_dir)

                watcher = threading.Thread(target=swap)
                watcher.start()
                try:
                    ack, records, code = self.dedup(vm, mode, time_point, full_point=full_point,
                                                    snapshot=snapshot, disks=["vda"])
                finally:
                    watcher.join(timeout=180)
                self.assertEqual((ack["error_code"], code), (0, 0))
                self.assertEqual(len(split_files(records)), 3)
                # The swap came while the first file was still under its temporary name.
                self.assertTrue(seen)
                for name in seen:
                    self.assertRegex(name, r"^\.zo-part-[0-9a-f]{16}$")
                self.assertEqual(sorted(os.listdir(moved)), names)
                self.assertEqual(canary.state(), before)
                self.assertEqual(os.readlink(task_dir), canary.subdir)
                self.assertEqual(os.listdir(self.sandbox.path("/var/lib/zo/records")), [])
                self.assert_pool_released()
        tracer.kill()

    def test_diff_interrupted_leaves_no_half_file_under_a_final_name(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        self.diff_ready_vm(vm, "zo-dd-k", "F")
        diff_dir = self.pool_dir(vm, "K")
        records_dir = self.sandbox.path("/var/lib/zo/records")

        # A failure mid-diff (the peer goes away): the temporary files go with the pool
        # still mounted, and nothing stays under a final name.
        _, _, code = self.dedup(vm, 3, "K", full_point="F", snapshot="zo-dd-k", disks=["vda"],
                                close_after_ack=True)
        self.assertEqual(code, 66)
        self.assertEqual(os.listdir(diff_dir), [])
        self.assertEqual(os.listdir(records_dir), [])
        self.assert_pool_released()

        # Killed while the top file's diff is being written: nothing of it exists under
        # a final name.
        tracer = self.slow_pool_writes(2)
        conn = send_request(self.sandbox, self.request_body(
            vm, 3, "K", full_point="F", snapshot="zo-dd-k", disks=["vda"]))
        self.addCleanup(conn.close)
        self.assertEqual(conn.read_ack().json()["error_code"], 0)
        # Killed once the diff's and its bitmap's temporary files are made and their
        # identities recorded (both come before the diff's first write).
        deadline = time.monotonic() + 120
        while len(os.listdir(diff_dir)) < 2 or not set(os.listdir(diff_dir)) <= \
                recorded_pool_files(records_dir):
            self.assertLess(time.monotonic(), deadline, "both temporary files recorded")
            time.sleep(0.01)
        agent = self.sandbox.agents[-1]
        agent.signal(signal.SIGKILL)
        tracer.kill()
        tracer.wait(timeout=30)
        agent.wait(timeout=30)
        left = sorted(os.listdir(diff_dir))
        self.assertEqual(len(left), 2, left)
        for name in left:
            self.assertRegex(name, r"^\.zo-part-[0-9a-f]{16}$")
        # The request's records (its pool and log directories; its temporary files) and
        # that of its scratch copy of the top file.
        self.assertEqual(len(os.listdir(records_dir)), 3)
        self.requests -= 1  # the killed request has no result line
        # While the agent is down, someone else puts a file of their own at the first
        # temporary name: the interrupted request's undo must not take it.
        other = os.path.join(diff_dir, left[0])
        with open(other + ".new", "w") as f:
            f.write("another's")
        os.rename(other + ".new", other)

        # Start-up unmounts the pool: the temporary files are out of its reach until a
        # request of the same task directory mounts the pool again; their record waits.
        self.sandbox.start_agent()
        in_pool = "%s/%s/K" % (ROOT, vm.uuid)
        self.sandbox.wait_for_log(r"kept for a later retry: pool %s is not mounted by a request "
                                  r"of %s" % (POOL, re.escape(in_pool)))
        # The pool directories' and the scratch copy's records go in the same replay,
        # which runs while the agent listens.
        deadline = time.monotonic() + 60
        while len(os.listdir(records_dir)) > 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(os.listdir(records_dir)), 1)
        self.assertEqual(sorted(os.listdir(diff_dir)), left)
        self.assert_pool_released()

        # The same diff again: once it has the pool mounted, what the interrupted one
        # left goes, then only final names are written.
        ack, _, code = self.dedup(vm, 3, "K", full_point="F", snapshot="zo-dd-k", disks=["vda"])
        self.assertEqual((ack["error_code"], code), (0, 0))
        self.sandbox.wait_for_log(r"interrupted dedup backup in pool %s, %s: %d temporary files "
                                  r"removed" % (POOL, re.escape(in_pool), len(left) - 1))
        self.sandbox.wait_for_log(r"%s in pool %s, %s is another file than the interrupted "
                                  r"backup made: kept" % (left[0], POOL, re.escape(in_pool)))
        self.assertEqual(sorted(os.listdir(diff_dir)),
                         sorted([left[0], "base.qcow2", "base.qcow2.bit", "mid.qcow2",
                                 "mid.qcow2.bit", "top.qcow2", "top.qcow2.bit"]))
        with open(other) as f:
            self.assertEqual(f.read(), "another's")
        self.assertEqual(os.listdir(records_dir), [])
        self.assert_pool_released()

    def test_killed_backup_leaves_nothing_looking_complete_and_its_retry_cleans_up(self):
        vm = BackupVm()
        self.addCleanup(vm.close)
        self.diff_ready_vm(vm, "zo-dd-r", "F")
        records_dir = self.sandbox.path("/var/lib/zo/records")
        copies = ["base.qcow2", "mid.qcow2"]
        diffs = sorted(n + e for n in ("base.qcow2", "mid.qcow2", "top.qcow2") for e in ("", ".bit"))
        # (name, task mode, calls held, when, delay, whether the first name to appear is
        # a final one, the names of the complete point). The copy road copies vda's
        # backing files (an external snapshot), the diff road compares vda's three.
        cases = [
            ("copy killed mid-copy", 1, "pwrite64", "", 2, False, copies),
            ("copy killed at its second rename", 1, "renameat,renameat2", "2", 120, True, copies),
            ("diff killed at its second rename", 3, "renameat,renameat2", "2", 120, True, diffs),
            ("diff killed at its fourth rename", 3, "renameat,renameat2", "4", 120, True, diffs),
        ]
        for number, (name, mode, calls, when, delay, final_first, names) in enumerate(cases):
            with self.subTest(name):
                time_point = "R%d" % number
                task_dir = self.pool_dir(vm, time_point)
                keys = dict(full_point="F", snapshot="zo-dd-r") if mode == 3 else dict(
                    external=True)
                tracer = self.delay_calls(calls, delay, when)
                conn = send_request(self.sandbox, self.request_body(vm, mode, time_point,
                                                                    disks=["vda"], **keys))
                self.addCleanup(conn.close)
                self.assertEqual(conn.read_ack().json()["error_code"], 0)
                # Killed once what is there is recorded with its identity (a file made a
                # moment before its identity reached the record is kept as not known).
                deadline = time.monotonic() + 120
                while time.monotonic() < deadline:
                    left = sorted(os.listdir(task_dir))
                    if left and (not final_first or any(
                            not n.startswith(".zo-part-") for n in left)) and \
                            set(left) <= recorded_pool_files(records_dir):
                        break
                    time.sleep(0.001)
                agent = self.sandbox.agents[-1]
                # Killed first: the held call never runs once its tracer has gone.
                agent.signal(signal.SIGKILL)
                tracer.kill()
                tracer.wait(timeout=30)
                agent.wait(timeout=30)
                conn.close()
                self.requests -= 1  # the killed request has no result line
                left = sorted(os.listdir(task_dir))
                finals = [n for n in left if not n.startswith(".zo-part-")]
                self.assertEqual(bool(finals), final_first, left)
                # Nothing incomplete looks complete: no diff without its bitmap, no copy
                # whose backing file is not there under its final name.
                for final in finals:
                    if mode == 3 and not final.endswith(".bit"):
                        self.assertIn(final + ".bit", finals)
                    backing = mode == 1 and qemu_info(os.path.join(task_dir, final)).get(
                        "backing-filename")
                    if backing:
                        self.assertIn(os.path.basename(backing), finals)

                # A restart leaves the files to the record until the pool is mounted again.
                self.sandbox.start_agent()
                in_pool = "%s/%s/%s" % (ROOT, vm.uuid, time_point)
                self.sandbox.wait_for_log(r"kept for a later retry: pool %s is not mounted by a "
                                          r"request of %s" % (POOL, re.escape(in_pool)))
                self.assertEqual(sorted(os.listdir(task_dir)), left)
                self.assert_pool_released()

                # The retry removes them all, then backs up as if nothing had happened.
                ack, records, code = self.dedup(vm, mode, time_point, disks=["vda"], **keys)
                self.assertEqual((ack["error_code"], code), (0, 0))
                self.assertEqual(len(split_files(records)), 2 if mode == 1 else 3)
                self.sandbox.wait_for_log(r"interrupted dedup backup in pool %s, %s: %d "
                                          r"temporary files removed"
                                          % (POOL, re.escape(in_pool), len(left)))
                self.assertEqual(sorted(os.listdir(task_dir)), names)
                if mode == 1:
                    self.local_chain(task_dir, ["mid.qcow2", "base.qcow2"])
                    run(["qemu-img", "compare", "-U", os.path.join(task_dir, "mid.qcow2"),
                         vm.vda_chain[1]])
                else:
                    full_dir = os.path.join(self.pool, ROOT, vm.uuid, "F")
                    self.assertEqual(
                        apply_diff(read_file(os.path.join(full_dir, "mid.qcow2")),
                                   read_file(os.path.join(task_dir, "mid.qcow2")),
                                   read_bitmap(os.path.join(task_dir, "mid.qcow2.bit"))),
                        read_file(vm.vda_chain[1]))
                deadline = time.monotonic() + 60
                while os.listdir(records_dir) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(os.listdir(records_dir), [])
                self.assert_pool_released()

    @staticmethod
    def sandbox_task_dir(vm, time_point):
        return MOUNT_DIR + "%s/%s/%s" % (ROOT, vm.uuid, time_point)


class DedupRemountTest(DedupTestCase):
    """A pool mounted afresh for every request, as a network pool is, with another
    device number each time: one ext4 image reached through two loop devices, an
    interrupted request mounting it through one and its retry through the other."""

    TIMES = ("L0", "L1")

    def setUp(self):
        super().setUp()
        self.vm = BackupVm()
        self.addCleanup(self.vm.close)
        staging = os.path.join(self.sandbox.workdir, "staging")
        for time_point in self.TIMES:
            os.makedirs(os.path.join(staging, ROOT, self.vm.uuid, time_point))
        image = os.path.join(self.sandbox.workdir, "pool.img")
        run(["truncate", "-s", "64M", image])
        run(["mkfs.ext4", "-q", "-F", "-d", staging, image])
        self.devices = []
        for _ in range(2):
            device = run(["losetup", "-f", "--show", image]).strip()
            # Detached once its last mount (the sandbox's, should a test fail) is gone.
            self.addCleanup(subprocess.run, ["losetup", "-d", device],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.devices.append(device)
        self.assertNotEqual(os.stat(self.devices[0]).st_rdev, os.stat(self.devices[1]).st_rdev)

    def hold_calls(self, calls, delay, when="", path=None):
        """Holds the agent's system calls `calls` for 300 s (delay: strace's "delay_enter"
        or "delay_exit"; when: strace's "when=" value; path: only those on that path as
        the sandbox names it). The tracer runs in the sandbox, where the agent's descriptors
        name such a path. Returns (tracer, held)."""
        trace_dir = tempfile.mkdtemp(prefix="zo-e2e-trace-")
        self.addCleanup(shutil.rmtree, trace_dir, True)
        trace_out = os.path.join(trace_dir, "trace")
        tracer = subprocess.Popen(
            ["nsenter", "-t", str(self.sandbox.keeper.pid), "-m", "--", "strace", "-f", "-qq",
             "-o", trace_out, "-p", str(self.sandbox.agents[-1].pid), "-e", "trace=" + calls,
             "-e", "signal=none", "-e", "inject=%s:%s=300000000%s"
             % (calls, delay, ":when=" + when if when else "")] +
            (["-P", path] if path else []),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tracer.wait)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill())
        deadline = time.monotonic() + 60
        while not os.path.exists(trace_out):
            self.assertIsNone(tracer.poll(), "tracer ended")
            self.assertLess(time.monotonic(), deadline, "tracer attached")
            time.sleep(0.05)
        time.sleep(1)  # the tracer reaches every thread

        def held():
            with open(trace_out) as f:
                return calls + "(" in f.read()
        return tracer, held

    def test_killed_backup_is_cleaned_by_its_retry_on_the_pool_mounted_again(self):
        records_dir = self.sandbox.path("/var/lib/zo/records")
        # (case, calls held, when held, which of them, whether they are those on the task
        # directory, whether the held file's identity is recorded). Right
        # after the create (the first openat() in the task directory, held on its way
        # back) only its name is; once it is written, its identity too.
        cases = [
            ("killed right after a pool file's create", "openat", "delay_exit", "1", True,
             False),
            ("killed at a pool file's first write", "pwrite64", "delay_enter", "", False, True),
        ]
        for number, (case, calls, delay, when, on_dir, identified) in enumerate(cases):
            with self.subTest(case):
                time_point = self.TIMES[number]
                in_pool = "%s/%s/%s" % (ROOT, self.vm.uuid, time_point)
                first, retry = self.devices[number], self.devices[1 - number]
                set_standin_mode(self.sandbox, first, "device")
                tracer, held = self.hold_calls(calls, delay, when,
                                               MOUNT_DIR + in_pool if on_dir else None)
                conn = send_request(self.sandbox, self.request_body(
                    self.vm, 1, time_point, disks=["vda"], external=True))
                self.addCleanup(conn.close)
                self.assertEqual(conn.read_ack().json()["error_code"], 0)
                task_dir = self.sandbox.path(MOUNT_DIR + in_pool)
                deadline = time.monotonic() + 120
                while not (held() and os.path.isdir(task_dir) and os.listdir(task_dir)):
                    self.assertLess(time.monotonic(), deadline, "pool file made and held")
                    time.sleep(0.01)
                left = os.listdir(task_dir)
                self.assertEqual(len(left), 1, left)
                self.assertRegex(left[0], r"^\.zo-part-[0-9a-f]{16}$")
                self.assertEqual(left[0] in recorded_pool_files(records_dir), identified)
                self.assertEqual(os.stat(task_dir).st_dev, os.stat(first).st_rdev)
                # Killed first: the held call never returns once its tracer has gone.
                agent = self.sandbox.agents[-1]
                agent.signal(signal.SIGKILL)
                tracer.kill()
                tracer.wait(timeout=30)
                agent.wait(timeout=30)
                conn.close()
                self.requests -= 1  # the killed request has no result line

                # Start-up unmounts the pool; the file waits for a request that mounts it
                # again.
                self.sandbox.start_agent()
                self.sandbox.wait_for_log(r"kept for a later retry: pool %s is not mounted by "
                                          r"a request of %s" % (POOL, re.escape(in_pool)))
                self.assert_pool_released()

                # The retry mounts the pool through the other device: the file is still
                # the interrupted request's, removed before anything is written.
                set_standin_mode(self.sandbox, retry, "device")
                ack, records, code = self.dedup(self.vm, 1, time_point, disks=["vda"],
                                                external=True)
                self.assertEqual((ack["error_code"], code), (0, 0))
                self.assertEqual(len(split_files(records)), 2)
                self.sandbox.wait_for_log(r"interrupted dedup backup in pool %s, %s: 1 "
                                          r"temporary files removed"
                                          % (POOL, re.escape(in_pool)))
                self.assertEqual(os.listdir(records_dir), [])
                self.assert_pool_released()
                inspect = os.path.join(self.sandbox.workdir, "inspect")
                os.makedirs(inspect, exist_ok=True)
                self.sandbox.run(["mount", "-t", "ext4", "-o", "ro", retry, inspect])
                try:
                    self.assertEqual(
                        sorted(os.listdir(self.sandbox.path(inspect) + "/" + in_pool)),
                        ["base.qcow2", "mid.qcow2"])
                finally:
                    self.sandbox.run(["umount", inspect])
