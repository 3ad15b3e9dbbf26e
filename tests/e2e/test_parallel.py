"""Packing on several threads: the archive, standard output, standard error and
the exit status are exactly those of one thread, on a file and on a pipe, for a
new archive and an update; an interrupted parallel run leaves nothing behind.
"""
import os
import random
import signal
import subprocess
import time
import unittest

from support import (TAVRO, TempDirTestCase, check_with_independent_readers,
                     clean_environment)
from test_archiver import UNPRIVILEGED, binary_for_other_users

ONE_THREAD = {"TAVRO_THREADS": "1"}
MANY_THREADS = {"TAVRO_THREADS": "6"}


def text(n, seed):
    words = b"entry window block header stream match length code tree name data".split()
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
    return bytes(out[:n])


class ParallelTest(TempDirTestCase):

    def make_tree(self):
        rng = random.Random(11)
        for i in range(40):
            self.write("t/text%02d.txt" % i, text(rng.randrange(1, 60000), i))
            self.write("t/bin%02d.bin" % i, bytes(rng.randrange(40) for _ in range(5000 + 97 * i)))
            self.write("t/noise%02d.dat" % i, rng.randbytes(rng.choice([100, 3000, 70000])))
        self.write("t/empty.txt", b"")
        self.write("t/packed.zip", rng.randbytes(5000))  # stored by its suffix
        self.write("t/large.dat", text(5 << 20, 99))  # past what a worker packs in memory
        os.mkdir(self.path("t", "sub"))
        self.write("t/unreadable.txt", b"secret\n", mode=0)
        stamp = 1_600_000_000
        for root, dirs, files in os.walk(self.path("t")):
            for name in dirs + files:
                os.utime(os.path.join(root, name), (stamp, stamp))

    def run_as_user(self, *args, **extra_env):
        """Runs the binary so that file permissions hold: as root, as an ordinary
        user, to whom everything but the unreadable file belongs."""
        if os.geteuid() != 0:
            return self.run_tavro(*args, **extra_env)
        for root, dirs, files in os.walk(self.dir):
            os.chown(root, UNPRIVILEGED, UNPRIVILEGED)
            for name in dirs + files:
                if name != "unreadable.txt":
                    os.chown(os.path.join(root, name), UNPRIVILEGED, UNPRIVILEGED)

        def drop_rights():
            os.setgid(UNPRIVILEGED)
            os.setuid(UNPRIVILEGED)
        return subprocess.run([binary_for_other_users(), *args], cwd=self.dir,
                              env=clean_environment(**extra_env), stdin=subprocess.DEVNULL,
                              capture_output=True, preexec_fn=drop_rights)

    def run_both(self, *args, to_pipe=False, seed_archive=None):
        """Runs one and several threads on the same inputs; returns both results
        as (status, archive bytes, stdout, stderr)."""
        results = []
        for threads in (ONE_THREAD, MANY_THREADS):
            archive = self.path("out.zip")
            if os.path.exists(archive):
                os.remove(archive)
            if seed_archive is not None:
                with open(archive, "wb") as f:
                    f.write(seed_archive)
            if to_pipe:
                r = self.run_as_user("-", *args, **threads)
                results.append((r.returncode, r.stdout, b"", r.stderr))
            else:
                r = self.run_as_user("out.zip", *args, **threads)
                with open(archive, "rb") as f:
                    results.append((r.returncode, f.read(), r.stdout, r.stderr))
        return results

    def test_many_threads_write_what_one_thread_writes(self):
        self.make_tree()
        names = ["t/*", "t/sub"]
        for to_pipe in (False, True):
            with self.subTest(pipe=to_pipe):
                # The stored suffix cannot go to a pipe: leave it out there.
                arguments = names if not to_pipe else ["t/*.txt", "t/*.bin", "t/*.dat", "t/sub"]
                one, many = self.run_both(*arguments, to_pipe=to_pipe)
                self.assertIn(b"could not open for reading: t/unreadable.txt", one[3])
                self.assertEqual(one, many)
                self.assertEqual(one[0], 18, one[3])
                with open(self.path("check.zip"), "wb") as f:
                    f.write(one[1])
                check_with_independent_readers(self, self.path("check.zip"))

    def test_an_update_on_many_threads_is_the_update_on_one(self):
        self.make_tree()
        r = self.run_tavro("out.zip", "t/text0*.txt", "t/bin1*.bin", **ONE_THREAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("out.zip"), "rb") as f:
            seed = f.read()
        for i in range(0, 10, 3):
            self.write("t/text%02d.txt" % i, text(20000 + i, 100 + i))
        one, many = self.run_both("t/*", seed_archive=seed)
        self.assertEqual(one, many)

    def test_an_interrupted_parallel_run_leaves_the_old_archive_and_nothing_else(self):
        self.make_tree()
        for i in range(6):
            self.write("big/%d.txt" % i, text(3 << 20, 200 + i))
        r = self.run_tavro("out.zip", "t/text00.txt", **ONE_THREAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("out.zip"), "rb") as f:
            old = f.read()
        interrupted = 0
        for delay in (0, 0.05, 0.15):
            with self.subTest(delay=delay):
                process = subprocess.Popen([TAVRO, "out.zip", "big/*", "t/*"], cwd=self.dir,
                                           env=clean_environment(**MANY_THREADS),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                # The first progress line: the run is packing, its handler in place.
                process.stdout.read(len(b"  adding: "))
                time.sleep(delay)
                process.send_signal(signal.SIGINT)
                _, err = process.communicate(timeout=600)
                if process.returncode == 0:
                    continue  # finished before the signal: nothing to check here
                self.assertEqual(process.returncode, 9, err)
                interrupted += 1
                self.assertEqual(self.temp_files(), [])
                with open(self.path("out.zip"), "rb") as f:
                    self.assertEqual(f.read(), old)
        self.assertGreater(interrupted, 0, "every run ended before its signal")



class ParallelDiskFullTest(TempDirTestCase):
    """A disk that fills up under a parallel run: the same message, status and
    untouched old archive as under one thread."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        os.mkdir(self.path("small"))
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (512 * 1024), "tmpfs",
                            self.path("small")], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.path("small")])

    def test_a_full_disk_ends_a_parallel_run_as_it_ends_one_thread(self):
        rng = random.Random(5)
        for i in range(30):
            self.write("in/%02d.dat" % i, rng.randbytes(40000))
        r = self.run_tavro("small/arc", "in/00.dat", **ONE_THREAD)
        self.assertEqual(r.returncode, 0, r.stderr)
        old = self.read("small/arc.zip")
        results = []
        for threads in (ONE_THREAD, MANY_THREADS):
            r = self.run_tavro("small/arc", "in/*", **threads)
            results.append((r.returncode, r.stdout, r.stderr))
            self.assertEqual(self.read("small/arc.zip"), old)
            self.assertEqual(os.listdir(self.path("small")), ["arc.zip"])
        self.assertNotEqual(results[0][0], 0)
        self.assertEqual(results[0], results[1])


if __name__ == "__main__":
    unittest.main()
