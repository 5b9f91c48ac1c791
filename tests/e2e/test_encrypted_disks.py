"""A LUKS-encrypted qcow2 restored with its libvirt secret, whichever way its definition
holds the encryption (libvirt takes it under <disk> and inside <source>): code 6 over
the original VM (ORIGIN) and as a new VM (REBUILD), and code 7. One rule for both
forms: a secret that is the volume's own stays where the document has it and the VM
starts on it; another volume's secret is never given to the restored volume, and the
recovery fails rather than define a VM that cannot open its disk. A new volume restored
from a volume with a secret of its own gets a copy of that secret (when libvirt gives
its value) whose usage is the new volume, or the secret an operator defined for it.
"""

import atexit
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import uuid

from backup_fixture import MIB, qemu_info
from mount_fixture import ExportRoot, MountTestCase, domain_xml, unique
from test_whole_vm_recovery import (ORIGIN, REBUILD, BackupPoint, Pool, RecoveryTestCase,
                                    describe)
from zo_harness import define_domain, domain_defined, libvirt_connection, virsh, virsh_quiet

PASSPHRASE = b"zo-e2e luks passphrase"
FORMS = ("disk", "source")  # where the definition holds the encryption
REFUSED_CODE6, REFUSED_CODE7 = 1031, 1048


_template = []


def luks_qcow2(path):
    """An encrypted qcow2 of 16 MiB (a quick key derivation: a test image), copied from
    one made once: qemu-img times its key derivation on the thread's CPU clock, and on a
    loaded machine that measure sometimes comes back empty ("Unable to get accurate CPU
    usage"), so the one create is tried again."""
    if not _template:
        made = os.path.join(tempfile.mkdtemp(prefix="zo-e2e-luks-"), "luks.qcow2")
        atexit.register(shutil.rmtree, os.path.dirname(made), True)
        for attempt in range(5):
            done = subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "--object",
                                   "secret,id=zo0,data=" + PASSPHRASE.decode(), "-o",
                                   "encrypt.format=luks,encrypt.key-secret=zo0,"
                                   "encrypt.iter-time=100", made, "16M"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
            if done.returncode == 0:
                break
            if b"accurate CPU usage" not in done.stderr or attempt == 4:
                raise AssertionError("qemu-img create %s: %s" % (made, done.stderr.decode()))
        _template.append(made)
    shutil.copyfile(_template[0], path)
    os.chmod(path, 0o644)


def volume_secret(test, volume, private=True):
    """A libvirt secret whose usage is `volume`, with the passphrase; undefined when the
    test ends. Returns its uuid."""
    conn = libvirt_connection()
    secret = conn.secretDefineXML(
        "<secret ephemeral='no' private='%s'><usage type='volume'><volume>%s</volume>"
        "</usage></secret>" % ("yes" if private else "no", volume))
    secret.setValue(PASSPHRASE)
    test.addCleanup(virsh_quiet, "secret-undefine", secret.UUIDString())
    return secret.UUIDString()


def luks_domain(name, vm_uuid, path, secret, form):
    encryption = ("<encryption format='luks'><secret type='passphrase' uuid='%s'/>"
                  "</encryption>" % secret)
    source = ("<source file='%s'>%s</source>" % (path, encryption) if form == "source"
              else "<source file='%s'/>" % path)
    return ("<domain type='qemu'><name>%s</name><uuid>%s</uuid><memory unit='MiB'>64</memory>"
            "<vcpu>1</vcpu><os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
            "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>%s"
            "<target dev='vda' bus='virtio'/>%s</disk></devices></domain>"
            % (name, vm_uuid, source, encryption if form == "disk" else ""))


def encryption_of(root):
    """(form, secret uuid) of the domain's one disk; None without encryption."""
    (disk,) = root.iter("disk")
    for form, at in (("disk", disk), ("source", disk.find("source"))):
        encryption = at.find("encryption")
        if encryption is not None:
            return form, encryption.find("secret").get("uuid")
    return None


