"""The old archive survives every way an update can fail: an interrupt, a full
disk, and standard input that outgrows a classic entry's 4 GiB; a hard-linked
archive, which is overwritten in place, too. A run that fails never ends with
success, whatever signal arrives while it reports the failure."""
import errno
import itertools
import os
import random
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import zipfile

from support import (TAVRO, TempDirTestCase, blocked_polling, blocked_writing,
                     check_with_independent_readers, clean_environment, end_process, system_text)

TEXT = b"".join(b"line %d of a text that compresses well\n" % i for i in range(300))


def wait_for_progress_line(test, process, name=b"-"):
    """Reads the run's standard output until it begins packing the entry `name`
    (standard input unless told)."""
    shown = b""
    while b"  adding: " + name not in shown:
        ready, _, _ = select.select([process.stdout], [], [], 20)
        test.assertTrue(ready, "no progress line")
        chunk = os.read(process.stdout.fileno(), 100)
        test.assertTrue(chunk, "output ended early")
        shown += chunk


class InterruptTest(TempDirTestCase):

    def test_signal_while_packing_leaves_old_archive_and_no_temporary_file(self):
        self.write("a.txt", TEXT)
        r = self.run_tavro("arc", "a.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        archives = {
            "archive with an entry": self.read("arc.zip"),
            # nothing in it but the comment, which must not be lost either
            "bare end record": b"PK\x05\x06" + bytes(16) + b"\x04\x00note",
        }
        for (label, old), sig in itertools.product(archives.items(),
                                                   (signal.SIGINT, signal.SIGTERM)):
            with self.subTest(label, signal=sig.name):
                self.write("arc.zip", old)
                # Standard input stays open, so the entry "-" is still being
                # packed when the signal arrives.
                p = subprocess.Popen([TAVRO, "arc", "-"], cwd=self.dir, env=clean_environment(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                try:
                    p.stdin.write(TEXT * 50)
                    p.stdin.flush()
                    wait_for_progress_line(self, p)
                    # The new archive is being written, under its temporary name
                    # or, where the file system allows, still without one.
                    self.assertLessEqual(len(self.temp_files()), 1)
                    p.send_signal(sig)
                    status = p.wait(timeout=20)
                    stderr = p.stderr.read()
                finally:
                    end_process(p)
                self.assertEqual(status, 9)
                self.assertEqual(stderr, b"\nzip error: Interrupted (aborting)\n")
                self.assertEqual(self.temp_files(), [])
                self.assertEqual(self.read("arc.zip"), old)


class DiskFullTest(TempDirTestCase):
    """The archive lies on a small file system that cannot hold the new one."""

    capacity = 256 * 1024

    def setUp(self):
        super().setUp()
        self.small = self.path("small")
        os.mkdir(self.small)
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % self.capacity,
                            "tmpfs", self.small], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.small])

    def test_failed_update_leaves_old_archive_byte_for_byte(self):
        noise = random.Random(3)
        self.write("old.bin", noise.randbytes(60 * 1024))
        r = self.run_tavro("small/arc", "old.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        old = self.read("small/arc.zip")
        free = shutil.disk_usage(self.small).free
        # From a new archive that just fits to one that is far too big, so that the
        # disk fills at every stage: packing, the central directory, the last flush.
        failures = 0
        for size in list(range(free - len(old) - 12 * 1024, free - len(old) + 4 * 1024, 1021)) + \
                [2 * free]:
            with self.subTest(size=size):
                self.write("small/arc.zip", old)
                self.write("new.bin", noise.randbytes(size))
                r = self.run_tavro("small/arc", "new.bin")
                self.assertEqual(self.temp_files(self.small), [])
                if r.returncode == 0:
                    layout = check_with_independent_readers(self, self.path("small/arc.zip"))
                    self.assertEqual(layout.names(), ["old.bin", "new.bin"])
                    continue
                failures += 1
                self.assertIn(r.returncode, (10, 14), r.stderr)
                self.assertIn(b"zip I/O error: " + system_text(errno.ENOSPC) + b"\n", r.stderr)
                self.assertEqual(self.read("small/arc.zip"), old)
        self.assertGreater(failures, 3)


def rerun_in_user_namespace(test):
    """Runs this very test again as root of a new user and mount namespace, where a
    tmpfs can be mounted without privileges; False where that is not possible."""
    if os.environ.get("TAVRO_E2E_NAMESPACE") or not shutil.which("unshare"):
        return False
    if subprocess.run(["unshare", "-Urm", "true"], capture_output=True).returncode != 0:
        return False
    r = subprocess.run(["unshare", "-Urm", sys.executable, "-m", "unittest", "-v", test.id()],
                       cwd=os.path.dirname(os.path.abspath(__file__)),
                       env=dict(os.environ, TAVRO_E2E_NAMESPACE="1"), capture_output=True)
    test.assertEqual(r.returncode, 0, r.stderr.decode())
    if b"skipped" in r.stderr:
        test.skipTest("in a user namespace: " + r.stderr.decode().strip())
    return True


class HardLinkTestCase(TempDirTestCase):
    """An archive with a second name, other.zip, beside it in self.home."""

    home = ""

    def make_linked_archive(self, **members):
        """Writes arc.zip with stored members (name: bytes) and links other.zip to it;
        returns its bytes."""
        with zipfile.ZipFile(self.path(self.home, "arc.zip"), "w") as z:
            for name, data in members.items():
                z.writestr(name, data)
        os.link(self.path(self.home, "arc.zip"), self.path(self.home, "other.zip"))
        return self.read(os.path.join(self.home, "arc.zip"))

    def wait_for_replacement(self, p, size):
        """Waits until the new archive is complete, or nearly, in its temporary file,
        or has moved to arc.zip.copying: the copy through the links is next."""
        deadline = time.monotonic() + 60
        companion = self.path(self.home, "arc.zip.copying")
        while p.poll() is None and time.monotonic() < deadline:
            if os.path.exists(companion):
                return
            temps = self.temp_files()
            try:
                if temps and os.path.getsize(self.path(temps[0])) >= size:
                    return
            except FileNotFoundError:
                pass

    def assert_both_names_hold(self, old, new_names):
        """Both names are one file holding the old bytes or a complete new archive;
        True for the new one."""
        arc, other = self.path(self.home, "arc.zip"), self.path(self.home, "other.zip")
        self.assertTrue(os.path.samefile(arc, other))
        if self.read(os.path.join(self.home, "arc.zip")) == old:
            return False
        layout = check_with_independent_readers(self, arc)
        self.assertEqual(layout.names(), new_names)
        return True


class HardLinkInterruptTest(HardLinkTestCase):
    """The copy through a hard-linked archive takes a while for a large archive; a
    signal that arrives meanwhile waits for it, and then the run ends as done."""

    def test_signal_during_copy_leaves_old_or_new_archive_behind_both_names(self):
        big = random.Random(8).randbytes(16 * 2**20)
        old = self.make_linked_archive(**{"big.bin": big})
        self.write("small.txt", TEXT)
        signalled_late = 0
        for delay_ms, sig in itertools.product((0, 2, 5, 10, 20, 40),
                                               (signal.SIGINT, signal.SIGTERM)):
            with self.subTest(delay_ms=delay_ms, signal=sig.name):
                self.write("arc.zip", old)  # through both names
                p = subprocess.Popen([TAVRO, "arc", "small.txt"], cwd=self.dir,
                                     env=clean_environment(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    self.wait_for_replacement(p, len(old))
                    time.sleep(delay_ms / 1000)
                    running = p.poll() is None
                    p.send_signal(sig)
                    status = p.wait(timeout=60)
                    stderr = p.stderr.read()
                finally:
                    end_process(p)
                self.assertEqual(self.temp_files(), [])
                new = self.assert_both_names_hold(old, ["big.bin", "small.txt"])
                # The status says which archive is there.
                if status == 0:
                    self.assertTrue(new)
                    self.assertEqual(stderr, b"")
                    signalled_late += running
                    continue
                self.assertEqual(status, 9, stderr)
                self.assertEqual(stderr, b"\nzip error: Interrupted (aborting)\n")
                self.assertFalse(new)
        # Some signals came while the run was still going, during the copy or after it,
        # and were held back until the new archive was in place.
        self.assertGreater(signalled_late, 0)

    def test_signal_while_replacing_with_a_full_pipe_as_standard_error(self):
        big = random.Random(8).randbytes(16 * 2**20)
        old = self.make_linked_archive(**{"big.bin": big})
        self.write("small.txt", TEXT)
        outcomes = set()
        # From the last entry's progress line, shortly before the replacement, to the
        # complete temporary file, when the replacement begins.
        for (label, signals), delay_ms in itertools.product(SIGNAL_SETS.items(),
                                                            (None, 0, 5, 20)):
            with self.subTest(label, delay_ms=delay_ms):
                self.write("arc.zip", old)

                def replacing(p):
                    if delay_ms is None:
                        wait_for_progress_line(self, p, b"small.txt")
                        return
                    self.wait_for_replacement(p, len(old))
                    time.sleep(delay_ms / 1000)

                status = SignalWithFullStderrTest.run_signalled(self, ("arc", "small.txt"),
                                                                signals, replacing)
                self.assertEqual(self.temp_files(), [])
                new = self.assert_both_names_hold(old, ["big.bin", "small.txt"])
                self.assertEqual(status, 0 if new else 9)
                outcomes.add(status)
        self.assertIn(9, outcomes, "every signal came after the replacement")


class HardLinkKillTest(HardLinkTestCase):
    """A kill -9 cannot be held back: one during the copy through the archive's links
    leaves the archive part new, part old, and the complete new archive beside it as
    arc.zip.copying, from which the next run finishes the copy."""

    def test_next_run_finishes_a_copy_cut_short_by_a_kill(self):
        big = random.Random(8).randbytes(16 * 2**20)
        old = self.make_linked_archive(**{"a.txt": TEXT, "big.bin": big})
        # a.txt is packed again, shorter: every later byte of the archive moves, so
        # an archive cut short between old and new bytes fails its check.
        self.write("a.txt", TEXT[:1000])
        self.write("later.txt", "later\n")
        companion = self.path("arc.zip.copying")
        cut_short = 0
        for delay_ms in (0, 0.5, 1, 2, 3, 5, 8, 12, 20, 30):
            with self.subTest(delay_ms=delay_ms):
                self.write("arc.zip", old)
                p = subprocess.Popen([TAVRO, "arc", "a.txt"], cwd=self.dir,
                                     env=clean_environment(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 60
                while (p.poll() is None and not os.path.exists(companion)
                       and time.monotonic() < deadline):
                    pass
                time.sleep(delay_ms / 1000)
                p.kill()
                p.wait()
                self.assertEqual(self.temp_files(), [])
                if not os.path.exists(companion):
                    self.assertTrue(self.assert_both_names_hold(old, ["a.txt", "big.bin"]))
                    continue
                self.assertEqual(
                    check_with_independent_readers(self, companion).names(), ["a.txt", "big.bin"])
                new = self.read("arc.zip.copying")
                now = self.read("arc.zip")
                r = self.run_tavro("arc", "later.txt")
                self.assertFalse(os.path.exists(companion))
                if now == new:  # the copy was done, the companion not yet gone
                    self.assertEqual(r.returncode, 0, r.stderr)
                elif now == old:  # the copy had not begun: the archive is sound
                    self.assertEqual(r.returncode, 18, r.stderr)
                    aside = re.search(rb"\tzip warning: new zip file of an interrupted copy left"
                                      rb" as: (zi\w{6})\n", r.stderr)
                    self.assertIsNotNone(aside, r.stderr)
                    self.assertEqual(self.read(aside.group(1).decode()), new)
                    os.remove(self.path(aside.group(1).decode()))
                    self.assertTrue(self.assert_both_names_hold(
                        old, ["a.txt", "big.bin", "later.txt"]))
                    self.assertEqual(zipfile.ZipFile(self.path("arc.zip")).read("a.txt"), TEXT)
                    continue
                else:
                    cut_short += 1
                    self.assertEqual(r.returncode, 18, r.stderr)
                    self.assertIn(b"\tzip warning: finishing interrupted copy from: "
                                  b"arc.zip.copying\n", r.stderr)
                self.assertTrue(self.assert_both_names_hold(old, ["a.txt", "big.bin", "later.txt"]))
                self.assertEqual(zipfile.ZipFile(self.path("arc.zip")).read("a.txt"), TEXT[:1000])
                self.assertEqual(self.temp_files(), [])
        self.assertGreater(cut_short, 0, "no kill landed during the copy")

    def test_next_run_settles_what_it_finds_beside_the_archive(self):
        """Each state a kill can leave, made by hand: the archive broken or sound,
        beside it a complete new archive, an incomplete one, or the archive's own bytes."""
        old = self.make_linked_archive(**{"a.txt": TEXT, "b.txt": TEXT})
        with zipfile.ZipFile(self.path("new.zip"), "w") as z:
            z.writestr("a.txt", TEXT[:1000])
            z.writestr("b.txt", TEXT)
        new = self.read("new.zip")
        os.remove(self.path("new.zip"))
        broken = new[:len(new) // 2] + old[len(new) // 2:]  # a copy cut short
        self.write("later.txt", "later\n")
        cases = {
            # archive, companion: status, warning, names afterwards, a.txt's bytes
            "cut short, complete companion": (broken, new, 18,
                                              b"finishing interrupted copy from: "
                                              b"arc.zip.copying", TEXT[:1000]),
            "cut short, incomplete companion": (broken, new[:-10], 3,
                                                b"cannot finish interrupted copy from: "
                                                b"arc.zip.copying", None),
            "copy done, companion left": (new, new, 0, None, TEXT[:1000]),
            "copy not begun": (old, new, 18,
                               b"new zip file of an interrupted copy left as: zi", TEXT),
            "a file of the user's": (old, b"notes\n", 0, None, TEXT),
        }
        for label, (archive, companion, status, warning, a_text) in cases.items():
            with self.subTest(label):
                self.write("arc.zip", archive)  # through both names
                self.write("arc.zip.copying", companion)
                r = self.run_tavro("arc", "later.txt")
                self.assertEqual(r.returncode, status, r.stderr)
                if warning is not None:
                    self.assertIn(b"\tzip warning: " + warning, r.stderr)
                if a_text is None:  # nothing is touched
                    self.assertEqual(self.read("arc.zip"), archive)
                    self.assertEqual(self.read("arc.zip.copying"), companion)
                    continue
                if companion.startswith(b"PK"):
                    self.assertFalse(os.path.exists(self.path("arc.zip.copying")))
                else:
                    self.assertEqual(self.read("arc.zip.copying"), companion)
                    self.assertEqual(r.stderr, b"")
                self.assertTrue(self.assert_both_names_hold(old, ["a.txt", "b.txt", "later.txt"]))
                self.assertEqual(zipfile.ZipFile(self.path("arc.zip")).read("a.txt"), a_text)
                for aside in self.temp_files():  # the unused new archive, named
                    self.assertEqual(self.read(aside), companion)
                    os.remove(self.path(aside))


class HardLinkSharedBlocksTest(HardLinkTestCase):
    """On XFS the archive takes the new archive's blocks in one call instead of a
    copy; its contents and size are the new archive's all the same."""

    home = "xfs"

    def test_growing_and_shrinking_archive_through_its_links(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system image needs root")
        if not shutil.which("mkfs.xfs"):
            self.skipTest("mkfs.xfs is not installed")
        image = self.path("xfs.img")
        with open(image, "wb") as f:
            f.truncate(320 * 2**20)  # sparse: the smallest XFS there is
        r = subprocess.run(["mkfs.xfs", "-q", "-m", "reflink=1", image], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot make an XFS image: %s" % r.stderr.decode().strip())
        os.mkdir(self.path(self.home))
        r = subprocess.run(["mount", "-o", "loop", image, self.path(self.home)],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount an XFS image here: %s" % r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.path(self.home)])
        noise = random.Random(9)
        old = self.make_linked_archive(**{"xfs/a.bin": noise.randbytes(3 * 2**20),
                                          "b.txt": TEXT})
        for label, data in (("grows", noise.randbytes(5 * 2**20)), ("shrinks", b"tiny\n")):
            with self.subTest(label):
                self.write("xfs/a.bin", data)
                before = self.read("xfs/arc.zip")
                r = self.run_tavro("xfs/arc", "xfs/a.bin")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(self.assert_both_names_hold(old, ["xfs/a.bin", "b.txt"]))
                after = self.read("xfs/arc.zip")
                self.assertEqual(len(after) > len(before), label == "grows")
                self.assertEqual(zipfile.ZipFile(self.path("xfs/arc.zip")).read("xfs/a.bin"),
                                 data)
                self.assertEqual(self.temp_files(self.path(self.home)), [])
                self.assertFalse(os.path.exists(self.path("xfs/arc.zip.copying")))


class HardLinkDiskFullTest(HardLinkTestCase):
    """A hard-linked archive on a small file system: the new archive fits beside the
    old one, but there may be no room to write it through the archive's links."""

    home = "small"

    def mount_small(self, kind):
        os.mkdir(self.path(self.home))
        if kind == "tmpfs":
            command = ["mount", "-t", "tmpfs", "-o", "size=%d" % (768 * 1024), "tmpfs"]
        else:
            # ext2 cannot reserve space for a file: the archive grows by writing.
            image = self.path("small.img")
            with open(image, "wb") as f:
                f.truncate(2 * 2**20)
            r = subprocess.run(["mkfs.ext2", "-q", "-F", image], capture_output=True)
            if r.returncode != 0:
                self.skipTest("cannot make an ext2 image: %s" % r.stderr.decode().strip())
            command = ["mount", "-o", "loop", image]
        r = subprocess.run(command + [self.path(self.home)], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a small %s here: %s" % (kind, r.stderr.decode().strip()))
        self.addCleanup(subprocess.run, ["umount", self.path(self.home)])

    def check_copy_mode_on_full_disk(self, kind):
        self.mount_small(kind)
        noise = random.Random(5)
        old = self.make_linked_archive(**{"old.bin": noise.randbytes(100 * 1024)})
        free = shutil.disk_usage(self.path(self.home)).free
        # The temporary file needs the new archive's size, and the copy as much again
        # less the old archive's: from sizes where both fit to sizes where only the
        # temporary file does, and beyond.
        low, high = free // 2 - len(old) - 40 * 1024, free - 2 * len(old) + 20 * 1024
        sizes = range(low, high, max(4096, (high - low) // 12))
        kept = 0
        for size in sizes:
            with self.subTest(size=size):
                self.write("small/arc.zip", old)
                self.write("new.bin", noise.randbytes(size))
                r = self.run_tavro("small/arc", "new.bin")
                new = self.assert_both_names_hold(old, ["old.bin", "new.bin"])
                if r.returncode == 0:
                    self.assertTrue(new)
                    self.assertEqual(self.temp_files(self.path(self.home)), [])
                    continue
                self.assertFalse(new)
                self.assertIn(r.returncode, (10, 14), r.stderr)
                self.assertIn(b"zip I/O error: " + system_text(errno.ENOSPC) + b"\n", r.stderr)
                left = re.search(rb"\tzip warning: new zip file left as: small/(zi\w{6})\n",
                                 r.stderr)
                if left is None:  # the disk filled before the replacement
                    self.assertEqual(self.temp_files(self.path(self.home)), [])
                    continue
                kept += 1
                self.assertEqual(r.returncode, 14)
                self.assertTrue(r.stderr.endswith(b"\nzip error: Output file write failure"
                                                  b" (was replacing the original zip file)\n"),
                                r.stderr)
                temp = self.path(self.home, left.group(1).decode())
                self.assertEqual(self.temp_files(self.path(self.home)), [left.group(1).decode()])
                layout = check_with_independent_readers(self, temp)
                self.assertEqual(layout.names(), ["old.bin", "new.bin"])
                os.remove(temp)
                if kept == 1:
                    self.check_kept_with_full_pipe(old)
        self.assertGreater(kept, 2)

    def check_kept_with_full_pipe(self, old):
        """The same failure with a full pipe as standard error: the lines that name the
        kept file are written with interrupts held, and must not wait for good."""
        self.write("small/arc.zip", old)

        def blocked_or_ended(p):
            deadline = time.monotonic() + 20
            while p.poll() is None and time.monotonic() < deadline:
                with open("/proc/%d/syscall" % p.pid) as f:
                    if blocked_polling(f.read().split()):
                        return
                time.sleep(0.01)

        # The signal waits, as it does throughout the copy: the status is the failure's.
        status = SignalWithFullStderrTest.run_signalled(self, ("small/arc", "new.bin"),
                                                        (signal.SIGTERM,), blocked_or_ended)
        self.assertEqual(status, 14)
        self.assertFalse(self.assert_both_names_hold(old, ["old.bin", "new.bin"]))
        left = self.temp_files(self.path(self.home))
        self.assertEqual(len(left), 1)
        os.remove(self.path(self.home, left[0]))

    def test_no_room_for_the_copy_keeps_the_old_archive_where_space_is_reserved(self):
        if os.geteuid() != 0:
            if rerun_in_user_namespace(self):
                return
            self.skipTest("mounting a small tmpfs needs root or a user namespace")
        self.check_copy_mode_on_full_disk("tmpfs")

    def test_no_room_for_the_copy_keeps_the_old_archive_where_space_cannot_be_reserved(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system image needs root")
        self.check_copy_mode_on_full_disk("ext2")


def full_pipe():
    """A pipe whose buffer is full, so that the next write to it blocks."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    for chunk in (b"x" * 4096, b"x"):
        try:
            while True:
                os.write(write_end, chunk)
        except BlockingIOError:
            pass
    os.set_blocking(write_end, True)
    return read_end, write_end


def wait_until_blocked_writing_stderr(pid):
    """Waits until the process sits in write(2) on descriptor 2, or in the poll(2)
    with which a run that is ending waits for it."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/syscall" % pid) as f:
                fields = f.read().split()
        except OSError:
            time.sleep(1)  # no way to look: give it time to get there
            return
        if blocked_writing(fields, 2) or blocked_polling(fields):
            return
        time.sleep(0.01)
    raise AssertionError("the run never blocked on its standard error")


class SignalWhileEndingTest(TempDirTestCase):
    """The report of a failure blocks on a full pipe, and a signal arrives."""

    def make_broken_archive(self):
        """An archive whose last entry runs past the end of the file."""
        with zipfile.ZipFile(self.path("arc.zip"), "w") as z:
            z.writestr("a.txt", TEXT)
            z.writestr("b.txt", TEXT)
        data = bytearray(self.read("arc.zip"))
        huge = 0x00FFFFFF
        local = data.rfind(b"PK\x03\x04")
        central = data.rfind(b"PK\x01\x02")
        struct.pack_into("<I", data, local + 18, huge)
        struct.pack_into("<I", data, central + 20, huge)
        self.write("arc.zip", bytes(data))

    def test_signal_while_fatal_error_reported_ends_with_its_status(self):
        self.make_broken_archive()
        self.write("new.txt", TEXT)
        self.write("big.bin", random.Random(4).randbytes(300 * 1024))

        def small_file_size_limit():
            # Writes past the limit fail with "File too large" instead of a signal.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))

        failures = {
            "old entry runs past the end of the file": (("arc", "new.txt"), None),
            "temporary file outgrows the size limit": (("big", "big.bin"), small_file_size_limit),
        }
        for (label, (args, limit)), sig in itertools.product(failures.items(),
                                                             (signal.SIGTERM, signal.SIGINT)):
            with self.subTest(label, signal=sig.name):
                plain = subprocess.run([TAVRO, *args], cwd=self.dir, env=clean_environment(),
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       preexec_fn=limit)
                self.assertNotIn(plain.returncode, (0, 9), plain.stderr)
                # Only then does the run block in its report, not in a warning before it.
                if not re.fullmatch(rb"(zip I/O error: .*\n)?\nzip error: .*\n", plain.stderr):
                    self.skipTest("the run writes more than its error: %r" % plain.stderr)
                read_end, write_end = full_pipe()
                try:
                    p = subprocess.Popen([TAVRO, *args], cwd=self.dir, env=clean_environment(),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=write_end, preexec_fn=limit)
                    wait_until_blocked_writing_stderr(p.pid)
                    p.send_signal(sig)
                    status = p.wait(timeout=20)
                finally:
                    os.close(write_end)
                    os.close(read_end)
                self.assertEqual(status, plain.returncode)
                self.assertEqual(self.temp_files(), [])

    def test_second_signal_while_interrupt_reported_ends_with_nine(self):
        for first, second in ((signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM)):
            with self.subTest(first=first.name, second=second.name):
                read_end, write_end = full_pipe()
                # Standard input stays open: the entry "-" is being packed.
                p = subprocess.Popen([TAVRO, "arc", "-"], cwd=self.dir, env=clean_environment(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=write_end)
                os.close(write_end)
                try:
                    wait_for_progress_line(self, p)
                    p.send_signal(first)
                    wait_until_blocked_writing_stderr(p.pid)
                    p.send_signal(second)
                    # The report waits half a second for the pipe: let it through now.
                    reported = b""
                    while chunk := os.read(read_end, 65536):
                        reported += chunk
                    status = p.wait(timeout=20)
                finally:
                    end_process(p, read_end)
                self.assertEqual(status, 9)
                self.assertTrue(reported.endswith(b"x\nzip error: Interrupted (aborting)\n"))
                self.assertEqual(self.temp_files(), [])
                self.assertFalse(os.path.exists(self.path("arc.zip")))


SIGNAL_SETS = {"SIGTERM": (signal.SIGTERM,), "SIGINT": (signal.SIGINT,),
               "both": (signal.SIGTERM, signal.SIGINT)}


class SignalWithFullStderrTest(TempDirTestCase):
    """Standard error is a pipe nobody reads. A warning blocks on it, as any program's
    would; a signal still ends the run promptly with the designed outcome."""

    def run_signalled(self, args, signals, until_ready, stdin=subprocess.DEVNULL):
        """Starts the run with a full pipe as standard error, waits for until_ready(p),
        sends the signals; returns the exit status (the run must end by itself)."""
        read_end, write_end = full_pipe()
        p = subprocess.Popen([TAVRO, *args], cwd=self.dir, env=clean_environment(),
                             stdin=stdin, stdout=subprocess.PIPE, stderr=write_end)
        os.close(write_end)
        try:
            until_ready(p)
            for sig in signals:
                p.send_signal(sig)
            return p.wait(timeout=10)
        finally:
            end_process(p, read_end)

    def test_signal_while_a_warning_about_the_old_archive_blocks(self):
        SignalWhileEndingTest.make_broken_archive(self)
        old = self.read("arc.zip")
        self.write("new.txt", TEXT)
        for label, signals in SIGNAL_SETS.items():
            with self.subTest(label):
                status = self.run_signalled(("arc", "new.txt"), signals,
                                            lambda p: wait_until_blocked_writing_stderr(p.pid))
                self.assertEqual(status, 9)
                self.assertEqual(self.read("arc.zip"), old)
                self.assertEqual(self.temp_files(), [])

    def test_signal_while_packing(self):
        self.write("a.txt", TEXT)
        self.assertEqual(self.run_tavro("arc", "a.txt").returncode, 0)
        old = self.read("arc.zip")
        for label, signals in SIGNAL_SETS.items():
            with self.subTest(label):
                def packing(p):
                    p.stdin.write(TEXT * 50)
                    p.stdin.flush()
                    wait_for_progress_line(self, p)
                # Standard input stays open: the entry "-" is being packed.
                status = self.run_signalled(("arc", "-"), signals, packing,
                                            stdin=subprocess.PIPE)
                self.assertEqual(status, 9)
                self.assertEqual(self.read("arc.zip"), old)
                self.assertEqual(self.temp_files(), [])


class SizeLimitTest(TempDirTestCase):

    def test_standard_input_of_4_gib_refused_and_old_archive_untouched(self):
        # A file of 4 GiB or more gets ZIP64 headers; standard input, whose size is
        # never known in advance, has a classic local header when it crosses 4 GiB.
        if os.environ.get("TAVRO_SANITIZED") == "1":
            self.skipTest("4 GiB through a sanitizer's build take far longer than a test may")
        self.write("a.txt", TEXT)
        r = self.run_tavro("arc", "a.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        old = self.read("arc.zip")
        # A sparse file read at memory speed; zeros deflate to a few MB.
        with open(self.path("big"), "wb") as f:
            f.truncate(2**32 + 1)
        with open(self.path("big"), "rb") as big:
            r = self.run_tavro("arc", "-", stdin=big, timeout=600)
        self.assertEqual(r.returncode, 14, r.stderr)
        self.assertIn(b"zip I/O error: File too large\n", r.stderr)
        self.assertIn(b"-: 4 GiB or more, too large for a zip entry", r.stderr)
        self.assertEqual(self.read("arc.zip"), old)
        self.assertEqual(self.temp_files(), [])

if __name__ == "__main__":
    unittest.main()
