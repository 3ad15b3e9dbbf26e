"""The old archive survives every way an update can fail: an interrupt, a full
disk, and an archive that would outgrow the format's 4 GiB limit."""
import itertools
import os
import random
import select
import shutil
import signal
import subprocess
import unittest

from support import TAVRO, TempDirTestCase, check_with_independent_readers, clean_environment

TEXT = b"".join(b"line %d of a text that compresses well\n" % i for i in range(300))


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
                    shown = b""
                    while b"  adding: -" not in shown:
                        ready, _, _ = select.select([p.stdout], [], [], 20)
                        self.assertTrue(ready, "no progress line")
                        chunk = os.read(p.stdout.fileno(), 100)
                        self.assertTrue(chunk, "output ended early")
                        shown += chunk
                    # The new archive is being written, under its temporary name
                    # or, where the file system allows, still without one.
                    self.assertLessEqual(len(self.temp_files()), 1)
                    p.send_signal(sig)
                    status = p.wait(timeout=20)
                    stderr = p.stderr.read()
                finally:
                    p.kill()
                    p.stdin.close()
                    p.stdout.close()
                    p.stderr.close()
                    p.wait()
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
                self.assertIn(b"zip I/O error: No space left on device\n", r.stderr)
                self.assertEqual(self.read("small/arc.zip"), old)
        self.assertGreater(failures, 3)


class SizeLimitTest(TempDirTestCase):

    def test_input_of_4_gib_refused_and_old_archive_untouched(self):
        self.write("a.txt", TEXT)
        r = self.run_tavro("arc", "a.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        old = self.read("arc.zip")
        if shutil.disk_usage(self.dir).free < 12 * 2**30:
            self.skipTest("too little disk space for a 4 GiB temporary file")
        # A sparse file reads at memory speed; its suffix makes it stored, so the
        # temporary archive grows at disk speed.
        with open(self.path("big.zip"), "wb") as f:
            f.truncate(2**32)
        r = self.run_tavro("arc", "big.zip", timeout=600)
        self.assertEqual(r.returncode, 14, r.stderr)
        self.assertIn(b"zip I/O error: File too large\n", r.stderr)
        self.assertIn(b"big.zip: 4 GiB or more, too large for a zip entry", r.stderr)
        self.assertEqual(self.read("arc.zip"), old)
        self.assertEqual(self.temp_files(), [])


if __name__ == "__main__":
    unittest.main()
