"""The Windows program under wine: names as Windows users meet them. Files whose
names Win32 would rewrite (devices, trailing dots and blanks), one file named
twice, and the folder of an archive at a drive's root."""
import os
import subprocess
import unittest

from wine_support import TAVRO_EXE, WineTestCase, wine_environment


def windows_form(path):
    """The drive-letter form of a Linux path (wine's Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class DriveRootTest(WineTestCase):
    """An archive at the root of a drive whose current folder is elsewhere."""
    drive = "q:"

    def setUp(self):
        super().setUp()
        self.dosdevice = os.path.join(os.environ["WINEPREFIX"], "dosdevices", self.drive)
        if os.path.lexists(self.dosdevice):
            os.remove(self.dosdevice)
        os.makedirs(self.path("root", "elsewhere"))
        os.symlink(self.path("root"), self.dosdevice)
        self.addCleanup(os.remove, self.dosdevice)

    def run_in_cmd(self, line):
        return subprocess.run(["wine", "cmd", "/c", line], cwd=self.dir, env=wine_environment(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    def test_the_temporary_file_lies_in_the_root_itself(self):
        self.write("a.txt", "in the root's archive\n")
        drive = self.drive.upper()
        # cmd keeps Q:'s current folder for the program; the folder then goes, so
        # that a temporary file made in it, and not in Q:\, cannot be made at all.
        r = self.run_in_cmd(f"cd /d {drive}\\elsewhere & cd /d {windows_form(self.dir)} & "
                            f"rmdir {drive}\\elsewhere & "
                            f"{windows_form(TAVRO_EXE)} {drive}\\arc.zip a.txt")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        layout = self.check_archive(os.path.join("root", "arc.zip"))
        self.assertEqual(layout.names(), ["a.txt"])
        self.assertEqual(sorted(os.listdir(self.path("root"))), ["arc.zip"])


if __name__ == "__main__":
    unittest.main()
