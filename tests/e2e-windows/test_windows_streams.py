"""The Windows program's standard streams as parents hand them over under wine: an
output that appends, whatever the handle's rights say, and an input that the
system cannot examine."""
import os
import subprocess
import unittest
import zipfile

from wine_support import TAVRO_EXE, WineTestCase, wine_environment

# A Windows parent that opens the output to append only, built beside the program.
APPEND_PARENT = os.path.join(os.path.dirname(TAVRO_EXE), "append_parent.exe")
BEHIND_DATA = (b"zip error: Invalid command arguments (cannot write zip file behind existing "
               b"data on standard output)")


class AppendingOutputTest(WineTestCase):
    def setUp(self):
        super().setUp()
        # Big enough to be written through the file with its header rewritten after.
        self.write("a.txt", "".join("line %d of a.txt\n" % i for i in range(400_000)))

    def run_into(self, name, parent):
        """Runs tavro.exe - a.txt with standard output on the file `name`,
        appended to by a Linux shell (">>", through wine) or a Windows parent."""
        if parent == "shell":
            # As a shell opens it: at offset 0 until the first write appends.
            out = os.open(self.path(name), os.O_WRONLY | os.O_APPEND)
            try:
                return subprocess.run(["wine", TAVRO_EXE, "-", "a.txt"], cwd=self.dir,
                                      env=wine_environment(), stdout=out,
                                      stderr=subprocess.PIPE, timeout=120)
            finally:
                os.close(out)
        return subprocess.run(["wine", APPEND_PARENT, name, TAVRO_EXE, "-", "a.txt"],
                              cwd=self.dir, env=wine_environment(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def parents(self):
        yield "shell"
        if os.path.exists(APPEND_PARENT):
            yield "Windows parent"

    def test_data_already_there_is_refused_and_left_alone(self):
        for parent in self.parents():
            with self.subTest(parent=parent):
                self.write("log.zip", b"an earlier run's log\n")
                r = self.run_into("log.zip", parent)
                self.assertEqual(r.returncode, 16, r.stderr)
                self.assertIn(BEHIND_DATA, r.stderr)
                self.assertEqual(self.read("log.zip"), b"an earlier run's log\n")

    def test_an_empty_file_opened_to_append_only_gets_a_whole_archive(self):
        if not os.path.exists(APPEND_PARENT):
            self.skipTest("append_parent.exe is not built (make windows)")
        self.write("new.zip", b"")
        r = self.run_into("new.zip", "Windows parent")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_archive("new.zip")
        with zipfile.ZipFile(self.path("new.zip")) as z:
            self.assertEqual(z.read("a.txt"), self.read("a.txt"))


class UnexaminedInputTest(WineTestCase):
    def test_standard_input_from_a_file_of_a_posix_parent_is_read(self):
        # Wine hands the file over on a handle whose volume and index it cannot
        # tell: the program examines what it can and reads the rest as a stream.
        data = b"from a file\r\n\x00\x1a" * 5000
        self.write("input.bin", data)
        with open(self.path("input.bin"), "rb") as stdin:
            r = self.run_exe("arc.zip", "-", stdin=stdin)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"logic error", r.stderr)
        self.check_archive()
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.read("-"), data)


if __name__ == "__main__":
    unittest.main()
