"""Outputs that cannot be repositioned, and names marked as UTF-8.

A standard output that is not a regular file gets data descriptors whatever a
seek on it answers; a directory needs none, on a pipe as on a file. A name that
is valid UTF-8 beyond ASCII carries the language encoding flag (bit 11) in both
headers; every other name keeps the flags it always had.
"""
import os
import stat
import subprocess
import unittest
import zipfile

from support import (TAVRO, TempDirTestCase, check_with_independent_readers,
                     clean_environment, parse_zip)

TEXT = b"".join(b"line %d of a text that compresses well\n" % i for i in range(300))
UTF8_FLAG = 0x800
DESCRIPTOR_FLAG = 8
LATIN1_NAME = b"na\xefve.txt"  # not UTF-8: its bytes are all a reader gets


class DeviceOutputTest(TempDirTestCase):

    def run_to(self, output, *args):
        return subprocess.run([TAVRO, *args], cwd=self.dir, stdout=output,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              env=clean_environment())

    def test_device_as_standard_output_is_treated_as_a_pipe(self):
        self.write("a.txt", TEXT)
        self.write("b.txt", TEXT * 3)
        self.write("x.zip", b"already packed")
        on_pipe = self.run_to(subprocess.PIPE, "-", "a.txt", "b.txt")
        self.assertEqual(on_pipe.returncode, 0, on_pipe.stderr)
        for device in ("/dev/null", "/dev/zero"):
            with self.subTest(device), open(device, "wb") as out:
                r = self.run_to(out, "-", "a.txt", "b.txt")
                self.assertEqual(r.returncode, 0, r.stderr)
                # The same entries as on a pipe: deflated, each with its descriptor.
                self.assertEqual(r.stderr, on_pipe.stderr)
                refused = self.run_to(out, "-", "a.txt", "x.zip")
                self.assertEqual(refused.returncode, 16)
                self.assertTrue(refused.stderr.endswith(
                    b"(zip -0 not supported for I/O on pipes or devices)\n"), refused.stderr)


class StoredOnPipeTest(TempDirTestCase):

    def test_stored_file_ends_the_run_before_any_of_its_bytes_reach_the_pipe(self):
        """A stored file on a pipe is refused before its header: were its bytes
        written first, the pipe would hold another archive, whose entries readers
        then list as the output's."""
        self.write("a.txt", TEXT)
        with zipfile.ZipFile(self.path("inner.zip"), "w") as inner:
            inner.writestr("planted.txt", "not from a.txt\n")
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                r = self.run_tavro("-", "a.txt", "inner.zip", TAVRO_THREADS=threads)
                self.assertEqual(r.returncode, 16, r.stderr)
                self.assertTrue(r.stderr.endswith(
                    b"\nzip error: Invalid command arguments"
                    b" (zip -0 not supported for I/O on pipes or devices)\n"), r.stderr)
                # a.txt's entry went out; not a byte of inner.zip's, not its header.
                self.assertTrue(r.stdout.startswith(b"PK\x03\x04"))
                self.assertFalse(b"planted.txt" in r.stdout or b"inner.zip" in r.stdout)


class StdoutFileWithDataTest(TempDirTestCase):

    def test_file_opened_without_truncation_ends_where_the_archive_ends(self):
        """`tavro - x.txt 1<>old.zip`: the old file's tail beyond the new archive
        would read as stale entries."""
        with zipfile.ZipFile(self.path("old.zip"), "w") as old:
            for i in range(20):
                old.writestr("stale%d.txt" % i, os.urandom(2000))
        self.write("x.txt", TEXT)
        descriptor = os.open(self.path("old.zip"), os.O_RDWR)
        try:
            r = subprocess.run([TAVRO, "-", "x.txt"], cwd=self.dir, stdout=descriptor,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               env=clean_environment())
        finally:
            os.close(descriptor)
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("old.zip"))
        self.assertEqual(layout.names(), ["x.txt"])
        self.assertEqual(layout.content("x.txt"), TEXT)
        self.assertEqual(os.path.getsize(self.path("old.zip")), layout.end["offset"] + 22)


