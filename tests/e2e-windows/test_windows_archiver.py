"""The Windows program under wine: creating and updating archives, the DOS
attributes of the file system, Windows paths, standard input and output, the
long-name list and response files. Every archive is checked on the Linux side."""
import os
import subprocess
import unittest
import zipfile

from wine_support import WineTestCase, crlf_to_lf, parse_zip, support

ARCHIVE = 0x20
READ_ONLY = 0x01
HIDDEN = 0x02
DIRECTORY = 0x10
UTF8_FLAG = 0x800


def central_by_name(layout):
    return {c["name"].decode("utf-8"): c for c in layout.central}


class CreateTest(WineTestCase):
    def setUp(self):
        super().setUp()
        self.write("plain.txt", "plain text\n" * 50)
        self.write("sub/inner.txt", "inner\n")
        self.write("hidden.txt", "hidden\n")
        self.write("readonly.txt", "read only\n")
        self.write("Grüße.txt", "non-ASCII name\n")
        self.attrib("+h", "hidden.txt")
        self.attrib("+r", "readonly.txt")

    def test_named_files_keep_their_attributes_and_names(self):
        r = self.run_exe("arc.zip", "plain.txt", "sub", "sub\\inner.txt", "hidden.txt",
                         "readonly.txt", "Grüße.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertIn(b"  adding: plain.txt (deflated", crlf_to_lf(r.stdout))
        self.assertIn("  adding: Grüße.txt (stored 0%)\n".encode(), crlf_to_lf(r.stdout))
        self.assertNotIn(b"\n\n", crlf_to_lf(r.stdout))
        layout = self.check_archive()
        central = central_by_name(layout)
        self.assertEqual(list(central), ["plain.txt", "sub/", "sub/inner.txt", "hidden.txt",
                                         "readonly.txt", "Grüße.txt"])
        attributes = {name: c["external_attributes"] for name, c in central.items()}
        self.assertEqual(attributes["plain.txt"], ARCHIVE)
        self.assertEqual(attributes["sub/"], DIRECTORY)
        self.assertEqual(attributes["hidden.txt"], ARCHIVE | HIDDEN)
        self.assertEqual(attributes["readonly.txt"], ARCHIVE | READ_ONLY)
        # Only the name that is not plain ASCII says it is UTF-8.
        self.assertEqual(central["Grüße.txt"]["flags"] & UTF8_FLAG, UTF8_FLAG)
        self.assertEqual(central["plain.txt"]["flags"] & UTF8_FLAG, 0)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.read("Grüße.txt"), b"non-ASCII name\n")
            self.assertEqual(z.read("plain.txt"), b"plain text\n" * 50)
            self.assertEqual(z.read("sub/inner.txt"), b"inner\n")
        listing = subprocess.run(["bsdtar", "-tf", self.path("arc.zip")], capture_output=True,
                                 env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertIn("Grüße.txt".encode(), listing.stdout)

    def test_a_wildcard_skips_the_hidden_file(self):
        r = self.run_exe("arc.zip", "*")
        self.assertEqual(r.returncode, 0, r.stderr)
        names = [c["name"].decode() for c in self.check_archive().central]
        self.assertEqual(sorted(names), sorted(["Grüße.txt", "plain.txt", "readonly.txt", "sub/"]))

    def test_a_drive_letter_path_is_stored_without_the_drive(self):
        full = self.windows_path("sub", "inner.txt")
        r = self.run_exe("arc.zip", full)
        self.assertEqual(r.returncode, 0, r.stderr)
        expected = self.path("sub", "inner.txt").lstrip("/")
        self.assertEqual(self.check_archive().names(), [expected])

    def test_without_long_names_a_path_is_lowered(self):
        self.write("DATA/Report.TXT", "report\n")
        r = self.run_exe("arc.zip", "DATA\\Report.TXT", LFN="n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.check_archive().names(), ["data/report.txt"])
        r = self.run_exe("long.zip", "DATA\\Report.TXT")
        self.assertEqual(self.check_archive("long.zip").names(), ["DATA/Report.TXT"])

    def test_nothing_matched_is_nothing_to_do(self):
        r = self.run_exe("arc.zip", "nonexistent")
        self.assertEqual(r.returncode, 12)
        self.assertEqual(crlf_to_lf(r.stderr),
                         b"\tzip warning: name not matched: nonexistent\n"
                         b"\nzip error: Nothing to do! (arc.zip)\n")
        self.assertFalse(os.path.exists(self.path("arc.zip")))
        self.assertEqual(self.temp_files(), [])


class UpdateTest(WineTestCase):
    def test_an_update_packs_the_file_again_and_keeps_the_rest(self):
        self.write("a.txt", "first\n")
        self.write("b.txt", "other\n")
        self.assertEqual(self.run_exe("arc.zip", "a.txt", "b.txt").returncode, 0)
        self.write("a.txt", "second version\n")
        self.write("c.txt", "new\n")
        r = self.run_exe("arc.zip", "a.txt", "c.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = crlf_to_lf(r.stdout)
        self.assertIn(b"updating: a.txt", out)
        self.assertIn(b"  adding: c.txt", out)
        self.check_archive()
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt", "b.txt", "c.txt"])
            self.assertEqual(z.read("a.txt"), b"second version\n")
            self.assertEqual(z.read("b.txt"), b"other\n")
        self.assertEqual(self.temp_files(), [])

    def test_a_hidden_archive_stays_hidden(self):
        self.write("a.txt", "first\n")
        self.assertEqual(self.run_exe("arc.zip", "a.txt").returncode, 0)
        self.attrib("+h", "arc.zip")
        self.write("b.txt", "more\n")
        r = self.run_exe("arc.zip", "b.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt", "b.txt"])
        # The archive is hidden again, and so a wildcard does not find it.
        self.write("c.txt", "last\n")
        r = self.run_exe("other.zip", "*")
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.path("other.zip")) as z:
            self.assertEqual(z.namelist(), ["a.txt", "b.txt", "c.txt"])


class StandardStreamsTest(WineTestCase):
    def test_standard_input_to_standard_output(self):
        data = b"binary \r\n\x1a\x00 bytes\n" * 1000
        r = self.run_exe("-", "-", stdin=data)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"  adding: -", r.stderr)
        with open(self.path("out.zip"), "wb") as f:
            f.write(r.stdout)
        self.check_archive("out.zip")
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.read("-"), data)

    def test_files_to_standard_output(self):
        self.write("a.txt", "a\n" * 100)
        r = self.run_exe("-", "a.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("out.zip"), "wb") as f:
            f.write(r.stdout)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.read("a.txt"), b"a\n" * 100)


