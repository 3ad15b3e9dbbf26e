"""The new archive taking the old one's place. It has the old one's owner, group,
mode, ACL entries and extended attributes before it takes the name: root updating a
user's archive leaves it the user's, a set-ID archive never changes hands with its
bit, and a kill at any moment leaves no archive with another mode. A kill on each
call of the replacement leaves the old archive or the new one, and beside an archive
copied through its links nothing but what the next run settles."""
import os
import shutil
import stat
import subprocess
import unittest

from support import TAVRO, TempDirTestCase, check_with_independent_readers, clean_environment
from test_archiver import UNPRIVILEGED, binary_for_other_users


class SecondUser:
    """A user (and its group) made for one test and removed after it."""

    def __init__(self, test):
        if os.geteuid() != 0:
            test.skipTest("a second user can be made only as root")
        if shutil.which("useradd") is None:
            test.skipTest("useradd (passwd) is not installed")
        self.name = "tavro_r_%d" % os.getpid()
        subprocess.run(["userdel", self.name], capture_output=True)
        subprocess.run(["useradd", "--no-create-home", "--user-group", self.name], check=True)
        test.addCleanup(subprocess.run, ["userdel", self.name], capture_output=True)
        ids = subprocess.run(["id", "-u", self.name], capture_output=True, check=True)
        groups = subprocess.run(["id", "-g", self.name], capture_output=True, check=True)
        self.uid = int(ids.stdout)
        self.gid = int(groups.stdout)


def acl_of(path):
    return subprocess.run(["getfacl", "--omit-header", "--absolute-names", path],
                          capture_output=True, check=True).stdout


def strace_usable(test):
    if shutil.which("strace") is None:
        test.skipTest("strace is not installed")
    if subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"]).returncode != 0:
        test.skipTest("strace cannot trace here")


def traced_environment():
    """The environment of a run under strace: LeakSanitizer (in a sanitized build)
    cannot work under ptrace and would end a run that exits normally."""
    options = os.environ.get("ASAN_OPTIONS")
    return clean_environment(
        ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")


def run_killed_at(test, calls, *args):
    """Runs the binary in test.dir, killed (SIGKILL) on entering the first of the
    system calls named (comma-separated); a run that makes none of them ends as usual."""
    return subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls,
                           "-e", "inject=%s:signal=KILL" % calls, TAVRO, *args],
                          cwd=test.dir, env=traced_environment(), stdin=subprocess.DEVNULL,
                          capture_output=True)


