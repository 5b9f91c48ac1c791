"""A restored disk is allocated as the point's file was (code 6, REBUILD and ORIGIN): a
24 MiB raw disk made fully allocated, and a qcow2 made with preallocation=falloc, come
back allocated whole; the same disks made sparse stay sparse. A pool whose file system
cannot take a disk allocated whole refuses the restore before anything changes.
"""

import os
import subprocess
import uuid

from backup_fixture import MIB, run
from test_whole_vm_recovery import (ORIGIN, REBUILD, Pool, RecoveryTestCase, guest_content,
                                    raw_disk_point)
from test_benign_points import SmallPool
from test_restore_crash import all_threads_traced, wait_until
from zo_harness import define_domain, remove_domain

SIZE = 24 * MIB
STORAGE_NOT_ENOUGH = 200


def allocated(path):
    return os.stat(path).st_blocks * 512


class AllocatedVm:
    """A VM of one 24 MiB disk of fmt in pool (started here), `written` bytes of it
    written; allocated whole (preallocation=falloc) or sparse."""

    def __init__(self, test, pool, fmt, whole, written=MIB):
        self.name = "zo-e2e-alloc-" + uuid.uuid4().hex[:10]
        self.uuid = str(uuid.uuid4())
        self.fmt = fmt
        self.disk = pool.path(self.name + "." + fmt)
        run(["qemu-img", "create", "-q", "-f", fmt] +
            (["-o", "preallocation=falloc"] if whole else []) + [self.disk, str(SIZE)])
        run(["qemu-io", "-f", fmt, "-c", "write -P 0x5a %d %d" % (4 * MIB, written), self.disk])
        os.chmod(self.disk, 0o644)
        if not pool.started:
            pool.start()
        # An ORIGIN restore starts the VM: stopped before it is undefined.
        test.addCleanup(remove_domain, self.name)
        define_domain(
            "<domain type='qemu'><name>%s</name><uuid>%s</uuid><memory unit='MiB'>32</memory>"
            "<vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='%s'/>"
            "<source file='%s'/><target dev='vda' bus='virtio'/></disk></devices></domain>"
            % (self.name, self.uuid, fmt, self.disk))


class RestoredAllocationTest(RecoveryTestCase):

    def assert_allocated_as(self, path, source, whole):
        """path, restored from the file source, allocated whole (every byte of its length)
        where source was made so, else as sparse as source."""
        if whole:
            self.assertGreaterEqual(allocated(path), os.stat(path).st_size, path)
            self.assertGreaterEqual(allocated(path), source, path)
        else:
            self.assertLess(allocated(path), 4 * MIB, path)

    def test_a_disk_comes_back_allocated_as_the_points_was(self):
        pool = Pool("alloc")
        self.addCleanup(pool.close)
        for fmt in ("raw", "qcow2"):
            for whole in (True, False):
                with self.subTest(fmt=fmt, whole=whole):
                    vm = AllocatedVm(self, pool, fmt, whole)
                    source = allocated(vm.disk)
                    self.assertEqual(source >= SIZE, whole, source)
                    point = self.back_up(vm)
                    content = guest_content(vm.disk, self.scratch)
                    name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                    ack, _ = self.restore(point, REBUILD, name=name)
                    self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                    rebuilt = self.target.path("%s_%s" % (name, os.path.basename(vm.disk)))
                    self.assert_allocated_as(rebuilt, source, whole)
                    self.assertEqual(guest_content(rebuilt, self.scratch), content)

                    run(["qemu-io", "-f", fmt, "-c", "write -P 0x33 0 %d" % MIB, vm.disk])
                    ack, _ = self.restore(point, ORIGIN, name=vm.name)
                    self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                    self.assert_allocated_as(vm.disk, source, whole)
                    self.assertEqual(guest_content(vm.disk, self.scratch), content)


class AllocationSpaceTest(RecoveryTestCase):
    """A pool of about 28 MiB free: a 24 MiB disk allocated whole fits once (its 8 MiB of
    data, written into the blocks allocated for it, take no more room), not a second
    time beside it, where nothing changes; a sparse one of 1 MiB fits beside it."""

    def setUp(self):
        # Mounted before the sandbox is made: the agent sees it as libvirtd does.
        self.small = SmallPool(40)
        self.addCleanup(self.small.close)
        super().setUp()
        run(["fallocate", "-l", str(4 * MIB), self.small.pool.path("filler")])
        self.small.pool.start()

    def test_a_disk_allocated_whole_fits_once_and_then_is_refused_before_anything_changes(self):
        source = Pool("alloc")
        self.addCleanup(source.close)
        for round, whole in (("fits", True), ("refused", True), ("sparse", False)):
            with self.subTest(round=round):
                vm = AllocatedVm(self, source, "raw", whole, written=(8 if whole else 1) * MIB)
                point = self.back_up(vm)
                before = sorted(os.listdir(self.small.pool.dir))
                name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
                ack, _ = self.restore(point, REBUILD, pool=self.small.pool.name, name=name)
                volume = self.small.pool.path("%s_%s" % (name, os.path.basename(vm.disk)))
                if round == "refused":
                    self.assertEqual(ack, {"error_code": STORAGE_NOT_ENOUGH})
                    self.assertEqual(sorted(os.listdir(self.small.pool.dir)), before)
                    self.sandbox.wait_for_log(r"pool %s lacks space" % self.small.pool.name)
                    continue
                self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
                if whole:
                    self.assertGreaterEqual(allocated(volume), SIZE)
                else:
                    self.assertLess(allocated(volume), 4 * MIB)


class SlowAllocationTest(RecoveryTestCase):
    """A pool whose file system cannot allocate (fallocate answers EOPNOTSUPP, as on an
    NFS mount): the C library writes a byte in each block instead, here each of those
    writes slowed, with ReplayTimeout=10. A 256 MiB raw disk allocated whole then takes far
    longer than a step of the restore may, and each step of it a tenth of one: room for a
    tracer slowed by a busy host."""

    def test_a_disk_allocated_whole_without_fallocate_is_allocated_in_steps(self):
        self.sandbox.agents[-1].stop()
        self.sandbox.write_agent_conf("ReplayTimeout=10\n")
        self.sandbox.start_agent()
        capacity = 256 * MIB
        content = b"\x5b" * MIB
        point = raw_disk_point(str(uuid.uuid4()), "zo-e2e-falloc", "/vms/disk.img", content,
                               capacity)
        agent = self.sandbox.agents[-1]
        # 400 us a write: 65536 blocks take more than 26 s, the 2048 of a step under one.
        tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-p", str(agent.pid),
             "-e", "trace=fallocate,pwrite64", "-e", "inject=fallocate:error=EOPNOTSUPP",
             "-e", "inject=pwrite64:delay_enter=400"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(tracer.wait)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill())
        wait_until(lambda: all_threads_traced(agent.pid, tracer), "tracer attached")

        name = "zo-e2e-new-" + uuid.uuid4().hex[:8]
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0}, self.sandbox.log_text()[-3000:])
        volume = self.target.path(name + "_disk.img")
        self.assertGreaterEqual(allocated(volume), capacity)
        with open(volume, "rb") as f:
            self.assertEqual(f.read(), content + bytes(capacity - MIB))
