"""The Windows program under wine when the archive it replaces is open
elsewhere: runs at once on one archive all end well and lose nothing, a look at
the archive by another program during the replacement is waited out, and an
archive held without delete sharing is refused before any work."""
import os
import subprocess
import unittest
import zipfile

from wine_support import (TAVRO_EXE, WineTestCase, crlf_to_lf, never_started, support, wait_for,
                          wine_environment)

HOLD_OPEN = os.path.join(os.path.dirname(TAVRO_EXE), "hold_open.exe")


@unittest.skipUnless(os.path.exists(HOLD_OPEN), "hold_open.exe is not built")
class HeldArchiveTest(WineTestCase):
    def setUp(self):
        super().setUp()
        self.write("old.txt", "old\n")
        self.assertEqual(self.run_exe("arc.zip", "old.txt").returncode, 0)

    def hold(self, sharing, milliseconds):
        holder = subprocess.Popen(["wine", HOLD_OPEN, "arc.zip", sharing, str(milliseconds)],
                                  cwd=self.dir, env=wine_environment(), stdout=subprocess.PIPE)
        self.addCleanup(support.end_process, holder)
        self.assertEqual(holder.stdout.readline().strip(), b"held")
        return holder

    def test_a_look_at_the_archive_during_the_replacement_is_waited_out(self):
        # A run that packs standard input replaces the archive once its input ends.
        run = self.start_exe("arc.zip", "-")
        self.addCleanup(support.end_process, run)
        run.stdin.write(b"new input\n")
        run.stdin.flush()
        self.assertTrue(wait_for(self.temp_files), "the run did not start")
        holder = self.hold("all", 1500)
        run.stdin.close()
        run.stdin = None
        _, err = run.communicate(timeout=60)
        self.assertEqual(run.returncode, 0, err)
        holder.wait(timeout=60)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.namelist(), ["old.txt", "-"])
            self.assertEqual(z.read("-"), b"new input\n")
        self.assertEqual(self.temp_files(), [])

    def test_an_archive_held_without_delete_sharing_is_refused_at_the_start(self):
        before = self.read("arc.zip")
        self.write("new.txt", "new\n")
        self.hold("no-delete", 60000)
        r = self.run_exe("arc.zip", "new.txt")
        self.assertEqual(r.returncode, 15, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(crlf_to_lf(r.stderr),
                         b"zip I/O error: Permission denied\n\n"
                         b"zip error: Could not create output file "
                         b"(arc.zip is in use by another program)\n")
        self.assertEqual(self.read("arc.zip"), before)
        self.assertEqual(self.temp_files(), [])


    def test_a_run_elsewhere_holding_the_archives_byte_lock_is_waited_for(self):
        self.write("new.txt", "new\n")
        holder = self.hold("lock", 2500)
        r = self.run_exe("arc.zip", "new.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(crlf_to_lf(r.stderr), b"waiting for another run to finish with arc.zip\n")
        self.assertEqual(holder.wait(timeout=60), 0)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.namelist(), ["old.txt", "new.txt"])


class RunsAtOnceTest(WineTestCase):
    runs = 8
    rounds = 40

    def test_runs_at_once_all_end_well_and_lose_nothing(self):
        expected = []
        for round_number in range(self.rounds):
            names = ["r%02d_%d.txt" % (round_number, i) for i in range(self.runs)]
            for name in names:
                self.write(name, name + "\n")
            runs = [self.start_exe("arc.zip", name) for name in names]
            for run in runs:
                self.addCleanup(support.end_process, run)
            for name, run in zip(names, runs):
                run.stdin.close()
                run.stdin = None
                out, err = run.communicate(timeout=120)
                status = run.returncode
                if never_started(status, out, err):
                    again = self.run_exe("arc.zip", name)
                    status, err = again.returncode, again.stderr
                self.assertEqual(status, 0, (name, err))
            expected += names
            self.assertEqual(self.temp_files(), [], round_number)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(sorted(z.namelist()), sorted(expected))
            self.assertIsNone(z.testzip())


if __name__ == "__main__":
    unittest.main()
