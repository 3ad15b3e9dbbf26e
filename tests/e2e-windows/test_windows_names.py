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


# Files that come from WSL, git checkouts and Samba shares, with names that Win32
# would take for a device or cut (its trailing dots and blanks), and what each
# holds: every file a different length, so that a wrong one shows.
REWRITTEN_NAMES = {
    "CON": "the console's name\n", "NUL": "fourteen bytes", "nul.txt": "eighteen bytes....",
    "LPT1.txt": "a printer's name\n", "AUX.txt": "a serial port's name\n",
    "report.": "a trailing dot\n", "notes ": "a trailing blank, longer\n",
    "trail": "trail\n", "trail.": "trail and its dot\n", "normal.txt": "normal\n",
}


class RewrittenNamesTest(WineTestCase):
    def setUp(self):
        super().setUp()
        for name, text in REWRITTEN_NAMES.items():
            self.write(name, text)

    def check_every_file_stored(self, expected):
        layout = self.check_archive()
        self.assertEqual(sorted(layout.names()), sorted(expected))
        for name in expected:
            self.assertEqual(layout.content(name), REWRITTEN_NAMES[name].encode(), name)

    def test_a_wildcard_stores_each_file_with_its_own_bytes(self):
        r = self.run_exe("arc.zip", "*", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.check_every_file_stored(REWRITTEN_NAMES)

    def test_names_given_reach_the_same_files(self):
        given = ["NUL", "report.", "notes ", "trail.", "nul.txt", "AUX.txt"]
        # A name in the "\\?\" form is taken as it stands.
        r = self.run_exe("arc.zip", *given, "\\\\?\\" + self.windows_path("LPT1.txt"),
                         timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = self.check_archive()
        for name in given:
            self.assertEqual(layout.content(name), REWRITTEN_NAMES[name].encode(), name)
        stored_long = [n for n in layout.names() if n.endswith("/LPT1.txt")]
        self.assertEqual(len(stored_long), 1, layout.names())
        self.assertEqual(layout.content(stored_long[0]), REWRITTEN_NAMES["LPT1.txt"].encode())

    def test_a_device_named_by_its_device_path_is_read_as_a_device(self):
        r = self.run_exe("arc.zip", "\\\\.\\NUL", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = self.check_archive()
        self.assertEqual(layout.names(), ["NUL"])
        self.assertEqual(layout.content("NUL"), b"")


class OneFileTwoNamesTest(WineTestCase):
    """Two spellings of one directory entry are one name; two entries of one
    file (hard links) are two."""

    def setUp(self):
        super().setUp()
        self.write("a.txt", "a\n")
        self.write("Long File Name.txt", "a long name\n")
        self.write("b.txt", "b\n")
        os.link(self.path("b.txt"), self.path("hard.txt"))

    def short_name(self, long_name):
        listing = subprocess.run(["wine", "cmd", "/c", "dir", "/x"], cwd=self.dir,
                                 env=wine_environment(), capture_output=True, text=True).stdout
        for line in listing.splitlines():
            if line.endswith(" " + long_name):
                words = line[:-len(long_name)].split()
                if words and "~" in words[-1]:
                    return words[-1]
        self.skipTest("wine gives %r no short name" % long_name)

    def test_each_file_is_stored_once(self):
        short = self.short_name("Long File Name.txt")
        cases = [
            (["a.txt", "A.TXT"], ["a.txt"]),
            (["*.txt", "A.TXT"], ["Long File Name.txt", "a.txt", "b.txt", "hard.txt"]),
            ([short, "Long File Name.txt"], [short]),
            (["b.txt", "hard.txt"], ["b.txt", "hard.txt"]),
        ]
        for arguments, stored in cases:
            with self.subTest(arguments=arguments):
                if os.path.exists(self.path("arc.zip")):
                    os.remove(self.path("arc.zip"))
                r = self.run_exe("arc.zip", *arguments)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(self.check_archive().names(), stored)


    def test_the_archive_and_a_file_reached_twice_are_known_by_their_volume(self):
        # Found names are filed by their index alone; the volume decides where
        # two meet: the archive itself, and one file by two drives.
        self.write("d/x.txt", "x\n")
        self.assertEqual(self.run_exe("arc.zip", "a.txt").returncode, 0)
        drive = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "p:")
        if os.path.lexists(drive):
            os.remove(drive)
        os.symlink(self.path("d"), drive)
        self.addCleanup(os.remove, drive)
        r = self.run_exe("ARC.ZIP", "*", "d/*", "p:x.txt", "P:\\X.TXT")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(self.check_archive().names(),
                         ["a.txt", "Long File Name.txt", "b.txt", "d/", "hard.txt", "d/x.txt"])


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