class EncryptedDiskRecoveryTest(RecoveryTestCase):
    """Code 6: a point of a VM on one LUKS qcow2 in a pool."""

    def setUp(self):
        super().setUp()
        self.pool = Pool("luks")
        self.addCleanup(self.pool.close)
        self.disk = self.pool.path("disk.qcow2")
        luks_qcow2(self.disk)
        with open(self.disk, "rb") as f:
            self.content = f.read()
        self.pool.start()
        self.secret = volume_secret(self, self.disk)

    def point(self, vm_uuid, name, xml):
        chain = [{"path": self.disk, "format": "qcow2", "capacity": str(16 * MIB),
                  "allocation": str(len(self.content)), "backing_store": ""}]
        return BackupPoint(describe(vm_uuid, name, [chain]), xml.encode(),
                           [[(self.disk, self.content)]])

    def test_origin_keeps_the_volumes_own_secret_in_either_form(self):
        for form in FORMS:
            with self.subTest(form=form):
                vm_uuid, name = str(uuid.uuid4()), unique("zo-e2e-luks")
                self.new_domains.append(name)
                xml = luks_domain(name, vm_uuid, self.disk, self.secret, form)
                define_domain(xml)
                ack, _ = self.restore(self.point(vm_uuid, name, xml), ORIGIN, name=name)
                self.assertEqual(ack, {"error_code": 0})
                self.assertEqual(encryption_of(domain_xml(name)), (form, self.secret))
                if virsh("domstate", name).strip() != "running":
                    virsh("start", name)
                self.assertEqual(virsh("domstate", name).strip(), "running")
                virsh("destroy", name)
                virsh("undefine", name)

    def test_rebuild_gives_a_new_volume_only_its_own_secret_in_either_form(self):
        for form in FORMS:
            with self.subTest(form=form):
                vm_uuid = str(uuid.uuid4())
                # The backed-up volume's secret is private: its value reaches no client,
                # so the new volume cannot get a copy. Refused before any disk data, with
                # lines that say why and what to do, nothing defined, no volume made and
                # no secret left.
                name = unique("zo-e2e-luks-new")
                new_volume = self.target.path(name + "_disk.qcow2")
                xml = luks_domain("zo-e2e-src", vm_uuid, self.disk, self.secret, form)
                ack = self.answer_before_data(self.point(vm_uuid, "zo-e2e-src", xml), REBUILD,
                                              name=name)
                self.assertEqual(ack, {"error_code": REFUSED_CODE6})
                self.assertFalse(domain_defined(name))
                self.assertFalse(os.path.exists(new_volume))
                # Other tests define secrets on the same libvirtd meanwhile: only one for
                # the new volume would be this request's.
                self.assertNotIn(new_volume, virsh("secret-list"))
                self.sandbox.wait_for_log(
                    re.escape("disk vda: secret %s of %s cannot be copied for the new volume "
                              "%s (" % (self.secret, self.disk, new_volume)) + r".*" +
                    re.escape("): define a secret whose usage is %s with the same value, "
                              "then restore again" % new_volume))
                self.sandbox.wait_for_log(
                    re.escape("vm %s: refused before its data: disk vda on %s would be "
                              "encrypted with a secret not its own; nothing was changed"
                              % (name, new_volume)))
                self.assert_no_scratch()
                # Doing what the line says: the new volume opens with the secret defined
                # for it (no copy is made), and the VM starts on it.
                defined = volume_secret(self, new_volume)
                ack, _ = self.restore(self.point(vm_uuid, "zo-e2e-src", xml), REBUILD,
                                      name=name, vswitch="")
                self.assertEqual(ack, {"error_code": 0})
                self.assertEqual(encryption_of(domain_xml(name)), (form, defined))
                self.assertEqual(virsh("secret-list").count(new_volume), 1)
                self.sandbox.wait_for_log(re.escape(
                    "disk vda: the new volume %s opens with secret %s, the one defined for it, "
                    "in place of secret %s of %s" % (new_volume, defined, self.secret,
                                                      self.disk)))
                virsh("start", name)
                self.assertEqual(virsh("domstate", name).strip(), "running")
                virsh("destroy", name)
                # A secret of the backed-up volume whose value libvirt gives: the new volume
                # gets a secret of its own with that value, and the VM starts on it.
                source = self.pool.path("readable-%s.qcow2" % form)
                shutil.copyfile(self.disk, source)
                readable = volume_secret(self, source, private=False)
                name = unique("zo-e2e-luks-new")
                new_volume = self.target.path("%s_readable-%s.qcow2" % (name, form))
                xml = luks_domain("zo-e2e-src", vm_uuid, source, readable, form)
                point = BackupPoint(describe(vm_uuid, "zo-e2e-src", [[{
                    "path": source, "format": "qcow2", "capacity": str(16 * MIB),
                    "allocation": str(len(self.content)), "backing_store": ""}]]),
                    xml.encode(), [[(source, self.content)]])
                ack, _ = self.restore(point, REBUILD, name=name, vswitch="")
                self.assertEqual(ack, {"error_code": 0})
                got_form, copy = encryption_of(domain_xml(name))
                self.addCleanup(virsh_quiet, "secret-undefine", copy)
                self.assertEqual(got_form, form)
                self.assertNotEqual(copy, readable)
                self.assertIn("<volume>%s</volume>" % new_volume, virsh("secret-dumpxml", copy))
                self.sandbox.wait_for_log(re.escape(
                    "disk vda: the new volume %s gets secret %s of its own, with the value of "
                    "secret %s of %s" % (new_volume, copy, readable, source)))
                virsh("start", name)
                self.assertEqual(virsh("domstate", name).strip(), "running")
                virsh("destroy", name)
                # A secret whose usage is the new volume: kept, and the VM starts on it.
                name = unique("zo-e2e-luks-new")
                own = volume_secret(self, self.target.path(name + "_disk.qcow2"))
                xml = luks_domain("zo-e2e-src", vm_uuid, self.disk, own, form)
                ack, _ = self.restore(self.point(vm_uuid, "zo-e2e-src", xml), REBUILD,
                                      name=name, vswitch="")
                self.assertEqual(ack, {"error_code": 0})
                self.assertEqual(encryption_of(domain_xml(name)), (form, own))
                virsh("start", name)
                self.assertEqual(virsh("domstate", name).strip(), "running")
                virsh("destroy", name)


