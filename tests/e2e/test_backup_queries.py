"""The requests that prepare a backup, on a real VM: disk information with backing
chains (control code 15), backup sizes (2) and the VM's definition restricted to the
selected disks (12)."""

import os
import re
import shutil
import tempfile
import unittest
import uuid
import xml.etree.ElementTree as ET

from backup_fixture import (OWN_NAMES, SHARED_BASE, SHARED_DATA, BackupVm, BackupVmTestCase,
                            TwoPoolVm, result_code, three_disk_domain_xml)
from zo_client import TRANSMITTED, TRANS_FAILED
from zo_harness import define_domain, remove_domain, send_request, virsh


class BackupQueriesTest(BackupVmTestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.start_agent()

    def ask(self, body, task_id):
        body = dict(body, task_id=task_id)
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
            self.assertTrue(conn.closed_without_data())
        return ack, result_code(self.sandbox, task_id)

    def expected_chains(self, targets):
        vm = self.vm
        chains = {
            "vda": [vm.expected_file(vm.vda_chain[0], "qcow2")]
                   + [vm.expected_file(p) for p in vm.vda_chain[1:]],
            "vdb": [vm.expected_file(vm.vdb, "raw")],
        }
        return [chains[t] for t in targets]

    # Code 15 -----------------------------------------------------------------

    def test_disk_info_reports_chains_as_qemu_img_and_libvirt_see_them(self):
        cases = [
            # backup_disks -> chains (by target, in domain order)
            ([], ["vda", "vdb"]),
            (["vdb", "vda"], ["vda", "vdb"]),
            (["vdb"], ["vdb"]),
            (["hdc"], []),
            (["vdz"], []),
            # The widest selection a real request holds: one name for each disk of a VM
            # of 1 024 disks, well within what a request body may hold.
            (["vdb"] + ["sd%s%s%d" % (chr(97 + i // 26 % 26), chr(97 + i % 26), i // 676)
                        for i in range(1023)], ["vdb"]),
        ]
        for task_id, (selection, targets) in enumerate(cases, start=1):
            with self.subTest(backup_disks=selection):
                ack, code = self.ask({"ctl_code": 15, "vm_uuid": self.vm.uuid,
                                      "backup_disks": selection}, task_id)
                self.assertEqual(ack["error_code"], 0)
                self.assertEqual(ack["disks"], self.expected_chains(targets) or None)
                self.assertEqual(code, 0)

    def test_a_lun_disk_is_left_out_with_a_warning(self):
        # A guest-driven SCSI device is no disk image: the chains are those of the disks,
        # and the operator is told which device the backup does not hold.
        name, vm_uuid = "zo-e2e-lun-" + uuid.uuid4().hex[:10], str(uuid.uuid4())
        lun = ("<disk type='block' device='lun'><driver name='qemu' type='raw'/>"
               "<source dev='/dev/zo-e2e-none'/><target dev='sdz' bus='scsi'/></disk>")
        define_domain(three_disk_domain_xml(name, vm_uuid, self.vm.vda_chain[0],
                                            self.vm.path("cd.iso"), self.vm.vdb,
                                            interface=lun))
        self.addCleanup(remove_domain, name)
        ack, code = self.ask({"ctl_code": 15, "vm_uuid": vm_uuid, "backup_disks": []}, 1)
        self.assertEqual((ack["error_code"], code), (0, 0))
        self.assertEqual(ack["disks"], self.expected_chains(["vda", "vdb"]))
        self.sandbox.wait_for_log(r"disk sdz \(device 'lun'\) is left out of the backup: only "
                                  r"device 'disk' disks are backed up")

    def test_a_disk_only_snapshot_made_a_moment_ago_is_backed_up_at_once(self):
        # libvirt makes the overlay in the pool's directory without listing it in the
        # pool: the agent refreshes that pool on the miss, no operator's pool-refresh.
        vm = BackupVm()
        self.addCleanup(vm.close)
        virsh("snapshot-create-as", vm.name, "s1", "--disk-only", "--no-metadata",
              "--diskspec", "vda,snapshot=external", "--diskspec", "vdb,snapshot=no")
        overlay = ET.fromstring(virsh("dumpxml", vm.name)).find(
            "devices/disk/source").get("file")
        self.assertEqual(os.path.dirname(overlay), vm.dir)
        self.assertNotIn(os.path.basename(overlay), virsh("vol-list", vm.pool))
        ack, code = self.ask({"ctl_code": 15, "vm_uuid": vm.uuid, "backup_disks": ["vda"]}, 1)
        self.assertEqual((ack["error_code"], code), (0, 0))
        self.assertEqual([f["path"] for f in ack["disks"][0]], [overlay] + vm.vda_chain)
        self.sandbox.wait_for_log(r"%s is a volume of its pool after a refresh of the pool"
                                  % re.escape(overlay))

    def test_disk_info_failures(self):
        cases = [
            ({"ctl_code": 15, "vm_uuid": str(uuid.uuid4())}, 1033),
            ({"ctl_code": 15, "vm_uuid": [self.vm.uuid]}, 6047),
        ]
        for task_id, (body, expected) in enumerate(cases, start=1):
            with self.subTest(body=body):
                ack, code = self.ask(body, task_id)
                self.assertEqual(ack, {"error_code": expected, "disks": None})
                self.assertEqual(code, expected)

    def test_disk_info_and_sizes_refuse_a_vm_whose_point_would_hold_two_files_of_one_name(self):
        # A point keeps its files by name: vda's base would be restored from vdb's.
        cases = [
            # layout, result code, the name the line gives
            (SHARED_BASE, 68, "base.qcow2"),
            (SHARED_DATA, 68, "data.qcow2"),
            (OWN_NAMES, 0, None),
        ]
        for task_id, (layout, expected, clash) in enumerate(cases, start=1):
            with self.subTest(layout=layout):
                vm = TwoPoolVm(layout)
                self.addCleanup(vm.close)
                ack, code = self.ask({"ctl_code": 15, "vm_uuid": vm.uuid, "backup_disks": []},
                                     task_id)
                self.assertEqual((ack["error_code"], code), (expected, expected))
                if clash:
                    self.assertIsNone(ack["disks"])
                    self.sandbox.wait_for_log(vm.refused_for_clash(clash))
                else:
                    self.assertEqual([[f["path"] for f in c] for c in ack["disks"]], vm.chains)
                # The sizes before a backup: refused alike, nothing counted.
                ack, code = self.ask({"ctl_code": 2, "uuid": vm.uuid, "backup_disks": []},
                                     100 + task_id)
                self.assertEqual((ack["error_code"], code), (expected, expected))
                if clash:
                    self.assertEqual((ack["total_size"], ack["real_total_size"]), ("0", "0"))
                    self.sandbox.wait_for_log(vm.refused_for_clash(clash), count=2)
                else:
                    self.assertNotEqual(ack["total_size"], "0")

    # Code 2 ------------------------------------------------------------------

    def test_backup_size_totals(self):
        sizes = {p: self.vm.volume_sizes(p) for p in self.vm.vda_chain + [self.vm.vdb]}
        top, raw = self.vm.vda_chain[0], self.vm.vdb

        def alloc(paths):
            return str(sum(int(sizes[p][1]) for p in paths))

        cases = [
            # backup_disks -> total_size, raw_format, real_total_size
            ([], str(int(sizes[top][0]) + int(sizes[raw][0])), True,
             alloc(self.vm.vda_chain + [raw])),
            (["vda"], sizes[top][0], False, alloc(self.vm.vda_chain)),
            (["vdb"], sizes[raw][0], True, alloc([raw])),
            (["hdc"], "0", False, "0"),
        ]
        for task_id, (selection, total, raw_format, real_total) in enumerate(cases, start=1):
            with self.subTest(backup_disks=selection):
                ack, code = self.ask({"ctl_code": 2, "uuid": self.vm.uuid,
                                      "backup_disks": selection}, task_id)
                self.assertEqual(ack, {"error_code": 0, "total_size": total,
                                       "raw_format": raw_format, "real_total_size": real_total})
                self.assertEqual(code, 0)

    def test_backup_size_failures(self):
        cases = [
            ({"ctl_code": 2, "uuid": str(uuid.uuid4())}, 1033),
            ({"ctl_code": 2, "uuid": self.vm.uuid, "backup_disks": [["vda"]]}, 6047),
        ]
        for task_id, (body, expected) in enumerate(cases, start=1):
            with self.subTest(body=body):
                ack, code = self.ask(body, task_id)
                self.assertEqual(ack, {"error_code": expected, "total_size": "0",
                                       "raw_format": False, "real_total_size": "0"})
                self.assertEqual(code, expected)

    # Code 12 -----------------------------------------------------------------

    def ask_xml(self, body, task_id):
        body = dict(body, ctl_code=12, task_id=task_id)
        with send_request(self.sandbox, body) as conn:
            ack = conn.read_ack().json()
            content, finish = conn.read_file_stream()
            self.assertTrue(conn.closed_without_data())
        return ack, content, finish, result_code(self.sandbox, task_id)

    def temp_xml(self):
        return "/tmp/%s.xml" % self.vm.uuid

    def test_vm_xml_keeps_the_selected_disks_and_other_devices(self):
        cases = [
            # backup_disks -> targets of the disks (device "disk") kept
            ([], ["vda", "vdb"]),
            (["vda"], ["vda"]),
            (["vdb", "hdc"], ["vdb"]),
            (["vdz"], []),
        ]
        for task_id, (selection, kept) in enumerate(cases, start=1):
            with self.subTest(backup_disks=selection):
                ack, content, finish, code = self.ask_xml(
                    {"vm_uuid": self.vm.uuid, "backup_disks": selection}, task_id)
                self.assertEqual(ack, {"error_code": 0})
                self.assertEqual(finish, TRANSMITTED)
                self.assertEqual(self.vm.domain_disks(content.decode()), self.vm.disks_kept(kept))
                self.assertIn("<uuid>%s</uuid>" % self.vm.uuid, content.decode())
                self.assertEqual(code, 0)
                self.assertFalse(os.path.lexists(self.temp_xml()))

    def test_vm_xml_requests_for_one_vm_at_once(self):
        # They share the temporary file's name; each still streams a whole definition.
        conns = [send_request(self.sandbox, {"ctl_code": 12, "task_id": t,
                                             "vm_uuid": self.vm.uuid, "backup_disks": ["vda"]})
                 for t in range(1, 7)]
        for conn in conns:
            with conn:
                self.assertEqual(conn.read_ack().json(), {"error_code": 0})
                content, finish = conn.read_file_stream()
                self.assertEqual(finish, TRANSMITTED)
                self.assertEqual(self.vm.domain_disks(content.decode()),
                                 self.vm.disks_kept(["vda"]))
        for t in range(1, 7):
            self.assertEqual(result_code(self.sandbox, t), 0)
        self.assertFalse(os.path.lexists(self.temp_xml()))

    def test_vm_xml_failures(self):
        missing = str(uuid.uuid4())
        cases = [
            # request body -> acknowledged code, stream, closing state
            ({"vm_uuid": missing}, 1041, TRANSMITTED),
            ({"vm_uuid": ["not", "text"]}, 6047, TRANS_FAILED),
        ]
        for task_id, (body, expected, finish_state) in enumerate(cases, start=1):
            with self.subTest(body=body):
                ack, content, finish, code = self.ask_xml(body, task_id)
                self.assertEqual(ack, {"error_code": expected})
                self.assertEqual((content, finish), (b"", finish_state))
                self.assertEqual(code, expected)
        self.assertFalse(os.path.lexists("/tmp/%s.xml" % missing))

    def test_vm_xml_touches_no_path_for_a_name_that_is_no_uuid(self):
        # A file at the path a name-shaped vm_uuid would give survives the request.
        probe = "zo-e2e-probe-" + uuid.uuid4().hex
        path = "/tmp/%s.xml" % probe
        with open(path, "w") as f:
            f.write("keep me")
        self.addCleanup(os.unlink, path)
        ack, content, finish, code = self.ask_xml({"vm_uuid": probe}, 1)
        self.assertEqual((ack, content, finish, code), ({"error_code": 1041}, b"", TRANSMITTED, 1041))
        with open(path) as f:
            self.assertEqual(f.read(), "keep me")

    def test_vm_xml_never_writes_through_a_link(self):
        target_dir = tempfile.mkdtemp(prefix="zo-e2e-link-")
        self.addCleanup(shutil.rmtree, target_dir, True)
        target = os.path.join(target_dir, "precious")
        with open(target, "w") as f:
            f.write("precious")
        os.symlink(target, self.temp_xml())
        self.addCleanup(lambda: os.path.lexists(self.temp_xml()) and os.unlink(self.temp_xml()))
        ack, content, finish, code = self.ask_xml({"vm_uuid": self.vm.uuid}, 1)
        self.assertEqual((ack, finish, code), ({"error_code": 0}, TRANSMITTED, 0))
        self.assertEqual(len(self.vm.domain_disks(content.decode())), 3)
        with open(target) as f:
            self.assertEqual(f.read(), "precious")
        self.assertFalse(os.path.lexists(self.temp_xml()))

    # Codes 12, 14 and 15 --------------------------------------------------------

    def test_every_form_of_the_uuid_that_libvirt_takes_finds_the_vm(self):
        # libvirt finds the VM by these too; the temporary definition file is still
        # named after libvirt's own string of it.
        uuid_text = self.vm.uuid
        forms = (uuid_text.upper(), uuid_text.replace("-", ""), " " + uuid_text, uuid_text + "\n")
        task_id = 0
        for form in forms:
            with self.subTest(vm_uuid=form):
                task_id += 1
                ack, code = self.ask({"ctl_code": 15, "vm_uuid": form}, task_id)
                self.assertEqual((ack["error_code"], code), (0, 0))
                self.assertEqual(ack["disks"], self.expected_chains(["vda", "vdb"]))
                task_id += 1
                ack, code = self.ask({"ctl_code": 14, "vm_uuid": form, "transport_mode": 1,
                                      "download_type": 1, "is_full": True}, task_id)
                self.assertEqual((ack["error_code"], code), (0, 0))
                self.assertEqual(ack["disks"], self.expected_chains(["vda", "vdb"]))
                # A link planted at the canonical name is what the request replaces.
                os.symlink("/nonexistent", self.temp_xml())
                self.addCleanup(lambda: os.path.lexists(self.temp_xml())
                                and os.unlink(self.temp_xml()))
                task_id += 1
                ack, content, finish, code = self.ask_xml({"vm_uuid": form}, task_id)
                self.assertEqual((ack, finish, code), ({"error_code": 0}, TRANSMITTED, 0))
                self.assertIn("<uuid>%s</uuid>" % uuid_text, content.decode())
                self.assertFalse(os.path.lexists(self.temp_xml()))


if __name__ == "__main__":
    unittest.main()
