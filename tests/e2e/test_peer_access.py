"""What an unauthenticated peer can make the root agent read, write and delete, tried
with the values an attacker would send.

Disk downloads (control code 14, download type 2) stream only volumes of storage
pools that are regular files or block devices; everything else gets the missing
file's answer: a lone TRANS_FAILED record and result 63. LAN-free directories must
lie below a LUN (an ext4 file system mounted below a LunMountRoots directory, here
the test's own directory) and outside every pool's directory; a refused one fails
the request with a TRANS_FAILED record and result 1041, and nothing is created. A
/home-like partition of the host (an ext4 file system mounted outside the roots) is
no LUN. The chain
walk reads every file with an explicit format, so a guest's raw disk that carries a
qcow2 header cannot make the agent stream another file.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

from backup_fixture import (MIB, BackupVmTestCase, mount_lun, plant_home, result_code, run,
                            sha256, sha256_file, tree_state)
from zo_client import TRANSMITTED, TRANS_FAILED, TRANSMITTING
from zo_harness import define_domain, remove_domain, send_request, virsh

LAN, LAN_FREE = 1, 4
BOTH, CHAINS_ONLY, ONE_FILE = 0, 1, 2


class PeerAccessTest(BackupVmTestCase):

    def setUp(self):
        super().setUp()
        # LUNs below the test's own directory, which libvirtd outside the sandbox sees too.
        self.sandbox.write_agent_conf("LunMountRoots=%s\n" % self.sandbox.workdir)
        self.sandbox.start_agent()
        self.lun = mount_lun(self.sandbox, 64, os.path.join(self.sandbox.workdir, "lun"))
        self.scratch = tempfile.mkdtemp(prefix="zo-e2e-access-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.task_id = 0

    def request(self, **keys):
        self.task_id += 1
        body = {"ctl_code": 14, "task_id": self.task_id, "vm_uuid": self.vm.uuid,
                "transport_mode": LAN, "download_type": BOTH}
        body.update(keys)
        return send_request(self.sandbox, body)

    def download(self, path):
        """Download type 2 of `path`: (content, closing finish state, result code)."""
        with self.request(download_type=ONE_FILE, disk_path=path, offset=0) as conn:
            content, finish = conn.read_file_stream()
            self.assertTrue(conn.closed_without_data())
        return content, finish, result_code(self.sandbox, self.task_id)

    def on_lun(self, *names):
        """The test's view of a path on the sandbox's LUN."""
        return self.sandbox.path(os.path.join(self.lun, *names))

    # Reading ---------------------------------------------------------------------

    def test_download_streams_only_disk_files_of_storage_pools(self):
        outside = os.path.join(self.scratch, "not-a-volume.raw")
        with open(outside, "wb") as f:
            f.write(b"\x42" * 4096)
        fifo = os.path.join(self.scratch, "fifo")
        os.mkfifo(fifo)
        # A link inside the pool's directory is listed as a volume by libvirt; what it
        # leads to is not one.
        link = self.vm.path("zo-link.raw")
        os.symlink("/etc/hostname", link)
        self.addCleanup(os.unlink, link)
        virsh("pool-refresh", self.vm.pool)
        cases = [
            "/etc/hostname",
            "/etc/shadow",
            "/proc/self/environ",
            "/dev/zero",
            outside,
            fifo,                                            # must not block
            link,
            self.vm.dir + "/../../etc/hostname",
            "relative/" + os.path.basename(self.vm.vdb),
            os.path.join(self.scratch, "missing.raw"),
        ]
        for path in cases:
            with self.subTest(disk_path=path):
                started = time.monotonic()
                self.assertEqual(self.download(path), (b"", TRANS_FAILED, 63))
                self.assertLess(time.monotonic() - started, 60)
        self.sandbox.wait_for_log(r"refused to read %s" % fifo)
        self.assertFalse(os.path.lexists(os.path.join(self.scratch, "missing.raw")))

        # The VM's own disk files still stream, also named through a clean detour.
        for path in (self.vm.vdb, self.vm.vda_chain[2],
                     os.path.join(self.vm.dir, ".", os.path.basename(self.vm.vdb))):
            with self.subTest(disk_path=path):
                content, finish, code = self.download(path)
                self.assertEqual((finish, code), (TRANSMITTED, 0))
                self.assertEqual(sha256(content), sha256_file(path))

    # Writing and deleting -----------------------------------------------------------

    def lan_free(self, directory, **keys):
        """A LAN-free backup of vdb into `directory`; (records after the acknowledgement,
        result code)."""
        keys.setdefault("backup_disks", ["vdb"])
        keys.setdefault("is_full", True)
        with self.request(transport_mode=LAN_FREE, lanfree_backup_dir=directory,
                          **keys) as conn:
            self.assertEqual(conn.read_ack().json()["error_code"], 0)
            records = []
            while True:
                offset, length, finish, _ = conn.read_record()
                records.append((offset, length, finish))
                if finish != TRANSMITTING:
                    break
            self.assertTrue(conn.closed_without_data())
        return records, result_code(self.sandbox, self.task_id, timeout=120)

    def test_lan_free_directories_off_the_lun_are_refused_and_not_created(self):
        pool_copy = self.vm.path("copy")
        cases = [
            # directory named in the request -> the path that must not appear
            ("relative/point", os.path.join(self.sandbox.workdir, "relative")),
            (self.lun + "/a/../point", self.on_lun("point")),
            (self.lun + "/./point", self.on_lun("point")),
            (os.path.join(self.sandbox.workdir, "on-root"),
             os.path.join(self.sandbox.workdir, "on-root")),
            ("/run/zo/point", self.sandbox.path("/run/zo/point")),       # tmpfs
            (self.lun, None),                                            # the mount point
            (pool_copy, pool_copy),
            (self.vm.dir, None),                  # would overwrite the VM's own disks
        ]
        before = {p: sha256_file(p) for p in [self.vm.vdb] + self.vm.vda_chain}
        for directory, must_not_exist in cases:
            with self.subTest(lanfree_backup_dir=directory):
                records, code = self.lan_free(directory)
                self.assertEqual((records, code), ([(0, 0, TRANS_FAILED)], 1041))
                if must_not_exist:
                    self.assertFalse(os.path.lexists(must_not_exist))
        self.assertEqual({p: sha256_file(p) for p in before}, before)
        self.assertEqual(os.listdir(self.on_lun()), ["lost+found"])

        # A storage pool whose directory lies on the LUN: libvirtd, outside the sandbox,
        # sees the directory below the unmounted mount point; the agent sees it on the LUN.
        pool_dir = os.path.join(self.lun, "pool")
        os.mkdir(pool_dir)
        os.mkdir(self.on_lun("pool"))
        pool = "zo-e2e-lunpool-" + uuid.uuid4().hex[:12]
        virsh("pool-create-as", pool, "dir", "--target", pool_dir)
        self.addCleanup(subprocess.run, ["virsh", "-c", "qemu:///system", "pool-destroy", pool],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        for directory in (pool_dir, pool_dir + "/point"):
            with self.subTest(lanfree_backup_dir=directory):
                records, code = self.lan_free(directory)
                self.assertEqual((records, code), ([(0, 0, TRANS_FAILED)], 1041))
        self.assertEqual(os.listdir(self.on_lun("pool")), [])
        self.sandbox.wait_for_log(r"inside storage pool directory %s" % pool_dir)

        # The previous full backup's directory is held to the same rule.
        records, code = self.lan_free(self.lun + "/diff", prev_full_backup_dir=self.vm.dir,
                                      snapshot_name="zo-any")
        self.assertEqual((records, code), ([(0, 0, TRANS_FAILED)], 1041))
        self.assertFalse(os.path.lexists(self.on_lun("diff")))
        self.sandbox.wait_for_log(r"refused directory %s .*not below a mounted LUN"
                                  % self.vm.dir)

    def test_a_partition_outside_the_roots_is_no_lun(self):
        # A /home-like disk of the host: an ext4 file system mounted outside the roots.
        home = mount_lun(self.sandbox, 16, os.path.join(self.scratch, "home"))
        plant_home(self.sandbox.path(home))
        canary = tree_state(self.sandbox.path(home))
        with open("/proc/%d/mounts" % self.sandbox.keeper.pid) as f:
            mounts = f.read()
        for directory in (home + "/bob", home + "/bob/.ssh", home + "/new"):
            with self.subTest(lanfree_backup_dir=directory):
                records, code = self.lan_free(directory, backup_disks=["vda"],
                                              external_snap=True)
                self.assertEqual((records, code), ([(0, 0, TRANS_FAILED)], 1041))
        self.assertEqual(tree_state(self.sandbox.path(home)), canary)
        with open("/proc/%d/mounts" % self.sandbox.keeper.pid) as f:
            self.assertEqual(f.read(), mounts)
        self.sandbox.wait_for_log(r"refused directory %s/bob .*not below a mounted LUN" % home)
        # The LUN beside it takes the same backup.
        records, code = self.lan_free(self.lun + "/point", backup_disks=["vda"],
                                      external_snap=True)
        self.assertEqual((records[-1], code), ((0, 0, TRANSMITTED), 0))
        self.assertIn(self.vm.uuid + ".xml", os.listdir(self.on_lun("point")))

    def test_hostile_vm_uuids_write_nothing(self):
        # The domain XML file in the LAN-free directory is named after the VM's uuid.
        for vm_uuid in ("../../../etc/x", "/etc/x", "..", "a/b", "u" * 5000):
            with self.subTest(vm_uuid=vm_uuid[:40]):
                with self.request(vm_uuid=vm_uuid, transport_mode=LAN_FREE,
                                  lanfree_backup_dir=self.lun + "/point",
                                  backup_disks=["vdb"], is_full=True) as conn:
                    self.assertEqual(conn.read_ack().json()["error_code"], 1033)
                    self.assertTrue(conn.closed_without_data())
                self.assertEqual(result_code(self.sandbox, self.task_id), 1033)
        self.assertEqual(os.listdir(self.on_lun()), ["lost+found"])
        self.assertFalse(os.path.lexists(self.sandbox.path("/etc/x.xml")))

        # Forms of this VM's uuid that libvirt's lookup takes too (a space, a line break,
        # no dashes, upper case): the file is named after libvirt's own string of the VM.
        forms = (" " + self.vm.uuid, self.vm.uuid + "\n", self.vm.uuid.replace("-", ""),
                 self.vm.uuid.upper())
        for n, vm_uuid in enumerate(forms):
            with self.subTest(vm_uuid=vm_uuid):
                records, code = self.lan_free("%s/form%d" % (self.lun, n), vm_uuid=vm_uuid)
                self.assertEqual((records[-1], code), ((0, 0, TRANSMITTED), 0))
                self.assertEqual(sorted(os.listdir(self.on_lun("form%d" % n))),
                                 sorted(["data.raw", self.vm.uuid + ".xml"]))

    def test_a_failed_request_deletes_only_a_directory_it_created(self):
        # The qcow2 disk has no internal snapshot of that name: the copy fails after it
        # was made.
        existing = self.on_lun("existing")
        os.mkdir(existing)
        with open(os.path.join(existing, "kept"), "w") as f:
            f.write("kept")
        for directory in (self.lun + "/existing", self.lun + "//existing/"):
            with self.subTest(lanfree_backup_dir=directory):
                records, code = self.lan_free(directory, snapshot_name="zo-no-such-snapshot",
                                              backup_disks=["vda"])
                self.assertEqual(records[-1], (0, 0, TRANS_FAILED))
                self.assertNotEqual(code, 0)
                with open(os.path.join(existing, "kept")) as f:
                    self.assertEqual(f.read(), "kept")

        # A link on the LUN to a directory it holds: resolved once, and the directory it
        # leads to was not made by the request, so it stays.
        os.symlink(os.path.join(self.lun, "existing"), self.on_lun("link"))
        records, code = self.lan_free(self.lun + "/link", snapshot_name="zo-no-such-snapshot",
                                      backup_disks=["vda"])
        self.assertEqual(records[-1], (0, 0, TRANS_FAILED))
        self.assertTrue(os.path.exists(os.path.join(existing, "kept")))

        # Every directory the request made goes, not only the last.
        records, code = self.lan_free(self.lun + "/new/deeper/point",
                                      snapshot_name="zo-no-such-snapshot",
                                      backup_disks=["vda"])
        self.assertEqual(records[-1], (0, 0, TRANS_FAILED))
        self.assertNotEqual(code, 0)
        self.assertFalse(os.path.lexists(self.on_lun("new")))

    def test_a_link_or_fifo_at_the_definitions_name_is_replaced_not_written_through(self):
        # What a LUN holds is not the agent's: a point directory may come with anything
        # planted at the name of the definition file.
        # A file of the host outside the LUN, in the test's own directory.
        canary = os.path.join(self.sandbox.workdir, "zo-canary")
        with open(canary, "w") as f:
            f.write("host")
        for kind in ("link", "fifo"):
            with self.subTest(kind=kind):
                point = self.on_lun(kind)
                os.mkdir(point)
                planted = os.path.join(point, self.vm.uuid + ".xml")
                if kind == "link":
                    os.symlink(canary, planted)
                else:
                    os.mkfifo(planted)
                records, code = self.lan_free(self.lun + "/" + kind, external_snap=True,
                                              backup_disks=["vda"])
                self.assertEqual((records[-1], code), ((0, 0, TRANSMITTED), 0))
                self.assertTrue(os.path.isfile(planted) and not os.path.islink(planted))
                with open(planted) as f:
                    self.assertIn(self.vm.uuid, f.read())
                self.assertEqual([n for n in os.listdir(point) if n.startswith(".zo-part-")], [])
        with open(canary) as f:
            self.assertEqual(f.read(), "host")


class HostileRawDiskTest(BackupVmTestCase):
    """A raw disk whose guest wrote a qcow2 header naming a backing file into it."""

    def setUp(self):
        super().setUp()
        self.sandbox.start_agent()
        tag = uuid.uuid4().hex[:12]
        self.dir = tempfile.mkdtemp(prefix="zo-e2e-rawhdr-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.secret = os.path.join(self.dir, "other-vm.raw")
        with open(self.secret, "wb") as f:
            f.write(b"\x5e" * MIB)
        # What a guest can write into its own raw disk: a qcow2 header that names
        # another file of the pool as its backing file.
        self.disk = os.path.join(self.dir, "guest.raw")
        run(["qemu-img", "create", "-q", "-f", "qcow2", "-b", self.secret, "-F", "raw",
             self.disk, "1M"])
        self.pool = "zo-e2e-rawpool-" + tag
        virsh("pool-create-as", self.pool, "dir", "--target", self.dir)
        self.addCleanup(subprocess.run, ["virsh", "-c", "qemu:///system", "pool-destroy",
                                         self.pool], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=120)
        self.name = "zo-e2e-rawhdr-" + tag
        self.uuid = str(uuid.uuid4())
        define_domain("""<domain type='qemu'><name>%s</name><uuid>%s</uuid>
  <memory unit='MiB'>32</memory><vcpu>1</vcpu>
  <os><type arch='x86_64' machine='pc'>hvm</type></os>
  <devices><emulator>/usr/bin/qemu-system-x86_64</emulator>
    <disk type='file' device='disk'><driver name='qemu' type='raw'/>
      <source file='%s'/><target dev='vda' bus='virtio'/></disk>
  </devices></domain>""" % (self.name, self.uuid, self.disk))
        self.addCleanup(remove_domain, self.name)

    def test_the_chain_is_the_raw_file_alone(self):
        body = {"ctl_code": 14, "task_id": 1, "vm_uuid": self.uuid, "transport_mode": LAN,
                "download_type": BOTH, "is_full": True}
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
            self.assertEqual(ack["error_code"], 0)
            self.assertEqual([[(f["path"], f["format"], f["backing_store"]) for f in chain]
                              for chain in ack["disks"]], [[(self.disk, "raw", "")]])
            content, finish = conn.read_file_stream()
            self.assertEqual(finish, TRANSMITTED)
            self.assertEqual(sha256(content), sha256_file(self.disk))
            self.assertTrue(conn.closed_without_data())
        self.assertEqual(result_code(self.sandbox, 1), 0)


if __name__ == "__main__":
    unittest.main()
