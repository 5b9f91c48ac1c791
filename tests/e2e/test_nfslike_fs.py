"""The NFS-like file system the NFS tests stand on (tests/support/nfslike) has the
semantics they rely on: a flagged rename is refused, a name removed while its file is
open stays as a hidden name until the close, a lock is the file's whatever name took it,
and the freeze switch holds the calls it names and nothing else."""

import errno
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

from zo_harness import SandboxTestCase

# Run in the sandbox, on the mount: prints one "<case> <result>" line per check.
SEMANTICS = textwrap.dedent("""
    import ctypes, errno, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    os.chdir(sys.argv[1])

    def code(call):
        try:
            call()
            return "ok"
        except OSError as e:
            return errno.errorcode[e.errno]

    def renameat2(old, new, flags):
        if libc.renameat2(-100, old.encode(), -100, new.encode(), flags) == 0:
            return "ok"
        return errno.errorcode[ctypes.get_errno()]

    for name in ("a", "b"):
        with open(name, "w") as f:
            f.write("data")
    for name, flags, target in (("noreplace", 1, "z"), ("exchange", 2, "b"),
                                ("whiteout", 4, "z")):
        print("rename2-" + name, renameat2("a", target, flags))
    print("rename", code(lambda: os.rename("a", "b")))
    os.mkdir("d")
    fd = os.open("b", os.O_RDONLY)
    os.link("b", "d/b")
    print("unlink-open", code(lambda: os.unlink("b")))
    hidden = [n for n in os.listdir(".") if n.startswith(".fuse_hidden")]
    print("hidden-names", len(hidden))
    print("links-while-open", os.stat("d/b").st_nlink, os.fstat(fd).st_nlink)
    print("unlink-hidden", code(lambda: os.unlink(hidden[0])))
    print("read-after-unlink", os.pread(fd, 4, 0).decode())
    os.close(fd)
    print("hidden-after-close", len([n for n in os.listdir(".") if n.startswith(".fuse_hidden")]))
    print("links-after-close", os.stat("d/b").st_nlink)
    fd = os.open("d/b", os.O_RDONLY)
    os.unlink("d/b")
    print("rmdir-while-open", code(lambda: os.rmdir("d")))
    os.close(fd)
    print("rmdir-after-close", code(lambda: os.rmdir("d")))
    with open("c", "w") as f:
        f.write("new")
    with open("e", "w") as f:
        f.write("old")
    fd = os.open("e", os.O_RDONLY)
    print("rename-over-open", code(lambda: os.rename("c", "e")))
    print("replaced-still-reads", os.pread(fd, 3, 0).decode())
    os.close(fd)
    print("tmpfile", code(lambda: os.close(os.open(".", os.O_TMPFILE | os.O_RDWR))))
    import fcntl
    with open("l1", "w"):
        pass
    os.link("l1", "l2")
    one, other = os.open("l1", os.O_RDONLY), os.open("l2", os.O_RDONLY)
    fcntl.flock(one, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("lock-by-other-name", code(lambda: fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)))
    os.close(one)
    print("lock-after-close", code(lambda: fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)))
    os.close(other)
    os.unlink("l1")
    os.unlink("l2")
    print("names", " ".join(sorted(os.listdir("."))))
""")

EXPECTED = {
    "rename2-noreplace": "EINVAL", "rename2-exchange": "EINVAL", "rename2-whiteout": "EINVAL",
    "rename": "ok", "unlink-open": "ok", "hidden-names": "1", "links-while-open": "2 2",
    "unlink-hidden": "EBUSY", "read-after-unlink": "data", "hidden-after-close": "0",
    "links-after-close": "1", "rmdir-while-open": "ENOTEMPTY", "rmdir-after-close": "ok",
    "rename-over-open": "ok", "replaced-still-reads": "old",
    "tmpfile": errno.errorcode[errno.EOPNOTSUPP],
    "lock-by-other-name": errno.errorcode[errno.EWOULDBLOCK], "lock-after-close": "ok",
    "names": "e",
}


