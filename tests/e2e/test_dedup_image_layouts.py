"""Source-side dedup backup (control code 16) of the image layouts no restore reads:
refused in the acknowledgement on both roads, as code 14 refuses them.

Apart from test_dedup_backup because these VMs' chains are unknown: while one is
defined, every restore on the host keeps each backing file as perhaps its own, so this
file runs alone (see tests/CMakeLists.txt).
"""

import os
import re
import unittest

from backup_fixture import run, sha256_file
from test_backup_image_layouts import LayoutVm, image_of, one_raw, qcow2_with_data_file
from test_dedup_backup import DedupTestCase, split_files
from test_lanfree_backup import read_bitmap


class DedupImageLayoutTest(DedupTestCase):

    def test_layouts_no_restore_takes_are_refused_in_the_acknowledgement(self):
        # Refused as code 14 refuses them, on the copy road and on the diff road: the
        # format named in the line, no pool mounted, nothing written. qcow2 and raw
        # disks, the benign twins, are stored on both roads.
        rows = [
            # what, make, the reason in the refusal line (None: stored)
            ("qed", image_of("qed"), "image format 'qed' is not accepted"),
            ("vmdk", image_of("vmdk"), "image format 'vmdk' is not accepted"),
            ("vdi", image_of("vdi"), "image format 'vdi' is not accepted"),
            ("vpc", image_of("vpc"), "image format 'vpc' is not accepted"),
            ("qcow2 with an external data file", qcow2_with_data_file,
             "the image has an external data file"),
            ("qcow2", image_of("qcow2"), None),
            ("raw", one_raw, None),
        ]
        for what, make, why in rows:
            vm = LayoutVm(make)
            self.addCleanup(vm.close)
            if vm.fmt == "qcow2" and why is None:
                run(["qemu-img", "snapshot", "-c", "zo-dd-s", vm.disk])
            line = (r"backup of vm %s refused: disk file %s \(format \w+\) could not be "
                    r"restored: %s" % (vm.uuid, re.escape(vm.disk), re.escape(why or "")))
            name = os.path.basename(vm.disk)
            full_dir, diff_dir = self.pool_dir(vm, "F"), self.pool_dir(vm, "D")
            for road, task_mode, time_point, full_point in (("copy", 1, "F", ""),
                                                            ("diff", 3, "D", "F")):
                with self.subTest(what, road=road):
                    runs_before = len(self.daemon_runs())
                    ack, records, code = self.dedup(vm, task_mode, time_point, full_point,
                                                    snapshot="zo-dd-s", disks=["vda"])
                    if why is None:
                        self.assertEqual((ack["error_code"], code), (0, 0))
                        self.assertEqual([f["path"] for f in ack["disks"][0]], [vm.disk])
                        self.assertEqual(len(split_files(records)), 1)
                        self.assertEqual(len(self.daemon_runs()), runs_before + 1)
                    else:
                        self.assertEqual((ack, records, code),
                                         ({"error_code": 1033, "disks": None}, [], 1033))
                        self.sandbox.wait_for_log(line, count=task_mode // 2 + 1)
                        self.assertEqual(len(self.daemon_runs()), runs_before)
                    self.assert_pool_released()
            if why is None:
                self.assertEqual(sorted(os.listdir(full_dir)), [name])
                self.assertEqual(sorted(os.listdir(diff_dir)), [name, name + ".bit"])
                if vm.fmt == "raw":
                    self.assertEqual(sha256_file(os.path.join(full_dir, name)),
                                     sha256_file(vm.disk))
                    self.assertEqual(read_bitmap(os.path.join(diff_dir, name + ".bit")), [])
                else:
                    run(["qemu-img", "compare", "-U", os.path.join(full_dir, name), vm.disk])
            else:
                self.assertEqual((os.listdir(full_dir), os.listdir(diff_dir)), ([], []))


if __name__ == "__main__":
    unittest.main()