class ListsTest(WineTestCase):
    def test_the_long_name_list_names_the_entries(self):
        self.write("PROGRA~1/README.TXT", "read me\n")
        self.write("PROGRA~1/NOTES~1.TXT", "notes\n")
        self.write("docs.SFN", "PROGRA~1\\README.TXT\r\nPROGRA~1\\NOTES~1.TXT\r\n")
        self.write("docs.lfn", "C:\\Program Files\\Read me.txt\r\n"
                               "C:\\Program Files\\Release notes.txt\r\n")
        r = self.run_exe("backup", "@docs.SFN")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"  adding: Program Files/Read me.txt", crlf_to_lf(r.stdout))
        self.check_archive("backup.zip")
        with zipfile.ZipFile(self.path("backup.zip")) as z:
            self.assertEqual(z.namelist(), ["Program Files/Read me.txt",
                                            "Program Files/Release notes.txt"])
            self.assertEqual(z.read("Program Files/Read me.txt"), b"read me\n")

    def test_lists_in_the_encodings_windows_tools_write(self):
        # U+011A's UTF-16 holds the byte 0x1A, the end of a file in text mode.
        self.write("PROGRA~1/README.TXT", "read me\n")
        self.write("GRÜßE.TXT", "greetings\n")
        for encoding in support.LIST_ENCODINGS:
            with self.subTest(encoding=encoding):
                self.write("docs.SFN", support.list_in("PROGRA~1\\README.TXT\r\nGRÜßE.TXT\r\n",
                                                       encoding))
                self.write("docs.lfn", support.list_in(
                    "C:\\Program Files\\Read me.txt\r\nC:\\Ěmoji 😀\\Grüße.txt\r\n", encoding))
                r = self.run_exe(encoding + ".zip", "@docs.SFN")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.check_archive(encoding + ".zip")
                with zipfile.ZipFile(self.path(encoding + ".zip")) as z:
                    self.assertEqual(z.namelist(), ["Program Files/Read me.txt",
                                                    "Ěmoji 😀/Grüße.txt"])
                    self.assertEqual(z.read("Ěmoji 😀/Grüße.txt"), b"greetings\n")

    def test_a_response_file_gives_the_arguments(self):
        self.write("one.txt", "1\n")
        self.write("two words.txt", "2\n")
        self.write("list.rsp", 'one.txt "two words.txt"\n')
        r = self.run_exe("arc.zip", "@list.rsp")
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.namelist(), ["one.txt", "two words.txt"])

    def test_quotes_on_the_command_line_follow_the_runtime(self):
        self.write("two words.txt", "2\n")
        r = self.run_exe("arc.zip", "two words.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.namelist(), ["two words.txt"])


class MessagesTest(WineTestCase):
    def test_an_option_is_refused_as_on_linux(self):
        r = self.run_exe("arc.zip", "-q")
        self.assertEqual(r.returncode, 16)
        self.assertIn(b"no such option: q", r.stderr)


if __name__ == "__main__":
    unittest.main()