class ArchiveNameNotAFileTest(TempDirTestCase):

    def test_fifo_or_folder_as_archive_is_refused_at_once(self):
        """A FIFO at the archive's name blocked the run for ever in its open, and a
        folder was called a broken archive; each is refused, and left as it was."""
        self.write("a.txt", TEXT)
        os.mkfifo(self.path("fifo.zip"))
        os.mkdir(self.path("folder.zip"))
        for name, text in (("fifo.zip", b"Illegal seek"), ("folder.zip", b"Is a directory")):
            with self.subTest(name):
                r = self.run_tavro(name, "a.txt", timeout=20)
                self.assertEqual(r.returncode, 15, r.stderr)
                self.assertEqual(r.stderr, b"zip I/O error: " + text + b"\n\nzip error: Could not"
                                 b" create output file (" + name.encode() + b")\n")
                self.assertEqual(os.listdir(self.path("folder.zip")), [])
        self.assertTrue(stat.S_ISFIFO(os.stat(self.path("fifo.zip")).st_mode))
        self.assertEqual(self.temp_files(), [])


class ClosedStandardDescriptorTest(TempDirTestCase):
    """A standard descriptor closed by the caller keeps its number for the run: no
    file the run opens takes it, to be read as standard input or written to as
    standard output."""

    def run_with(self, redirection, *args):
        return subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" ' + redirection, TAVRO, *args],
                              cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=clean_environment())

    def test_a_closed_standard_input_reads_as_closed_not_as_another_file(self):
        self.write("a.txt", TEXT)
        self.assertEqual(self.run_tavro("arc.zip", "a.txt").returncode, 0)
        done = self.run_with("<&-", "arc.zip", "a.txt", "-")
        self.assertEqual(done.returncode, 18, done.stderr)
        self.assertIn(b"could not read input file: -", done.stderr)
        with zipfile.ZipFile(self.path("arc.zip")) as archive:
            self.assertEqual(archive.read("-"), b"")
            self.assertEqual(archive.read("a.txt"), TEXT)

    def test_closed_standard_output_and_error_take_nothing_of_the_archive(self):
        self.write("a.txt", TEXT)
        done = self.run_with(">&-", "-", "a.txt")
        self.assertEqual((done.returncode, done.stderr),
                         (10, b"zip I/O error: Bad file descriptor\n\n"
                              b"zip error: Temporary file failure (-)\n"))
        done = self.run_with(">&- 2>&-", "arc.zip", "a.txt", "missing.txt")
        self.assertEqual(done.returncode, 18)
        check_with_independent_readers(self, self.path("arc.zip"))
        with zipfile.ZipFile(self.path("arc.zip")) as archive:
            self.assertEqual(archive.namelist(), ["a.txt"])
            self.assertEqual(archive.read("a.txt"), TEXT)


