"""The long-name companion list: a run with @docs.SFN stores each new file under
the next line of docs.lfn, while the file is read under its short name."""
import unittest

from support import LIST_ENCODINGS, TempDirTestCase, check_with_independent_readers, list_in



class LongNameListTest(TempDirTestCase):
    def make_short_files(self, names):
        """Writes each short-named file with its own content; returns the contents."""
        contents = {}
        for name in names:
            contents[name] = ("content of %s\n" % name).encode() * 3
            self.write(name, contents[name])
        self.write("docs.SFN", "".join(n + "\n" for n in names))
        return contents

    def test_lines_become_stored_names(self):
        short = ["PROGRA~1/README.TXT", "ANNUAL~1.DOC", "MYNOTE~1/TODO~1.TXT"]
        contents = self.make_short_files(short)
        # LF and CRLF line ends, drive prefixes, and a last line without a break.
        self.write("docs.lfn",
                   b"C:\\Program Files\\Read me.txt\r\n"
                   b"D:\\Annual report 2000.doc\n"
                   b"C:\\My notes\\To do list.txt")
        r = self.run_tavro("backup", "@docs.SFN")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        long_names = ["Program Files/Read me.txt", "Annual report 2000.doc",
                      "My notes/To do list.txt"]
        progress = r.stdout.decode().splitlines()
        self.assertEqual([line.split(" (")[0] for line in progress],
                         ["  adding: " + n for n in long_names])
        self.assertNotIn("TAVRO warning", r.stdout.decode())

        layout = check_with_independent_readers(self, self.path("backup.zip"))
        self.assertEqual(layout.names(), long_names)
        for short_name, long_name in zip(short, long_names):
            self.assertEqual(layout.content(long_name), contents[short_name])
            local, central = layout.entry(long_name)
            self.assertEqual(local["name_length"], len(long_name))
            self.assertEqual(central["name_length"], len(long_name))

    def test_lists_with_a_byte_order_mark(self):
        # Short names that are not ASCII, and a long one whose UTF-16 holds the
        # byte 0x1A (U+011A), which a text-mode read would take for the end.
        short = ["PROGRA~1/README.TXT", "GRÜßE.TXT"]
        long_text = "C:\\Program Files\\Read me.txt\r\nC:\\Ěmoji 😀\\Grüße.txt\r\n"
        long_names = ["Program Files/Read me.txt", "Ěmoji 😀/Grüße.txt"]
        for name in short:
            self.write(name, "content of %s\n" % name)
        for encoding in LIST_ENCODINGS:
            with self.subTest(encoding=encoding):
                self.write("docs.SFN", list_in("\r\n".join(short) + "\r\n", encoding))
                self.write("docs.lfn", list_in(long_text, encoding))
                r = self.run_tavro("backup%s" % encoding, "@docs.SFN")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                layout = check_with_independent_readers(self, self.path("backup%s.zip" % encoding))
                self.assertEqual([c["name"].decode() for c in layout.central], long_names)
                self.assertEqual(layout.content(long_names[1]), "content of GRÜßE.TXT\n".encode())

    def test_a_line_too_long_keeps_the_short_name_with_a_warning(self):
        short = ["A.TXT", "B.TXT"]
        self.make_short_files(short)
        too_long = "C:\\" + "\\".join("Folder%02d" % i for i in range(30))  # 272 characters
        self.write("docs.lfn", too_long + "\r\nC:\\Second file.txt\r\n")
        r = self.run_tavro("backup", "@docs.SFN")
        self.assertEqual(r.returncode, 18, r.stderr)
        self.assertEqual(r.stderr, b"\tzip warning: long name longer than 256 characters, short "
                                   b"name kept: line 1 of docs.lfn: A.TXT\n")
        layout = check_with_independent_readers(self, self.path("backup.zip"))
        self.assertEqual(layout.names(), ["A.TXT", "Second file.txt"])

    def test_list_running_out_and_lines_without_a_name(self):
        short = ["A.TXT", "B.TXT", "C.TXT", "D.TXT"]
        self.make_short_files(short)
        # The second line is empty and the list ends after the third.
        self.write("docs.lfn", "C:\\Long one.txt\n\nC:\\Long three.txt\n")
        r = self.run_tavro("backup", "@docs.SFN")
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("backup.zip"))
        self.assertEqual(layout.names(), ["Long one.txt", "B.TXT", "Long three.txt", "D.TXT"])

    def test_file_already_in_archive_consumes_no_line(self):
        short = ["NOTES.TXT", "A.TXT", "B.TXT"]
        self.make_short_files(short)
        self.assertEqual(self.run_tavro("backup", "NOTES.TXT").returncode, 0)
        self.write("docs.lfn", "C:\\Notes long.txt\nC:\\A long.txt\nC:\\B long.txt\n")
        r = self.run_tavro("backup", "@docs.SFN")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertTrue(lines[0].startswith("updating: NOTES.TXT"), lines)
        layout = check_with_independent_readers(self, self.path("backup.zip"))
        # The old entry keeps its name; the next new file takes the line it left.
        self.assertEqual(layout.names(), ["NOTES.TXT", "Notes long.txt", "A long.txt"])
        self.assertEqual(layout.content("Notes long.txt"), self.read("A.TXT"))

    def test_missing_list_gives_the_notice_after_the_archive(self):
        contents = self.make_short_files(["A.TXT"])
        r = self.run_tavro("backup", "@docs.SFN")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        self.assertTrue(r.stdout.startswith(b"  adding: A.TXT ("), r.stdout)
        self.assertTrue(r.stdout.endswith(
            b"\n\nTAVRO warning: file docs.lfn not found, long filenames disabled.\n"),
            r.stdout)
        layout = check_with_independent_readers(self, self.path("backup.zip"))
        self.assertEqual(layout.names(), ["A.TXT"])
        self.assertEqual(layout.content("A.TXT"), contents["A.TXT"])

    def test_missing_list_notice_goes_to_standard_error_with_the_archive_on_stdout(self):
        self.make_short_files(["A.TXT"])
        with open(self.path("out.zip"), "wb") as out:
            r = self.run_tavro("-", "@docs.SFN")
            out.write(r.stdout)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.endswith(
            b"\nTAVRO warning: file docs.lfn not found, long filenames disabled.\n"),
            r.stderr)
        self.assertEqual(check_with_independent_readers(self, self.path("out.zip")).names(),
                         ["A.TXT"])

    def test_words_after_the_list_argument_belong_to_the_list_name(self):
        self.make_short_files(["A.TXT", "B.TXT"])
        self.write("docs.lfn", "C:\\Long A.txt\n")
        r = self.run_tavro("backup", "@docs.SFN", "B.TXT")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith(
            b"\nTAVRO warning: file docs.SFN B.lfn not found, long filenames disabled.\n"),
            r.stdout)
        self.assertEqual(check_with_independent_readers(self, self.path("backup.zip")).names(),
                         ["A.TXT", "B.TXT"])


if __name__ == "__main__":
    unittest.main()
