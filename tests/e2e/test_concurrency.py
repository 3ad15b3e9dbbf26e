"""Several runs on one archive at once lose no update, and a run killed without
warning leaves nothing beside the archive."""
import contextlib
import fcntl
import os
import random
import select
import signal
import subprocess
import time
import zipfile

from support import (TAVRO, TempDirTestCase, check_with_independent_readers, clean_environment,
                     end_process)


def text_of(seed, size):
    """Compressible text that takes the packer a noticeable moment."""
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:size])


@contextlib.contextmanager
def locked(path):
    """Holds the lock another run would hold on an archive or a directory."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


class ConcurrentRunsTest(TempDirTestCase):
    runs = 4

    def start(self, *args):
        return subprocess.Popen([TAVRO, *args], cwd=self.dir, env=clean_environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def run_at_once(self, existing):
        names = ["f%d.txt" % i for i in range(self.runs)]
        for i, name in enumerate(names):
            self.write(name, text_of(i, 1 << 20))
        expected = set(names)
        if existing:
            self.write("old.txt", "kept\n")
            self.assertEqual(self.run_tavro("arc", "old.txt").returncode, 0)
            expected.add("old.txt")
        runs = [self.start("arc", name) for name in names]
        for p in runs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(set(layout.names()), expected)
        for name in names:
            self.assertEqual(layout.content(name), self.read(name), name)
        self.assertEqual(self.temp_files(), [])

    def test_simultaneous_updates_of_one_archive_keep_every_file(self):
        self.run_at_once(existing=True)

    def test_simultaneous_creations_of_one_archive_keep_every_file(self):
        self.run_at_once(existing=False)

    def held_lock_makes_the_run_wait(self, locked_path):
        self.write("new.txt", "new\n")
        with locked(locked_path):
            p = self.start("arc", "new.txt")
            ready, _, _ = select.select([p.stderr], [], [], 20)
            self.assertTrue(ready, "no word of the wait")
            said = os.read(p.stderr.fileno(), 200)
            self.assertEqual(said, b"waiting for another run to finish with arc.zip\n")
            self.assertIsNone(p.poll(), "the run did not wait")
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        return zipfile.ZipFile(self.path("arc.zip")).namelist()

    def test_a_run_waits_for_the_lock_of_the_archive_and_says_so(self):
        self.write("old.txt", "old\n")
        self.assertEqual(self.run_tavro("arc", "old.txt").returncode, 0)
        self.assertEqual(self.held_lock_makes_the_run_wait(self.path("arc.zip")),
                         ["old.txt", "new.txt"])

    def start_creating(self, name):
        """A run that creates the archive `name` from standard input, which stays open
        until the test closes it; returned once the run packs it."""
        p = subprocess.Popen([TAVRO, name, "-"], cwd=self.dir, env=clean_environment(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.addCleanup(end_process, p)
        p.stdin.write(b"from the pipe\n")
        p.stdin.flush()
        shown = b""
        while b"  adding: -" not in shown:
            ready, _, _ = select.select([p.stdout], [], [], 20)
            self.assertTrue(ready, "no progress line")
            chunk = os.read(p.stdout.fileno(), 100)
            self.assertTrue(chunk, "output ended early")
            shown += chunk
        return p

    def finish(self, p):
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)

    def test_a_run_creating_an_archive_holds_up_no_other_archive_of_its_folder(self):
        self.write("b.txt", "b\n")
        a = self.start_creating("a.zip")
        for label in ("creating b.zip", "updating it"):
            with self.subTest(label):
                r = self.run_tavro("b.zip", "b.txt", timeout=30)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
        self.assertEqual(zipfile.ZipFile(self.path("b.zip")).namelist(), ["b.txt"])
        # What it holds meanwhile is an archive that holds nothing, to every reader.
        self.assertEqual(zipfile.ZipFile(self.path("a.zip")).namelist(), [])
        self.finish(a)
        self.assertEqual(zipfile.ZipFile(self.path("a.zip")).read("-"), b"from the pipe\n")

    def test_runs_creating_one_archive_take_turns_and_say_so(self):
        self.write("b.txt", "b\n")
        a = self.start_creating("a.zip")
        b = self.start("a.zip", "b.txt")
        ready, _, _ = select.select([b.stderr], [], [], 20)
        self.assertTrue(ready, "no word of the wait")
        self.assertEqual(os.read(b.stderr.fileno(), 200),
                         b"waiting for another run to finish with a.zip\n")
        self.assertIsNone(b.poll(), "the run did not wait")
        self.finish(a)
        self.finish(b)
        layout = check_with_independent_readers(self, self.path("a.zip"))
        self.assertEqual(layout.names(), ["-", "b.txt"])
        self.assertEqual(self.temp_files(), [])

    def test_a_creation_that_ends_early_gives_the_name_back(self):
        """An interrupt or a failure removes what held the name; a kill -9, which
        nothing can follow, leaves the empty archive, which the next run takes as
        no archive at all."""
        self.write("b.txt", "b\n")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                a = self.start_creating("a.zip")
                a.send_signal(sig)
                a.wait(timeout=20)
                if sig == signal.SIGKILL:
                    self.assertEqual(zipfile.ZipFile(self.path("a.zip")).namelist(), [])
                    r = self.run_tavro("a.zip", "b.txt")
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertEqual(zipfile.ZipFile(self.path("a.zip")).namelist(), ["b.txt"])
                    os.remove(self.path("a.zip"))
                self.assertEqual(sorted(os.listdir(self.dir)), ["b.txt"])
        r = self.run_tavro("a.zip", "missing.txt")
        self.assertEqual(r.returncode, 12, r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["b.txt"])

    def test_an_archive_replaced_during_the_wait_is_read_anew(self):
        self.write("old.txt", "old\n")
        self.write("other.txt", "other\n")
        self.write("new.txt", "new\n")
        self.assertEqual(self.run_tavro("arc", "old.txt").returncode, 0)
        with locked(self.path("arc.zip")):
            p = self.start("arc", "new.txt")
            time.sleep(0.3)
            # What another run does at its end: a new file takes the name.
            self.assertEqual(self.run_tavro("other", "old.txt", "other.txt").returncode, 0)
            os.rename(self.path("other.zip"), self.path("arc.zip"))
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(zipfile.ZipFile(self.path("arc.zip")).namelist(),
                         ["old.txt", "other.txt", "new.txt"])

    def test_standard_output_takes_no_lock(self):
        self.write("a.txt", "a\n")
        with locked(self.dir):
            r = self.run_tavro("-", "a.txt", timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"waiting", r.stderr)


class LinkedArchiveTest(TempDirTestCase):
    """The archive's name is a symbolic link: the update reaches the file it names,
    beside which the temporary file lies, and the link stays a link."""

    runs = 8
    start = ConcurrentRunsTest.start

    def test_simultaneous_updates_through_a_link_keep_every_file(self):
        os.mkdir(self.path("real"))
        os.mkdir(self.path("links"))
        self.write("old.txt", "kept\n")
        self.assertEqual(self.run_tavro("real/arc", "old.txt").returncode, 0)
        # A chain: an absolute link to a relative one.
        os.symlink("../real/arc.zip", self.path("links/rel.zip"))
        os.symlink(self.path("links/rel.zip"), self.path("arc.zip"))
        names = ["f%d.txt" % i for i in range(self.runs)]
        for i, name in enumerate(names):
            self.write(name, text_of(i, 256 << 10))
        runs = [self.start("arc", name) for name in names]
        for p in runs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(os.readlink(self.path("arc.zip")), self.path("links/rel.zip"))
        self.assertEqual(os.readlink(self.path("links/rel.zip")), "../real/arc.zip")
        layout = check_with_independent_readers(self, self.path("real/arc.zip"))
        self.assertEqual(set(layout.names()), set(names) | {"old.txt"})
        for name in names:
            self.assertEqual(layout.content(name), self.read(name), name)
        for folder in (self.dir, self.path("real"), self.path("links")):
            self.assertEqual(self.temp_files(folder), [])

    def test_a_dangling_link_names_the_archive_to_create(self):
        os.mkdir(self.path("real"))
        os.symlink("real/new.zip", self.path("arc.zip"))
        self.write("a.txt", "a\n")
        r = self.run_tavro("arc", "a.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.readlink(self.path("arc.zip")), "real/new.zip")
        self.assertEqual(zipfile.ZipFile(self.path("real/new.zip")).namelist(), ["a.txt"])

    def test_the_file_behind_the_link_is_not_added_to_itself(self):
        os.symlink("arc.zip", self.path("link.zip"))
        self.write("a.txt", "a\n")
        self.assertEqual(self.run_tavro("arc", "a.txt").returncode, 0)
        r = self.run_tavro("link", "arc.zip", "link.zip")
        self.assertEqual(r.returncode, 12, r.stderr)


class KilledRunTest(TempDirTestCase):
    kills = 20

    def test_killed_updates_leave_the_old_or_the_new_archive_and_nothing_else(self):
        self.write("a.txt", text_of(1, 64 << 10))
        self.write("big.txt", text_of(2, 6 << 20))
        self.assertEqual(self.run_tavro("arc", "a.txt").returncode, 0)
        old = self.read("arc.zip")
        started = time.monotonic()
        self.assertEqual(self.run_tavro("arc", "big.txt").returncode, 0)
        whole_run = time.monotonic() - started
        new = self.read("arc.zip")
        before = sorted(os.listdir(self.dir))
        rng = random.Random(8)
        outcomes = set()
        for attempt in range(self.kills):
            with open(self.path("arc.zip"), "wb") as f:
                f.write(old)
            p = subprocess.Popen([TAVRO, "arc", "big.txt"], cwd=self.dir,
                                 env=clean_environment(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, whole_run * 1.1))
            p.kill()
            p.wait()
            now = self.read("arc.zip")
            self.assertIn(now, (old, new), "attempt %d" % attempt)
            left = sorted(set(os.listdir(self.dir)) - set(before))
            if left:
                # The one moment a kill leaves a file behind: the complete new
                # archive has its temporary name, microseconds before the rename.
                self.assertEqual(len(left), 1, "attempt %d: %s" % (attempt, left))
                self.assertTrue(left[0].startswith("zi"), "attempt %d: %s" % (attempt, left))
                self.assertEqual(now, old, "attempt %d" % attempt)
                self.assertEqual(self.read(left[0]), new, "attempt %d" % attempt)
                os.remove(self.path(left[0]))
            self.assertEqual(sorted(os.listdir(self.dir)), before, "attempt %d" % attempt)
            outcomes.add(now == new)
        self.assertIn(False, outcomes, "no kill landed before the replacement")
