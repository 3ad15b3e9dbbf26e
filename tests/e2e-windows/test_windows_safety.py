"""The Windows program under wine when runs meet, end early or find no room:
a second run waits for the first, an interrupt or a kill leaves the old archive
and nothing beside it, a full disk leaves the old archive byte for byte."""
import os
import signal
import subprocess
import time
import unittest
import zipfile

from wine_support import WineTestCase, crlf_to_lf, wait_for, wine_environment


class SecondRunTest(WineTestCase):
    """A run that packs standard input holds the archive until its input ends."""

    def hold_and_meet(self, archive_exists):
        if archive_exists:
            self.write("old.txt", "old\n")
            self.assertEqual(self.run_exe("arc.zip", "old.txt").returncode, 0)
        self.write("b.txt", "second run\n")
        first = self.start_exe("arc.zip", "-")
        first.stdin.write(b"first run's input\n")
        first.stdin.flush()
        # Its temporary file shows that the first run holds the lock and reads.
        self.assertTrue(wait_for(self.temp_files), "the first run did not start")
        second = self.start_exe("arc.zip", "b.txt")
        second.stdin.close()
        second.stdin = None
        time.sleep(2.5)
        self.assertIsNone(second.poll(), "the second run did not wait")
        first.stdin.close()
        first.stdin = None
        _, first_err = first.communicate(timeout=60)
        self.assertEqual(first.returncode, 0, first_err)
        out, err = second.communicate(timeout=60)
        self.assertEqual(second.returncode, 0, err)
        self.assertIn(b"waiting for another run to finish with arc.zip\n", crlf_to_lf(err))
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            names = z.namelist()
            self.assertEqual(z.read("-"), b"first run's input\n")
            self.assertEqual(z.read("b.txt"), b"second run\n")
        self.assertEqual(names, (["old.txt"] if archive_exists else []) + ["-", "b.txt"])
        self.assertEqual(self.temp_files(), [])

    def test_a_second_run_waits_for_the_first_on_an_archive(self):
        self.hold_and_meet(archive_exists=True)

    def test_a_second_run_waits_for_the_first_creating_the_archive(self):
        self.hold_and_meet(archive_exists=False)


class EndedEarlyTest(WineTestCase):
    def start_update(self):
        self.write("old.txt", "old contents\n")
        self.assertEqual(self.run_exe("arc.zip", "old.txt").returncode, 0)
        self.old_bytes = self.read("arc.zip")
        run = self.start_exe("arc.zip", "-")
        run.stdin.write(os.urandom(1 << 20))
        run.stdin.flush()
        self.assertTrue(wait_for(self.temp_files), "the run did not start")
        return run

    def assert_old_archive_alone(self):
        self.assertTrue(wait_for(lambda: self.temp_files() == []), self.temp_files())
        self.assertEqual(sorted(os.listdir(self.dir)), ["arc.zip", "old.txt"])
        self.assertEqual(self.read("arc.zip"), self.old_bytes)

    def test_a_killed_run_leaves_the_old_archive_and_nothing_beside_it(self):
        run = self.start_update()
        # /usr/bin/wine execs the loader: this is the Windows process itself.
        run.kill()
        run.communicate(timeout=30)
        self.assert_old_archive_alone()

    def test_an_interrupt_ends_the_run_with_status_9(self):
        # Wine hands SIGINT to the console control handler as Ctrl-C.
        run = self.start_update()
        run.send_signal(signal.SIGINT)
        try:
            _, err = run.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()
            self.fail("the interrupt did not end the run")
        self.assertEqual(run.returncode, 9, err)
        self.assertEqual(crlf_to_lf(err).count(b"zip error: Interrupted (aborting)"), 1, err)
        self.assert_old_archive_alone()


    def test_an_interrupt_ends_the_run_though_nobody_reads_standard_error(self):
        self.write("old.txt", "old contents\n")
        self.assertEqual(self.run_exe("arc.zip", "old.txt").returncode, 0)
        self.old_bytes = self.read("arc.zip")
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 4096)  # full: the report cannot be written
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        run = subprocess.Popen(["wine", os.environ["TAVRO_EXE"], "arc.zip", "-"], cwd=self.dir,
                               env=wine_environment(), stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=write_end)
        os.close(write_end)
        run.stdin.write(b"input\n")
        run.stdin.flush()
        self.assertTrue(wait_for(self.temp_files), "the run did not start")
        run.send_signal(signal.SIGINT)
        try:
            self.assertEqual(run.wait(timeout=30), 9)
        finally:
            run.kill()
            run.stdin.close()
            run.wait()
        self.assert_old_archive_alone()


class HardLinkTest(WineTestCase):
    def test_an_archive_with_two_names_is_written_through_both(self):
        self.write("a.txt", "first\n")
        self.assertEqual(self.run_exe("arc.zip", "a.txt").returncode, 0)
        os.link(self.path("arc.zip"), self.path("other.zip"))
        self.write("b.txt", "second\n")
        r = self.run_exe("arc.zip", "b.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.stat(self.path("arc.zip")).st_nlink, 2)
        self.assertEqual(self.read("arc.zip"), self.read("other.zip"))
        with zipfile.ZipFile(self.path("other.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt", "b.txt"])
        self.assertEqual(self.temp_files(), [])


class FullDiskTest(WineTestCase):
    def mount_small(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.small = self.path("small")
        os.mkdir(self.small)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % (768 * 1024), "tmpfs",
                            self.small], capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.small])

    def test_no_room_leaves_the_old_archive_byte_for_byte(self):
        self.mount_small()
        self.write("small/old.txt", "old\n" * 1000)
        r = self.run_exe("small\\arc.zip", "small\\old.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        old_bytes = self.read("small/arc.zip")
        self.write("big.bin", os.urandom(1 << 20))  # incompressible, beyond the free room
        for archive in ("arc.zip", "new.zip"):
            with self.subTest(archive=archive):
                r = self.run_exe("small\\" + archive, "big.bin")
                self.assertEqual(r.returncode, 14, r.stderr)
                # The system's own words, as the Linux program says them.
                self.assertIn(b"zip I/O error: No space left on device\n", r.stderr)
                self.assertEqual(self.read("small/arc.zip"), old_bytes)
                self.assertFalse(os.path.exists(self.path("small", "new.zip")))
                self.assertEqual(self.temp_files(self.small), [])

    def test_no_room_for_the_copy_over_a_linked_archive_says_so(self):
        # An archive with two names is written over in place: the second copy is
        # the one that does not fit.
        self.mount_small()
        self.write("small/old.bin", os.urandom(250_000))
        r = self.run_exe("small\\arc.zip", "small\\old.bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        os.remove(self.path("small", "old.bin"))
        os.link(self.path("small", "arc.zip"), self.path("small", "link.zip"))
        old_bytes = self.read("small/arc.zip")
        self.write("more.bin", os.urandom(200_000))
        r = self.run_exe("small\\arc.zip", "more.bin")
        self.assertEqual(r.returncode, 14, r.stderr)
        self.assertIn(b" fcopy: write error", r.stderr)
        self.assertIn(b"zip I/O error: No space left on device\n", r.stderr)
        self.assertEqual(self.read("small/arc.zip"), old_bytes)
        self.assertEqual(self.read("small/link.zip"), old_bytes)

if __name__ == "__main__":
    unittest.main()
