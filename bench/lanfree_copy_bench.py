#!/usr/bin/env python3
"""LAN-free backup copy rate of the agent beside cp into the same LUN.

A VM's disk is a small qcow2 overlay on a 1 GiB raw base file (random data); a LAN-free
backup (control code 14, transport mode 4, external snapshot, full) copies the base
file onto an ext4 file system on a loop device, the agent's LUN, and
`cp --reflink=never` copies the same file into the same mount. Both start with the
source in the page cache and end when their copy is on the LUN: the agent writes each
file through before it names it, and cp's copy is synced (`sync --data`) inside its
timing. The agent's copy runs from its
acknowledgement (the chains are known) to its closing record; the whole request, with
the libvirt connection and the qemu-img queries before it, is printed beside. Prints
the rates and the ratio (medians of a few alternating rounds). Run by hand as root with a libvirtd answering:

    python3 bench/lanfree_copy_bench.py [--agent build/bin/d3odiv_agent] [--size-mib 1024]

Not a test: it asserts nothing but that every copy succeeded and is byte-identical.
"""

import filecmp
import os
import shutil
import subprocess
import tempfile
import time

import zo_bench_agent as bench

import zo_client  # noqa: E402
import zo_harness  # noqa: E402

LAN_FREE = 4


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Vm(bench.PooledVm):
    """A dir pool with base.raw and top.qcow2 over it, and a domain on top.qcow2."""

    def __init__(self, workdir, size):
        self.dir = os.path.join(workdir, "vm")
        os.mkdir(self.dir, 0o755)
        self.base = os.path.join(self.dir, "base.raw")
        bench.random_file(self.base, size)
        top = os.path.join(self.dir, "top.qcow2")
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", self.base, "-F", "raw", top])
        super().__init__(self.dir, top, "zo-bench-lf-")


def run_agent(sandbox, vm, lun, task_id):
    point = os.path.join(lun, "point-%d" % task_id)
    conn = zo_client.Connection(sandbox.connect(), timeout=600)
    with conn:
        start = time.monotonic()
        conn.send_request({"ctl_code": 14, "task_id": task_id, "vm_uuid": vm.uuid,
                           "transport_mode": LAN_FREE, "download_type": 0, "is_full": True,
                           "external_snap": True, "backup_disks": ["vda"],
                           "lanfree_backup_dir": point, "prev_full_backup_dir": ""})
        ack = conn.read_ack().json()
        acked = time.monotonic()
        if ack.get("error_code") != 0:
            raise RuntimeError("backup answered %r" % ack)
        while True:
            record = zo_client.DATA_RECORD.unpack(conn.recv_exact(zo_client.DATA_RECORD.size))
            if record[2] != zo_client.TRANSMITTING:
                break
        end = time.monotonic()
    if record[2] != zo_client.TRANSMITTED:
        raise RuntimeError("the copy ended with %r" % (record,))
    return end - start, end - acked, sandbox.path(os.path.join(point, "base.raw"))


def run_cp(source, dest):
    start = time.monotonic()
    run(["cp", "--reflink=never", source, dest])
    run(["sync", "--data", dest])
    return time.monotonic() - start


def main():
    args = bench.parse_args(__doc__, "where the VM and the LUN image go")
    size = args.size_mib << 20
    workdir = tempfile.mkdtemp(prefix="zo-bench-", dir=args.dir)
    os.chmod(workdir, 0o755)
    vm = sandbox = None
    request_times = []
    try:
        vm = Vm(workdir, size)
        image = os.path.join(workdir, "lun.img")
        # Allocated on the host beforehand, so that neither copy pays for growing it.
        with open(image, "wb") as f:
            os.posix_fallocate(f.fileno(), 0, 2 * size + (256 << 20))
        run(["mkfs.ext4", "-q", "-F", image])
        sandbox = zo_harness.Sandbox()
        lun = os.path.join(workdir, "lun")
        os.mkdir(lun)
        # The agent's LUN is a mount only its sandbox sees; cp reaches it from outside.
        sandbox.run(["mount", "-o", "loop", image, lun])
        # LAN-free copies go only below LUN mounts under LunMountRoots.
        sandbox.write_agent_conf("LunMountRoots=%s\n" % workdir)
        sandbox.start_agent()
        cp_dest = sandbox.path(os.path.join(lun, "cp.raw"))

        # Each copy is removed after its run: both write into the same empty LUN.
        def cp(_):
            bench.warm(vm.base)
            elapsed = run_cp(vm.base, cp_dest)
            if not filecmp.cmp(cp_dest, vm.base, shallow=False):
                raise RuntimeError("cp's copy differs from its source")
            os.unlink(cp_dest)
            return elapsed

        def agent(task_id):
            bench.warm(vm.base)
            total, copying, copy = run_agent(sandbox, vm, lun, task_id)
            if not filecmp.cmp(copy, vm.base, shallow=False):
                raise RuntimeError("the LAN-free copy differs from its source")
            shutil.rmtree(os.path.dirname(copy))
            request_times.append(total)
            return copying

        cp_time, agent_time = bench.alternate(args.rounds, cp, agent)
    finally:
        if sandbox is not None:
            sandbox.close()
        if vm is not None:
            vm.close()
        shutil.rmtree(workdir, ignore_errors=True)

    request = sorted(request_times)[len(request_times) // 2]
    mb = size / 1e6
    print("disk                  %d MiB raw onto ext4 on a loop device, median of %d rounds"
          % (args.size_mib, args.rounds))
    print("cp --reflink=never    %7.1f MB/s (%.2f s)" % (mb / cp_time, cp_time))
    print("agent, whole request  %7.1f MB/s (%.2f s: libvirt, qemu-img info, XML, copy)"
          % (mb / request, request))
    print("agent, copy           %7.1f MB/s (%.2f s: acknowledgement to closing record)"
          % (mb / agent_time, agent_time))
    print("LAN-free copy ratio   %7.1f %% of cp (whole request: %.1f %%)"
          % (100.0 * cp_time / agent_time, 100.0 * cp_time / request))


if __name__ == "__main__":
    main()