class EncryptedDiskMountTest(MountTestCase):
    """Code 7: a point holding one LUKS qcow2, recovered onto the export."""

    def luks_point(self, form, secret):
        vm_uuid, ts = str(uuid.uuid4()), "20261214%06d" % (uuid.uuid4().int % 1000000)
        point = self.export.point(vm_uuid, ts)
        os.makedirs(point)
        luks_qcow2(os.path.join(point, "disk.qcow2"))
        info = qemu_info(os.path.join(point, "disk.qcow2"))
        source = "/vms/zo-e2e-gone/disk.qcow2"
        ExportRoot.write_description(point, vm_uuid, ts,
                                     [(source, info["virtual-size"], info["actual-size"])])
        with open(os.path.join(point, vm_uuid + ".xml"), "w") as f:
            f.write(luks_domain("source", vm_uuid, source, secret, form))
        return vm_uuid, ts

    def test_only_the_new_volumes_own_secret_in_either_form(self):
        for form in FORMS:
            with self.subTest(form=form):
                # Another volume's secret (the backed-up VM's old disk): refused.
                other = volume_secret(self, "/vms/zo-e2e-gone/%s.qcow2" % uuid.uuid4().hex[:8])
                vm_uuid, ts = self.luks_point(form, other)
                name = unique("zo-e2e-luks-mnt")
                ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=name, vswitch="",
                                   power_on_flag=True)
                self.assertEqual(ack["error_code"], REFUSED_CODE7)
                self.assert_no_domain(ack, name)
                # The new volume's own secret: kept, and the agent starts the VM on it.
                name = unique("zo-e2e-luks-mnt")
                own = volume_secret(self, os.path.join(self.export.root, name + "_disk.qcow2"))
                vm_uuid, ts = self.luks_point(form, own)
                ack = self.recover(7, uuid=vm_uuid, timestamp=ts, new_vm_name=name, vswitch="",
                                   power_on_flag=True)
                self.assertEqual(ack["error_code"], 0)
                self.assertEqual(encryption_of(domain_xml(ack["new_vm_uuid"])), (form, own))
                self.assertEqual(virsh("domstate", ack["new_vm_uuid"]).strip(), "running")


if __name__ == "__main__":
    unittest.main()