class DirectoryOnPipeTest(TempDirTestCase):

    def test_directory_entry_is_complete_in_its_local_header(self):
        self.write("a.txt", TEXT)
        self.write("b.txt", b"after the directory\n")
        os.mkdir(self.path("emptydir"))
        r = self.run_tavro("-", "a.txt", "emptydir", "b.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"  adding: emptydir/ (stored 0%)\n", r.stderr)
        self.write("out.zip", r.stdout)
        layout = check_with_independent_readers(self, self.path("out.zip"))
        self.assertEqual(layout.names(), ["a.txt", "emptydir/", "b.txt"])

        local, central = layout.entry("emptydir/")
        self.assertEqual((local["flags"], central["flags"]), (0, 0))
        self.assertIsNone(local["descriptor"])
        for header in (local, central):
            self.assertEqual((header["method"], header["version_needed"], header["crc"],
                              header["compressed_size"], header["uncompressed_size"]),
                             (0, 10, 0, 0, 0))
        # The next entry begins right behind the directory's header.
        self.assertEqual(layout.entry("b.txt")[1]["local_offset"], local["data_offset"])
        for name in ("a.txt", "b.txt"):
            local, central = layout.entry(name)
            self.assertEqual((local["flags"], central["flags"]), (8, 8))
            self.assertIsNotNone(local["descriptor"])


class Utf8NameTest(TempDirTestCase):

    def flags_by_name(self, layout):
        result = {}
        for local, central in zip(layout.local, layout.central):
            self.assertEqual(local["flags"], central["flags"], central["name"])
            result[central["name"]] = central["flags"]
        return result

    def test_utf8_names_marked_on_a_file_and_on_a_pipe_others_unchanged(self):
        self.write("café.txt", b"utf-8 name\n")
        self.write("plain.txt", b"ascii name\n")
        with open(os.path.join(os.fsencode(self.dir), LATIN1_NAME), "wb") as f:
            f.write(b"latin-1 name\n")
        os.mkdir(self.path("Été"))
        args = ["café.txt", "plain.txt", LATIN1_NAME, "Été"]
        expected = {"café.txt".encode(): UTF8_FLAG, b"plain.txt": 0, LATIN1_NAME: 0,
                    "Été/".encode(): UTF8_FLAG}

        r = self.run_tavro("arc", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        to_file = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(self.flags_by_name(to_file), expected)

        r = self.run_tavro("-", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.write("piped.zip", r.stdout)
        on_pipe = check_with_independent_readers(self, self.path("piped.zip"))
        # Files get their descriptor beside the mark; the directory has none.
        self.assertEqual(self.flags_by_name(on_pipe),
                         {name: flags | (0 if name.endswith(b"/") else DESCRIPTOR_FLAG)
                          for name, flags in expected.items()})

        for archive in ("arc.zip", "piped.zip"):
            with zipfile.ZipFile(self.path(archive)) as z:
                # An unmarked name is read in the legacy code page; its bytes come back.
                self.assertEqual([i.filename for i in z.infolist()],
                                 ["café.txt", "plain.txt", LATIN1_NAME.decode("cp437"), "Été/"])
                self.assertEqual(z.read("café.txt"), b"utf-8 name\n")

    def test_names_from_the_long_name_list_and_standard_input_are_marked(self):
        self.write("A.TXT", b"short name A\n")
        self.write("B.TXT", b"short name B\n")
        self.write("docs.SFN", "A.TXT\nB.TXT\n")
        # Standard input comes first and takes the first line.
        self.write("docs.lfn", "C:\\Notes\\Café.txt\nC:\\Dossier été\\Résumé.txt\n"
                               "C:\\plain\\b.txt\n".encode())
        r = self.run_tavro("arc", "-", "@docs.SFN", stdin=b"from standard input\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(self.flags_by_name(layout),
                         {"Notes/Café.txt".encode(): UTF8_FLAG,
                          "Dossier été/Résumé.txt".encode(): UTF8_FLAG, b"plain/b.txt": 0})
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.read("Notes/Café.txt"), b"from standard input\n")
            self.assertEqual(z.read("Dossier été/Résumé.txt"), b"short name A\n")

    def test_entry_packed_again_keeps_its_utf8_mark(self):
        # Another writer marked the name; packing the entry again must not unmark it.
        self.write("é.txt", b"first version\n")
        with zipfile.ZipFile(self.path("arc.zip"), "w") as z:
            z.write(self.path("é.txt"), "é.txt")
        self.assertEqual(parse_zip(self.path("arc.zip")).central[0]["flags"], UTF8_FLAG)

        self.write("é.txt", TEXT)
        r = self.run_tavro("arc", "é.txt")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("updating: é.txt (".encode()), r.stdout)
        layout = check_with_independent_readers(self, self.path("arc.zip"))
        self.assertEqual(self.flags_by_name(layout), {"é.txt".encode(): UTF8_FLAG})
        with zipfile.ZipFile(self.path("arc.zip")) as z:
            self.assertEqual(z.read("é.txt"), TEXT)


if __name__ == "__main__":
    unittest.main()


class BackslashInFoundNameTest(TempDirTestCase):

    def test_found_name_that_names_nothing_once_turned_is_dropped_quietly(self):
        # The backslash of a found name becomes a separator: "d/a/b" does not exist,
        # and the name leaves the run as one that vanished, without a warning.
        self.write("d/a\\b", b"hidden behind a separator\n")
        self.write("d/c.txt", TEXT)
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                if os.path.exists(self.path("out.zip")):
                    os.unlink(self.path("out.zip"))
                r = self.run_tavro("out.zip", "d/*", TAVRO_THREADS=threads)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertNotIn(b"d/a/b", r.stdout)
                with zipfile.ZipFile(self.path("out.zip")) as z:
                    self.assertEqual(z.namelist(), ["d/c.txt"])
