"""Restores interrupted at the awkward moments: the agent stopped the instant libvirt has
made a volume (before the agent's next step), and a pool that is inactive when the agent
starts again with the record pending. Each ends with the same request retried
successfully and nothing of the interrupted attempt left in the pool, the scratch area
or the records.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

import test_restore_crash as crash
from test_restore_crash import CLEANED, RECORDS, domain_defined, records_replayed, wait_until
from backup_fixture import MIB
from test_whole_vm_recovery import ORIGIN, REBUILD, Pool, RecoveryTestCase, guest_content, quiet
from zo_harness import virsh

KEPT = r"interrupted work (.*) kept for a later retry"


class PersistentPool(Pool):
    """A dir pool that survives pool-destroy, so it can be started again."""

    def start(self):
        virsh("pool-define-as", self.name, "dir", "--target", self.dir)
        self.defined = True
        virsh("pool-start", self.name)
        self.started = True

    def close(self):
        super().close()
        if getattr(self, "defined", False):
            quiet(["virsh", "-c", "qemu:///system", "pool-undefine", self.name])


class InterruptedWorkTest(RecoveryTestCase):
    open_restore = crash.RestoreCrashTest.open_restore
    stalled_restore = crash.RestoreCrashTest.stalled_restore
    crash_and_restart = crash.RestoreCrashTest.crash_and_restart
    whole_restore = crash.RestoreCrashTest.whole_restore

    def rebuild_name(self):
        return "zo-e2e-new-" + uuid.uuid4().hex[:10]

    def assert_retry_succeeds(self, point, name, want):
        ack, _ = self.restore(point, REBUILD, name=name)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.target.path(name + "_base.img"), self.scratch), want)
        # The chain arrives collapsed into its base, beside the second disk.
        self.assertEqual(self.target.files(), [name + "_base.img", name + "_data.raw"])
        self.assert_no_scratch()

    def test_stopped_right_after_libvirt_made_the_volume(self):
        # The agent is frozen the moment the volume file shows in the pool, before it can
        # write to it or note anything more, then killed.
        self.vm = self.source_vm()
        point = self.back_up(self.vm)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        name = self.rebuild_name()
        agent = self.sandbox.agents[-1]
        conn = self.open_restore(point, REBUILD, name)
        first = name + "_top.qcow2"
        deadline = time.monotonic() + 60
        while first not in os.listdir(self.target.dir):
            self.assertLess(time.monotonic(), deadline, "volume never made")
        agent.signal(signal.SIGSTOP)
        self.assertEqual(self.target.files(), [first])
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        self.crash_and_restart(conn, 0)
        self.assertEqual(self.target.files(), [])
        self.assertFalse(domain_defined(name))
        self.assert_retry_succeeds(point, name, want)

    def test_pool_inactive_at_start_is_cleaned_once_active_again(self):
        self.target = PersistentPool("dst")
        self.addCleanup(self.target.close)
        self.target.start()
        self.vm = self.source_vm()
        point = self.back_up(self.vm)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        name = self.rebuild_name()
        first = name + "_top.qcow2"
        conn = self.stalled_restore(point, REBUILD, name, 0)
        wait_until(lambda: first in self.target.files(), "volume made")
        self.sandbox.agents[-1].stop()
        conn.sock.close()
        virsh("pool-destroy", self.target.name)
        self.sandbox.start_agent()
        # The volume cannot be reached: the record stays and the log says why.
        self.sandbox.wait_for_log(KEPT)
        self.assertEqual(self.target.files(), [first])
        self.assertTrue(os.listdir(self.sandbox.path(RECORDS)))
        self.assertNotRegex(self.sandbox.log_text(), CLEANED)

        virsh("pool-start", self.target.name)
        # The retry thread comes back to it within its interval.
        records_replayed(self.sandbox, timeout=40)
        self.sandbox.wait_for_log(CLEANED)
        self.assertEqual(self.target.files(), [])
        self.assertFalse(domain_defined(name))
        self.assert_no_scratch()
        self.assert_retry_succeeds(point, name, want)

    def test_killed_after_the_origin_vm_was_undefined(self):
        # The staged volume's move into place is held (a delay put on the rename by a
        # tracer) once the VM is undefined, and the agent is killed there: the restart
        # finishes the swap from the record and defines the VM on the restored data.
        self.vm = self.source_vm(interface=False)
        want = guest_content(self.vm.vda_chain[0], self.scratch)
        point = self.back_up(self.vm, ["vda"])
        self.vm.write("top.qcow2", "qcow2", 0x77, 0, MIB)  # changed after the backup
        agent = self.sandbox.agents[-1]
        trace_dir = tempfile.mkdtemp(prefix="zo-e2e-trace-")
        self.addCleanup(shutil.rmtree, trace_dir, True)
        trace_out = os.path.join(trace_dir, "trace")
        tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", trace_out, "-p", str(agent.pid),
             "-e", "trace=renameat2", "-e", "inject=renameat2:delay_enter=300000000"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: tracer.poll() is None and tracer.kill())
        self.addCleanup(tracer.wait)
        wait_until(lambda: os.path.exists(trace_out), "tracer attached")
        time.sleep(1)  # the tracer reaches every thread
        conn = self.whole_restore(point, ORIGIN)
        def held():
            with open(trace_out) as f:
                return "renameat2(" in f.read()
        wait_until(held, "staged volume's move held", timeout=120)
        self.assertFalse(domain_defined(self.vm.name))
        self.assertIn("base.img.zo-rcv", os.listdir(self.vm.pool.dir))
        # Killed while held; the tracer goes next, so the held rename is never run
        # (a task with a fatal signal pending skips it) and the dead threads are reaped.
        agent.signal(signal.SIGKILL)
        tracer.kill()
        tracer.wait(timeout=30)
        agent.wait(timeout=30)
        self.sandbox.start_agent()
        conn.sock.close()
        self.sandbox.wait_for_log(CLEANED)
        self.assertRegex(self.sandbox.log_text(), r"interrupted restore .* cleaned: completed")
        self.assertTrue(domain_defined(self.vm.name))
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])
        self.assert_no_scratch()
        ack, _ = self.restore(point, ORIGIN)
        self.assertEqual(ack, {"error_code": 0})
        self.assertEqual(guest_content(self.vm.path("base.img"), self.scratch), want)
        self.assertEqual(sorted(os.listdir(self.vm.pool.dir)), ["base.img", "cd.iso", "data.raw"])
        self.assert_no_scratch()


if __name__ == "__main__":
    unittest.main()