class NfsLikeFileSystemTest(SandboxTestCase):
    needs_libvirt = False

    def setUp(self):
        super().setUp()
        self.root = tempfile.mkdtemp(prefix="zo-e2e-nfslike-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.mount = self.sandbox.mount_nfslike(self.root)

    def in_sandbox(self, script, *args):
        done = self.sandbox.run([sys.executable, "-I", "-c", script] + list(args), check=False)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return done

    def start_in_sandbox(self, script, *args):
        popen = subprocess.Popen(
            ["nsenter", "-t", str(self.sandbox.keeper.pid), "-m", "-n", "--",
             sys.executable, "-I", "-c", script] + list(args),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.sandbox.adopt_pid(popen.pid)
        self.addCleanup(popen.wait, 30)
        return popen

    def test_names_and_renames_behave_as_on_a_network_client(self):
        out = self.in_sandbox(SEMANTICS, self.root).stdout.decode()
        found = dict(line.split(" ", 1) for line in out.splitlines())
        self.assertEqual(found, EXPECTED)
        # The host sees the backing directory: what the mount left is what it shows.
        self.assertEqual(os.listdir(self.root), ["e"])

    def test_freeze_holds_the_named_calls_until_thawed(self):
        remove = "import os, sys; os.unlink(sys.argv[1] + '/f'); print('removed')"
        stat = "import os, sys; print(os.stat(sys.argv[1] + sys.argv[2]).st_size)"
        for frozen, op in ((("unlink",), "unlink"), ((), "getattr")):
            with self.subTest(frozen=frozen or "all"):
                with open(os.path.join(self.root, "f"), "w") as f:
                    f.write("x")
                self.mount.freeze(*frozen)
                waiting = self.start_in_sandbox(stat if op == "getattr" else remove, self.root, "/f")
                # Every call: the walk to the file holds at the mount's root already.
                self.mount.wait_held(op, "/f" if frozen else "/")
                self.assertIsNone(waiting.poll())
                if frozen:
                    # Calls of other operations go on meanwhile (not in the directory of
                    # the frozen unlink: the kernel holds it for that call).
                    self.in_sandbox("import os, sys; os.stat(sys.argv[1])", self.root)
                self.mount.thaw()
                out, err = waiting.communicate(timeout=60)
                self.assertEqual(waiting.returncode, 0, err)
                self.assertEqual(out, b"removed\n" if op == "unlink" else b"1\n")
                os.unlink(self.mount.control + ".held")
        self.assertEqual(os.listdir(self.root), ["f"])

    def test_a_freeze_by_pattern_holds_the_calls_it_matches_alone(self):
        # A '*' stands for a name the caller picks at random (a hidden directory's
        # suffix): the same call on other names goes on.
        for name in ("a1", "b1"):
            os.mkdir(os.path.join(self.root, name))
            for leaf in ("f", "g"):
                open(os.path.join(self.root, name, leaf), "w").close()
        remove = "import os, sys; os.unlink(sys.argv[1] + sys.argv[2]); print('removed')"
        self.mount.freeze("unlink /a*/f")
        for other in ("/b1/f", "/a1/g"):
            self.in_sandbox(remove, self.root, other)
        waiting = self.start_in_sandbox(remove, self.root, "/a1/f")
        self.assertEqual(self.mount.wait_held("unlink", "/a*/f"), "unlink /a1/f")
        self.assertIsNone(waiting.poll())
        self.mount.thaw()
        out, err = waiting.communicate(timeout=60)
        self.assertEqual((waiting.returncode, out), (0, b"removed\n"), err)
        self.assertEqual([os.listdir(os.path.join(self.root, n)) for n in ("a1", "b1")],
                         [[], ["g"]])
        self.assertEqual(self.mount.held(), ["unlink /a1/f"])

    def test_a_killed_file_system_fails_its_callers_and_unmounts(self):
        self.mount.freeze()
        waiting = self.start_in_sandbox("import os, sys; os.listdir(sys.argv[1])", self.root)
        self.mount.wait_held("getattr")
        self.mount.close()
        waiting.communicate(timeout=60)
        self.assertNotEqual(waiting.returncode, 0)
        self.assertFalse(self.mount.mounted())
        self.assertFalse(self.mount.held()[1:], "one call, held")
        self.in_sandbox("import os, sys; os.listdir(sys.argv[1])", self.root)
