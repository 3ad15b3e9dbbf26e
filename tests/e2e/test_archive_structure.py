"""Old archives whose records overlap one another are refused whole; the archives
that other tools write are still taken up.

Both kinds come from the fuzz corpus (tests/fuzz/archives): the regression cases
named refused-*, and the seeds written by TAVRO, Python's zipfile, bsdtar and
7-Zip (with preambles, comments and data descriptors).
"""
import os
import unittest

from support import TempDirTestCase, check_with_independent_readers, parse_zip

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "archives")


def corpus(refused):
    names = sorted(os.listdir(CORPUS))
    return [n for n in names if n.startswith("refused-") == refused]


def corpus_bytes(name):
    with open(os.path.join(CORPUS, name), "rb") as f:
        return f.read()


class ArchiveStructureTest(TempDirTestCase):
    def test_overlapping_records_are_refused_and_the_archive_kept(self):
        self.write("new.txt", b"new\n")
        for name in corpus(refused=True):
            with self.subTest(name):
                data = corpus_bytes(name)
                self.write("arc.zip", data)
                r = self.run_tavro("arc.zip", "new.txt")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertTrue(r.stderr.startswith(b"\tzip warning: "), r.stderr)
                self.assertTrue(r.stderr.endswith(
                    b"\nzip error: Zip file structure invalid (arc.zip)\n"), r.stderr)
                self.assertEqual(self.read("arc.zip"), data)
                self.assertEqual(self.temp_files(), [])

    def test_archives_of_other_tools_are_updated_with_their_entries_intact(self):
        self.write("new.txt", b"new\n")
        for name in corpus(refused=False):
            with self.subTest(name):
                data = corpus_bytes(name)
                old = parse_zip(data)
                self.write("arc.zip", data)
                r = self.run_tavro("arc.zip", "new.txt")
                self.assertEqual(r.returncode, 0, r.stderr)
                new = check_with_independent_readers(self, self.path("arc.zip"))
                self.assertEqual(new.names(), old.names() + ["new.txt"])
                self.assertEqual(new.preamble, old.preamble)
                self.assertEqual(new.end["comment"], old.end["comment"])
                for entry in old.names():
                    self.assertEqual(new.content(entry), old.content(entry), entry)


if __name__ == "__main__":
    unittest.main()