class KeptIdentityTest(TempDirTestCase):

    def make_archive(self):
        self.write("a.txt", "alpha\n" * 50)
        r = self.run_tavro("arc.zip", "a.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.write("b.txt", "beta\n" * 50)
        return self.path("arc.zip")

    def test_root_keeps_owner_group_mode_acl_and_attributes_of_a_users_archive(self):
        user = SecondUser(self)
        for tools in ("setfacl", "getfacl", "setfattr", "getfattr"):
            if shutil.which(tools) is None:
                self.skipTest("%s (acl, attr) is not installed" % tools)
        arc = self.make_archive()
        os.chown(arc, user.uid, user.gid)
        os.chmod(arc, 0o640)
        if (subprocess.run(["setfacl", "-m", "u:%d:r" % UNPRIVILEGED, arc]).returncode != 0 or
                subprocess.run(["setfattr", "-n", "user.origin", "-v", "kept", arc]).returncode):
            self.skipTest("this file system keeps no ACL or user attribute")
        acl = acl_of(arc)
        r = self.run_tavro("arc.zip", "b.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        check_with_independent_readers(self, arc)
        s = os.stat(arc)
        self.assertEqual((s.st_uid, s.st_gid), (user.uid, user.gid))
        self.assertEqual(stat.S_IMODE(s.st_mode), 0o640)
        self.assertEqual(acl_of(arc), acl)
        self.assertEqual(os.getxattr(arc, "user.origin"), b"kept")
        self.assertEqual(self.temp_files(), [])

    def test_a_set_id_archive_keeps_its_bits_only_with_its_owner(self):
        """Root keeps the owner and with it the bits; a user who may write the
        folder but cannot give the file its owner gets the file without them, as
        a copy would."""
        user = SecondUser(self)
        arc = self.make_archive()
        os.chown(arc, user.uid, user.gid)
        os.chmod(arc, 0o6775)
        r = self.run_tavro("arc.zip", "b.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        s = os.stat(arc)
        self.assertEqual((s.st_uid, s.st_gid, stat.S_IMODE(s.st_mode)),
                         (user.uid, user.gid, 0o6775))

        # Another member of the archive's group updates it in their shared folder.
        os.chmod(self.dir, 0o777)
        os.chown(self.path("b.txt"), UNPRIVILEGED, UNPRIVILEGED)
        self.write("c.txt", "gamma\n")
        parent = os.path.dirname(self.dir)
        while parent != os.path.dirname(parent):
            if not os.stat(parent).st_mode & stat.S_IXOTH:
                self.skipTest("%s is closed to other users" % parent)
            parent = os.path.dirname(parent)

        def member_of_the_group():
            os.setgroups([user.gid])
            os.setgid(UNPRIVILEGED)
            os.setuid(UNPRIVILEGED)
        r = subprocess.run([binary_for_other_users(), "arc.zip", "c.txt"], cwd=self.dir,
                           env=clean_environment(), stdin=subprocess.DEVNULL,
                           capture_output=True, preexec_fn=member_of_the_group)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(check_with_independent_readers(self, arc).names(),
                         ["a.txt", "b.txt", "c.txt"])
        s = os.stat(arc)
        self.assertEqual((s.st_uid, s.st_gid, stat.S_IMODE(s.st_mode)),
                         (UNPRIVILEGED, user.gid, 0o775))

    def test_a_kill_around_the_replacement_leaves_the_old_mode(self):
        """A kill on each call that gives a mode or a name, in turn: whatever is
        then at the archive's name has the old archive's mode."""
        strace_usable(self)
        arc = self.make_archive()
        old = self.read("arc.zip")
        calls = ["chmod,fchmod,fchmodat", "linkat", "rename,renameat,renameat2"]
        for mode in (0o644, 0o444, 0o755):
            for call in calls:
                with self.subTest(mode=oct(mode), call=call):
                    self.write("arc.zip", old)
                    os.chmod(arc, mode)
                    r = run_killed_at(self, call, "arc.zip", "b.txt")
                    self.assertEqual(stat.S_IMODE(os.stat(arc).st_mode), mode, r.stderr)
                    for leftover in self.temp_files():
                        left = self.path(leftover)
                        self.assertEqual(stat.S_IMODE(os.stat(left).st_mode), mode)
                        os.remove(left)


class KillThroughLinksTest(TempDirTestCase):

    def test_a_kill_while_naming_leaves_no_temporary_file_beside_a_linked_archive(self):
        """The new archive of a linked archive takes the companion's name at once: a
        kill on any call from its naming to the copy leaves no ziXXXXXX that no run
        would ever name, only the old archive or arc.zip.copying, which the next
        run settles."""
        strace_usable(self)
        self.write("a.txt", "alpha\n" * 50)
        self.assertEqual(self.run_tavro("arc.zip", "a.txt").returncode, 0)
        os.link(self.path("arc.zip"), self.path("other.zip"))
        old = self.read("arc.zip")
        self.write("b.txt", "beta\n" * 50)
        for call in ("linkat", "rename,renameat,renameat2", "unlink,unlinkat"):
            with self.subTest(call=call):
                self.write("arc.zip", old)  # through both names
                run_killed_at(self, call, "arc.zip", "b.txt")
                self.assertEqual(self.temp_files(), [])
                r = self.run_tavro("arc.zip", "b.txt")
                self.assertIn(r.returncode, (0, 18), r.stderr)
                self.assertTrue(os.path.samefile(self.path("arc.zip"), self.path("other.zip")))
                self.assertEqual(check_with_independent_readers(self, self.path("arc.zip")).names(),
                                 ["a.txt", "b.txt"])
                self.assertEqual(self.temp_files(), [])
                self.assertFalse(os.path.exists(self.path("arc.zip.copying")))


class FailedSyncTest(TempDirTestCase):

    def test_a_failed_background_sync_is_told_with_its_own_error(self):
        """The first round of the background sync fails (EIO, put in by strace) and
        the final sync succeeds: the new archive is kept aside, and the message
        gives the round's error, not whatever call failed last."""
        strace_usable(self)
        self.write("old.txt", "old\n")
        self.assertEqual(self.run_tavro("arc.zip", "old.txt").returncode, 0)
        old = self.read("arc.zip")
        self.write("big.bin", os.urandom(4 << 20))
        r = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync",
                            "-e", "inject=fdatasync:error=EIO:when=1", TAVRO, "arc.zip",
                            "big.bin"], cwd=self.dir, env=traced_environment(),
                           stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual(r.returncode, 14, r.stderr)
        self.assertIn(b"zip I/O error: Input/output error\n\nzip error: Output file write"
                      b" failure (was replacing the original zip file)\n", r.stderr)
        self.assertEqual(self.read("arc.zip"), old)
        left = self.temp_files()
        self.assertEqual(len(left), 1, r.stderr)
        self.assertIn(("\tzip warning: new zip file left as: %s\n" % left[0]).encode(), r.stderr)


if __name__ == "__main__":
    unittest.main()
